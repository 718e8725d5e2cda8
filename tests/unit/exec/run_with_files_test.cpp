// The file-path forms: which files the child gets, the trace of a call,
// and every way opening the files can fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "capture.h"
#include "exec_test_support.h"

using namespace exec_test;

namespace {

// Runs a probe program through the two calls that take file paths, one given a command line and
// the other an argument vector, and checks the result, the lines handed to the trace callback and
// what ended up in the files. The trace tests build their expected lines from entry_block plus the
// lines particular to the call. Several tests change state of the whole process, such as the umask
// or descriptors 0 to 2, and put it back before they check results. Output files are appended to,
// so a test that reuses one in a loop unlinks it first.
class RunWithFiles : public ExecTest {};

// Gives the five lines that open a trace, the second a bare newline. The arguments are strings, so
// a caller that passes a null path to the call under test must pass "(null)" here.
std::vector<std::string> entry_block(const std::string &name, const std::string &in,
                                     const std::string &out, const std::string &err) {
    return {"ENTER " + name + "\n", "\n", "  input: " + in + "\n", "  output: " + out + "\n",
            "  error: " + err + "\n"};
}

TEST_F(RunWithFiles, CommandLineFormTracesEveryStep) {
    write_file(path("in"), "");
    const std::string in = path("in"), out = path("out"), err = path("err");
    // The two spaces before 3 are deliberate: the ORIGINAL CMD line must repeat them as given,
    // while splitting must yield "3" as arg[2] with no empty argument in between.
    const std::string line = kProbe + " exit  3";
    EXPECT_EQ(execute_cmd_with_io_debug(line.c_str(), in.c_str(), out.c_str(), err.c_str(), record_trace), 3);
    std::vector<std::string> expected = entry_block("execute_cmd_with_io_debug", in, out, err);
    expected.insert(expected.end(), {
                                        "  ORIGINAL CMD: " + line + "\n",
                                        "  cmd: " + kProbe + "\n",
                                        "  arg[0]: " + kProbe + "\n",
                                        "  arg[1]: exit\n",
                                        "  arg[2]: 3\n",
                                        "EXIT execute_cmd_with_io_debug [0x00000003] 3\n",
                                    });
    EXPECT_EQ(traced, expected);
}

TEST_F(RunWithFiles, ArgumentVectorFormTracesEveryStep) {
    // The probe dies by signal 9, so the result is -1, which the EXIT line shows in hexadecimal as
    // the 32-bit pattern 0xFFFFFFFF. This form has no ORIGINAL CMD line, and arg[0] is the
    // caller's own name for the program, not its path.
    Argv argv{"probe-name", "signal", "9"};
    const std::string out = path("out");
    EXPECT_EQ(execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.get(), nullptr, out.c_str(), nullptr,
                                             record_trace),
              -1);
    std::vector<std::string> expected = entry_block("execute_cmd_argv_with_io_debug", "(null)", out, "(null)");
    expected.insert(expected.end(), {
                                        "  cmd: " + kProbe + "\n",
                                        "  arg[0]: probe-name\n",
                                        "  arg[1]: signal\n",
                                        "  arg[2]: 9\n",
                                        "EXIT execute_cmd_argv_with_io_debug [0xFFFFFFFF] -1\n",
                                    });
    EXPECT_EQ(traced, expected);
}

TEST_F(RunWithFiles, LongTraceLinesAreCutTo255CharactersWithoutNewline) {
    const std::string long_arg(300, 'a');
    Argv argv{"probe", "exit", "0", long_arg};
    const std::string out = path(std::string(240, 'o'));
    EXPECT_EQ(execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.get(), nullptr, out.c_str(), nullptr,
                                             record_trace),
              0);
    // Five entry lines, one cmd line, four arguments and the EXIT line make 11. Hence index 3 is
    // the output path and index 9 is arg[3]; a change to the entry block shifts both.
    ASSERT_EQ(traced.size(), 11u);
    EXPECT_EQ(traced[3], ("  output: " + out).substr(0, 255));
    // The prefix takes 10 characters, so of the 300 letters 245 remain. The newline falls beyond
    // the cut, which is why the expected text has none.
    EXPECT_EQ(traced[9], ("  arg[3]: " + long_arg).substr(0, 255));
    EXPECT_EQ(traced[10], "EXIT execute_cmd_argv_with_io_debug [0x00000000] 0\n");
}

