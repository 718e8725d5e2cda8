// Running a program with the caller's streams: results, redirection, the
// environment, and the wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "capture.h"
#include "exec_test_support.h"

using namespace exec_test;

// fileno takes no lock in glibc, but it is no async-signal-safe call: the
// library takes the descriptors in the parent. This one stands behind the
// library's calls (the test program exports it) and reports a call made in
// a child of the test program on child_fileno_calls.
namespace {
pid_t test_program = getpid();
int child_fileno_calls[2] = {-1, -1};
}  // namespace

extern "C" int fileno(FILE *stream) noexcept {
    if (getpid() != test_program && child_fileno_calls[1] >= 0) {
        ssize_t ignored = write(child_fileno_calls[1], "c", 1);
        (void)ignored;
    }
    return fileno_unlocked(stream);
}

namespace {

class RunChild : public ExecTest {};

struct ResultCase {
    const char *name;
    std::string program;
    std::vector<std::string> argv;
    int expected;
};

TEST_F(RunChild, ResultIsExitStatusErrnoOfFailedStartOrMinusOneForSignal) {
    const std::string not_executable = path("plain.sh");
    write_file(not_executable, "#!/bin/sh\nexit 0\n");
    chmod(not_executable.c_str(), 0644);
    const ResultCase cases[] = {
        {"exit 0", kProbe, {"probe", "exit", "0"}, 0},
        {"exit 7", kProbe, {"probe", "exit", "7"}, 7},
        {"exit 255", kProbe, {"probe", "exit", "255"}, 255},
        {"killed by SIGTERM", kProbe, {"probe", "signal", "15"}, -1},
        {"killed by SIGKILL", kProbe, {"probe", "signal", "9"}, -1},
        {"missing program: ENOENT", path("missing"), {"missing"}, ENOENT},
        {"no search along PATH", "sh", {"sh", "-c", "exit 0"}, ENOENT},
        {"not executable: EACCES", not_executable, {"plain.sh"}, EACCES},
    };
    for (ResultCase c : cases) {
        std::vector<char *> argv;
        for (std::string &word : c.argv) argv.push_back(word.data());
        argv.push_back(nullptr);
        EXPECT_EQ(execute_cmd_argv_debug(c.program.c_str(), argv.data(), stdin, stdout, stderr, nullptr),
                  c.expected)
            << c.name;
    }
}

TEST_F(RunChild, TracesProgramAndEveryArgumentBeforeRunning) {
    Argv argv{"name-as-seen", "exit", "3"};
    EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, record_trace), 3);
    const std::vector<std::string> expected{
        "  cmd: " + kProbe + "\n",
        "  arg[0]: name-as-seen\n",
        "  arg[1]: exit\n",
        "  arg[2]: 3\n",
    };
    EXPECT_EQ(traced, expected);
}

TEST_F(RunChild, ArgumentVectorAndEnvironmentReachTheChildUnchanged) {
    setenv("LCUTIL_EXEC_PROBE", "from the caller", 1);
    FILE *out = fopen(path("out").c_str(), "w");
    ASSERT_NE(out, nullptr);
    Argv args{"custom-name", "args", "two words", ""};
    Argv env{"probe", "env", "LCUTIL_EXEC_PROBE"};
    EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), args.get(), stdin, out, stderr, nullptr), 0);
    EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), env.get(), stdin, out, stderr, nullptr), 0);
    fclose(out);
    unsetenv("LCUTIL_EXEC_PROBE");
    EXPECT_EQ(read_file(path("out")), "[custom-name]\n[args]\n[two words]\n[]\nfrom the caller\n");
}

