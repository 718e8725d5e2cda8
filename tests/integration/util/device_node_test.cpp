// Device nodes made from a driver list, inside the card sandbox: a fixture
// file is bound over "/proc/devices", the nodes land in the sandbox's own
// /dev, and a datagram listener at /dev/log receives what goes to syslog.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lcutil/util.h"
#include "test_kit.h"

namespace {

constexpr const char kFixture[] = "/tmp/lcutil-proc-devices";
constexpr const char kLogSocket[] = "/dev/log";
constexpr int kUntouched = -77;

// A driver list as the kernel writes it, with drivers of the card's own,
// one listed in both sections, and one absurdly long line.
const std::string kDriverList =
    "Character devices:\n"
    "  1 mem\n"
    "  4 /dev/vc/0\n"
    "  4 tty\n"
    "  5 /dev/tty\n"
    " 10 misc\n"
    " 89 i2c\n"
    "180 usb\n"
    "238 " + std::string(400, 'q') + "\n"
    "240 lcasic\n"
    "241 lcfpga\n"
    "\n"
    "Block devices:\n"
    "  7 loop\n"
    "  8 sd\n"
    "253 lcfpga\n"
    "259 blkext\n";

// Rewritten in place (emptied, not replaced): the bind mount holds on to
// this very file.
void write_fixture(const std::string &text) { write_file(kFixture, text); }

// Name and inode of every entry of /dev.
std::map<std::string, ino_t> dev_entries() {
    std::map<std::string, ino_t> entries;
    DIR *d = opendir("/dev");
    if (d == nullptr) return entries;
    while (dirent *e = readdir(d)) entries[e->d_name] = e->d_ino;
    closedir(d);
    return entries;
}

struct Node {
    bool exists = false;
    bool is_char = false;
    unsigned dev_major = 0, dev_minor = 0;
    mode_t perms = 0;
};

Node node_at(const std::string &path) {
    Node n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return n;
    n.exists = true;
    n.is_char = S_ISCHR(st.st_mode);
    n.dev_major = major(st.st_rdev);
    n.dev_minor = minor(st.st_rdev);
    n.perms = st.st_mode & 07777;
    return n;
}

// The kernel's own reading of the device number must give major and minor.
void expect_node(const std::string &path, unsigned dev_major, unsigned dev_minor, mode_t perms) {
    SCOPED_TRACE(path);
    const Node n = node_at(path);
    ASSERT_TRUE(n.exists);
    EXPECT_TRUE(n.is_char);
    EXPECT_EQ(n.dev_major, dev_major);
    EXPECT_EQ(n.dev_minor, dev_minor);
    EXPECT_EQ(n.perms, perms);
}

void remove_path(const std::string &path) {
    if (rmdir(path.c_str()) != 0) unlink(path.c_str());
}

// Runs make_device_node in a child prepared by prepare (which returns false
// when it cannot get ready) and reports its result and major out value.
struct ChildResult {
    bool ready = false;
    int result = 0;
    int major = 0;
};

template <typename Prepare>
ChildResult run_in_child(Prepare prepare) {
    int fds[2];
    ChildResult r;
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildResult c;
        c.major = kUntouched;
        c.ready = prepare();
        if (c.ready) c.result = make_device_node("lcasic", &c.major, S_IFCHR, 1);
        const ssize_t n = write(fds[1], &c, sizeof c);
        _exit(n == static_cast<ssize_t>(sizeof c) ? 0 : 1);
    }
    close(fds[1]);
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ready = false;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

class DeviceNode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Never outside the sandbox: the test binds over /proc and fills /dev.
        const char *inside = getenv("CARD_SANDBOX");
        if (inside == nullptr || strcmp(inside, "1") != 0) {
            setup_error_ = "not inside the card sandbox";
            return;
        }
        const int fd = open(kFixture, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            setup_error_ = std::string("fixture: ") + strerror(errno);
            return;
        }
        close(fd);
        if (mount(kFixture, "/proc/devices", "none", MS_BIND, nullptr) != 0) {
            setup_error_ = std::string("bind over /proc/devices: ") + strerror(errno);
            return;
        }
        log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, kLogSocket);
        unlink(kLogSocket);
        if (log_fd_ < 0 || bind(log_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            setup_error_ = std::string("listener at /dev/log: ") + strerror(errno);
            return;
        }
        chmod(kLogSocket, 0666);  // the unprivileged child logs too
        // Device nodes need real root in the sandbox (not a mapped one).
        const char probe[] = "/dev/.lcutil-probe";
        if (mknod(probe, S_IFCHR | 0600, makedev(1, 3)) != 0)
            nodes_unsupported_ = std::string("skipped: needs root (no device nodes here: ") + strerror(errno) + ")";
        unlink(probe);
    }

    static void TearDownTestSuite() {
        if (log_fd_ >= 0) close(log_fd_);
        unlink(kLogSocket);
        umount("/proc/devices");
        unlink(kFixture);
    }

    void SetUp() override {
        ASSERT_EQ(setup_error_, "");
        if (!nodes_unsupported_.empty()) GTEST_SKIP() << nodes_unsupported_;
        write_fixture(kDriverList);
        chmod(kFixture, 0644);
        for (const char *p : {"/dev/lcasic", "/dev/lcasic0", "/dev/lcasic1", "/dev/lcasic2",
                              "/dev/lcasic3", "/dev/lcfpga", "/dev/lcfpga0", "/dev/lcfpga1"})
            remove_path(p);
        drain_log();
        saved_umask_ = umask(077);
    }

    void TearDown() override { umask(saved_umask_); }

    // The messages that reached the listener, waiting up to wait_ms for the
    // first one.
    static std::vector<std::string> log_messages(int wait_ms) {
        std::vector<std::string> msgs;
        pollfd p{log_fd_, POLLIN, 0};
        while (poll(&p, 1, msgs.empty() ? wait_ms : 100) > 0) {
            char buf[1024];
            const ssize_t n = recv(log_fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            msgs.emplace_back(buf, static_cast<size_t>(n));
        }
        return msgs;
    }
    static void drain_log() { log_messages(0); }

    // One message at priority 2 with no facility of the library's own, which
    // syslog files under its default, user.
    static void expect_one_open_error() {
        const auto msgs = log_messages(2000);
        ASSERT_EQ(msgs.size(), 1u);
        const std::string &m = msgs[0];
        ASSERT_EQ(m.rfind("<", 0), 0u) << m;
        const int pri = atoi(m.c_str() + 1);
        EXPECT_EQ(pri & 7, 2) << m;
        EXPECT_EQ(pri >> 3, 1) << m;
        const std::string text = "ERROR: couldn't open the /proc/devices files\n";
        ASSERT_GE(m.size(), text.size());
        EXPECT_EQ(m.substr(m.size() - text.size()), text) << m;
    }

    static inline std::string setup_error_;
    static inline std::string nodes_unsupported_;
    static inline int log_fd_ = -1;
    mode_t saved_umask_ = 0;
};