// The same pointer for output and error gives one stream on one open
// file; two pointers to equal names open the file twice, both appending.
TEST_F(RunWithFiles, ErrorSharesTheOutputStreamOnlyForTheSamePointer) {
    const std::string out = path("out");
    // The copy holds equal text in a buffer of its own, so its c_str() is a different pointer from
    // that of out, which is the difference under test.
    const std::string same_name = out;
    Argv shared{"probe", "shared"};
    Argv print{"probe", "print", "O1 ", "E ", "O2"};
    EXPECT_EQ(execute_cmd_argv_with_io_debug(kProbe.c_str(), shared.get(), nullptr, out.c_str(), out.c_str(),
                                             nullptr),
              0);
    EXPECT_EQ(execute_cmd_argv_with_io_debug(kProbe.c_str(), shared.get(), nullptr, out.c_str(),
                                             same_name.c_str(), nullptr),
              0);
    EXPECT_EQ(execute_cmd_argv_with_io_debug(kProbe.c_str(), print.get(), nullptr, out.c_str(),
                                             same_name.c_str(), nullptr),
              0);
    // The three runs add to one file. In the last, output and error are separate open files, yet
    // the pieces keep their order because an appending write goes to the current end; with plain
    // offsets the error text would start at 0 and overwrite what was there.
    EXPECT_EQ(read_file(out), "shared\nseparate\nO1 E O2");
}

TEST_F(RunWithFiles, OutputAppendsAndInputIsRead) {
    write_file(path("in"), "from the input file\n");
    write_file(path("out"), "kept\n");
    const std::string line = kProbe + " cat";
    EXPECT_EQ(execute_cmd_with_io_debug(line.c_str(), path("in").c_str(), path("out").c_str(), nullptr, nullptr),
              0);
    EXPECT_EQ(read_file(path("out")), "kept\nfrom the input file\n");
}

// A missing output file is created as fopen's mode "a" creates it: 0666
// less the caller's umask, never executable.
TEST_F(RunWithFiles, MissingOutputFileIsCreatedWithTheUmasksMode) {
    const std::string line = kProbe + " exit 0";
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        // The umask acts only when a file is created, so a file left by the previous round would
        // keep its old mode.
        unlink(path("out").c_str());
        const mode_t old_mask = umask(mask);
        const int result = execute_cmd_with_io_debug(line.c_str(), nullptr, path("out").c_str(), nullptr, nullptr);
        // The umask belongs to the whole process; it is restored before the checks so that a
        // failed assertion cannot leave it changed for later tests.
        umask(old_mask);
        EXPECT_EQ(result, 0);
        struct stat st {};
        ASSERT_EQ(stat(path("out").c_str(), &st), 0);
        // The mask 07777 strips the file type from st_mode. For a umask of 022 the expected mode
        // is 0644, for 077 it is 0600.
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    }
}

TEST_F(RunWithFiles, NoPathsLeaveTheProcessStreams) {
    const std::string line = kProbe + " print out err";
    StreamCapture out_capture(1), err_capture(2);
    int result = execute_cmd_with_io_debug(line.c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(err_capture.finish(), "err");
    EXPECT_EQ(out_capture.finish(), "out");
    EXPECT_EQ(result, 0);
}

// Each failure row: what is traced, that nothing ran and that every file
// the call opened is closed again.
TEST_F(RunWithFiles, FilesThatCannotBeOpenedStopTheCall) {
    write_file(path("in"), "");
    const std::string in = path("in"), out = path("out"), err = path("err");
    // The parent directory does not exist, so opening fails for reading and for appending alike,
    // and one path serves every row.
    const std::string bad = path("no-such-dir/file");
    const std::string marker = path("ran");
    const std::string exit_line = "EXIT execute_cmd_with_io_debug [0xFFFFFFFF] -1\n";
    struct Case {
        const char *name;
        std::string in, out, err;
        bool traces_exit;
    };
    // A failed input file ends the trace after the entry block, without an EXIT line; the two
    // later failures do trace one.
    const Case cases[] = {
        {"input", bad, out, err, false},
        {"output", in, bad, err, true},
        {"separate error", in, out, bad, true},
    };
    for (const Case &c : cases) {
        traced.clear();
        const std::string line = kProbe + " touch " + marker;
        const std::string fds_before = inheritable_fds();
        // dup returns the lowest free descriptor, so this records which number comes next. A file
        // left open by the call would occupy it and the second dup would return a higher one,
        // whether or not that file is marked close-on-exec.
        const int next_fd_before = dup(0);
        close(next_fd_before);
        EXPECT_EQ(execute_cmd_with_io_debug(line.c_str(), c.in.c_str(), c.out.c_str(), c.err.c_str(),
                                            record_trace),
                  -1)
            << c.name;
        // No cmd or arg lines are expected: the call must give up before it traces the program.
        std::vector<std::string> expected = entry_block("execute_cmd_with_io_debug", c.in, c.out, c.err);
        if (c.traces_exit) expected.push_back(exit_line);
        EXPECT_EQ(traced, expected) << c.name;
        EXPECT_FALSE(file_exists(marker)) << c.name;
        const int next_fd_after = dup(0);
        close(next_fd_after);
        EXPECT_EQ(next_fd_after, next_fd_before) << c.name << ": a file was left open";
        EXPECT_EQ(inheritable_fds(), fds_before) << c.name;
    }
}

// The child sees the files the call opened only as its standard streams,
// not as extra descriptors.
TEST_F(RunWithFiles, OpenedFilesReachTheChildOnlyAsStandardStreams) {
    write_file(path("in"), "");
    const std::string in = path("in"), out = path("out"), err = path("err");
    Argv argv{"probe", "fds"};
    EXPECT_EQ(execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.get(), in.c_str(), out.c_str(), err.c_str(),
                                             nullptr),
              0);
    // The expected list is taken from this process instead of being fixed, since whatever started
    // the tests may have handed down descriptors of its own.
    EXPECT_EQ(read_file(out), inheritable_fds());
}

