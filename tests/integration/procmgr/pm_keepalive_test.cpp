// Keep-alive records into real pipes under "/.procmgr_pipes", inside the card
// sandbox. The pipe descriptor and the process ID are process-wide, so every
// case runs in a fresh process.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "clone_filter.h"
#include "own_process.h"
#include "test_kit.h"
#include "fresh_process.h"
#include "lcutil/exec.h"
#include "lcutil/procmgr.h"

namespace {

std::string pipe_path(int child) { return "/.procmgr_pipes/procmgr_child." + std::to_string(child); }

struct Record {
    int32_t child, value, pid;
    bool operator==(const Record &o) const { return child == o.child && value == o.value && pid == o.pid; }
};

std::ostream &operator<<(std::ostream &os, const Record &r) {
    return os << "{child " << r.child << ", value " << r.value << ", pid " << r.pid << "}";
}

// The process manager's side of one pipe: makes the FIFO and reads whole
// records from it without waiting.
class PipeReader {
public:
    explicit PipeReader(int child) : path_(pipe_path(child)) {
        unlink(path_.c_str());
        if (mkfifo(path_.c_str(), 0600) == 0) fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path_ << ": " << strerror(errno);
    }
    ~PipeReader() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    PipeReader(const PipeReader &) = delete;
    PipeReader &operator=(const PipeReader &) = delete;

    // Every record waiting in the pipe; a partial record fails the test.
    std::vector<Record> records() {
        std::vector<Record> out;
        unsigned char buf[12 * 16];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            EXPECT_EQ(n % 12, 0) << "a record was split";
            for (ssize_t at = 0; at + 12 <= n; at += 12) {
                Record r;
                memcpy(&r, buf + at, sizeof r);
                out.push_back(r);
            }
        }
        return out;
    }

private:
    std::string path_;
    int fd_ = -1;
};

int32_t self() { return static_cast<int32_t>(getpid()); }

// The read-write descriptors this process holds on path (the library's:
// the test's readers are read-only), lowest first.
std::vector<int> library_descriptors_of(const std::string &path) {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) fds.push_back(fd);
    }
    return fds;
}

// The one such descriptor, -1 when there is none.
int library_descriptor_of(const std::string &path) {
    const std::vector<int> fds = library_descriptors_of(path);
    EXPECT_LE(fds.size(), 1u);
    return fds.empty() ? -1 : fds[0];
}

// Runs "ls -l /proc/self/fd" through the library's command execution: the
// descriptors that a program started by the library inherits.
std::string inherited_descriptors() {
    const std::string listing = "/tmp/keepalive-inherited-fds";
    unlink(listing.c_str());
    char name[] = "ls", flag[] = "-l", dir[] = "/proc/self/fd";
    char *const argv[] = {name, flag, dir, nullptr};
    EXPECT_EQ(execute_cmd_argv_with_io_debug("/bin/ls", argv, nullptr, listing.c_str(), nullptr, nullptr), 0);
    return read_file(listing);
}

TEST(KeepAlive, TheFirstCallChoosesThePipeAndLaterCallsWriteThere) {
    PipeReader pipe7(7), pipe8(8);
    in_fresh_process([&] {
        StreamCapture out;
        EXPECT_EQ(proc_send_keep_alive(7, 100), 0);
        EXPECT_EQ(proc_send_keep_alive(8, -2), 0);
        EXPECT_EQ(proc_send_keep_alive(7, 0x7fffffff), 0);
        EXPECT_EQ(out.finish(), "");
        EXPECT_EQ(pipe7.records(), (std::vector<Record>{{7, 100, self()}, {8, -2, self()}, {7, 0x7fffffff, self()}}));
        EXPECT_TRUE(pipe8.records().empty());
    });
}

// A process may start with standard descriptors closed; the pipe must not
// take their place, or the process's console text would go into the
// manager's record stream.
TEST(KeepAlive, ThePipeStaysAboveTheStandardDescriptors) {
    PipeReader pipe7(7);
    for (const std::vector<int> &closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}, std::vector<int>{2}}) {
        SCOPED_TRACE(testing::Message() << closed.size() << " closed, first " << closed[0]);
        in_fresh_process([&] {
            // The test's own output is kept aside and given back before any
            // expectation is checked.
            const int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 100);
            const int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 100);
            ASSERT_GE(saved_out, 0);
            for (int fd : closed) close(fd);
            const int32_t sent = proc_send_keep_alive(7, 1);
            const int pipe_fd = library_descriptor_of(pipe_path(7));
            bool still_closed = true;
            for (int fd : closed) still_closed = still_closed && fcntl(fd, F_GETFD) == -1;
            const bool pipe_cloexec = pipe_fd >= 0 && (fcntl(pipe_fd, F_GETFD) & FD_CLOEXEC) != 0;
            dup2(saved_out, 1);
            dup2(saved_err, 2);
            EXPECT_EQ(sent, 0);
            EXPECT_GT(pipe_fd, 2);
            EXPECT_TRUE(pipe_cloexec);
            EXPECT_TRUE(still_closed) << "a closed standard descriptor was taken";
            EXPECT_EQ(pipe7.records(), (std::vector<Record>{{7, 1, self()}}));
        });
    }
}