TEST_F(DeviceNode, UnlistedDriversTouchNothing) {
    const auto before = dev_entries();
    for (const char *name : {"lcnpu", "devices:", "Character", "lcasi", "lcasic0", "qqq"}) {
        SCOPED_TRACE(name);
        int major = kUntouched;
        EXPECT_EQ(make_device_node(name, &major, S_IFCHR, 3), 0);
        EXPECT_EQ(major, kUntouched);
    }
    EXPECT_EQ(dev_entries(), before);
    EXPECT_TRUE(log_messages(0).empty());
}

// Names that would not make an entry of /dev: the empty name matches the
// section headings, "." and ".." are drivers listed under those names, and a
// slash would reach out of /dev. Each is refused before the list is read.
TEST_F(DeviceNode, NamesOutsideDevAreRefusedTouchingNothing) {
    write_fixture(kDriverList +
                  "Character devices:\n"
                  " 60 .\n"
                  " 61 ..\n"
                  " 62 ../tmp/lcutil-escape\n"
                  " 63 lc/sub\n");
    struct stat dev_before, root_before;
    ASSERT_EQ(stat("/dev", &dev_before), 0);
    ASSERT_EQ(stat("/", &root_before), 0);
    const auto before = dev_entries();
    for (const char *name : {"", ".", "..", "../tmp/lcutil-escape", "lc/sub", "/dev/tty", "/dev/vc/0"}) {
        for (uint32_t count : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << "'" << name << "' count " << count);
            int major = kUntouched;
            errno = 0;
            EXPECT_EQ(make_device_node(name, &major, S_IFCHR, count), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(major, kUntouched);
        }
    }
    struct stat dev_after, root_after;
    ASSERT_EQ(stat("/dev", &dev_after), 0);
    ASSERT_EQ(stat("/", &root_after), 0);
    EXPECT_EQ(dev_after.st_mode, dev_before.st_mode);
    EXPECT_EQ(root_after.st_mode, root_before.st_mode);
    EXPECT_EQ(dev_entries(), before);
    EXPECT_FALSE(node_at("/tmp/lcutil-escape").exists);
    EXPECT_TRUE(log_messages(0).empty());
}

