/* Child processes: the exec family against the kernel's floor (fork, vfork,
 * posix_spawn, each with execve and waitpid), against raw vfork children that
 * do the library's job (the same signal resets; for the file form the same
 * two files opened), and against what a card engineer could use instead
 * (system(), GLib's g_spawn_sync, Boost.Process). Every row
 * starts the same static do-nothing program with standard input, output and
 * error on /dev/null, and waits for it. The rows named "smallest child"
 * start a program without C library or start-up code that only exits,
 * where what the library itself costs per call shows most.
 *
 * One run holds every parent at once: this process forks one worker per
 * parent, each of which touches its resident set (in 4 KiB pages, the
 * card's case: fork has one page-table entry per page to copy; or in
 * transparent huge pages, one entry per 2 MiB) before it measures anything.
 * Then this process drives them over pipes with the interleaving harness
 * (interleave.h): every sweep visits every (parent, row) cell in a fresh
 * random order, and the worker of the cell runs one short batch of spawns,
 * timing the batch alone. Only one worker works at a time. So a row's time
 * with a large parent and with the small one, and a row's time and its
 * floor's, are samples taken side by side.
 *
 *   bench_exec --parents=NAME:MIB:PAGES,... --sweeps=N --out=PATTERN
 *
 * PAGES is 4k or huge; the small parent has MIB 0. PATTERN names each
 * parent's results file, with %s for the parent's NAME. */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <boost/process.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interleave.h"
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

// What the rows of a worker share, made once before anything is timed:
// /dev/null for the children's standard streams, as descriptors and as
// streams, posix_spawn's file actions, system()'s command lines.
struct Shared {
    int in = -1, out = -1;
    FILE *in_stream = nullptr, *out_stream = nullptr;
    posix_spawn_file_actions_t actions{};
    std::string tiny_line, exit_line;

    bool open() {
        in = ::open(dev_null, O_RDONLY | O_CLOEXEC);
        out = ::open(dev_null, O_WRONLY | O_APPEND | O_CLOEXEC);
        in_stream = fopen(dev_null, "r");
        out_stream = fopen(dev_null, "a");
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, out, 2);
        tiny_line = std::string(tiny_child.path) + " </dev/null >>/dev/null 2>&1";
        exit_line = std::string(exit_child.path) + " </dev/null >>/dev/null 2>&1";
        return in >= 0 && out >= 0 && in_stream != nullptr && out_stream != nullptr;
    }
};
Shared shared;

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void redirect_and_exec(const Child &child) {
    dup2(shared.in, 0);
    dup2(shared.out, 1);
    dup2(shared.out, 2);
    execve(child.path, child.argv, environ);
    _exit(127);
}

// One spawn of each row, true when the child ran and exited with 0.
// Waits for the child pid (-1: none was made); true when it exited with 0.
bool reaped_zero(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && exited_zero(status);
}

bool fork_execve_waitpid(const Child &child) {
    pid_t pid = fork();
    if (pid == 0)
        redirect_and_exec(child);
    return reaped_zero(pid);
}

bool vfork_execve_waitpid(const Child &child) {
    pid_t pid = vfork();
    if (pid == 0)
        redirect_and_exec(child);
    return reaped_zero(pid);
}

