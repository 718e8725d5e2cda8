/*
 * Files are written and read whole through stdio in binary mode. A scratch directory lasts as long
 * as its ScratchDir, which the fixture builds in SetUp and destroys in TearDown. The FTP server
 * object remembers whether its own start succeeded, and stop runs its command just in that case.
 */
#include "test_kit.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

void write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::string read_file(const std::string &path, const std::string &if_missing) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return if_missing;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

ScratchDir::ScratchDir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // The error_code overload reports a failed removal instead of throwing out of the destructor;
    // path_ is empty when mkdtemp failed.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void SandboxScratchTest::SetUp() {
    ASSERT_STREQ(getenv("CARD_SANDBOX"), "1") << "runs inside the card sandbox";
    scratch_.emplace(prefix_);
    dir_ = scratch_->path();
    ASSERT_FALSE(dir_.empty()) << "no scratch directory";
}

void SandboxScratchTest::TearDown() { scratch_.reset(); }

bool DeskFtpServer::start() {
    up_ = system(DESK_FTPD " start") == 0;
    return up_;
}

bool DeskFtpServer::stop() {
    if (!up_) return true;
    up_ = false;
    return system(DESK_FTPD " stop") == 0;
}