TEST_F(RunChild, StandardStreamsStayInheritedOthersAreRedirectedInOrder) {
    FILE *file = fopen(path("file").c_str(), "w+");
    ASSERT_NE(file, nullptr);
    struct Case {
        const char *name;
        FILE *out, *err;
        std::string on_stdout, on_stderr, in_file;
    };
    const Case cases[] = {
        {"both inherited", stdout, stderr, "O1O2", "E", ""},
        {"both into one file", file, file, "", "", "O1EO2"},
        {"error only into the file", stdout, file, "O1O2", "", "E"},
        // Output becomes standard error first; the error step then copies
        // the standard output descriptor as it now stands.
        {"stderr as output, stdout as error", stderr, stdout, "", "O1EO2", ""},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(ftruncate(fileno(file), 0), 0);
        rewind(file);
        Argv argv{"probe", "print", "O1", "E", "O2"};
        StreamCapture out_capture(1), err_capture(2);
        int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, c.out, c.err, nullptr);
        std::string on_stderr = err_capture.finish();
        std::string on_stdout = out_capture.finish();
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(on_stdout, c.on_stdout) << c.name;
        EXPECT_EQ(on_stderr, c.on_stderr) << c.name;
        EXPECT_EQ(read_file(path("file")), c.in_file) << c.name;
    }
    fclose(file);
}

TEST_F(RunChild, InputStreamBecomesTheChildsStandardInput) {
    write_file(path("in"), "line one\nline two\n");
    FILE *in = fopen(path("in").c_str(), "r");
    FILE *out = fopen(path("out").c_str(), "w");
    ASSERT_TRUE(in && out);
    Argv argv{"probe", "cat"};
    EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), in, out, stderr, nullptr), 0);
    fclose(in);
    fclose(out);
    EXPECT_EQ(read_file(path("out")), "line one\nline two\n");
}

// What the caller wrote before the child must come first in each file,
// whether the streams are the caller's own or the inherited standard ones,
// one stream for both or the error stream another: each is flushed.
TEST_F(RunChild, CallersPendingOutputPrecedesTheChildsOutput) {
    Argv argv{"probe", "print", "child\n", "child-err\n"};
    {
        FILE *log = fopen(path("log").c_str(), "w");
        FILE *errors = fopen(path("errors").c_str(), "w");
        ASSERT_TRUE(log && errors);
        fputs("header\n", log);
        EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, log, log, nullptr), 0);
        fputs("error header\n", errors);
        EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, log, errors, nullptr), 0);
        fclose(errors);
        fclose(log);
        EXPECT_EQ(read_file(path("log")), "header\nchild\nchild-err\nchild\n");
        EXPECT_EQ(read_file(path("errors")), "error header\nchild-err\n");
    }
    {
        StreamCapture capture(1);
        printf("first line, no newline yet: ");
        EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stdout, nullptr), 0);
        EXPECT_EQ(capture.finish(), "first line, no newline yet: child\nchild-err\n");
    }
    {
        // Standard error is unbuffered: only the output can be pending.
        FILE *errors = fopen(path("errors").c_str(), "w");
        ASSERT_NE(errors, nullptr);
        fputs("error header\n", errors);
        StreamCapture capture(1);
        printf("pending: ");
        EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, errors, nullptr), 0);
        EXPECT_EQ(capture.finish(), "pending: child\n");
        fclose(errors);
        EXPECT_EQ(read_file(path("errors")), "error header\nchild-err\n");
    }
}

// A child whose execve failed must not flush its copies of the parent's
// stdio buffers: the parent's pending output would land twice.
TEST_F(RunChild, FailedStartDoesNotFlushTheParentsBuffers) {
    FILE *pending = fopen(path("pending").c_str(), "w");
    ASSERT_NE(pending, nullptr);
    setvbuf(pending, nullptr, _IOFBF, 4096);
    fputs("written once", pending);
    Argv argv{"missing"};
    EXPECT_EQ(execute_cmd_argv_debug(path("missing").c_str(), argv.get(), stdin, stdout, stderr, nullptr),
              ENOENT);
    fclose(pending);
    EXPECT_EQ(read_file(path("pending")), "written once");
}

volatile sig_atomic_t alarms = 0;
int alarm_acknowledged = -1;  // written by the handler, read by the child
void count_alarm(int) {
    alarms = alarms + 1;
    const ssize_t ignored = write(alarm_acknowledged, "\n", 1);
    (void)ignored;
}