// Threads that make their first call at once end up with one descriptor on
// the pipe between them, and every record arrives.
TEST(KeepAlive, ConcurrentFirstCallsShareOneDescriptor) {
    constexpr int kThreads = 8;
    constexpr int kTrials = 20;
    PipeReader pipe7(7);
    for (int trial = 0; trial < kTrials; ++trial) {
        SCOPED_TRACE(trial);
        in_fresh_process([&] {
            std::atomic<int> waiting{kThreads};
            std::vector<std::thread> threads;
            std::atomic<int> failed{0};
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    waiting.fetch_sub(1);
                    while (waiting.load() > 0) {
                    }
                    if (proc_send_keep_alive(7, i) != 0) failed.fetch_add(1);
                });
            }
            for (auto &t : threads) t.join();
            EXPECT_EQ(failed.load(), 0);
            EXPECT_EQ(library_descriptors_of(pipe_path(7)).size(), 1u);
            EXPECT_EQ(pipe7.records().size(), static_cast<size_t>(kThreads));
        });
    }
}

TEST(KeepAlive, AMissingPipeIsReportedOnEveryCallUntilItExists) {
    in_fresh_process([] {
        unlink(pipe_path(3).c_str());
        {
            StreamCapture out;
            EXPECT_EQ(proc_send_keep_alive(3, 1), -1);
            EXPECT_EQ(proc_send_keep_alive(3, 2), -1);
            EXPECT_EQ(proc_send_keep_alive(-1, 3), -1);
            EXPECT_EQ(out.finish(),
                      "ERROR: opening fifo file /.procmgr_pipes/procmgr_child.3 , err = 2\n"
                      "ERROR: opening fifo file /.procmgr_pipes/procmgr_child.3 , err = 2\n"
                      "ERROR: opening fifo file /.procmgr_pipes/procmgr_child.-1 , err = 2\n");
        }
        PipeReader pipe3(3);
        EXPECT_EQ(proc_send_keep_alive(3, 4), 0);
        // Only the call made once the pipe existed wrote a record.
        EXPECT_EQ(pipe3.records(), (std::vector<Record>{{3, 4, self()}}));
    });
}

// An open that the system refuses, whatever its errno (EPERM is 1, the
// smallest), is reported with that errno, and nothing is written.
TEST(KeepAlive, ARefusedOpenIsReportedWithItsErrno) {
    PipeReader pipe3(3);
    for (const int err : {EPERM, EACCES, ENXIO}) {
        SCOPED_TRACE(strerror(err));
        test_support::skip_or_fail_on(test_support::in_own_process([err] {
            StreamCapture out;
            if (test_support::filter_call(SYS_openat, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)) != 0) {
                out.finish();
                return std::string("skip: no seccomp filter can be installed here");
            }
            const int result = proc_send_keep_alive(3, 1);
            const std::string printed = out.finish();
            const std::string expected =
                "ERROR: opening fifo file /.procmgr_pipes/procmgr_child.3 , err = " + std::to_string(err) + "\n";
            if (result == -1 && printed == expected) return std::string();
            return "result " + std::to_string(result) + ", printed \"" + printed + "\"";
        }));
    }
    EXPECT_TRUE(pipe3.records().empty());
}

TEST(KeepAlive, AFailedWriteClosesThePipeAndTheNextCallOpensItsOwn) {
    PipeReader pipe7(7), pipe9(9);
    in_fresh_process([&] {
        ASSERT_EQ(proc_send_keep_alive(7, 1), 0);
        const int fd = library_descriptor_of(pipe_path(7));
        ASSERT_GE(fd, 0);
        // The library's descriptor now leads to a device where every write
        // fails with ENOSPC.
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        ASSERT_EQ(dup2(full, fd), fd);
        close(full);
        {
            StreamCapture out;
            EXPECT_EQ(proc_send_keep_alive(7, 2), -1);
            EXPECT_EQ(out.finish(), "ERROR: couldn't send the msg errno=28\n");
        }
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the failed descriptor is closed";
        EXPECT_EQ(proc_send_keep_alive(9, 3), 0);
        EXPECT_EQ(proc_send_keep_alive(7, 4), 0);
        EXPECT_EQ(pipe7.records(), (std::vector<Record>{{7, 1, self()}}));
        EXPECT_EQ(pipe9.records(), (std::vector<Record>{{9, 3, self()}, {7, 4, self()}}));
    });
}

TEST(KeepAlive, AForkedProcessKeepsTheCachedPipeAndProcessId) {
    PipeReader pipe7(7), pipe8(8);
    in_fresh_process([&] {
        const int32_t parent = self();
        ASSERT_EQ(proc_send_keep_alive(7, 1), 0);
        in_fresh_process([] { EXPECT_EQ(proc_send_keep_alive(8, 2), 0); });
        EXPECT_EQ(pipe7.records(), (std::vector<Record>{{7, 1, parent}, {8, 2, parent}}));
        EXPECT_TRUE(pipe8.records().empty());
    });
}

TEST(KeepAlive, AStartedProgramDoesNotHoldThePipe) {
    PipeReader pipe7(7), pipe8(8);
    in_fresh_process([] {
        ASSERT_EQ(proc_send_keep_alive(7, 1), 0);
        ASSERT_GE(library_descriptor_of(pipe_path(7)), 0);
        // An inheritable descriptor on another pipe shows that the listing
        // would name an inherited pipe.
        const int inheritable = open(pipe_path(8).c_str(), O_RDWR);
        ASSERT_GE(inheritable, 0);
        const std::string fds = inherited_descriptors();
        close(inheritable);
        EXPECT_NE(fds.find(pipe_path(8)), std::string::npos) << fds;
        EXPECT_EQ(fds.find(pipe_path(7)), std::string::npos) << fds;
    });
}

}  // namespace
