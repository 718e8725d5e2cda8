#include "exec_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace exec_test {

std::vector<std::string> traced;

void record_trace(char *line) { traced.emplace_back(line); }

Argv::Argv(std::initializer_list<std::string> words) : words_(words) {
    // The pointers lead into the strings of words_, so words_ must not change after this.
    for (std::string &word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
}

namespace {

class ProbeLink {
public:
    ProbeLink() {
        const std::string built = EXEC_PROBE_PATH;
        if (built.find_first_of(" \t") == std::string::npos) {
            path_ = built;
            return;
        }
        char tmpl[] = "/tmp/lcutil-probe-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("exec_test: mkdtemp");
            abort();
        }
        dir_ = tmpl;
        path_ = dir_ + "/exec_probe";
        if (symlink(built.c_str(), path_.c_str()) != 0) {
            perror("exec_test: symlink");
            abort();
        }
        owner_ = getpid();
    }
    ~ProbeLink() {
        // A forked child that exits leaves the link to the test process.
        if (!dir_.empty() && getpid() == owner_) std::filesystem::remove_all(dir_);
    }
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
    pid_t owner_ = 0;
};

}  // namespace

const std::string &probe_path() {
    static const ProbeLink link;
    return link.path();
}

void ExecTest::SetUp() {
    scratch_.emplace("lcutil-exec");
    dir_ = scratch_->path();
    ASSERT_FALSE(dir_.empty()) << "no scratch directory";
    traced.clear();
}

void ExecTest::TearDown() { scratch_.reset(); }

bool is_copy_failure_message(const std::string &text, const std::string &remote, const std::string &local) {
    const std::string before = "lc_copy_from_sup_to_lc(): Failed to copy file(s) '" + remote + "' from SUP to '" +
                               local + "/' on LC. errno = '";
    const std::string after = "'\n";
    // The strict size bound leaves at least one character between the two parts, so number[0]
    // below exists.
    if (text.size() <= before.size() + after.size() || text.compare(0, before.size(), before) != 0 ||
        text.compare(text.size() - after.size(), after.size(), after) != 0)
        return false;
    std::string number = text.substr(before.size(), text.size() - before.size() - after.size());
    // One leading minus is allowed: "-1" leaves "1" and passes, "-" leaves nothing and fails.
    if (number[0] == '-') number.erase(0, 1);
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

const char *describe(Sigchld setup) { return setup == Sigchld::kDefault ? "SIGCHLD at its default" : "SIGCHLD caught"; }

namespace {
void ignore_sigchld(int) {}
}  // namespace

SigchldSetup::SigchldSetup(Sigchld setup) {
    struct sigaction action {};
    // An empty handler, not SIG_IGN, which would make the kernel discard children's statuses.
    action.sa_handler = setup == Sigchld::kCaught ? ignore_sigchld : SIG_DFL;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, &previous_);
}

SigchldSetup::~SigchldSetup() { sigaction(SIGCHLD, &previous_, nullptr); }

bool no_child_left() {
    errno = 0;
    // A running child gives 0 and an ended one its pid, which also reaps it; __WALL includes
    // children whose exit signal is not SIGCHLD.
    return waitpid(-1, nullptr, WNOHANG | __WALL) == -1 && errno == ECHILD;
}

std::string inheritable_fds() {
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "(no /proc)";
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        // The listing's own descriptor is open only for this scan.
        if (fd <= 2 || fd == dirfd(dir)) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
    }
    closedir(dir);
    std::string text;
    for (int fd : fds) text += std::to_string(fd) + "\n";
    return text;
}

}  // namespace exec_test
