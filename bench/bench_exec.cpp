/* Child processes: the exec family against the kernel's floor (fork, vfork,
 * posix_spawn, each with execve and waitpid) and against what a card engineer
 * could use instead (system(), GLib's g_spawn_sync, Boost.Process). Every row
 * starts the same static do-nothing program with standard input, output and
 * error on /dev/null, and waits for it. The rows named "smallest child"
 * start a program without C library or start-up code that only exits,
 * where what the library itself costs per call shows most.
 *
 * LCUTIL_BENCH_RESIDENT_MIB=N makes the parent touch N MiB before the rows
 * run, in 4 KiB pages (the card's case: fork has one page-table entry per
 * page to copy) or, with LCUTIL_BENCH_PAGES=huge, in transparent huge pages
 * (one entry per 2 MiB). */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <boost/process.hpp>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "lcutil/exec.h"

extern char **environ;

namespace {

// The program a row starts, and its argument vector.
struct Child {
    char *path;
    char *argv[2];
};
char tiny_child_path[] = BENCH_TINY_CHILD;
char exit_child_path[] = BENCH_EXIT_CHILD;
Child tiny_child{tiny_child_path, {tiny_child_path, nullptr}};
Child exit_child{exit_child_path, {exit_child_path, nullptr}};
char dev_null[] = "/dev/null";

// /dev/null for the child's three standard streams, opened once per row.
struct NullFds {
    int in = open(dev_null, O_RDONLY | O_CLOEXEC);
    int out = open(dev_null, O_WRONLY | O_APPEND | O_CLOEXEC);
    ~NullFds() {
        close(in);
        close(out);
    }
};

struct NullStreams {
    FILE *in = fopen(dev_null, "r");
    FILE *out = fopen(dev_null, "a");
    ~NullStreams() {
        fclose(in);
        fclose(out);
    }
};

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void check(benchmark::State &state, bool ok) {
    if (!ok)
        state.SkipWithError("the child did not exit with 0");
}

void redirect_and_exec(const NullFds &fds, const Child &child) {
    dup2(fds.in, 0);
    dup2(fds.out, 1);
    dup2(fds.out, 2);
    execve(child.path, child.argv, environ);
    _exit(127);
}

void fork_execve_waitpid(benchmark::State &state, const Child &child) {
    bench::mark_floor(state);
    NullFds fds;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0)
            redirect_and_exec(fds, child);
        int status = 0;
        check(state, pid > 0 && waitpid(pid, &status, 0) == pid && exited_zero(status));
    }
}

void vfork_execve_waitpid(benchmark::State &state, const Child &child) {
    NullFds fds;
    for (auto _ : state) {
        pid_t pid = vfork();
        if (pid == 0)
            redirect_and_exec(fds, child);
        int status = 0;
        check(state, pid > 0 && waitpid(pid, &status, 0) == pid && exited_zero(status));
    }
}

void posix_spawn_waitpid(benchmark::State &state, const Child &child) {
    NullFds fds;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds.in, 0);
    posix_spawn_file_actions_adddup2(&actions, fds.out, 1);
    posix_spawn_file_actions_adddup2(&actions, fds.out, 2);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        bool ok = posix_spawn(&pid, child.path, &actions, nullptr, child.argv, environ) == 0 &&
                  waitpid(pid, &status, 0) == pid && exited_zero(status);
        check(state, ok);
    }
    posix_spawn_file_actions_destroy(&actions);
}

void libc_system(benchmark::State &state, const Child &child) {
    std::string line = std::string(child.path) + " </dev/null >>/dev/null 2>&1";
    for (auto _ : state)
        check(state, exited_zero(system(line.c_str())));
}

void glib_g_spawn_sync(benchmark::State &state, const Child &child) {
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    for (auto _ : state) {
        GError *error = nullptr;
        int status = 0;
        gboolean ok = g_spawn_sync(nullptr, const_cast<char **>(child.argv), nullptr, flags, nullptr, nullptr, nullptr,
                                   nullptr, &status, &error);
        if (error != nullptr)
            g_error_free(error);
        check(state, ok && exited_zero(status));
    }
}

void boost_process_system(benchmark::State &state, const Child &child) {
    namespace bp = boost::process;
    for (auto _ : state) {
        int rc = bp::system(bp::exe = child.path, bp::std_in < bp::null,
                            bp::std_out > bp::null, bp::std_err > bp::null);
        check(state, rc == 0);
    }
}

void lib_execute_cmd_argv_debug(benchmark::State &state, const Child &child) {
    NullStreams streams;
    bench::AllocReport allocs(state);
    for (auto _ : state)
        check(state, execute_cmd_argv_debug(child.path, child.argv, streams.in, streams.out,
                                            streams.out, nullptr) == 0);
}