// The kernel's close-on-exec bit as /proc/<pid>/fdinfo shows it.
constexpr unsigned kFdinfoCloseOnExec = 02000000;

// The fdinfo flags of the descriptor of pid that is open on file; -1 when
// pid holds none.
long flags_of_descriptor_on(pid_t pid, const struct stat &file) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    long flags = -1;
    while (dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' || stat((dir + "/" + e->d_name).c_str(), &st) != 0 || st.st_ino != file.st_ino ||
            st.st_dev != file.st_dev)
            continue;
        FILE *info = fopen(("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name).c_str(), "r");
        if (info == nullptr) break;
        char line[128];
        while (fgets(line, sizeof line, info) != nullptr)
            if (strncmp(line, "flags:", 6) == 0) flags = strtol(line + 6, nullptr, 8);
        fclose(info);
        break;
    }
    closedir(d);
    return flags;
}

// A program that another thread of the caller starts while the list is
// being read must not inherit it. A FIFO bound over the list holds the call
// in its open until this side opens the writing end, so the child's
// descriptor can be looked at while the call has it.
TEST_F(DeviceNode, DriverListIsOpenedCloseOnExec) {
    const char fifo[] = "/tmp/lcutil-devices-fifo";
    unlink(fifo);
    ASSERT_EQ(mkfifo(fifo, 0600), 0) << strerror(errno);
    struct stat fifo_st;
    ASSERT_EQ(stat(fifo, &fifo_st), 0);

    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(fifo, "/proc/devices", nullptr, MS_BIND, nullptr) != 0)
            _exit(2);
        int major = kUntouched;
        _exit(make_device_node("lcasic", &major, S_IFCHR, 1) == 0 && major == kUntouched ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    // The writing end opens once the call waits in its open for a writer;
    // the call then waits in its first read, holding the list, until the
    // writing end is closed. Bounded: a child that failed to get ready ends.
    int writer = -1;
    long flags = -1;
    int status = 0;
    pid_t ended = 0;
    for (int tries = 0; tries < 20000 && flags < 0 && ended == 0; ++tries) {
        if (writer < 0) writer = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) flags = flags_of_descriptor_on(pid, fifo_st);
        if (flags < 0) {
            ended = waitpid(pid, &status, WNOHANG);
            usleep(1000);
        }
    }
    if (writer >= 0) close(writer);  // an empty list: the call ends
    if (ended == 0) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    unlink(fifo);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GE(flags, 0) << "the call held no descriptor on the list";
    EXPECT_NE(flags & kFdinfoCloseOnExec, 0) << std::oct << flags;
}

TEST_F(DeviceNode, SingleNodeForCountZeroOrOne) {
    const struct {
        uint32_t count;
        uint32_t mode;
        mode_t perms;
    } cases[] = {
        {0, S_IFCHR, 0666},
        {1, S_IFCHR, 0666},
        {1, S_IFCHR | 0600, 0666},
        {0, S_IFCHR | 0111, 0777},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " mode 0" << std::oct << c.mode);
        unlink("/dev/lcasic");
        int major = kUntouched;
        EXPECT_EQ(make_device_node("lcasic", &major, c.mode, c.count), 0);
        EXPECT_EQ(major, 240);
        expect_node("/dev/lcasic", 240, 0, c.perms);
        EXPECT_FALSE(node_at("/dev/lcasic0").exists);
    }
}