// A signal that interrupts the wait does not lose the child: the wait is
// resumed and the child's status still comes back. The child sends the
// signal itself once the caller sleeps (in its wait, the only place where
// it can sleep once the child exists), and ends only after the handler has
// run, so the signal always arrives during the wait.
TEST_F(RunChild, WaitInterruptedBySignalIsResumed) {
    int ack[2];
    ASSERT_EQ(pipe2(ack, O_CLOEXEC), 0);
    alarm_acknowledged = ack[1];
    FILE *acknowledgements = fdopen(ack[0], "r");
    ASSERT_NE(acknowledgements, nullptr);
    struct sigaction action {}, previous{};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waitpid fails with EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    alarms = 0;

    Argv argv{"probe", "alarm-parent", "7"};
    const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), acknowledgements, stdout, stderr, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    fclose(acknowledgements);
    close(ack[1]);
    EXPECT_EQ(alarms, 1);
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(no_child_left()) << "the child was left unreaped";
}

// A stream without a descriptor cannot become the child's standard
// stream: the call fails before any child exists, instead of letting the
// program write into the caller's own output.
TEST_F(RunChild, StreamWithoutDescriptorGivesEbadfAndRunsNothing) {
    char *memory_text = nullptr;
    size_t memory_size = 0;
    FILE *memory_out = open_memstream(&memory_text, &memory_size);
    char input_text[] = "input";
    FILE *memory_in = fmemopen(input_text, sizeof input_text - 1, "r");
    ASSERT_TRUE(memory_out && memory_in);
    const struct {
        const char *name;
        FILE *in, *out, *err;
    } cases[] = {
        {"memory stream as output", stdin, memory_out, stderr},
        {"memory stream as error", stdin, stdout, memory_out},
        {"memory stream as input", memory_in, stdout, stderr},
        {"null stream", stdin, nullptr, stderr},
    };
    const std::string touched = path("touched");
    for (const auto &c : cases) {
        Argv argv{"probe", "touch", touched};
        errno = 0;
        EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), c.in, c.out, c.err, nullptr), -1) << c.name;
        EXPECT_EQ(errno, EBADF) << c.name;
        EXPECT_FALSE(file_exists(touched)) << c.name << ": the program ran";
    }
    fclose(memory_in);
    fclose(memory_out);
    free(memory_text);
}

// A stream whose descriptor the caller closed behind its back: the
// child's redirection fails, and the program must not run with the
// caller's own output in place of the stream. The result is the errno of
// the failed redirection, as for a program that cannot be started.
TEST_F(RunChild, StreamClosedBehindItsBackRunsNothing) {
    for (Sigchld setup : kBothSigchldSetups) {
        const SigchldSetup sigchld(setup);
        StreamCapture out_capture(1), err_capture(2);
        FILE *out = fopen(path("out").c_str(), "w");
        ASSERT_NE(out, nullptr);
        close(fileno(out));
        Argv argv{"probe", "print", "OUT|", "ERR|"};
        const int result = execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, out, stderr, nullptr);
        fclose(out);
        const std::string on_stderr = err_capture.finish();
        const std::string on_stdout = out_capture.finish();
        EXPECT_EQ(result, EBADF) << describe(setup);
        EXPECT_EQ(on_stdout, "") << describe(setup) << ": the program ran with the caller's output";
        EXPECT_EQ(on_stderr, "") << describe(setup);
        EXPECT_TRUE(no_child_left()) << describe(setup);
    }
}

// The caller read part of a file through its stream: the child goes on
// from the stream's position, not after what stdio read ahead.
TEST_F(RunChild, ChildReadsOnFromTheInputStreamsPosition) {
    write_file(path("in"), "line one\nline two\nline three\n");
    FILE *in = fopen(path("in").c_str(), "r");
    FILE *out = fopen(path("out").c_str(), "w");
    ASSERT_TRUE(in && out);
    char first[32];
    ASSERT_NE(fgets(first, sizeof first, in), nullptr);
    Argv argv{"probe", "cat"};
    EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), in, out, stderr, nullptr), 0);
    fclose(in);
    fclose(out);
    EXPECT_EQ(read_file(path("out")), "line two\nline three\n");
}