void lib_execute_cmd_debug(benchmark::State &state, const Child &child) {
    NullStreams streams;
    bench::AllocReport allocs(state);
    for (auto _ : state)
        check(state,
              execute_cmd_debug(child.path, streams.in, streams.out, streams.out, nullptr) == 0);
}

void lib_execute_cmd_argv_with_io_debug(benchmark::State &state, const Child &child) {
    bench::AllocReport allocs(state);
    for (auto _ : state)
        check(state, execute_cmd_argv_with_io_debug(child.path, child.argv, dev_null, dev_null,
                                                    dev_null, nullptr) == 0);
}

void on_sigchld(int) {}

// The same call from a caller that catches SIGCHLD. Its handler could reap
// the library's child, so the library starts the program from an
// intermediate child of its own: this row is what that way costs.
void lib_execute_cmd_argv_debug_sigchld_caught(benchmark::State &state, const Child &child) {
    struct sigaction caught = {}, saved = {};
    caught.sa_handler = on_sigchld;
    caught.sa_flags = SA_RESTART;
    sigemptyset(&caught.sa_mask);
    sigaction(SIGCHLD, &caught, &saved);
    NullStreams streams;
    for (auto _ : state)
        check(state, execute_cmd_argv_debug(child.path, child.argv, streams.in, streams.out,
                                            streams.out, nullptr) == 0);
    sigaction(SIGCHLD, &saved, nullptr);
}

void register_rows() {
    struct Row {
        const char *name;
        void (*fn)(benchmark::State &, const Child &);
    };
    const Row rows[] = {
        {"exec/fork+execve+waitpid", fork_execve_waitpid},
        {"exec/vfork+execve+waitpid", vfork_execve_waitpid},
        {"exec/posix_spawn+waitpid", posix_spawn_waitpid},
        {"exec/execute_cmd_argv_debug", lib_execute_cmd_argv_debug},
        {"exec/execute_cmd_debug", lib_execute_cmd_debug},
        {"exec/execute_cmd_argv_with_io_debug", lib_execute_cmd_argv_with_io_debug},
        {"exec/execute_cmd_argv_debug, SIGCHLD caught", lib_execute_cmd_argv_debug_sigchld_caught},
        {"exec/system()", libc_system},
        {"exec/g_spawn_sync", glib_g_spawn_sync},
        {"exec/boost::process::system", boost_process_system},
    };
    for (const Row &row : rows)
        benchmark::RegisterBenchmark(row.name, row.fn, tiny_child)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    // The smallest child, against the raw ways that share the parent's
    // memory as the library's children do (the fork floor stays the one
    // of the rows above).
    const Row smallest[] = {
        {"exec/vfork+execve+waitpid, smallest child", vfork_execve_waitpid},
        {"exec/posix_spawn+waitpid, smallest child", posix_spawn_waitpid},
        {"exec/execute_cmd_argv_debug, smallest child", lib_execute_cmd_argv_debug},
        {"exec/execute_cmd_argv_debug, SIGCHLD caught, smallest child", lib_execute_cmd_argv_debug_sigchld_caught},
    };
    for (const Row &row : smallest)
        benchmark::RegisterBenchmark(row.name, row.fn, exit_child)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
}

// The kernel's count of this process's anonymous memory in huge pages.
long anon_huge_kib() {
    FILE *f = fopen("/proc/self/smaps_rollup", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "AnonHugePages: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

// Touches the resident set that LCUTIL_BENCH_RESIDENT_MIB asks for, every
// page of it, in the pages that LCUTIL_BENCH_PAGES asks for. A parent that
// cannot have it ends the program: its rows would be a small parent's.
bool grow_resident_set() {
    const char *mib = getenv("LCUTIL_BENCH_RESIDENT_MIB");
    const char *pages = getenv("LCUTIL_BENCH_PAGES");
    bool huge = pages != nullptr && std::strcmp(pages, "huge") == 0;
    size_t size = mib != nullptr ? std::strtoul(mib, nullptr, 10) << 20 : 0;
    if (size == 0)
        return true;
    void *ballast = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ballast == MAP_FAILED || madvise(ballast, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) != 0) {
        std::perror("bench_exec: resident set");
        return false;
    }
    std::memset(ballast, 1, size);
    benchmark::AddCustomContext("resident_mib", mib);
    benchmark::AddCustomContext("pages", huge ? "huge" : "4k");
    benchmark::AddCustomContext("anon_huge_kib", std::to_string(anon_huge_kib()));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (!grow_resident_set())
        return 1;
    register_rows();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
