// exec, exec-line, run-script, display-hdr, cat-file, copy-from-sup:
// programs in children, boot scripts and copies from the supervisor.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "lcutil/lcutil.h"
#include "start_check.h"

namespace cli {

namespace {

constexpr int kMaxWords = 15;

// The library's trace lines, on standard error so that they do not mix with
// the child's output.
void trace_to_stderr(char *line) {
    fputs(line, stderr);
    const size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n') fputc('\n', stderr);
}

struct Streams {
    const char *in = nullptr;
    const char *out = nullptr;
    const char *err = nullptr;
    bool trace = false;

    // One file named for both output and error is opened once, so that the
    // child's two streams share one stream and keep their order.
    void share_output_and_error() {
        if (out && err && strcmp(out, err) == 0) err = out;
    }
};

// The exit status of exec and exec-line: the child's. When the program
// could not be started, the child's status is execve's errno; the reason
// is named when the file explains that very number.
int child_status(Invocation &inv, const StartProblem &problem, const char *program, int result) {
    fflush(stdout);
    if (result >= 0) {
        if (problem.err != 0 && result == problem.err) {
            inv.note("cannot start %s: %s (status %d is that errno)", program, problem.reason.c_str(), result);
        }
        return result;
    }
    inv.note("the child was ended by a signal, could not be created, or a file could not be "
             "opened (result=%d)", result);
    return kNoChild;
}

int run_exec(Invocation &inv) {
    Streams s;
    const char *name = nullptr;
    if (!inv.parse({{"in", &s.in}, {"out", &s.out}, {"err", &s.err}, {"trace", nullptr, &s.trace}, {"name", &name}},
                   true) ||
        !inv.operands(1, -1)) {
        return inv.exit_status();
    }
    s.share_output_and_error();
    const char *program = inv.op(0);
    std::vector<char *> argv;
    for (const char *a : inv.ops()) argv.push_back(const_cast<char *>(a));
    if (name) argv[0] = const_cast<char *>(name);
    argv.push_back(nullptr);
    const StartProblem problem = start_problem(program);
    fflush(stdout);
    const int result = execute_cmd_argv_with_io_debug(program, argv.data(), s.in, s.out, s.err,
                                                      s.trace ? trace_to_stderr : nullptr);
    return child_status(inv, problem, program, result);
}

// The library splits at blanks and tabs and runs nothing (result 0) for
// more than 15 words; that 0 would read as success, so such a line is
// refused here.
int count_words(const char *line) {
    int words = 0;
    bool in_word = false;
    for (const char *p = line; *p; ++p) {
        const bool blank = *p == ' ' || *p == '\t';
        if (!blank && !in_word) ++words;
        in_word = !blank;
    }
    return words;
}

// The word that the library runs as the program's path.
std::string first_word(const char *line) {
    const size_t start = strspn(line, " \t");
    return std::string(line + start, strcspn(line + start, " \t"));
}

int run_exec_line(Invocation &inv) {
    Streams s;
    if (!inv.parse({{"in", &s.in}, {"out", &s.out}, {"err", &s.err}, {"trace", nullptr, &s.trace}}) ||
        !inv.operands(1, 1)) {
        if (inv.exit_status() == kUsage && inv.ops().size() > 1) {
            inv.note("give the whole command line as one argument, in quotes");
        }
        return inv.exit_status();
    }
    s.share_output_and_error();
    const char *line = inv.op(0);
    const int words = count_words(line);
    if (words == 0) return inv.usage("the command line has no word");
    if (words > kMaxWords) {
        return inv.usage("the command line has %d words; at most %d are run", words, kMaxWords);
    }
    const std::string program = first_word(line);
    const StartProblem problem = start_problem(program.c_str());
    fflush(stdout);
    const int result = execute_cmd_with_io_debug(line, s.in, s.out, s.err, s.trace ? trace_to_stderr : nullptr);
    return child_status(inv, problem, program.c_str(), result);
}

// The log that lc_run_script writes for script and log (either may be null).
std::string script_log(const char *script, const char *log) {
    if (!script) return "/mnt/cf/perm/scriptlog";
    if (log) return log;
    const char *slash = strrchr(script, '/');
    return std::string("/tmp/") + (slash ? slash + 1 : script) + ".log";
}

// Why the log cannot be written, or 0. The library's result is 0 even when
// it could not open the log ("Unable to open output file ..."), and then it
// runs nothing: the script's output would have gone to that log.
int log_problem(const std::string &log) {
    struct stat st;
    if (stat(log.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return access(log.c_str(), W_OK) == 0 ? 0 : errno;
}

int run_script(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(0, 2)) return inv.exit_status();
    fflush(stdout);
    const int result = lc_run_script(inv.op(0), inv.op(1));
    if (result != 0) {
        return inv.fail("the script was not run: a path or the command line is too long (result=%d)", result);
    }
    const std::string log = script_log(inv.op(0), inv.op(1));
    if (const int err = log_problem(log)) {
        fflush(stdout);
        return inv.fail("the script was not run: its log %s cannot be written: %s (result=%d)", log.c_str(),
                        strerror(err), result);
    }
    return kOk;
}

int run_display_hdr(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(1, 2)) return inv.exit_status();
    fflush(stdout);
    const int result = display_hdr(inv.op(0), inv.op(1));
    if (result == 0) return kOk;
    return inv.fail("the header was not written (result=%d)", result);
}

// cat_file does not report a write that failed, and by the time the tool
// sees the stream's error its errno is gone. So the library writes to a
// stream of the tool's own over standard output, which keeps the reason of
// the first write that failed.
ssize_t write_to_stdout(void *cookie, const char *buf, size_t size) {
    int *first_error = static_cast<int *>(cookie);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (*first_error == 0) *first_error = errno;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

int run_cat_file(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(1, 1)) return inv.exit_status();
    fflush(stdout);
    int write_failure = 0;
    FILE *out = fopencookie(&write_failure, "w", cookie_io_functions_t{nullptr, write_to_stdout, nullptr, nullptr});
    if (!out) return inv.fail("cannot set up standard output: %s", strerror(errno));
    const int result = cat_file(inv.op(0), out);
    fclose(out);
    if (write_failure != 0) return write_error(write_failure);
    if (result == 0) return kOk;
    if (result == -1) {
        // The library gives no reason; this process's own open tells it.
        FILE *f = fopen(inv.op(0), "r");
        const int err = f ? 0 : errno;
        if (f) fclose(f);
        return inv.fail("cannot open %s%s%s (result=-1)", inv.op(0), err ? ": " : "", err ? strerror(err) : "");
    }
    return inv.fail("closing %s failed (result=%d)", inv.op(0), result);
}

int run_copy_from_sup(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(2, 2)) return inv.exit_status();
    fflush(stdout);
    const int result = lc_copy_from_sup_to_lc(inv.op(0), inv.op(1));
    if (result == 0) return kOk;
    return inv.fail("the copy from the supervisor failed (result=%d)", result);
}

#define CHILD_EXIT \
    "Exit status: the child's own exit status, as the library returns it (a\n" \
    "program that cannot be started gives its errno: 2 for no such file, 13 for\n" \
    "one that may not be run, 8 for an unknown format; standard error then says\n" \
    "why); 255 when the library returns -1 (the child was killed by a signal or\n" \
    "could not be created, or a file could not be opened), with a line on\n" \
    "standard error; 2 with a usage message for bad arguments.\n"

}  // namespace

