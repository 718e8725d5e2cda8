/* Fan-out: one request to N consumer processes and the collection of their
 * 32-bit status replies, for N = 1, 8, 64 and 256.
 *
 * The floor is a raw Unix-domain request/reply written here: the requester
 * holds one datagram socket, sends the request to each peer's socket in turn
 * and then takes the N replies. zel_multi_sap_notify does the same work over
 * the desk's messaging service, whose consumers are forked here too; the
 * same service calls made directly (count, list, N sends, N receives in
 * list order) show what the service itself costs, and its consumer lookup
 * (count and list) alone what part of that the lookup is. The report
 * divides each row's time by N: the cost per consumer; the goal is the
 * fan-out at most 1.1 times the raw round trip at every N.
 *
 * The rows are interleaved round by round (interleave.h): each sweep runs
 * one round of every row at every count, in a fresh random order, so the
 * raw round trip and the fan-out at the same N are timed side by side and a
 * slow stretch of the machine lands on both. A row's time is the median of
 * its rounds. Each process keeps one CPU for the whole run (benchmark_cpus
 * below). Runs inside the card sandbox, so the service's directory is in the
 * sandbox's own /tmp and its sockets' names in the sandbox's own network
 * namespace. */
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interleave.h"
#include "lcutil/procmgr.h"
#include "zel_sim.h"

namespace {

constexpr int kCounts[] = {1, 8, 64, 256};
constexpr int kMaxConsumers = 256;
constexpr uint32_t kOpcode = 7001;

struct Request {
    uint32_t opcode;
    uint32_t words[3];
};

// Forked helper processes, ended when the program ends (or dies: each asks
// the kernel to kill it with its parent).
std::vector<pid_t> &helpers() {
    static std::vector<pid_t> pids;
    return pids;
}

void end_helpers() {
    for (pid_t pid : helpers())
        kill(pid, SIGKILL);
    for (pid_t pid : helpers())
        waitpid(pid, nullptr, 0);
    helpers().clear();
}

// Where each process runs, the same in every run and for every row: the
// requester on the first of the CPUs the benchmark was given, consumer i of
// each row on the others in turn (on that one CPU when there is only one).
// Left to the scheduler, the requester competes with the consumers it has
// just woken, more of them at a larger N, and a run that puts a row's
// consumer beside the requester and the other row's elsewhere measures the
// placement rather than the rows.
std::vector<int> &benchmark_cpus() {
    static std::vector<int> cpus;
    return cpus;
}

bool read_benchmark_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            benchmark_cpus().push_back(cpu);
    return !benchmark_cpus().empty();
}

bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

int requester_cpu() { return benchmark_cpus().front(); }

int consumer_cpu(int index) {
    const std::vector<int> &cpus = benchmark_cpus();
    if (cpus.size() == 1)
        return cpus.front();
    return cpus[1 + static_cast<size_t>(index) % (cpus.size() - 1)];
}

// Forks consumer index of a row, on its CPU.
template <typename Body>
bool fork_helper(int index, Body body) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || !pin_to(consumer_cpu(index)))
            _exit(0);
        body();
        _exit(0);
    }
    if (pid < 0)
        return false;
    helpers().push_back(pid);
    return true;
}

// --- the floor: raw Unix-domain datagrams ---------------------------------

sockaddr_un abstract_address(const char *role, int index) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract names: nothing on disk, gone with the socket.
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "lcutil-bench-%d-%s-%d",
                  static_cast<int>(getpid()), role, index);
    return addr;
}

socklen_t address_length(const sockaddr_un &addr) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                  std::strlen(addr.sun_path + 1));
}

int bound_socket(const sockaddr_un &addr) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&addr), address_length(addr)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Answers every request with a status word of 0, to whoever sent it.
void raw_peer(int fd) {
    for (;;) {
        Request request;
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&from),
                             &from_len);
        if (n < 0)
            continue;
        uint32_t status = 0;
        sendto(fd, &status, sizeof status, 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
}

struct RawFanOut {
    int requester = -1;
    std::vector<sockaddr_un> peers;

