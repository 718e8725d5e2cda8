// exec, exec-line, run-script, display-hdr, cat-file through lcutil, in the
// card sandbox (the desk's dornboot, pre-reset script and image files).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "test_kit.h"
#include "tool_runner.h"

namespace {

class ExecTest : public SandboxScratchTest {
protected:
    ExecTest() : SandboxScratchTest("exec-tool-test") {}

    // dir_ is filled in by SetUp, so this works in a test body and not in a constructor. The file
    // gets no execute permission; a test that starts it directly adds that with chmod.
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        write_file(path, text);
        return path;
    }
};

struct ChildCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // part of standard error; "" for nothing at all
};

TEST_F(ExecTest, TheChildsStatusIsTheExitStatus) {
    // Status 255 is ambiguous: the child may have exited with it, been killed, or never had its
    // output file opened, and standard error tells these apart. --name becomes argv[0], which sh
    // -c shows as $0. In exec-line the text is cut at spaces and tabs without a shell, so quotes
    // stay in the arguments: 'x y' is printed with them. "/bin/sh -c exit\t3" therefore gives sh
    // the command "exit" alone, with 3 as its $0, and the status is 0.
    const ChildCase cases[] = {
        {{"exec", "--", "/bin/echo", "hi", "there"}, 0, "hi there\n", ""},
        {{"exec", "/bin/sh", "-c", "exit 7"}, 7, "", ""},
        {{"exec", "/bin/sh", "-c", "exit 255"}, 255, "", ""},
        {{"exec", "--name", "card-app", "/bin/sh", "-c", "echo \"$0\""}, 0, "card-app\n", ""},
        {{"exec", "/bin/sh", "-c", "kill -9 $$"}, 255, "", "the child was ended by a signal"},
        {{"exec", "/bin/sh", "-c", "exit 2"}, 2, "", ""},
        {{"exec", "--out", "/no/such/dir/out", "/bin/echo", "x"}, 255, "", "result=-1"},
        {{"exec-line", "/bin/echo  a \t b   c"}, 0, "a b c\n", ""},
        {{"exec-line", "/bin/echo 'x y'"}, 0, "'x y'\n", ""},
        {{"exec-line", "/bin/echo 1 2 3 4 5 6 7 8 9 10 11 12 13 14"}, 0, "1 2 3 4 5 6 7 8 9 10 11 12 13 14\n", ""},
        {{"exec-line", "/bin/sh -c exit\t3"}, 0, "", ""},
        {{"exec-line", "/bin/false"}, 1, "", ""},
    };
    for (const ChildCase &c : cases) {
        const ToolRun run = run_tool(c.args);
        const std::string what = c.args.back();
        // This is about the tool itself: it must exit normally even in the row whose child kills
        // itself.
        EXPECT_FALSE(run.signalled) << what;
        EXPECT_EQ(run.status, c.status) << what << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << what;
        if (c.err.empty()) EXPECT_EQ(run.err, "") << what;
        else EXPECT_NE(run.err.find(c.err), std::string::npos) << what << "\n" << run.err;
    }
}

// A program that cannot be started: the child's status is execve's errno,
// and standard error says why; a program that exits with the same number
// by itself is not taken for one that did not start.
TEST_F(ExecTest, AProgramThatCannotStartIsExplained) {
    const std::string plain = write("plain", "#!/bin/sh\necho never\n");  // not executable
    const std::string garbage = write("garbage", "no program at all\n");
    const std::string no_shell = write("no-shell", "#!/no/such/shell\necho never\n");
    const std::string exits_2 = write("exits-2", "#!/bin/sh\nexit 2\n");
    // With execute permission the kernel gets as far as the file's content, so garbage fails with
    // ENOEXEC and no_shell on its interpreter; plain stays without it to get EACCES.
    for (const std::string &p : {garbage, no_shell, exits_2}) ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    // execve gives errno 2 both for a missing program and for a missing interpreter, so the
    // message has to name which. The two exits_2 rows end with the same status 2 and an empty
    // standard error, since that script did start.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error
    } cases[] = {
        {{"exec", "/no/such/program"}, 2,
         "lcutil exec: cannot start /no/such/program: No such file or directory (status 2 is that errno)\n"},
        {{"exec", plain}, 13, "lcutil exec: cannot start " + plain + ": Permission denied (status 13 is that errno)\n"},
        {{"exec", dir_}, 13,
         "lcutil exec: cannot start " + dir_ + ": a directory (Permission denied) (status 13 is that errno)\n"},
        {{"exec", garbage}, 8,
         "lcutil exec: cannot start " + garbage +
             ": neither a program nor a #! script (Exec format error) (status 8 is that errno)\n"},
        {{"exec", no_shell}, 2,
         "lcutil exec: cannot start " + no_shell +
             ": bad interpreter /no/such/shell: No such file or directory (status 2 is that errno)\n"},
        {{"exec-line", "  /no/such/program -x"}, 2,
         "lcutil exec-line: cannot start /no/such/program: No such file or directory (status 2 is that errno)\n"},
        {{"exec", exits_2}, 2, ""},
        {{"exec-line", exits_2 + " a b"}, 2, ""},
    };
    for (const Case &c : cases) {
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back() << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.args.back();
        EXPECT_EQ(run.err, c.err) << c.args.back();
    }
}

