// Copying a file to a stream through one static buffer.
#include <cstdio>

#include "exec/cancel_hold.h"
#include "exec/exec_internal.h"
#include "exec/file_handle.h"

namespace {

constexpr size_t kTransferSize = 1024;
char transfer_buffer[kTransferSize];

}  // namespace

int lcutil::copy_file_to(const char *path, FILE *out) {
    if (path == nullptr || out == nullptr) return 0;
    const CancelHold hold;
    FileHandle file;
    if (!file.open(path, "re")) return -1;
    for (;;) {
        size_t n = fread(transfer_buffer, 1, kTransferSize, file.get());
        if (n == 0) break;
        fwrite(transfer_buffer, 1, n, out);  // a failed write is not reported
        if (n < kTransferSize) break;
    }
    return file.close();
}

extern "C" LCUTIL_API int cat_file(const char *path, FILE *out) { return lcutil::copy_file_to(path, out); }
