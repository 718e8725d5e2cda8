#include "desk.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "capture.h"
#include "desk_programs.h"
#include "test_kit.h"

namespace {

void sleep_ms(int ms) {
    const timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

SimDir::SimDir(int recv_wait_ms) {
    setenv("ZEL_SIM_DIR", path().c_str(), 1);
    setenv("ZEL_SIM_RECV_TIMEOUT_MS", std::to_string(recv_wait_ms).c_str(), 1);
}

SimDir::~SimDir() {
    unsetenv("ZEL_SIM_DIR");
    unsetenv("ZEL_SIM_RECV_TIMEOUT_MS");
}

bool DeskProcess::start(const std::string &program, const std::vector<std::string> &args,
                        const std::string &out_path) {
    // In a cross build the desk programs run under the same emulator as the
    // test itself.
    std::vector<std::string> words = {DESK_EMULATOR};
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into words, which must not change before execv.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    out_path_ = out_path;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || dup2(out, 1) < 0) _exit(126);
        execv(argv[0], argv.data());
        // start() has already returned true in the parent, so a failed exec shows only as exit
        // status 127.
        _exit(127);
    }
    return true;
}

bool DeskProcess::wait_exit(int timeout_ms, int *status) {
    if (pid_ < 0) return false;
    for (int waited = 0;; waited += 10) {
        const pid_t done = waitpid(pid_, status, WNOHANG);
        if (done == pid_) {
            // Once reaped, the ID may be reused; clearing it keeps stop() from signalling another
            // process.
            pid_ = -1;
            return true;
        }
        if (done < 0 || waited >= timeout_ms) return false;
        sleep_ms(10);
    }
}

void DeskProcess::stop() {
    if (pid_ < 0) return;
    int status;
    kill(pid_, SIGTERM);
    if (!wait_exit(3000, &status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string DeskProcess::output() const { return read_file(out_path_); }

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
    // With timeout_ms 25, done() is checked at 0, 10 and 20; with 0, once.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (done()) return true;
        sleep_ms(10);
    }
    return false;
}
