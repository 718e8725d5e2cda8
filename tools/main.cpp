// lcutil: the line card's utility library from the command line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace {

struct Family {
    const char *title;
    const cli::Command *commands;  // ends with an entry whose name is null
};

const Family kFamilies[] = {
    {"Process manager and messaging", cli::pm_commands},
    {"Programs, scripts and copies from the supervisor", cli::exec_commands},
    {"Downloads", cli::download_commands},
    {"Versions", cli::version_commands},
    {"Utilities", cli::util_commands},
};

constexpr const char *kExitStatuses =
    "Exit status:\n"
    "  0    the library reported success (a lookup found its answer)\n"
    "  1    the library reported a failure, or a lookup found nothing; a line on\n"
    "       standard error says what and gives the library's result as result=N\n"
    "  2    usage error: a missing, extra or malformed argument; nothing was called\n"
    "  exec and exec-line exit with the child's own status instead (255 when the\n"
    "  library returns -1: the child was killed by a signal or could not be run).\n";

constexpr const char *kConventions =
    "Answers go to standard output, one plain line each (key=value where there is\n"
    "more than one field); the library's own console lines appear as it prints\n"
    "them. Numbers are decimal, or hexadecimal after 0x.\n"
    "\n"
    "Passwords are never taken from the command line, where every user of the card\n"
    "could read them in the process list: ftp-file and image-dnld read the\n"
    "password from the file named by --password-file FILE ('-': standard input),\n"
    "else from the environment variable LCUTIL_PASSWORD, else the first line of\n"
    "standard input.\n";

void print_overview(FILE *out) {
    fputs("usage: lcutil COMMAND [ARGS...]\n"
          "       lcutil COMMAND --help\n"
          "       lcutil --version\n\n"
          "The line card's utility library (liblcutil) from the command line: each\n"
          "command calls one of the library's services and reports its result.\n",
          out);
    for (const Family &f : kFamilies) {
        fprintf(out, "\n%s:\n", f.title);
        for (const cli::Command *c = f.commands; c->name; ++c) {
            char synopsis[96];
            snprintf(synopsis, sizeof synopsis, "%s%s%s%s%s", c->group ? c->group : "",
                     c->group ? " " : "", c->name, *c->args ? " " : "", c->args);
            if (strlen(synopsis) > 30) fprintf(out, "  %s\n  %-30s  %s\n", synopsis, "", c->summary);
            else fprintf(out, "  %-30s  %s\n", synopsis, c->summary);
        }
    }
    fprintf(out, "\n%s\n%s\nManual pages: lcutil(1); the library's functions in lcutil-procmgr(3),\n"
                 "lcutil-exec(3), lcutil-download(3), lcutil-version(3) and lcutil-util(3).\n",
            kConventions, kExitStatuses);
}

bool in_group(const cli::Command &c, const char *word) { return c.group && strcmp(c.group, word) == 0; }

bool is_help(const char *arg) { return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0; }

// The help of every command of a group, one after the other, each under
// a heading of its own.
void print_group_help(FILE *out, const char *group) {
    bool first = true;
    for (const Family &f : kFamilies) {
        for (const cli::Command *c = f.commands; c->name; ++c) {
            if (!in_group(*c, group)) continue;
            if (!first) fputs("\n", out);
            const int heading = fprintf(out, "%s %s\n", group, c->name) - 1;  // without the newline
            fprintf(out, "%.*s\n\n", heading, "----------------------------------------");
            cli::print_help(out, *c);
            first = false;
        }
    }
}

constexpr const char *kShortUsage = "usage: lcutil COMMAND [ARGS...]\nTry 'lcutil --help'.\n";

int unknown(const char *what, const char *word) {
    fprintf(stderr, "lcutil: unknown %s '%s'\n%s", what, word, kShortUsage);
    return cli::kUsage;
}

// Runs the command that the words name; its exit status.
int dispatch(int argc, char **argv) {
    if (argc < 2) {
        fputs(kShortUsage, stderr);
        return cli::kUsage;
    }
    const char *word = argv[1];
    if (is_help(word) || strcmp(word, "help") == 0) {
        print_overview(stdout);
        return cli::kOk;
    }
    if (strcmp(word, "--version") == 0) {
        if (argc > 2) {
            fprintf(stderr, "lcutil: unexpected argument '%s'\n%s", argv[2], kShortUsage);
            return cli::kUsage;
        }
        printf("lcutil %s\n", LCUTIL_VERSION);
        return cli::kOk;
    }
    bool is_group = false;
    for (const Family &f : kFamilies) {
        for (const cli::Command *c = f.commands; c->name; ++c) {
            if (in_group(*c, word)) {
                is_group = true;
                if (argc < 3) {
                    // A usage error: the help goes where the error goes.
                    fprintf(stderr, "lcutil %s: missing subcommand\n\n", word);
                    print_group_help(stderr, word);
                    return cli::kUsage;
                }
                if (is_help(argv[2])) {
                    print_group_help(stdout, word);
                    return cli::kOk;
                }
                if (strcmp(c->name, argv[2]) != 0) continue;
                cli::Invocation inv(*c, argc - 3, argv + 3);
                return c->run(inv);
            }
            if (!c->group && strcmp(c->name, word) == 0) {
                cli::Invocation inv(*c, argc - 2, argv + 2);
                return c->run(inv);
            }
        }
    }
    if (is_group) {
        fprintf(stderr, "lcutil %s: unknown subcommand '%s'\nusage: lcutil %s SUBCOMMAND [ARGS...]\nTry 'lcutil %s --help'.\n",
                word, argv[2], word, word);
        return cli::kUsage;
    }
    return unknown("command", word);
}

// An answer that did not reach standard output (a full disk, a closed
// descriptor) is a failure, whatever the command reported: the caller would
// otherwise take a missing answer for an empty one. The buffered output is
// written now, so the errno is that of this write and not of anything the
// library did before.
int checked_output(int status) {
    errno = 0;
    const bool flushed = fflush(stdout) == 0;
    const int err = errno;
    if (flushed && !ferror(stdout)) return status;
    // Without a failing flush now, the write that failed earlier left no
    // reason that is still true.
    return cli::write_error(flushed ? 0 : err);
}

}  // namespace

int main(int argc, char **argv) {
    // A SIGCHLD ignored by whoever started the tool is inherited. The
    // library's own children cope with it, but not where the kernel cannot
    // make its child without exit signal (qemu-user): there the kernel would
    // reap the child and every command that runs one would give -1.
    struct sigaction action;
    if (sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) signal(SIGCHLD, SIG_DFL);
    return checked_output(dispatch(argc, argv));
}