    bool start() {
        requester = bound_socket(abstract_address("requester", 0));
        if (requester < 0)
            return false;
        for (int i = 0; i < kMaxConsumers; ++i) {
            sockaddr_un addr = abstract_address("peer", i);
            int fd = bound_socket(addr);  // bound before the fork: no start-up race
            if (fd < 0 || !fork_helper(i, [fd] { raw_peer(fd); }))
                return false;
            close(fd);
            peers.push_back(addr);
        }
        return true;
    }

    bool round(int count) {
        Request request{kOpcode, {1, 2, 3}};
        for (int i = 0; i < count; ++i) {
            const sockaddr_un &to = peers[i];
            if (sendto(requester, &request, sizeof request, 0,
                       reinterpret_cast<const sockaddr *>(&to), address_length(to)) < 0)
                return false;
        }
        for (int i = 0; i < count; ++i) {
            uint32_t status = 1;
            if (recv(requester, &status, sizeof status, 0) != sizeof status || status != 0)
                return false;
        }
        return true;
    }
};

RawFanOut &raw() {
    static RawFanOut fan_out;
    static bool started = fan_out.start();
    (void)started;
    return fan_out;
}

// --- the messaging service -------------------------------------------------

constexpr uint32_t kNode = 0xfe000000u;

// One opcode per consumer count: consumer i serves every count above i.
uint32_t opcode_for(int count) { return kOpcode + static_cast<uint32_t>(count); }

// A consumer: answers every request with a status word of 0.
void zel_consumer(int index, int ready_fd) {
    int32_t handle = zel_bind(2, -1, nullptr, "bench consumer");
    bool ok = handle >= 0;
    for (int count : kCounts)
        if (ok && index < count)
            ok = zel_sim_register_consumer(handle, opcode_for(count)) == 0;
    char byte = ok ? 1 : 0;
    if (write(ready_fd, &byte, 1) != 1 || !ok)
        return;
    close(ready_fd);
    for (;;) {
        zel_msg request{};
        if (zel_sim_recv_for(handle, &request, 0, 60000) != 0)
            continue;
        uint32_t status = 0;
        zel_sim_reply(handle, &request, &status, sizeof status);
        zel_drop(handle, &request);
    }
}

struct ZelFanOut {
    int32_t handle = -1;

    bool start() {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        int started = 0;
        for (int i = 0; i < kMaxConsumers; ++i) {
            if (!fork_helper(i, [i, &ready] {
                    close(ready[0]);
                    zel_consumer(i, ready[1]);
                }))
                break;
            ++started;
        }
        close(ready[1]);
        int good = 0;
        for (int i = 0; i < started; ++i) {
            char byte = 0;
            if (read(ready[0], &byte, 1) == 1 && byte == 1)
                ++good;
        }
        close(ready[0]);
        handle = zel_bind(2, -1, nullptr, "bench requester");
        return good == kMaxConsumers && handle >= 0;
    }
};

ZelFanOut &zel() {
    static ZelFanOut fan_out;
    static bool started = fan_out.start();
    if (!started)
        fan_out.handle = -1;
    return fan_out;
}


const Request kPayload{kOpcode, {1, 2, 3}};

// One round of each row at a consumer count; true when every reply came
// back with a status of 0.
bool raw_round(int count) { return raw().round(count); }

bool lib_round(int count) {
    uint32_t status = 0;
    return zel_multi_sap_notify(zel().handle, opcode_for(count), &kPayload, sizeof kPayload, 10, &status) == 0 &&
           status == 0;
}

