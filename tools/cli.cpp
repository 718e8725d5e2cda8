/*
 * Turns the words after a subcommand into options, operands, numbers and a password, and prints
 * the messages and help that go with them. A run calls parse() once, since it appends to the
 * operand list, and then operands() to check the count before it uses op(). The number readers and
 * password() work on the texts found that way. Each of these steps returns false after it has
 * printed its message and stored a status in exit_, so the caller stops and returns exit_status().
 * Help asked for with --help also ends parse() with false, but with status kOk.
 */
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr const char *kPasswordVariable = "LCUTIL_PASSWORD";
constexpr size_t kPasswordMax = 255;

// The caller owns ap: it does va_start before and va_end after this call, and must not read ap in
// between.
void vmessage(const std::string &name, const char *fmt, va_list ap) {
    fprintf(stderr, "lcutil %s: ", name.c_str());
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

// Options that would put a password on the command line, where every user
// of the card sees it in the process list.
bool is_password_option(const char *arg) {
    static const char *const names[] = {"--password", "--pass", "--passwd"};
    for (const char *n : names) {
        const size_t len = strlen(n);
        // The byte after the name must end it or be '=': "--pass=x" matches, while
        // "--password-file" goes on with '-' and stays an ordinary option.
        if (strncmp(arg, n, len) == 0 && (arg[len] == '\0' || arg[len] == '=')) return true;
    }
    return false;
}

enum class Secret { kRead, kNone, kTooLong };

// Reads one line (without its newline) of at most kPasswordMax bytes.
// kNone at the end of the input before any byte (or a read error).
Secret read_secret_line(int fd, std::string *out) {
    out->clear();
    char c;
    bool any = false;
    for (;;) {
        // One byte per call, so that nothing behind the newline is taken from the descriptor; a
        // buffered read would swallow the input that follows.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // A last line without a newline still counts once it has a byte. An empty line counts too
        // and gives an empty password.
        if (n <= 0) return any ? Secret::kRead : Secret::kNone;
        any = true;
        if (c == '\n') return Secret::kRead;
        // The newline is tested first, so a line of exactly 255 bytes passes; a 256th byte gives
        // kTooLong, with the bytes read so far erased.
        if (out->size() == kPasswordMax) {
            wipe(*out);
            return Secret::kTooLong;
        }
        out->push_back(c);
    }
}

// Reads the line from a terminal with echo off, asking on standard error.
Secret read_secret_from_terminal(std::string *out) {
    termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return read_secret_line(STDIN_FILENO, out);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    fputs("Password: ", stderr);
    fflush(stderr);
    // TCSAFLUSH also drops input typed before echo went off, so the line read is one typed after
    // the prompt.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    const Secret got = read_secret_line(STDIN_FILENO, out);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The user's Enter was not echoed, so the cursor is moved to a new line here.
    fputc('\n', stderr);
    return got;
}

// The operand names of a synopsis: "[--len N] PATH" gives PATH,
// "[SCRIPT [LOG]]" gives SCRIPT and LOG, "RUNNING V..." RUNNING and V.
std::vector<std::string> operand_names(const char *synopsis) {
    std::vector<std::string> names;
    bool in_option = false;
    const char *p = synopsis;
    while (*p) {
        while (*p == ' ') ++p;
        const char *start = p;
        while (*p && *p != ' ') ++p;
        std::string word(start, static_cast<size_t>(p - start));
        if (word.empty()) break;
        // An option group may span words: "[--len" opens it and "N]" closes it, and both are
        // skipped. "[--]" opens and closes in one word.
        if (word.rfind("[--", 0) == 0) in_option = true;
        if (in_option) {
            if (word.back() == ']') in_option = false;
            continue;
        }
        if (word == "--" || word == "[OPTIONS]") continue;
        // A quoted operand ('COMMAND LINE') is one name.
        if (word[0] == '\'') {
            // Words are joined until one ends in a quote: "'COMMAND" and "LINE'" become "'COMMAND
            // LINE'". The size test keeps a lone opening quote from passing as its own end.
            while (word.back() != '\'' || word.size() == 1) {
                while (*p == ' ') ++p;
                if (!*p) break;
                const char *next = p;
                while (*p && *p != ' ') ++p;
                word += ' ';
                word.append(next, static_cast<size_t>(p - next));
            }
        }
        std::string name;
        for (char c : word) {
            if (c != '[' && c != ']' && c != '.' && c != '\'') name += c;
        }
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

struct Number {
    bool negative = false;
    bool too_big = false;  // the magnitude needs more than 64 bits
    unsigned long long magnitude = 0;
};

// Reads "[-]DIGITS" or "[-]0xHEXDIGITS", the whole text and nothing else:
// strtoull alone would take blanks, a plus sign or an empty text.
bool read_number(const char *text, Number *n) {
    const char *p = text;
    n->negative = *p == '-';
    if (n->negative) ++p;
    int base = 10;
    // Only 0x changes the base; a leading zero does not mean octal, so "010" is ten.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Refuses "", "-" and "0x", which have no digit left at this point.
    if (*p == '\0') return false;
    for (const char *q = p; *q; ++q) {
        const bool digit = base == 16 ? isxdigit(static_cast<unsigned char>(*q)) != 0 : (*q >= '0' && *q <= '9');
        if (!digit) return false;
    }
    // strtoull never resets errno, and its overflow result is also a valid 64-bit value, so only a
    // cleared errno tells the two apart.
    errno = 0;
    n->magnitude = strtoull(p, nullptr, base);
    n->too_big = errno == ERANGE;
    return true;
}

}  // namespace

// Keeps a reference to the command and the argv pointers themselves, so both must outlive this
// object. Every entry from argv[0] on is an argument; the subcommand's own words must be left out.
Invocation::Invocation(const Command &command, int argc, char **argv) : command_(command) {
    for (int i = 0; i < argc; ++i) args_.push_back(argv[i]);
}

std::string Invocation::name() const {
    std::string n;
    if (command_.group) {
        n = command_.group;
        n += ' ';
    }
    return n + command_.name;
}

bool Invocation::parse(std::initializer_list<Option> options, bool stop_at_operand) {
    size_t i = 0;
    for (; i < args_.size(); ++i) {
        const char *arg = args_[i];
        if (strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_help(stdout, command_);
            exit_ = kOk;
            return false;
        }
        // A lone "-" and negative numbers ("-1") are operands.
        if (strncmp(arg, "--", 2) != 0) {
            // i still points at this operand, so the loop at the end collects it and everything
            // behind it, options of a child program included.
            if (stop_at_operand) break;
            operands_.push_back(arg);
            continue;
        }
        // Tested before the table look-up, because the "unknown option" message would repeat the
        // whole argument, password included.
        if (is_password_option(arg)) {
            exit_ = usage("a password is never taken from the command line (others would see it in "
                          "the process list): use --password-file FILE, $%s or standard input",
                          kPasswordVariable);
            return false;
        }
        const char *body = arg + 2;
        const char *eq = strchr(body, '=');
        const size_t len = eq ? static_cast<size_t>(eq - body) : strlen(body);
        const Option *match = nullptr;
        for (const Option &o : options) {
            // Lengths must agree as well, so an abbreviation such as "--ou" does not select "out".
            if (strlen(o.name) == len && strncmp(o.name, body, len) == 0) match = &o;
        }
        if (!match) {
            exit_ = usage("unknown option %s", arg);
            return false;
        }
        // An entry without a flag is taken to have a value pointer, which is written unchecked
        // below; each Option must set one of the two.
        if (match->flag) {
            if (eq) {
                exit_ = usage("option --%s takes no value", match->name);
                return false;
            }
            *match->flag = true;
            continue;
        }
        // "--out=" gives an empty value. In the two-word form the next word is taken whatever it
        // looks like, even "--help" or "--".
        if (eq) {
            *match->value = eq + 1;
        } else if (i + 1 < args_.size()) {
            *match->value = args_[++i];
        } else {
            exit_ = usage("option --%s needs a value", match->name);
            return false;
        }
    }
    for (; i < args_.size(); ++i) operands_.push_back(args_[i]);
    return true;
}

bool Invocation::operands(size_t min, long max) {
    const size_t n = operands_.size();
    if (n < min) {
        const std::vector<std::string> names = operand_names(command_.args);
        // With n operands given, names[n] is the first one missing: two operands for "SERVER FILE
        // LOCAL USER" report "missing LOCAL".
        if (n < names.size()) exit_ = usage("missing %s", names[n].c_str());
        else exit_ = usage("missing argument");
        return false;
    }
    if (max >= 0 && n > static_cast<size_t>(max)) {
        exit_ = usage("unexpected argument '%s'", operands_[static_cast<size_t>(max)]);
        return false;
    }
    return true;
}

// The synopsis in command_.args may be empty but not null, as its first character is read to
// decide on the separating blank.
int Invocation::usage(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmessage(name(), fmt, ap);
    va_end(ap);
    fprintf(stderr, "usage: lcutil %s%s%s\nTry 'lcutil %s --help'.\n", name().c_str(), *command_.args ? " " : "",
            command_.args, name().c_str());
    exit_ = kUsage;
    return kUsage;
}

int Invocation::fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmessage(name(), fmt, ap);
    va_end(ap);
    exit_ = kFailed;
    return kFailed;
}

// Leaves exit_ alone, unlike usage() and fail(), so it can add a remark to a run whose status is
// already settled.
void Invocation::note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmessage(name(), fmt, ap);
    va_end(ap);
}

