#include "injector.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fiu-control.h>
#include <fiu.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace faults {
namespace {

struct CodeRange {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    bool holds(void *at) const {
        const auto a = reinterpret_cast<uintptr_t>(at);
        return a >= lo && a < hi;
    }
};

// The executable segments of the first loaded object whose file name begins
// with name (a version may follow); "" is the program itself.
CodeRange code_of(const char *name) {
    struct Search {
        const char *name;
        CodeRange range;
    } search{name, {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            const char *file = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const char *base = strrchr(file, '/');
            base = base != nullptr ? base + 1 : file;
            if (s->name[0] == '\0' ? file[0] != '\0' : strncmp(base, s->name, strlen(s->name)) != 0) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
                const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                const uintptr_t hi = lo + ph.p_memsz;
                if (s->range.lo == 0 || lo < s->range.lo) s->range.lo = lo;
                if (hi > s->range.hi) s->range.hi = hi;
            }
            return 1;
        },
        &search);
    return search.range;
}

CodeRange program_code, library_code;
CodeRange injector_code[3];  // libfiu, its POSIX preload, the project's preload

// Other threads (the stand-ins') pass through the callback too: they read
// only the armed thread, which is set before and cleared after each run.
std::atomic<pid_t> armed_thread{0};

struct Arming {
    bool counting = false;
    const char *fiu_name = nullptr;
    int error = 0;
    int target = 0;  // fail this call of the point, counted from 1
    int seen = 0;
    bool reached = false;
    std::vector<int> counts;  // per point, when counting
};
Arming arming;

pid_t this_thread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool in_injector(void *at) {
    for (const CodeRange &range : injector_code)
        if (range.holds(at)) return true;
    return false;
}

// The caller of the wrapped function: past this program's own frames (this
// callback) and libfiu's and the wrappers'.
bool called_from_library() {
    void *frames[24];
    const int depth = backtrace(frames, 24);
    int i = 0;
    while (i < depth && program_code.holds(frames[i])) ++i;
    while (i < depth && in_injector(frames[i])) ++i;
    return i < depth && library_code.holds(frames[i]);
}

int decide(const char *name, int *, void **failinfo, unsigned int *) {
    if (armed_thread.load() != this_thread()) return 0;
    if (!called_from_library()) return 0;
    if (arming.counting) {
        const std::vector<Point> &all = points();
        for (size_t i = 0; i < all.size(); ++i) {
            // Points that share a name (the same call failing with two
            // errors) each count the call.
            if (strcmp(all[i].fiu_name, name) == 0) ++arming.counts[i];
        }
        return 0;
    }
    if (strcmp(name, arming.fiu_name) != 0) return 0;
    if (++arming.seen != arming.target) return 0;
    arming.reached = true;
    *failinfo = reinterpret_cast<void *>(static_cast<intptr_t>(arming.error));
    return 1;
}

}  // namespace