// What the library's child does before its exec: every action that can
// change (62 of them) back to the default, then the mask cleared. Raw
// system calls, as glibc's sigaction refuses its own signals 32 and 33.
void reset_signals() {
    static const unsigned long default_action[8] = {};  // SIG_DFL, no flags, empty mask
    const unsigned long no_signals = 0;
    for (int sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            syscall(SYS_rt_sigaction, sig, default_action, nullptr, sizeof no_signals);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
}

// The floor of the library's descriptor and command-line forms.
bool vfork_same_job(const Child &child) {
    pid_t pid = vfork();
    if (pid == 0) {
        reset_signals();
        redirect_and_exec(child);
    }
    return reaped_zero(pid);
}

// The floor of the file form: the same job with the two files it opens on
// every call, opened and closed with stdio.
bool vfork_same_job_two_files(const Child &child) {
    FILE *in = fopen(dev_null, "re");
    FILE *out = fopen(dev_null, "ae");
    bool ok = false;
    if (in != nullptr && out != nullptr) {
        pid_t pid = vfork();
        if (pid == 0) {
            reset_signals();
            dup2(fileno(in), 0);
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
            execve(child.path, child.argv, environ);
            _exit(127);
        }
        ok = reaped_zero(pid);
    }
    if (in != nullptr)
        fclose(in);
    if (out != nullptr)
        fclose(out);
    return ok;
}

bool posix_spawn_waitpid(const Child &child) {
    pid_t pid = 0;
    return posix_spawn(&pid, child.path, &shared.actions, nullptr, child.argv, environ) == 0 && reaped_zero(pid);
}

bool libc_system(const Child &child) {
    const std::string &line = &child == &tiny_child ? shared.tiny_line : shared.exit_line;
    return exited_zero(system(line.c_str()));
}

bool glib_g_spawn_sync(const Child &child) {
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    GError *error = nullptr;
    int status = 0;
    gboolean ok = g_spawn_sync(nullptr, const_cast<char **>(child.argv), nullptr, flags, nullptr, nullptr, nullptr,
                               nullptr, &status, &error);
    if (error != nullptr)
        g_error_free(error);
    return ok && exited_zero(status);
}

bool boost_process_system(const Child &child) {
    namespace bp = boost::process;
    return bp::system(bp::exe = child.path, bp::std_in < bp::null, bp::std_out > bp::null,
                      bp::std_err > bp::null) == 0;
}

bool lib_execute_cmd_argv_debug(const Child &child) {
    return execute_cmd_argv_debug(child.path, child.argv, shared.in_stream, shared.out_stream, shared.out_stream,
                                  nullptr) == 0;
}

bool lib_execute_cmd_debug(const Child &child) {
    return execute_cmd_debug(child.path, shared.in_stream, shared.out_stream, shared.out_stream, nullptr) == 0;
}

bool lib_execute_cmd_argv_with_io_debug(const Child &child) {
    return execute_cmd_argv_with_io_debug(child.path, child.argv, dev_null, dev_null, dev_null, nullptr) == 0;
}

struct Row {
    const char *name;
    bool (*spawn)(const Child &);
    const Child *child;
    bool floor;
    bool counts_allocs;  // a library row: its allocations are reported
    // The same call from a caller that catches SIGCHLD. Its handler could
    // reap the library's child, so the library starts the program from an
    // intermediate child of its own: such a row is what that way costs.
    bool catches_sigchld;
};

// Every row, in the order of the page. The smallest child is started by the
// raw ways that share the parent's memory as the library's children do (the
// fork floor stays the one of the rows above).
const Row rows[] = {
    {"exec/fork+execve+waitpid", fork_execve_waitpid, &tiny_child, true, false, false},
    {"exec/vfork+execve+waitpid", vfork_execve_waitpid, &tiny_child, false, false, false},
    {"exec/vfork+execve+waitpid, same job", vfork_same_job, &tiny_child, false, false, false},
    {"exec/vfork+execve+waitpid, same job, two files", vfork_same_job_two_files, &tiny_child, false, false, false},
    {"exec/posix_spawn+waitpid", posix_spawn_waitpid, &tiny_child, false, false, false},
    {"exec/execute_cmd_argv_debug", lib_execute_cmd_argv_debug, &tiny_child, false, true, false},
    {"exec/execute_cmd_debug", lib_execute_cmd_debug, &tiny_child, false, true, false},
    {"exec/execute_cmd_argv_with_io_debug", lib_execute_cmd_argv_with_io_debug, &tiny_child, false, true, false},
    {"exec/execute_cmd_argv_debug, SIGCHLD caught", lib_execute_cmd_argv_debug, &tiny_child, false, false, true},
    {"exec/system()", libc_system, &tiny_child, false, false, false},
    {"exec/g_spawn_sync", glib_g_spawn_sync, &tiny_child, false, false, false},
    {"exec/boost::process::system", boost_process_system, &tiny_child, false, false, false},
    {"exec/vfork+execve+waitpid, smallest child", vfork_execve_waitpid, &exit_child, false, false, false},
    {"exec/vfork+execve+waitpid, same job, smallest child", vfork_same_job, &exit_child, false, false, false},
    {"exec/posix_spawn+waitpid, smallest child", posix_spawn_waitpid, &exit_child, false, false, false},
    {"exec/execute_cmd_argv_debug, smallest child", lib_execute_cmd_argv_debug, &exit_child, false, true, false},
    {"exec/execute_cmd_argv_debug, SIGCHLD caught, smallest child", lib_execute_cmd_argv_debug, &exit_child, false,
     false, true},
};
constexpr int kRows = sizeof rows / sizeof rows[0];

void on_sigchld(int) {}

// --- a worker: one parent ---------------------------------------------------

struct Parent {
    std::string name;
    size_t mib = 0;
    bool huge = false;
    pid_t pid = -1;
    int to = -1, from = -1;  // the pipes to and from its worker
    long anon_huge_kib = -1;
};

// What the coordinator asks (row -1: end) and what the worker answers.
struct Command {
    int32_t row, spawns;
};
struct Reply {
    int32_t ok;
    double ns;
    uint64_t allocs, lib_allocs;
};
struct Ready {
    int32_t ok;
    int64_t anon_huge_kib;
};

bool read_all(int fd, void *p, size_t n) {
    auto *b = static_cast<char *>(p);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r <= 0)
            return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void *p, size_t n) { return write(fd, p, n) == static_cast<ssize_t>(n); }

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