bool Invocation::ranged(const char *text, const char *what, long long min, long long max,
                        long long *out) {
    // op() returns null for an absent operand, and an option that was not given leaves its
    // variable null; both end up here.
    if (!text) {
        exit_ = usage("missing %s", what);
        return false;
    }
    Number n;
    if (!read_number(text, &n) || (n.negative && min >= 0)) {
        // The inserted text completes the article: "not an unsigned number" when min is 0 or more,
        // else "not a number".
        exit_ = usage("%s: not a%s number: '%s'", what, min >= 0 ? "n unsigned" : "", text);
        return false;
    }
    // Every range here lies within -2^63 .. 2^63-1.
    const bool fits = !n.too_big && n.magnitude <= (n.negative ? 1ull << 63 : (1ull << 63) - 1);
    // Subtracting 1 before the cast avoids overflow: for 2^63 it casts 2^63-1, negates it and
    // subtracts 1, giving -2^63. For "-0" the subtraction wraps, the cast gives -1 and the result
    // is 0.
    const long long value = !fits ? 0
                            : n.negative ? -static_cast<long long>(n.magnitude - 1) - 1
                                         : static_cast<long long>(n.magnitude);
    if (!fits || value < min || value > max) {
        exit_ = usage("%s: '%s' is out of range (%lld to %lld)", what, text, min, max);
        return false;
    }
    *out = value;
    return true;
}

