// Copying a file to a stream through one static buffer.
#include <cstdio>

#include "common/owner.h"
#include "exec/cancel_hold.h"
#include "exec/exec_internal.h"

namespace {

constexpr size_t kTransferSize = 1024;
char g_transfer_buffer[kTransferSize];

}  // namespace

int lcutil::copy_file_to(const char *path, FILE *out) {
    if (path == nullptr || out == nullptr) return 0;
    const CancelHold hold;
    OwnedStream file(fopen(path, "re"));
    if (!file) return -1;
    for (;;) {
        size_t n = fread(g_transfer_buffer, 1, kTransferSize, file.get());
        if (n == 0) break;
        fwrite(g_transfer_buffer, 1, n, out);  // a failed write is not reported
        if (n < kTransferSize) break;
    }
    // A read that failed ends the copy as the end of the file does, but
    // the copy is not whole.
    const bool read_failed = ferror(file.get()) != 0;
    const int closed = file.close();
    return read_failed ? -1 : closed;
}

extern "C" int cat_file(const char *path, FILE *out) { return lcutil::copy_file_to(path, out); }