// A thread cancelled while its child runs: the call completes (the child
// is waited for, the file opened for it is closed) and the cancellation
// then acts at the thread's next cancellation point.
TEST_F(RunChild, CancelledThreadLeavesNoChildAndNoFile) {
    auto open_fds = [] {
        int count = 0;
        for (int fd = 3; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) >= 0;
        return count;
    };
    const int fds_before = open_fds();
    struct Call {
        std::string probe, out;
        std::atomic<bool> started{false};
        std::atomic<int> result{-100};
    } call;
    call.probe = kProbe;
    call.out = path("out");
    pthread_t thread;
    auto body = [](void *arg) -> void * {
        Call &c = *static_cast<Call *>(arg);
        Argv argv{"probe", "sleep", "300", "7"};
        c.started = true;
        c.result = execute_cmd_argv_with_io_debug(c.probe.c_str(), argv.get(), nullptr, c.out.c_str(), nullptr,
                                                  nullptr);
        pthread_testcancel();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, &call), 0);
    while (!call.started) sched_yield();
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *ended = nullptr;
    ASSERT_EQ(pthread_join(thread, &ended), 0);
    EXPECT_EQ(ended, PTHREAD_CANCELED);
    EXPECT_EQ(call.result.load(), 7) << "the call did not complete";
    EXPECT_TRUE(no_child_left()) << "the child was left unwaited";
    EXPECT_EQ(open_fds(), fds_before) << "the file opened for the child was left open";
}

TEST_F(RunChild, OtherChildrenOfTheCallerAreNotReaped) {
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) _exit(42);
    // The other child has ended first, so that a wait for any child would
    // take it; WNOWAIT leaves it waitable.
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &ended, WEXITED | WNOWAIT), 0);
    Argv argv{"probe", "exit", "5"};
    EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr), 5);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, WNOHANG), other);
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

// Several threads of one caller run children at once: each gets its own
// child's status and output, whatever the other threads do meanwhile.
TEST_F(RunChild, ChildCallsNoStdioBeforeTheProgramStarts) {
    ASSERT_EQ(pipe2(child_fileno_calls, O_CLOEXEC | O_NONBLOCK), 0);
    FILE *out = fopen(path("out").c_str(), "w");
    ASSERT_NE(out, nullptr);
    Argv argv{"probe", "exit", "0"};
    EXPECT_EQ(execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, out, out, nullptr), 0);
    fclose(out);
    char calls[16];
    ssize_t n = read(child_fileno_calls[0], calls, sizeof calls);
    close(child_fileno_calls[0]);
    close(child_fileno_calls[1]);
    child_fileno_calls[0] = child_fileno_calls[1] = -1;
    EXPECT_LE(n, 0) << "fileno was called in the child";
}

TEST_F(RunChild, ThreadsRunChildrenAtOnce) {
    constexpr int kThreads = 4, kRounds = 20;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Appended rather than "t" + text: GCC 12 warns falsely
                // (-Wrestrict) on that operator at -O2.
                std::string out = path(std::string("t").append(std::to_string(t)) + "-" + std::to_string(round));
                std::string status = std::to_string(t * kRounds + round);
                std::string cmd = kProbe + " print " + status + " x";
                if (execute_cmd_with_io_debug(cmd.c_str(), nullptr, out.c_str(), out.c_str(), nullptr) != 0 ||
                    read_file(out) != status + "x")
                    ++failures[t];
                Argv argv{"probe", "exit", std::to_string(round + t)};
                if (execute_cmd_argv_debug(kProbe.c_str(), argv.get(), stdin, stdout, stderr, nullptr) !=
                    round + t)
                    ++failures[t];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