bool Invocation::u32(const char *text, const char *what, uint32_t *out) {
    long long v;
    if (!ranged(text, what, 0, 0xFFFFFFFFll, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool Invocation::i32(const char *text, const char *what, int32_t *out) {
    long long v;
    if (!ranged(text, what, INT32_MIN, INT32_MAX, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Does not go through ranged(), whose long long cannot hold values from 2^63 up to 2^64-1.
bool Invocation::u64(const char *text, const char *what, uint64_t *out) {
    if (!text) {
        exit_ = usage("missing %s", what);
        return false;
    }
    Number n;
    if (!read_number(text, &n) || n.negative) {
        exit_ = usage("%s: not an unsigned number: '%s'", what, text);
        return false;
    }
    if (n.too_big) {
        exit_ = usage("%s: '%s' does not fit in 64 bits", what, text);
        return false;
    }
    *out = n.magnitude;
    return true;
}

bool Invocation::password(const char *password_file, std::string *out) {
    const char *from_env = getenv(kPasswordVariable);
    // The 255 repeats kPasswordMax; change both together.
    constexpr const char *kTooLong = " (line longer than 255 bytes)";
    // A file name wins over the variable, and "-" selects standard input even when the variable is
    // set.
    if (password_file && strcmp(password_file, "-") != 0) {
        const int fd = open(password_file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            exit_ = fail("cannot open the password file %s: %s", password_file, strerror(errno));
            return false;
        }
        const Secret got = read_secret_line(fd, out);
        close(fd);
        if (got != Secret::kRead) {
            exit_ = fail("no password in %s%s", password_file, got == Secret::kTooLong ? kTooLong : "");
            return false;
        }
    } else if (from_env && !password_file) {
        // Copied now, because the pointer from getenv must not be used after the unsetenv below.
        out->assign(from_env);
    } else {
        const Secret got = isatty(STDIN_FILENO) ? read_secret_from_terminal(out) : read_secret_line(STDIN_FILENO, out);
        if (got != Secret::kRead) {
            exit_ = fail("no password on standard input%s", got == Secret::kTooLong ? kTooLong : "");
            return false;
        }
    }
    // A child of the transfer must not find the password in its environment.
    unsetenv(kPasswordVariable);
    return true;
}

// The summary needs at least one character: the first is printed in upper case and the rest from
// the second on.
void print_help(FILE *out, const Command &c) {
    const char *group = c.group ? c.group : "";
    fprintf(out, "usage: lcutil %s%s%s%s%s\n\n%c%s.\n", group, c.group ? " " : "", c.name, *c.args ? " " : "",
            c.args, toupper(static_cast<unsigned char>(c.summary[0])), c.summary + 1);
    if (c.details && *c.details) fprintf(out, "\n%s", c.details);
    // Details that contain "Exit status:" replace the common text below. Other details should end
    // in a blank line, since only a command without details gets its separating newline here.
    if (!c.details || !strstr(c.details, "Exit status:")) {
        fputs(c.details && *c.details ? "" : "\n", out);
        fputs("Exit status: 0 when the library reports success, 1 when it reports a\n"
              "failure (a line on standard error ends in result=N), 2 for a usage error.\n",
              out);
    }
}

int write_error(int err) {
    if (err != 0) fprintf(stderr, "lcutil: write error: %s\n", strerror(err));
    else fputs("lcutil: write error\n", stderr);
    return kFailed;
}

void wipe(std::string &secret) {
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
    // stores. It must come before clear(), which sets the size that bounds the loop to 0.
    volatile char *p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

}  // namespace cli