// A file opened while the standard descriptor was closed gets that very
// descriptor; it must still be open in the child.
TEST_F(RunWithFiles, FileOnTheStandardDescriptorItselfStaysOpenInTheChild) {
    write_file(path("in"), "input text");
    struct Case {
        int fd;
        std::vector<std::string> argv;
        const char *in, *out, *err;
        std::string result_file, expected;
    };
    const std::string in = path("in"), out = path("out"), err = path("err");
    const Case cases[] = {
        {0, {"probe", "cat"}, in.c_str(), out.c_str(), nullptr, out, "input text"},
        {1, {"probe", "print", "to stdout", ""}, nullptr, out.c_str(), nullptr, out, "to stdout"},
        {2, {"probe", "print", "", "to stderr"}, nullptr, nullptr, err.c_str(), err, "to stderr"},
    };
    // Each row is copied because argv needs writable characters. The pointers lead into the copy's
    // strings, so it must outlive the call.
    for (Case c : cases) {
        unlink(out.c_str());
        unlink(err.c_str());
        std::vector<char *> argv;
        for (std::string &word : c.argv) argv.push_back(word.data());
        argv.push_back(nullptr);
        // Text still buffered for standard output has to go out before descriptor 1 is closed, or
        // it would be written to the wrong file or lost.
        fflush(nullptr);
        const int saved = dup(c.fd);
        // Opening takes the lowest free number, so the next file lands on c.fd. With both numbers
        // equal, dup2 does nothing and leaves a close-on-exec flag set, and the program would then
        // start without that stream.
        close(c.fd);
        int result = execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.data(), c.in, c.out, c.err, nullptr);
        // The descriptor comes back before the checks, whose failure messages need the real
        // standard output.
        dup2(saved, c.fd);
        close(saved);
        EXPECT_EQ(result, 0) << "fd " << c.fd;
        EXPECT_EQ(read_file(c.result_file), c.expected) << "fd " << c.fd;
    }
}

}  // namespace

namespace {

// A daemon's set-up: descriptors 0, 1 and 2 closed while it lives.
class StandardDescriptorsClosed {
public:
    StandardDescriptorsClosed() {
        fflush(nullptr);
        for (int fd = 0; fd < 3; ++fd) {
            // The copies start at 10 to stay clear of the numbers being freed: once 0 is closed, a
            // plain dup of 1 would return 0. Close-on-exec keeps them out of the child.
            saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            close(fd);
        }
    }
    ~StandardDescriptorsClosed() {
        for (int fd = 0; fd < 3; ++fd) {
            // dup2 replaces whatever may occupy the number by now and gives a descriptor without
            // close-on-exec, so later children inherit the standard streams again.
            dup2(saved_[fd], fd);
            close(saved_[fd]);
        }
    }
    // A copy would hold the same saved numbers, and its destructor would restore and close them a
    // second time.
    StandardDescriptorsClosed(const StandardDescriptorsClosed &) = delete;
    StandardDescriptorsClosed &operator=(const StandardDescriptorsClosed &) = delete;

private:
    int saved_[3] = {-1, -1, -1};
};

// Which of 0, 1 and 2 were open when the call traced the program, with
// the child's files open: the files the library opened must leave them free.
std::string standard_fds_while_running;
void note_standard_fds(char *line) {
    // The cmd line is traced after the files are opened and before the program runs, which makes
    // it the moment to look. The other trace lines, ORIGINAL CMD included, do not match the
    // prefix.
    if (strncmp(line, "  cmd: ", 7) != 0) return;
    standard_fds_while_running.clear();
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) standard_fds_while_running += std::to_string(fd);
}

