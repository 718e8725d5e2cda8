// What many tests need alike: whole files written and read, a scratch
// directory, the desk's FTP server, and the card's fixed addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

// The process manager's messaging address on the card.
inline constexpr uint32_t kPmNode = 0xfe000000u;
inline constexpr uint32_t kPmSap = 924;

// Writes data as the whole file, creating or emptying it; a file that
// cannot be opened fails the test.
void write_file(const std::string &path, const std::string &data);

// The whole file; if_missing when it cannot be opened, for the tests that
// must tell a missing file from an empty one.
std::string read_file(const std::string &path, const std::string &if_missing = "");

bool file_exists(const std::string &path);

// A fresh directory "/tmp/<prefix>.XXXXXX" for the life of the object,
// removed with all it holds; path() is empty when none could be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A test that runs inside the card sandbox with a scratch directory of its
// own in dir_, made before each case and removed after it.
class SandboxScratchTest : public ::testing::Test {
protected:
    explicit SandboxScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override;
    void TearDown() override;

    std::string dir_;

private:
    std::string prefix_;
    std::optional<ScratchDir> scratch_;
};

// The supervisor's FTP server on the desk (sim/ftp/desk-ftpd), for a test
// suite or a whole program: started once, stopped after the last case.
class DeskFtpServer {
public:
    // Starts the server; false when it did not come up.
    bool start();
    // Stops the server if this object started it; false when that failed.
    bool stop();
    bool up() const { return up_; }

private:
    bool up_ = false;
};