// Touches every page of the parent's resident set, in the pages it asks
// for. A parent that cannot have it measures nothing: its rows would be a
// small parent's.
bool grow_resident_set(const Parent &p) {
    size_t size = p.mib << 20;
    if (size == 0)
        return true;
    void *ballast = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ballast == MAP_FAILED || madvise(ballast, size, p.huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) != 0) {
        fprintf(stderr, "bench_exec: the parent %s cannot have its %zu MiB: %s\n", p.name.c_str(), p.mib,
                std::strerror(errno));
        return false;
    }
    std::memset(ballast, 1, size);
    return true;
}

// Runs batches for the coordinator until it says to end or goes away.
[[noreturn]] void worker(const Parent &p, int in, int out) {
    Ready ready{grow_resident_set(p) && shared.open(), 0};
    ready.anon_huge_kib = anon_huge_kib();
    if (!write_all(out, &ready, sizeof ready) || !ready.ok)
        _exit(1);
    struct sigaction caught = {}, saved = {};
    caught.sa_handler = on_sigchld;
    caught.sa_flags = SA_RESTART;
    sigemptyset(&caught.sa_mask);
    Command c{};
    while (read_all(in, &c, sizeof c) && c.row >= 0 && c.row < kRows) {
        const Row &row = rows[c.row];
        if (row.catches_sigchld)
            sigaction(SIGCHLD, &caught, &saved);
        bench::AllocCounts before = bench::alloc_counts();
        bool ok = true;
        double start = bench::now_ns();
        for (int i = 0; ok && i < c.spawns; ++i)
            ok = row.spawn(*row.child);
        double ns = bench::now_ns() - start;
        bench::AllocCounts made = bench::alloc_counts() - before;
        if (row.catches_sigchld)
            sigaction(SIGCHLD, &saved, nullptr);
        Reply r{ok, ns, made.total, made.by_library};
        if (!write_all(out, &r, sizeof r))
            break;
    }
    _exit(0);
}

// Starts every parent's worker; they touch their memory side by side. Each
// worker keeps only its own two pipe ends.
bool start_workers(std::vector<Parent> &parents) {
    std::vector<int> ours;
    for (Parent &p : parents) {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0)
            return false;
        pid_t coordinator = getpid();
        p.pid = fork();
        if (p.pid < 0)
            return false;
        if (p.pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != coordinator)
                _exit(1);
            for (int fd : ours)
                close(fd);
            close(down[1]);
            close(up[0]);
            worker(p, down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        p.to = down[1];
        p.from = up[0];
        ours.push_back(p.to);
        ours.push_back(p.from);
    }
    bool all = true;
    for (Parent &p : parents) {
        Ready ready{};
        if (!read_all(p.from, &ready, sizeof ready) || !ready.ok) {
            fprintf(stderr, "bench_exec: the parent %s did not start\n", p.name.c_str());
            all = false;
            continue;
        }
        p.anon_huge_kib = ready.anon_huge_kib;
    }
    return all;
}

