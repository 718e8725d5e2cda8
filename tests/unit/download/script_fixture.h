// Shared by the download tests in the card sandbox: puts the argument
// recorder in place of an installed script, reads back what it recorded,
// and gives each test a fresh boot-control record and relay.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "test_kit.h"
#include "fake_relay.h"
#include "test_env.h"

class ScriptFixture : public ::testing::Test {
protected:
    static constexpr const char *kArgvRecord = "/tmp/recorder.argv";
    static constexpr const char *kDeviceLog = "/tmp/kbootctrl-sim.log";

    void SetUp() override {
        ASSERT_STREQ(getenv("CARD_SANDBOX"), "1") << "runs inside the card sandbox";
        fake_relay::reset();
        unlink(kArgvRecord);
        unlink(kDeviceLog);
        set_env("RECORDER_ARGV", kArgvRecord);
        set_env("KBOOTCTRL_SIM_LOG", kDeviceLog);
        for (const char *name : {"RECORDER_EXIT", "RECORDER_SIGNAL", "RECORDER_KILL_SHELL", "KBOOTCTRL_SIM_FAIL"})
            unsetenv(name);
    }

    // Replaces the installed script at path with the recorder.
    static void install_recorder(const char *path) {
        const std::string script = read_file(ARGV_RECORDER);
        ASSERT_FALSE(script.empty());
        FILE *f = fopen(path, "w");
        ASSERT_NE(f, nullptr) << path;
        fwrite(script.data(), 1, script.size(), f);
        fclose(f);
        ASSERT_EQ(chmod(path, 0755), 0);
    }

    // What the recorder received, its own path first; empty when it never ran.
    static std::vector<std::string> recorded_argv() {
        std::vector<std::string> argv;
        const std::string raw = read_file(kArgvRecord);
        size_t start = 0;
        for (size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
            argv.push_back(raw.substr(start, end - start));
        return argv;
    }

    static bool script_ran() { return access(kArgvRecord, F_OK) == 0; }

    static std::string device_log() { return read_file(kDeviceLog); }

    static std::vector<std::string> event_texts() {
        std::vector<std::string> texts;
        for (const auto &e : fake_relay::events) texts.push_back(e.formatted);
        return texts;
    }
};
