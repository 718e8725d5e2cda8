/* Keep-alive: proc_send_keep_alive after the first call against the floor, a
 * bare write of 12 bytes to a FIFO. Runs inside the card sandbox, where the
 * process manager's pipe directory exists.
 *
 *   bench_keepalive [benchmark options]   the timed rows
 *   bench_keepalive --count-syscalls=N    one call, then N calls between two
 *                                         markers (close(-1000), close(-1001))
 *                                         for strace to count what lies between */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "lcutil/procmgr.h"

namespace {

constexpr int32_t kChild = 7;
const char kChildPipe[] = "/.procmgr_pipes/procmgr_child.7";
const char kFloorPipe[] = "/.procmgr_pipes/bench_floor";
constexpr int kDrainEvery = 32768;  // 384 KiB of records, well inside the 1 MiB pipe

// A FIFO and our reading end of it, non-blocking and as large as the kernel
// allows, so that writers never wait for a reader during a timed stretch.
struct Fifo {
    int reader = -1;
    explicit Fifo(const char *path) {
        mkfifo(path, 0600);
        reader = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader >= 0)
            fcntl(reader, F_SETPIPE_SZ, 1 << 20);
    }
    ~Fifo() {
        if (reader >= 0)
            close(reader);
    }
    void drain() const {
        char buf[65536];
        while (read(reader, buf, sizeof buf) > 0) {
        }
    }
};

void drain_now_and_then(benchmark::State &state, const Fifo &fifo, int &written) {
    if (++written < kDrainEvery)
        return;
    state.PauseTiming();
    fifo.drain();
    written = 0;
    state.ResumeTiming();
}

void bare_write_12_bytes(benchmark::State &state) {
    bench::mark_floor(state);
    Fifo fifo(kFloorPipe);
    int writer = open(kFloorPipe, O_RDWR | O_CLOEXEC);
    if (fifo.reader < 0 || writer < 0) {
        state.SkipWithError("no FIFO (run inside the card sandbox)");
        return;
    }
    int32_t record[3] = {kChild, 1, static_cast<int32_t>(getpid())};
    int written = 0;
    for (auto _ : state) {
        if (write(writer, record, sizeof record) != sizeof record) {
            state.SkipWithError("write failed");
            break;
        }
        drain_now_and_then(state, fifo, written);
    }
    close(writer);
}

void lib_proc_send_keep_alive(benchmark::State &state) {
    Fifo fifo(kChildPipe);
    if (fifo.reader < 0 || proc_send_keep_alive(kChild, 1) != 0) {
        state.SkipWithError("no keep-alive pipe (run inside the card sandbox)");
        return;
    }
    int written = 0;
    bench::AllocReport allocs(state);
    for (auto _ : state) {
        if (proc_send_keep_alive(kChild, 1) != 0) {
            state.SkipWithError("keep-alive failed");
            break;
        }
        drain_now_and_then(state, fifo, written);
    }
}

// At most a few thousand calls, so the records fit even a default-sized pipe
// and nothing but the calls themselves lies between the markers.
int count_syscalls(long calls) {
    if (calls < 1 || calls > 4096) {
        std::fprintf(stderr, "bench_keepalive: --count-syscalls takes 1 to 4096\n");
        return 2;
    }
    Fifo fifo(kChildPipe);
    if (fifo.reader < 0 || proc_send_keep_alive(kChild, 1) != 0) {
        std::fprintf(stderr, "bench_keepalive: no keep-alive pipe (run inside the card sandbox)\n");
        return 1;
    }
    close(-1000);
    for (long i = 0; i < calls; ++i) {
        if (proc_send_keep_alive(kChild, 1) != 0)
            return 1;
    }
    close(-1001);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char count_option[] = "--count-syscalls=";
    if (argc == 2 && std::strncmp(argv[1], count_option, sizeof count_option - 1) == 0)
        return count_syscalls(std::strtol(argv[1] + sizeof count_option - 1, nullptr, 10));

    benchmark::RegisterBenchmark("keepalive/write(12 bytes) to a FIFO", bare_write_12_bytes);
    benchmark::RegisterBenchmark("keepalive/proc_send_keep_alive", lib_proc_send_keep_alive);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