const Command exec_commands[] = {
    {nullptr, "exec", "[OPTIONS] [--] PROGRAM [ARG...]",
     "run PROGRAM in a child with redirected streams",
     "Calls execute_cmd_argv_with_io_debug. PROGRAM is a path, used as it is (no\n"
     "search along PATH); the child gets PROGRAM ARG... as its argument vector\n"
     "and this process's environment.\n"
     "  --in F       standard input from F\n"
     "  --out F      standard output appended to F\n"
     "  --err F      standard error appended to F; the F of --out shares its stream\n"
     "  --trace      the library's trace lines (program, arguments, files, result)\n"
     "               on standard error\n"
     "  --name ARG0  argument 0 that the program sees (default: PROGRAM)\n"
     "Options end at PROGRAM or at --.\n\n" CHILD_EXIT,
     run_exec},
    {nullptr, "exec-line", "[OPTIONS] 'COMMAND LINE'",
     "run a command line, split at blanks",
     "Calls execute_cmd_with_io_debug. The line is split at blanks and tabs, with no\n"
     "quoting: the first word is the program's path and argument 0. A line of\n"
     "more than 15 words, which the library would not run, is refused here.\n"
     "Options --in, --out, --err and --trace as for exec.\n\n" CHILD_EXIT,
     run_exec_line},
    {nullptr, "run-script", "[SCRIPT [LOG]]", "run a boot script under its log header",
     "Calls lc_run_script: runs SCRIPT through \"/bin/dornboot -f\" with its output\n"
     "and errors appended to LOG after a fresh header (card name, id, slot, the\n"
     "image information and the time). Without LOG the log is\n"
     "/tmp/<SCRIPT's last path component>.log. Without SCRIPT it runs this card's\n"
     "pre-reset script into \"/mnt/cf/perm/scriptlog\". The script's own exit status\n"
     "is not reported by the library.\n\n"
     "Exit status: 0 when the script ran; 1 when the library refused it (result=-1)\n"
     "or its log cannot be written, which leaves the script unrun (result=0); 2 for\n"
     "a usage error.\n",
     run_script},
    {nullptr, "display-hdr", "SCRIPT [FILE]", "write a script log header",
     "Calls display_hdr: writes the header naming SCRIPT into FILE (emptied first),\n"
     "or on standard output without FILE.\n\n",
     run_display_hdr},
    {nullptr, "cat-file", "FILE", "copy a file to standard output",
     "Calls cat_file with FILE and standard output.\n\n", run_cat_file},
    {nullptr, "copy-from-sup", "REMOTE DIR", "fetch files from the supervisor into DIR",
     "Calls lc_copy_from_sup_to_lc: runs \"/bin/ncftpget\" with the supervisor's\n"
     "address and account from the card information, fetching REMOTE (one name,\n"
     "or several in ncftpget's own syntax) into DIR. Unless the card's module type\n"
     "is 4 or 5, DIR/<REMOTE's last component> is removed first.\n\n",
     run_copy_from_sup},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cli
