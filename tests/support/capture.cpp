/*
 * Points a descriptor at an unlinked temporary file, then restores it and reads the file back.
 */
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

StreamCapture::StreamCapture(int fd) : fd_(fd) {
    // Output buffered earlier would otherwise land in the capture.
    fflush(nullptr);
    char path[] = "/tmp/lcutil-capture-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

StreamCapture::~StreamCapture() { finish(); }

std::string StreamCapture::finish() {
    if (saved_ < 0) return text_;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    // Writes through fd_ moved the offset shared with file_ to the end.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    close(file_);
    return text_;
}