TEST_F(DeviceNode, NumberedNodesReplaceWhatStoodThere) {
    // A plain file in the way of the second node, a stale node of another
    // device in the way of the third.
    write_fixture(kDriverList);
    FILE *f = fopen("/dev/lcasic1", "w");
    ASSERT_NE(f, nullptr);
    fputs("stale", f);
    fclose(f);
    ASSERT_EQ(mknod("/dev/lcasic2", S_IFCHR | 0600, makedev(99, 7)), 0);

    int major = kUntouched;
    EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 3), 0);
    EXPECT_EQ(major, 240);
    for (unsigned minor = 0; minor < 3; ++minor)
        expect_node("/dev/lcasic" + std::to_string(minor), 240, minor, 0666);
    EXPECT_FALSE(node_at("/dev/lcasic").exists);
    EXPECT_FALSE(node_at("/dev/lcasic3").exists);
}

TEST_F(DeviceNode, ResultIsThatOfTheLastMknod) {
    // A non-empty directory cannot be removed, so mknod fails at its path.
    auto block = [](const char *dir) {
        remove_path(dir);
        ASSERT_EQ(mkdir(dir, 0755), 0);
        const std::string inner = std::string(dir) + "/x";
        close(open(inner.c_str(), O_WRONLY | O_CREAT, 0600));
    };
    auto unblock = [](const char *dir) {
        unlink((std::string(dir) + "/x").c_str());
        rmdir(dir);
    };

    int major = kUntouched;
    block("/dev/lcasic0");
    EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 3), 0);
    expect_node("/dev/lcasic1", 240, 1, 0666);
    expect_node("/dev/lcasic2", 240, 2, 0666);
    unblock("/dev/lcasic0");

    block("/dev/lcasic2");
    EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 3), -1);
    expect_node("/dev/lcasic0", 240, 0, 0666);
    expect_node("/dev/lcasic1", 240, 1, 0666);
    unblock("/dev/lcasic2");
}

// A list whose last line has no newline still names its driver, whether
// that line stands alone or after others.
TEST_F(DeviceNode, LastLineWithoutNewlineIsRead) {
    for (const std::string list : {"240 lcasic", "Character devices:\n  1 mem\n240 lcasic"}) {
        SCOPED_TRACE(list);
        write_fixture(list);
        unlink("/dev/lcasic");
        int major = kUntouched;
        EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 1), 0);
        EXPECT_EQ(major, 240);
        expect_node("/dev/lcasic", 240, 0, 0666);
    }
}

// Where no node could be made, what stands at the path keeps its mode: the
// node's permissions are only ever set on a node that the call made.
TEST_F(DeviceNode, FailedMknodLeavesWhatStandsThereAsItWas) {
    remove_path("/dev/lcasic");
    ASSERT_EQ(mkdir("/dev/lcasic", 0700), 0);
    close(open("/dev/lcasic/x", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    int major = kUntouched;
    errno = 0;
    EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 1), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(major, 240);
    EXPECT_EQ(node_at("/dev/lcasic").perms, 0700u);
    unlink("/dev/lcasic/x");
    rmdir("/dev/lcasic");
}

TEST_F(DeviceNode, DriverListedTwiceEndsWithTheLaterLine) {
    int major = kUntouched;
    EXPECT_EQ(make_device_node("lcfpga", &major, S_IFCHR, 2), 0);
    EXPECT_EQ(major, 253);
    expect_node("/dev/lcfpga0", 253, 0, 0666);
    expect_node("/dev/lcfpga1", 253, 1, 0666);

    // The earlier line's nodes are made too: with the later line's mknod
    // blocked, its failure is the result, and the nodes of the earlier
    // line stand.
    remove_path("/dev/lcfpga");
    write_fixture(
        "Character devices:\n"
        "241 lcfpga\n"
        "\n"
        "Block devices:\n"
        "253 lcfpga\n");
    mkdir("/dev/lcfpga", 0755);
    close(open("/dev/lcfpga/x", O_WRONLY | O_CREAT, 0600));
    major = kUntouched;
    EXPECT_EQ(make_device_node("lcfpga", &major, S_IFCHR, 1), -1);
    EXPECT_EQ(major, 253);
    unlink("/dev/lcfpga/x");
    rmdir("/dev/lcfpga");
}

// A section heading names no driver: after the driver's own line it must
// not count as that driver again, with no number.
TEST_F(DeviceNode, HeadingAfterTheDriversLineKeepsItsNumber) {
    write_fixture("Character devices:\n"
                  "240 lcasic\n"
                  "\n"
                  "Block devices:\n"
                  "  8 sd\n");
    int major = kUntouched;
    EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 1), 0);
    EXPECT_EQ(major, 240);
    expect_node("/dev/lcasic", 240, 0, 0666);
}