// The library calls none of realloc, read, dup2, pipe2, fork, clone and
// execve: its blocks never grow, it reads only through stdio, and its
// children are created and run with its own system-call instructions,
// which no preload reaches. They have no point here.
const std::vector<Point> &points() {
    static const std::vector<Point> table = {
        {"malloc", "libc/mm/malloc", ENOMEM, Expect::kFailure},
        {"calloc", "libc/mm/calloc", ENOMEM, Expect::kFailure},
        {"mmap", "posix/mm/mmap", ENOMEM, Expect::kFailure},
        {"open", "posix/io/oc/open", EMFILE, Expect::kFailure},
        {"fopen", "posix/stdio/oc/fopen", EMFILE, Expect::kFailure},
        {"fdopen", "posix/stdio/oc/fdopen", EMFILE, Expect::kFailure},
        {"fread", "posix/stdio/rw/fread", EIO, Expect::kFailure},
        {"write", "posix/io/rw/write", EIO, Expect::kFailure},
        {"write (half)", "posix/io/rw/write/half", 0, Expect::kFailure},
        {"fwrite", "posix/stdio/rw/fwrite", EIO, Expect::kFailure},
        {"close", "posix/io/oc/close-released", EIO, Expect::kFailure},
        {"fclose", "posix/stdio/oc/fclose-released", EIO, Expect::kFailure},
        {"fcntl", "posix/io/oc/fcntl", EBADF, Expect::kFailure},
        {"system", "posix/proc/system", EAGAIN, Expect::kFailure},
        {"waitpid", "posix/proc/waitpid", ECHILD, Expect::kFailure},
        {"waitpid (EINTR)", "posix/proc/waitpid", EINTR, Expect::kRetried},
        {"stat", "posix/io/dir/stat", EACCES, Expect::kFailure},
        {"mkdir", "posix/io/dir/mkdir", ENOSPC, Expect::kFailure},
        {"unlink", "posix/io/dir/unlink", EACCES, Expect::kFailure},
        {"mknod", "posix/io/dir/mknod", ENOSPC, Expect::kFailure},
        {"chmod", "posix/io/dir/chmod", EIO, Expect::kFailure},
        {"ioctl", "posix/io/ioctl", EIO, Expect::kFailure},
        {"setenv", "libc/env/setenv", ENOMEM, Expect::kFailure},
        // The card's services.
        {"zel_bind", "platform/zel/bind", ENOBUFS, Expect::kFailure},
        {"zel_unbind", "platform/zel/unbind", EIO, Expect::kFailure},
        {"zel_send", "platform/zel/send", EIO, Expect::kFailure},
        {"zel_recv", "platform/zel/recv", EIO, Expect::kFailure},
        // A receive that times out is awaited again within the budget.
        {"zel_recv (ETIME)", "platform/zel/recv", ETIME, Expect::kRetried},
        {"zel_drop", "platform/zel/drop", EINVAL, Expect::kFailure},
        {"zel_options_set", "platform/zel/options_set", EINVAL, Expect::kFailure},
        {"zel_opc_num_consumers_get", "platform/zel/opc_num_consumers_get", EIO, Expect::kFailure},
        {"zel_opc_consumers_list", "platform/zel/opc_consumers_list", EIO, Expect::kFailure},
        {"get_slot_id", "platform/cardinfo/get_slot_id", EIO, Expect::kFailure},
        {"get_sw_card_id", "platform/cardinfo/get_sw_card_id", EIO, Expect::kFailure},
        {"get_sw_card_name", "platform/cardinfo/get_sw_card_name", EIO, Expect::kFailure},
        {"get_sup_ip_addr", "platform/cardinfo/get_sup_ip_addr", EIO, Expect::kFailure},
        {"get_sup_acct_info", "platform/cardinfo/get_sup_acct_info", EIO, Expect::kFailure},
        {"get_card_module_info", "platform/cardinfo/get_card_module_info", EIO, Expect::kFailure},
        {"card_is_net_boot_mode", "platform/cardinfo/card_is_net_boot_mode", EIO, Expect::kFailure},
        {"syslog relay", "platform/syslog/send_lc_message", EIO, Expect::kFailure},
        {"error type map", "platform/deverr/type_string_map", 0, Expect::kFailure},
        {"error enum map", "platform/deverr/enum_string_map", 0, Expect::kFailure},
        {"timer (stall)", "platform/timer/stall", 0, Expect::kFailure},
    };
    return table;
}

bool start(std::string *why) {
    program_code = code_of("");
    library_code = code_of("liblcutil.so");
    injector_code[0] = code_of("libfiu.so.0");
    injector_code[1] = code_of("fiu_posix_preload.so");
    injector_code[2] = code_of("liblcutil_fault_calls.so");
    if (library_code.hi == 0) return *why = "liblcutil.so is not loaded", false;
    if (injector_code[0].hi == 0) return *why = "libfiu is not loaded", false;
    if (injector_code[1].hi == 0) return *why = "libfiu's POSIX preload is not loaded (run through fiu-run -x)", false;
    if (injector_code[2].hi == 0 || dlsym(RTLD_DEFAULT, "lcutil_fault_calls_live_blocks") == nullptr)
        return *why = "the project's preload of the other calls is not loaded", false;
    // The unwinder is loaded now, not inside an allocation that fails.
    void *frame[1];
    backtrace(frame, 1);
    if (fiu_init(0) != 0) return *why = "fiu_init failed", false;
    for (const Point &point : points()) {
        if (fiu_enable_external(point.fiu_name, 1, nullptr, 0, decide) != 0)
            return *why = std::string("cannot enable ") + point.fiu_name, false;
    }
    return true;
}

std::vector<int> count_calls(const std::function<void()> &body) {
    arming = Arming{};
    arming.counting = true;
    arming.counts.assign(points().size(), 0);
    armed_thread = this_thread();
    body();
    armed_thread = 0;
    return arming.counts;
}

bool fail_nth(size_t point, int n, const std::function<void()> &body) {
    arming = Arming{};
    arming.fiu_name = points()[point].fiu_name;
    arming.error = points()[point].error;
    arming.target = n;
    armed_thread = this_thread();
    body();
    armed_thread = 0;
    return arming.reached;
}

}  // namespace faults