// With 0, 1 and 2 closed, each file gets exactly what was written to it:
// the files that the library opens take no standard descriptor, and the
// caller's streams that took them are not overwritten by the child's
// redirections, whichever order they took them in.
TEST_F(RunWithFiles, WithStandardDescriptorsClosedEachFileGetsItsOwnStream) {
    write_file(path("in"), "IN|");
    const std::string in = path("in"), out = path("out"), err = path("err");
    const std::string print_line = kProbe + " print OUT| ERR|";
    struct Case {
        const char *name;
        std::function<int()> run;
        std::string out, err;
        std::string standard_fds_open;  // while the call runs
    };
    const Case cases[] = {
        {"argument-vector file form, no input file",
         [&] {
             Argv argv{"probe", "print", "OUT|", "ERR|"};
             return execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.get(), nullptr, out.c_str(), err.c_str(),
                                                   note_standard_fds);
         },
         "OUT|", "ERR|", ""},
        {"command-line file form, no input file",
         [&] { return execute_cmd_with_io_debug(print_line.c_str(), nullptr, out.c_str(), err.c_str(), note_standard_fds); },
         "OUT|", "ERR|", ""},
        // The output file must not become the child's standard input.
        {"no input file: the output is not the child's standard input",
         [&] {
             Argv argv{"probe", "stdin-is-output"};
             return execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.get(), nullptr, out.c_str(), err.c_str(),
                                                   note_standard_fds);
         },
         "no", "", ""},
        {"file form with an input file",
         [&] {
             Argv argv{"probe", "cat", "ERR|"};
             return execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.get(), in.c_str(), out.c_str(), err.c_str(),
                                                   note_standard_fds);
         },
         "IN|", "ERR|", ""},
        {"stream form, the caller's error on 0, input on 1, output on 2",
         [&] {
             FILE *err_stream = fopen(err.c_str(), "w");
             FILE *in_stream = fopen(in.c_str(), "r");
             FILE *out_stream = fopen(out.c_str(), "w");
             // No assertion can report while the standard descriptors are closed, so a failed
             // set-up is told by return values that the result check outside will show.
             if (!err_stream || !in_stream || !out_stream) return -100;
             // The streams sit in rotated places: the child needs input on 0, output on 1 and
             // error on 2. Copying input from 1 to 0 straight away would destroy the error stream
             // on 0 before it was moved.
             if (fileno(err_stream) != 0 || fileno(in_stream) != 1 || fileno(out_stream) != 2) return -101;
             Argv argv{"probe", "cat", "ERR|"};
             const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), in_stream, out_stream,
                                                       err_stream, note_standard_fds);
             fclose(out_stream);
             fclose(in_stream);
             fclose(err_stream);
             return result;
         },
         "IN|", "ERR|", "012"},
    };
    for (Sigchld setup : kBothSigchldSetups) {
        const SigchldSetup sigchld(setup);
        for (const Case &c : cases) {
            unlink(out.c_str());
            unlink(err.c_str());
            int result;
            // This marker tells a callback that never saw the cmd line from one that found no
            // standard descriptor open, which gives an empty string.
            standard_fds_while_running = "(no trace)";
            {
                // The inner scope ends before the checks, so descriptors 0 to 2 are back when they
                // print.
                const StandardDescriptorsClosed closed;
                result = c.run();
            }
            EXPECT_EQ(result, 0) << c.name << ", " << describe(setup);
            EXPECT_EQ(read_file(out), c.out) << c.name << ", " << describe(setup);
            EXPECT_EQ(read_file(err), c.err) << c.name << ", " << describe(setup);
            EXPECT_EQ(standard_fds_while_running, c.standard_fds_open)
                << c.name << ", " << describe(setup) << ": standard descriptors open while the call ran";
        }
    }
}

}  // namespace