TEST_F(DeviceNode, DriverAfterAVeryLongLineIsFound) {
    int major = kUntouched;
    EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 1), 0);
    EXPECT_EQ(major, 240);
    major = kUntouched;
    EXPECT_EQ(make_device_node(std::string(400, 'q').c_str(), &major, S_IFCHR, 1), 0);
    EXPECT_EQ(major, kUntouched);
}

TEST_F(DeviceNode, ReadsStopAtTheBuffers) {
    // A line is read 255 characters at a time, so the rest of an over-long
    // line counts as a line of its own; a name is cut to 63 characters.
    const std::string long_name(70, 'n');
    write_fixture("Character devices:\n"
                  "238 " + std::string(251, 'q') + " 250 lcsplit\n"
                  "237 " + long_name + "\n");
    int major = kUntouched;
    EXPECT_EQ(make_device_node("lcsplit", &major, S_IFCHR, 1), 0);
    EXPECT_EQ(major, 250);
    expect_node("/dev/lcsplit", 250, 0, 0666);
    unlink("/dev/lcsplit");

    major = kUntouched;
    EXPECT_EQ(make_device_node(long_name.substr(0, 63).c_str(), &major, S_IFCHR, 1), 0);
    EXPECT_EQ(major, 237);
    unlink(("/dev/" + long_name.substr(0, 63)).c_str());
    major = kUntouched;
    EXPECT_EQ(make_device_node(long_name.c_str(), &major, S_IFCHR, 1), 0);
    EXPECT_EQ(major, kUntouched);
}

TEST_F(DeviceNode, CountAbove255IsRejected) {
    const auto before = dev_entries();
    int major = kUntouched;
    errno = 0;
    EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 256), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(major, kUntouched);
    EXPECT_EQ(dev_entries(), before);
    EXPECT_TRUE(log_messages(0).empty());

    EXPECT_EQ(make_device_node("lcasic", &major, S_IFCHR, 255), 0);
    expect_node("/dev/lcasic254", 240, 254, 0666);
    for (unsigned minor = 0; minor < 255; ++minor)
        unlink(("/dev/lcasic" + std::to_string(minor)).c_str());
}

TEST_F(DeviceNode, UnreadableListIsLogged) {
    // Root reads any file, so the call runs in a child that gives up root.
    chmod(kFixture, 0);
    const ChildResult r = run_in_child([] {
        return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
    });
    chmod(kFixture, 0644);
    ASSERT_TRUE(r.ready);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.major, kUntouched);
    expect_one_open_error();
    EXPECT_FALSE(node_at("/dev/lcasic").exists);
}

TEST_F(DeviceNode, MissingListIsLogged) {
    // A child with a mount namespace of its own hides /proc under an empty
    // tmpfs.
    const ChildResult r = run_in_child([] {
        return unshare(CLONE_NEWNS) == 0 &&
               mount("none", "/proc", "none", MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
    });
    ASSERT_TRUE(r.ready);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.major, kUntouched);
    expect_one_open_error();
    EXPECT_FALSE(node_at("/dev/lcasic").exists);
}

}  // namespace
