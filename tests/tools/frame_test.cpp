// The frame of the lcutil command: help, usage errors and bad input. None of
// these runs anything of the library, so they need no desk.
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

// Every command, as its words on the command line.
const std::vector<std::vector<std::string>> kCommands = {
    {"pm", "shutdown"}, {"pm", "partial-stop"}, {"pm", "partial-start"}, {"pm", "hb-on"},
    {"pm", "hb-off"}, {"pm", "start-app"}, {"pm", "stop-app"}, {"pm", "start-ent"},
    {"pm", "stop-ent"}, {"pm", "load-conf"}, {"pm", "unload-conf"}, {"keepalive"},
    {"notify"}, {"exec"}, {"exec-line"}, {"run-script"}, {"display-hdr"}, {"cat-file"},
    {"copy-from-sup"}, {"ftp-file"}, {"image-dnld"}, {"version", "parse"},
    {"version", "compare"}, {"version", "sort"}, {"hitless-rev"}, {"ports"}, {"hex"},
    {"num"}, {"mknodes"}, {"errstr"}, {"next-timeout"},
};

// Joins the words with single blanks, so {"pm", "hb-on"} becomes "pm hb-on" and an empty list
// gives an empty string. The result serves both as text to look for in the help and as the label
// of a failed check.
std::string joined(const std::vector<std::string> &words) {
    std::string s;
    // The separator goes in front of a word, and only once something has been written, so there is
    // no blank at either end.
    for (const std::string &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

TEST(ToolHelp, OverviewListsEveryCommandAndTheExitStatuses) {
    const ToolRun run = run_tool({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The two leading blanks tie the match to the indented list of commands; a command merely
    // mentioned in the middle of a sentence would not count. A command added to the tool is
    // checked here only after it is entered in kCommands.
    for (const auto &c : kCommands) EXPECT_NE(run.out.find("  " + joined(c)), std::string::npos) << joined(c);
    EXPECT_NE(run.out.find("Exit status:"), std::string::npos);
    EXPECT_NE(run.out.find("LCUTIL_PASSWORD"), std::string::npos);
    EXPECT_NE(run.out.find("--password-file"), std::string::npos);
    // Walks the text line by line: "at" is the start of a line and "next" its newline, so next -
    // at is the length without the newline. For "ab\ncd\n" the lines run from 0 to 2 and from 3 to
    // 5, and the loop ends with at equal to the size, 6. The limit is 80 characters.
    for (size_t at = 0, next; at < run.out.size(); at = next + 1) {
        next = run.out.find('\n', at);
        // A last line without a newline is measured up to the end of the text. The step to next +
        // 1 then goes past the size, which ends the loop.
        if (next == std::string::npos) next = run.out.size();
        EXPECT_LE(next - at, 80u) << run.out.substr(at, next - at);
    }
}

TEST(ToolHelp, EveryCommandHasItsOwnHelp) {
    for (const auto &c : kCommands) {
        // The table is constant, so the words are copied before --help is added.
        std::vector<std::string> args = c;
        args.push_back("--help");
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.status, 0) << joined(c);
        // rfind with position 0 can match only at the very start, which makes this a "starts with"
        // test. The usage line must therefore be the first thing printed, with the full command,
        // group word included.
        EXPECT_EQ(run.out.rfind("usage: lcutil " + joined(c), 0), 0u) << run.out;
        EXPECT_NE(run.out.find("Exit status:"), std::string::npos) << joined(c);
        EXPECT_EQ(run.err, "") << joined(c);
    }
}

TEST(ToolHelp, DownloadHelpSaysWhereThePasswordComesFrom) {
    // Both commands that need a password must name each source that can supply it: the option with
    // a file, the environment variable and standard input. The refusals of --password and --pass
    // in kBadInput point to the same three.
    for (const char *command : {"ftp-file", "image-dnld"}) {
        const ToolRun run = run_tool({command, "--help"});
        EXPECT_NE(run.out.find("never taken from the command line"), std::string::npos) << command;
        EXPECT_NE(run.out.find("--password-file"), std::string::npos) << command;
        EXPECT_NE(run.out.find("LCUTIL_PASSWORD"), std::string::npos) << command;
        EXPECT_NE(run.out.find("standard"), std::string::npos) << command;
    }
}

TEST(ToolHelp, WithoutArgumentsOnlyTheShortUsage) {
    const ToolRun run = run_tool({});
    // Calling the tool with nothing is a usage error with status 2, unlike --help, so the text
    // goes to standard error and a caller that captures the answer gets none.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: lcutil COMMAND [ARGS...]\nTry 'lcutil --help'.\n");
}

TEST(ToolHelp, VersionNamesTheRelease) {
    const ToolRun run = run_tool({"--version"});
    EXPECT_EQ(run.status, 0);
    // LCUTIL_VERSION is joined to its neighbours as adjacent literals, so the macro must expand to
    // a quoted string.
    EXPECT_EQ(run.out, "lcutil " LCUTIL_VERSION "\n");
    EXPECT_EQ(run.err, "");
}

// An answer that does not reach standard output is a failure: exit 1 and
// "write error" on standard error with the reason. Output that the library
// writes (cat_file ignores a failed write) fails the same way.
TEST(ToolOutput, AnAnswerThatCannotBeWrittenFails) {
    // mkstemp fills in the X characters in place and creates the file, so path afterwards holds
    // the real name that cat-file is given.
    char path[] = "/tmp/tool-output.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text(10000, 'x');
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // Each of these succeeds when its output can be written, as the last loop of the test
    // confirms. A status of 1 in the loops before it can thus come only from the failed write. The
    // rows mix help, the version, computed answers and a copied file, so that different ways of
    // producing output are covered.
    const std::vector<std::string> cases[] = {
        {"--help"}, {"--version"}, {"pm", "--help"}, {"version", "parse", "4.0(1a)P2"}, {"ports", "0xb"},
        {"hex", "1234"}, {"cat-file", path},
    };
    // Two ways for output to fail. /dev/full can be opened, but each write to it fails with
    // ENOSPC, which may surface only when buffered text is flushed. A closed descriptor fails with
    // EBADF.
    struct Target {
        const char *path;  // null: standard output closed
        const char *reason;
    } targets[] = {{"/dev/full", "No space left on device"}, {nullptr, "Bad file descriptor"}};
    for (const Target &t : targets) {
        for (const auto &args : cases) {
            const ToolRun run = run_tool_writing_to(args, t.path);
            // The label follows shell notation, where >&- closes standard output. The null path is
            // tested first, because a std::string must not be built from a null pointer.
            const std::string what = joined(args) + (t.path ? " >" + std::string(t.path) : " >&-");
            EXPECT_FALSE(run.signalled) << what;
            EXPECT_EQ(run.status, 1) << what << "\n" << run.err;
            // Standard error is compared whole, so the failure has to be reported exactly once,
            // even if both a write and the final flush fail.
            EXPECT_EQ(run.err, std::string("lcutil: write error: ") + t.reason + "\n") << what;
        }
    }
    // The same commands succeed when their output has somewhere to go.
    for (const auto &args : cases) EXPECT_EQ(run_tool_writing_to(args, "/dev/null").status, 0) << joined(args);
    // Removed only now, because the loop that writes to /dev/null has cat-file read the file
    // again.
    unlink(path);
}

// A group's help, asked for, is an answer on standard output; the group word
// alone is a usage error, and the same help goes to standard error with it.
TEST(ToolHelp, AGroupWordAloneShowsItsCommands) {
    const struct {
        const char *group;
        std::vector<const char *> commands;
    } groups[] = {{"pm", {"shutdown", "start-app", "hb-off", "unload-conf"}}, {"version", {"parse", "compare", "sort"}}};
    for (const auto &g : groups) {
        const ToolRun help = run_tool({g.group, "--help"});
        const ToolRun bare = run_tool({g.group});
        EXPECT_EQ(help.status, 0) << g.group;
        EXPECT_EQ(help.err, "") << g.group;
        EXPECT_EQ(bare.status, 2) << g.group;
        EXPECT_EQ(bare.out, "") << g.group;
        EXPECT_EQ(bare.err.rfind(std::string("lcutil ") + g.group + ": missing subcommand\n\n", 0), 0u) << bare.err;
        for (const char *c : g.commands) {
            const std::string usage = std::string("usage: lcutil ") + g.group + " " + c;
            EXPECT_NE(help.out.find(usage), std::string::npos) << usage;
            EXPECT_NE(bare.err.find(usage), std::string::npos) << usage;
            // Each command's help comes under a heading, underlined, of its own.
            const std::string name = std::string(g.group) + " " + c;
            const std::string heading = name + "\n" + std::string(name.size(), '-') + "\n\n" + usage;
            EXPECT_NE(help.out.find(heading), std::string::npos) << heading;
        }
    }
}

// Rows about limits use the first value beyond them: 4294967296 is 2^32, 2147483648 is 2^31, and
// 18446744073709551616 is 2^64. In the same way 256 digits stand against a limit of 255, and 16
// words against 15. A minus sign where an unsigned number is wanted is reported as "not an
// unsigned number", not as out of range. Octal 17777 has one bit above 7777, and 089 contains
// digits that are not octal.
struct BadInput {
    std::vector<std::string> args;
    std::string message;  // what standard error must say
};

// Each is refused before the library is called: exit status 2, the message
// names what was wrong, a usage line follows, nothing on standard output.
const BadInput kBadInput[] = {
    {{}, "usage: lcutil COMMAND"},
    {{"frobnicate"}, "unknown command 'frobnicate'"},
    {{"pm", "reboot"}, "unknown subcommand 'reboot'"},
    {{"pm", "hb-on"}, "missing VALUE"},
    {{"pm", "hb-on", "12abc"}, "VALUE: not an unsigned number: '12abc'"},
    {{"pm", "hb-on", "-1"}, "VALUE: not an unsigned number: '-1'"},
    {{"pm", "hb-on", "4294967296"}, "VALUE: '4294967296' is out of range (0 to 4294967295)"},
    {{"--version", "extra"}, "unexpected argument 'extra'"},
    {{"pm", "hb-off", "1", "2"}, "unexpected argument '2'"},
    {{"pm", "start-app"}, "missing PATH"},
    {{"pm", "start-app", "--len", "x", "/bin/app"}, "--len: not an unsigned number: 'x'"},
    {{"pm", "start-app", "--len", "-1", "/bin/app"}, "--len: not an unsigned number: '-1'"},
    {{"pm", "start-app", "--len"}, "option --len needs a value"},
    {{"pm", "shutdown", "--force"}, "unknown option --force"},
    {{"keepalive", "7"}, "missing VALUE"},
    {{"keepalive", "2147483648", "1"}, "CHILD: '2147483648' is out of range"},
    {{"keepalive", "7", "0x"}, "VALUE: not a number: '0x'"},
    {{"notify"}, "missing OPCODE"},
    {{"notify", "--payload", "abc", "100"}, "--payload: 'abc' is not an even number of hexadecimal digits"},
    {{"notify", "--payload", "zz", "100"}, "--payload: 'zz' is not a hexadecimal byte"},
    {{"notify", "--retries", "many", "100"}, "--retries: not an unsigned number: 'many'"},
    {{"notify", "--retries", "-1", "100"}, "--retries: not an unsigned number: '-1'"},
    {{"notify", "--ignore-status=yes", "100"}, "option --ignore-status takes no value"},
    {{"exec"}, "missing PROGRAM"},
    {{"exec-line"}, "missing COMMAND LINE"},
    {{"exec-line", "/bin/echo", "hi"}, "give the whole command line as one argument"},
    {{"exec-line", " \t "}, "the command line has no word"},
    {{"exec-line", "/bin/echo 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"}, "has 16 words; at most 15 are run"},
    {{"run-script", "a", "b", "c"}, "unexpected argument 'c'"},
    {{"display-hdr"}, "missing SCRIPT"},
    {{"copy-from-sup", "image.bin"}, "missing DIR"},
    {{"ftp-file", "127.0.0.1", "f", "/tmp/f"}, "missing USER"},
    {{"ftp-file", "--password", "secret", "h", "f", "l", "u"}, "a password is never taken from the command line"},
    {{"image-dnld", "--password=secret", "h", "f", "u"}, "a password is never taken from the command line"},
    {{"image-dnld", "--pass", "secret", "h", "f", "u"}, "use --password-file FILE, $LCUTIL_PASSWORD or standard input"},
    {{"version", "compare", "4.0(1)"}, "missing B"},
    {{"hitless-rev", "4.0(1)"}, "missing VERSION"},
    {{"ports"}, "missing MAP"},
    {{"ports", "0x10000000000000000"}, "MAP: '0x10000000000000000' does not fit in 64 bits"},
    {{"ports", "18446744073709551616"}, "MAP: '18446744073709551616' does not fit in 64 bits"},
    {{"ports", "1-3"}, "MAP: not an unsigned number: '1-3'"},
    {{"ports", ""}, "MAP: not an unsigned number: ''"},
    {{"hex", std::string(256, 'a')}, "TEXT: 256 digits, at most 255"},
    {{"hex", "12", "0"}, "LEN: '0' is out of range (1 to 4096)"},
    {{"hex", "12", "-2"}, "LEN: not an unsigned number: '-2'"},
    {{"num", "12"}, "missing BASE"},
    {{"num", "12", "1"}, "BASE: '1' is out of range (2 to 16)"},
    {{"num", "12", "ten"}, "BASE: not an unsigned number: 'ten'"},
    {{"num", "12", "10", "-1"}, "MAXDIGITS: not an unsigned number: '-1'"},
    {{"mknodes", "drv"}, "missing COUNT"},
    {{"mknodes", "drv", "256"}, "COUNT: '256' is out of range (0 to 255)"},
    {{"mknodes", "drv", "-1"}, "COUNT: not an unsigned number: '-1'"},
    {{"mknodes", "drv", "1", "0x20000"}, "PERMS: not octal permission bits (0 to 7777): '0x20000'"},
    {{"mknodes", "drv", "1", "089"}, "PERMS: not octal permission bits (0 to 7777): '089'"},
    // File type bits are not permission bits: 0100644 would make a regular file.
    {{"mknodes", "drv", "1", "0100644"}, "PERMS: not octal permission bits (0 to 7777): '0100644'"},
    {{"mknodes", "drv", "1", "020000"}, "PERMS: not octal permission bits (0 to 7777): '020000'"},
    {{"mknodes", "drv", "1", "17777"}, "PERMS: not octal permission bits (0 to 7777): '17777'"},
    {{"mknodes", "--block", "--char", "drv", "1"}, "--block and --char exclude each other"},
    {{"mknodes", "../etc/x", "1"}, "DRIVER: '../etc/x' cannot name an entry of /dev"},
    {{"mknodes", "..", "1"}, "DRIVER: '..' cannot name an entry of /dev"},
    {{"mknodes", "", "1"}, "DRIVER: '' cannot name an entry of /dev"},
    {{"mknodes", "--mode=020000", "drv", "1"}, "unknown option --mode=020000"},
    {{"errstr", "kind", "1"}, "the first argument is 'type' or 'code', not 'kind'"},
    {{"errstr", "code", "4294967296"}, "VALUE: '4294967296' is out of range"},
    // Counts are never negative.
    {{"next-timeout", "ten"}, "PERIOD: not an unsigned number: 'ten'"},
    {{"next-timeout", "-5"}, "PERIOD: not an unsigned number: '-5'"},
    {{"next-timeout", "2147483648"}, "PERIOD: '2147483648' is out of range (0 to 2147483647)"},
    {{"next-timeout", "10", "-1"}, "START: not an unsigned number: '-1'"},
};

// Runs each row and requires the same four things of it: status 2, the row's message, a usage
// line, and nothing on standard output. A new option or argument check in the tool needs only a
// new row in kBadInput.
TEST(ToolUsage, BadInputIsNamedAndExitsWithTwo) {
    for (const BadInput &c : kBadInput) {
        const ToolRun run = run_tool(c.args);
        // For the row without arguments the label is just "lcutil " with nothing after it.
        const std::string what = "lcutil " + joined(c.args);
        EXPECT_FALSE(run.signalled) << what;
        EXPECT_EQ(run.status, 2) << what;
        // The message is only a part of standard error, so the rows need not repeat the command
        // prefix or the usage line that follows.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << what << "\nstderr: " << run.err;
        EXPECT_NE(run.err.find("usage: lcutil"), std::string::npos) << what;
        EXPECT_EQ(run.out, "") << what;
    }
}

}  // namespace