void end_workers(std::vector<Parent> &parents) {
    for (Parent &p : parents) {
        Command end{-1, 0};
        if (p.to >= 0)
            write_all(p.to, &end, sizeof end);
    }
    for (Parent &p : parents) {
        if (p.pid > 0)
            waitpid(p.pid, nullptr, 0);
        close(p.to);
        close(p.from);
    }
}

// "NAME:MIB:PAGES,..." into parents.
bool parse_parents(const char *text, std::vector<Parent> &parents) {
    std::string all = text;
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        std::string spec = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t a = spec.find(':'), b = spec.rfind(':');
        if (a == std::string::npos || a == b)
            return false;
        Parent p;
        p.name = spec.substr(0, a);
        p.mib = std::strtoul(spec.c_str() + a + 1, nullptr, 10);
        std::string pages = spec.substr(b + 1);
        if (pages != "4k" && pages != "huge")
            return false;
        p.huge = pages == "huge";
        parents.push_back(p);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return !parents.empty();
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<Parent> parents;
    const char *out = bench::option(argc, argv, "--out", nullptr);
    bench::Plan plan;
    plan.sweeps = std::atoi(bench::option(argc, argv, "--sweeps", "100"));
    // A few milliseconds a batch; a spawn that takes much longer than that
    // (fork and what uses it, in a large parent of 4 KiB pages) joins one
    // sweep in four at the least.
    plan.batch_ns = 4e6;
    plan.max_every = 4;
    plan.seed = bench::fresh_seed();
    if (!parse_parents(bench::option(argc, argv, "--parents", "small:0:4k"), parents) || out == nullptr ||
        std::strstr(out, "%s") == nullptr || plan.sweeps < 1) {
        fprintf(stderr, "usage: bench_exec --parents=NAME:MIB:4k|huge,... --sweeps=N --out=PATTERN(%%s: NAME)\n");
        return 2;
    }
    if (!start_workers(parents)) {
        end_workers(parents);
        return 1;
    }
    std::vector<bench::Cell> cells;
    for (size_t g = 0; g < parents.size(); ++g)
        for (int r = 0; r < kRows; ++r) {
            bench::Cell c;
            c.name = rows[r].name;
            c.group = static_cast<int>(g);
            c.family = r;
            c.floor = rows[r].floor;
            c.counts_allocs = rows[r].counts_allocs;
            cells.push_back(c);
        }
    // The coordinator's part: ask, wait, note. The time is the worker's.
    bool ran = bench::run_interleaved(cells, plan, [&](bench::Cell &c, int n, bench::Batch &b) {
        const Parent &p = parents[static_cast<size_t>(c.group)];
        Command cmd{c.family, n};
        Reply r{};
        if (!write_all(p.to, &cmd, sizeof cmd) || !read_all(p.from, &r, sizeof r)) {
            fprintf(stderr, "bench_exec: the parent %s stopped answering\n", p.name.c_str());
            return false;
        }
        b.ok = r.ok != 0;
        b.ns = r.ns;
        b.allocs.total = r.allocs;
        b.allocs.by_library = r.lib_allocs;
        return true;
    });
    end_workers(parents);
    if (!ran)
        return 1;
    bool written = true;
    for (size_t g = 0; g < parents.size(); ++g) {
        const Parent &p = parents[g];
        std::vector<bench::ContextField> context = bench::machine_context(plan);
        context.push_back({"parents", std::to_string(parents.size())});
        context.push_back({"resident_mib", bench::json_text(std::to_string(p.mib))});
        context.push_back({"pages", bench::json_text(p.huge ? "huge" : "4k")});
        context.push_back({"anon_huge_kib", bench::json_text(std::to_string(p.anon_huge_kib))});
        std::string path = out;
        path.replace(path.find("%s"), 2, p.name);
        written = bench::write_json(path.c_str(), context, cells, static_cast<int>(g)) && written;
    }
    size_t batches = 0;
    for (const bench::Cell &c : cells)
        batches += c.per_op_ns.size();
    printf("bench_exec: %zu parents, %d rows, %d sweeps, %zu batches, seed %u\n", parents.size(), kRows, plan.sweeps,
           batches, plan.seed);
    return written ? 0 : 1;
}