// A caller that ignores SIGCHLD passes that on to the tool; the child's
// status must still come through (also under the card's emulator).
TEST_F(ExecTest, AnInheritedIgnoredSigchldLosesNoStatus) {
    // A status other than 0 is used first, so that a lost status taken as success would be
    // noticed.
    const ToolRun run = run_tool_ignoring_sigchld({"exec", "/bin/sh", "-c", "exit 3"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.err, "");
    const ToolRun line = run_tool_ignoring_sigchld({"exec-line", "/bin/sh -c true"});
    EXPECT_EQ(line.status, 0) << line.err;
}

TEST_F(ExecTest, StreamsAreRedirected) {
    const std::string input = write("input", "line one\nline two\n");
    const ToolRun cat = run_tool({"exec", "--in", input, "/bin/cat"});
    EXPECT_EQ(cat.status, 0);
    EXPECT_EQ(cat.out, "line one\nline two\n");

    // One file for both streams: one stream, so the order is kept.
    const std::string both = dir_ + "/both.log";
    // The four writes alternate between the streams; two separately opened descriptors without
    // append would each keep an offset of their own and overwrite one another.
    const ToolRun shared = run_tool(
        {"exec", "--out", both, "--err", both, "/bin/sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"});
    EXPECT_EQ(shared.status, 0);
    EXPECT_EQ(shared.out, "");
    EXPECT_EQ(shared.err, "");
    EXPECT_EQ(read_file(both), "out1\nerr1\nout2\nerr2\n");

    // Output is appended, error to its own file.
    const std::string out = write("out.log", "before\n");
    const std::string err = dir_ + "/err.log";
    // ls finds /tmp and not the other path, so one run fills both files, and its status 2 comes
    // through as the tool's. The tab before the path separates arguments like a space.
    const ToolRun line = run_tool({"exec-line", "--out", out, "--err", err, "/bin/ls -d\t/no/such/file /tmp"});
    EXPECT_EQ(line.status, 2);
    EXPECT_EQ(read_file(out), "before\n/tmp\n");
    EXPECT_NE(read_file(err).find("/no/such/file"), std::string::npos);
}

TEST_F(ExecTest, TraceLinesGoToStandardError) {
    // The command's own output stays on standard output, so a caller can still read it with the
    // trace on. Streams that were not redirected are traced as (null), and arg[0] repeats the
    // command as no --name was given.
    const ToolRun run = run_tool({"exec", "--trace", "--", "/bin/echo", "hi"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "hi\n");
    EXPECT_EQ(run.err,
              "ENTER execute_cmd_argv_with_io_debug\n\n  input: (null)\n  output: (null)\n  error: (null)\n"
              "  cmd: /bin/echo\n  arg[0]: /bin/echo\n  arg[1]: hi\n"
              "EXIT execute_cmd_argv_with_io_debug [0x00000000] 0\n");

    const ToolRun line = run_tool({"exec-line", "--trace", "/bin/sh -c false"});
    EXPECT_EQ(line.status, 1);
    EXPECT_NE(line.err.find("  ORIGINAL CMD: /bin/sh -c false\n"), std::string::npos) << line.err;
    // The child's status ends the trace in hexadecimal and decimal, here 0x00000001 and 1.
    EXPECT_NE(line.err.find("EXIT execute_cmd_with_io_debug [0x00000001] 1\n"), std::string::npos) << line.err;
}

TEST_F(ExecTest, HeaderNamesTheScriptAndTheCard) {
    const ToolRun run = run_tool({"display-hdr", "/lc/ulon/bin/boot.sh"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string stars(52, '*');
    // The image information is read from the card's files at run time, so the expectation follows
    // their content; the name, id and slot are fixed and belong to the simulated card.
    const std::string start = stars + "\nOutput of Script file /lc/ulon/bin/boot.sh\n" + stars +
                              "\nCard Name --> lc48x10g\nCard Id   --> 513\nSlot Num  --> 3\nImage Information \n" +
                              read_file("/.info") + read_file("/.burn");
    EXPECT_EQ(run.out.substr(0, start.size()), start);
    // 54 is a newline, the 52 stars and a final newline; it has to follow the length of stars.
    EXPECT_EQ(run.out.substr(run.out.size() - 54), "\n" + stars + "\n");

    const ToolRun refused = run_tool({"display-hdr", "boot.sh", "/no/such/dir/log"});
    EXPECT_EQ(refused.status, 1);
    // The trailing 2 is ENOENT, and the line goes to standard output.
    EXPECT_EQ(refused.out, "Unable to open output file /no/such/dir/log 2\n");
}

TEST_F(ExecTest, ScriptsRunUnderTheirLogHeader) {
    // The script writes to both streams, and the log must hold both in that order. It is not made
    // executable, so run-script must not depend on that permission.
    const std::string script = write("day.sh", "echo \"day script ran\"\necho \"to stderr\" >&2\nexit 3\n");
    const ToolRun run = run_tool({"run-script", script});
    EXPECT_EQ(run.status, 0) << run.err;  // the library does not report the script's status
    // With no log named, the script's file name alone gives the log: day.sh in dir_ becomes
    // /tmp/day.sh.log.
    const std::string log = read_file("/tmp/day.sh.log");
    EXPECT_NE(log.find("Output of Script file " + script + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("day script ran\nto stderr\n"), std::string::npos) << log;

    const std::string named_log = dir_ + "/named.log";
    EXPECT_EQ(run_tool({"run-script", script, named_log}).status, 0);
    EXPECT_NE(read_file(named_log).find("day script ran"), std::string::npos);

    // No script: this card's pre-reset script, into the fixed log.
    EXPECT_EQ(run_tool({"run-script"}).status, 0);
    const std::string pre_reset = read_file("/mnt/cf/perm/scriptlog");
    EXPECT_NE(pre_reset.find("Output of Script file /lc/ulon/bin/pre_reset_lc48x10g\n"), std::string::npos)
        << pre_reset;
    EXPECT_NE(pre_reset.find("pre_reset: lc48x10g saving forwarding state\n"), std::string::npos) << pre_reset;
}

// The library runs nothing and still returns 0 when it cannot open the
// log: the tool fails and says why, after the library's own line.
TEST_F(ExecTest, AScriptWhoseLogCannotBeWrittenFails) {
    const std::string script = write("day.sh", "echo \"day script ran\"\n");
    const std::string dir_log = dir_ + "/log.d";
    // A directory at the log's path makes opening it for writing fail with EISDIR, even for root.
    ASSERT_EQ(mkdir(dir_log.c_str(), 0755), 0);
    // The pre-reset log's directory is made by the library, its parent not.
    ASSERT_EQ(rename("/mnt/cf", "/mnt/cf.aside"), 0);
    struct Case {
        std::vector<std::string> args;
        std::string log;
        int err;
    } cases[] = {{{"run-script"}, "/mnt/cf/perm/scriptlog", ENOENT}, {{"run-script", script, dir_log}, dir_log, EISDIR}};
    // The checks in the loop are EXPECT, which do not return: an early return would skip the
    // rename below and leave other cases without /mnt/cf, where run-script keeps its fixed log.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "Unable to open output file " + c.log + " " + std::to_string(c.err) + "\n");
        EXPECT_EQ(run.err, "lcutil run-script: the script was not run: its log " + c.log +
                               " cannot be written: " + strerror(c.err) + " (result=0)\n");
    }
    ASSERT_EQ(rename("/mnt/cf.aside", "/mnt/cf"), 0);
}

TEST_F(ExecTest, CatFileCopiesOrSaysWhy) {
    // No newline anywhere, so the copy must neither need nor add one.
    const std::string text(3000, 'x');
    const ToolRun run = run_tool({"cat-file", write("big", text)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, text);

    const ToolRun missing = run_tool({"cat-file", "/no/such/file"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("cannot open /no/such/file: No such file or directory (result=-1)"),
              std::string::npos)
        << missing.err;
}

}  // namespace
