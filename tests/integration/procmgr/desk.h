// The desk around an integration test: a private directory of the stand-in
// messaging service, and the desk programs (peers, consumers) that a test
// starts and stops.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test_kit.h"

// A fresh service directory for the life of the object: ZEL_SIM_DIR points
// at it, and the receive wait is short so that time-outs come quickly.
class SimDir {
public:
    explicit SimDir(int recv_wait_ms = 150);
    ~SimDir();
    SimDir(const SimDir &) = delete;
    SimDir &operator=(const SimDir &) = delete;
    const std::string &path() const { return dir_.path(); }

private:
    ScratchDir dir_{"lcutil-zel"};
};

// A desk program started by the test, its standard output in a file. It is
// stopped (SIGTERM, then SIGKILL) when the object goes.
class DeskProcess {
public:
    DeskProcess() = default;
    ~DeskProcess() { stop(); }
    DeskProcess(const DeskProcess &) = delete;
    DeskProcess &operator=(const DeskProcess &) = delete;

    bool start(const std::string &program, const std::vector<std::string> &args, const std::string &out_path);
    // Waits for the program to end by itself; false on time-out.
    bool wait_exit(int timeout_ms, int *status);
    void stop();
    pid_t pid() const { return pid_; }
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::string out_path_;
};

// Polls until done() holds or timeout_ms have passed.
bool wait_until(const std::function<bool()> &done, int timeout_ms);