// The service calls that the fan-out needs, made directly with fixed arrays.
bool direct_round(int count) {
    int32_t handle = zel().handle;
    uint32_t opcode = opcode_for(count);
    uint32_t saps[kMaxConsumers];
    zel_rr_slot slots[kMaxConsumers];
    bool ok = zel_opc_num_consumers_get(handle, opcode) == count &&
              zel_opc_consumers_list(handle, opcode, saps, count) >= 0;
    for (int i = 0; ok && i < count; ++i) {
        zel_addr to{kNode, saps[i]};
        ok = zel_send(handle, &to, opcode, &kPayload, sizeof kPayload, &slots[i], 0, 0) >= 0;
    }
    zel_recv_opts options{{1, 0, 1}};
    for (int i = 0; ok && i < count; ++i) {
        options.w[3] = zel_rr_token_get(&slots[i]);
        zel_msg reply{};
        ok = zel_recv(handle, &reply, &options) == 0;
        if (ok) {
            uint32_t status = 1;
            std::memcpy(&status, zel_payload_get(&reply), sizeof status);
            zel_drop(handle, &reply);
            ok = status == 0;
        }
    }
    return ok;
}

// The consumer lookup alone (count and list), the part of the service's work
// that does not depend on the transport.
bool lookup_round(int count) {
    uint32_t saps[kMaxConsumers];
    return zel_opc_num_consumers_get(zel().handle, opcode_for(count)) == count &&
           zel_opc_consumers_list(zel().handle, opcode_for(count), saps, count) >= 0;
}

struct Row {
    const char *name;
    bool (*round)(int count);
    bool floor;
    bool counts_allocs;
};
const Row rows[] = {
    {"fanout/raw Unix-domain request+reply", raw_round, true, false},
    {"fanout/zel_multi_sap_notify", lib_round, false, true},
    {"fanout/the service's calls made directly", direct_round, false, false},
    {"fanout/the service's consumer lookup", lookup_round, false, false},
};

}  // namespace

// bench_fanout --sweeps=N --out=FILE: every (row, consumer count) cell in
// each sweep, in a fresh random order, one round a batch (the lookup, far
// shorter than the clock's resolution matters for, some tens of rounds).
int main(int argc, char **argv) {
    const char *out = bench::option(argc, argv, "--out", nullptr);
    bench::Plan plan;
    plan.sweeps = std::atoi(bench::option(argc, argv, "--sweeps", "400"));
    plan.batch_ns = 20e3;
    plan.max_every = 1;
    plan.seed = bench::fresh_seed();
    if (out == nullptr || plan.sweeps < 1) {
        fprintf(stderr, "usage: bench_fanout --sweeps=N --out=FILE\n");
        return 2;
    }
    if (!read_benchmark_cpus() || !pin_to(requester_cpu())) {
        perror("bench_fanout: placing the requester");
        return 1;
    }
    bool started = static_cast<int>(raw().peers.size()) == kMaxConsumers && zel().handle >= 0;
    if (!started) {
        fprintf(stderr, "bench_fanout: the peers or the consumers could not be started\n");
        end_helpers();
        return 1;
    }
    std::vector<bench::Cell> cells;
    for (int r = 0; r < static_cast<int>(sizeof rows / sizeof rows[0]); ++r)
        for (int k = 0; k < static_cast<int>(sizeof kCounts / sizeof kCounts[0]); ++k) {
            bench::Cell c;
            c.name = std::string(rows[r].name) + "/consumers:" + std::to_string(kCounts[k]);
            c.family = r;
            c.instance = k;
            c.consumers = kCounts[k];
            c.floor = rows[r].floor;
            c.counts_allocs = rows[r].counts_allocs;
            cells.push_back(c);
        }
    bench::run_interleaved(cells, plan, [](bench::Cell &c, int n, bench::Batch &b) {
        const Row &row = rows[c.family];
        bench::AllocCounts before = bench::alloc_counts();
        bool ok = true;
        double start = bench::now_ns();
        for (int i = 0; ok && i < n; ++i)
            ok = row.round(c.consumers);
        b.ns = bench::now_ns() - start;
        b.allocs = bench::alloc_counts() - before;
        b.ok = ok;
        return true;
    });
    end_helpers();
    bool written = bench::write_json(out, bench::machine_context(plan), cells, 0);
    printf("bench_fanout: %zu cells, %d sweeps, seed %u\n", cells.size(), plan.sweeps, plan.seed);
    return written ? 0 : 1;
}
