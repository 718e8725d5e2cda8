/* Interleaved batches: the harness of the tables whose ratios must not carry
 * the machine's drift (child processes, fan-out).
 *
 * A table is a set of cells (a row with one parent, a row at one consumer
 * count). A run first sizes each cell's batch from a single timed operation,
 * so that a batch takes about Plan::batch_ns, then makes Plan::sweeps
 * sweeps; each sweep visits its cells in a fresh random order and runs one
 * batch of each. A cell whose one operation takes much longer than a batch
 * joins only one sweep of every few (at most Plan::max_every), at a phase of
 * its own, so a sweep stays short while its samples still spread over the
 * whole run. Whoever measures a batch times it alone: the clock is read
 * around the operations and nothing else. A cell's figure is the median of
 * its batches' times per operation; a ratio of two cells of the same run
 * then compares samples taken side by side, so a slow stretch of the machine
 * lands on both.
 *
 * write_json writes the cells in the shape of Google Benchmark's JSON
 * output (the fields bench/report.py reads), one aggregate "median" entry
 * per cell. */
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"

namespace bench {

inline double now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// What one batch gave: whether every operation succeeded, the time of the
// whole batch and the heap allocations made during it.
struct Batch {
    bool ok = false;
    double ns = 0;
    AllocCounts allocs;
};

struct Cell {
    std::string name;           // "area/row[/case]", as the report reads it
    int group = 0;              // which output the cell goes to (a parent)
    int family = 0;             // the row's place in its table
    int instance = 0;           // the case's place in its row
    bool floor = false;         // the floor of its table
    bool counts_allocs = false; // reports its allocations per operation
    int consumers = 0;          // reported when not 0

    // Set by the run.
    int batch = 1;    // operations per batch
    int every = 1;    // joins one sweep of this many
    int phase = 0;    // ... the sweeps whose number is phase modulo every
    std::vector<double> per_op_ns;
    uint64_t ops = 0;
    AllocCounts allocs;
    std::string error;
};

struct Plan {
    int sweeps = 1;
    double batch_ns = 4e6;  // the time a batch is sized to
    int max_every = 1;      // the fewest sweeps a slow cell joins: one in max_every
    int max_batch = 1000;
    uint32_t seed = 0;
};

// The median of a cell's batches; 0 when it has none.
inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A batch of operations that fills about plan.batch_ns, given one that took
// single_ns; and the share of sweeps that a cell of that cost joins.
inline void size_cell(Cell &cell, double single_ns, const Plan &plan) {
    double fits = single_ns > 0 ? plan.batch_ns / single_ns : plan.max_batch;
    cell.batch = static_cast<int>(std::clamp(fits, 1.0, static_cast<double>(plan.max_batch)));
    double slow = single_ns / (4 * plan.batch_ns);
    cell.every = static_cast<int>(std::clamp(slow, 1.0, static_cast<double>(std::max(plan.max_every, 1))));
    // A run of fewer sweeps than that still gives the cell one.
    cell.every = std::min(cell.every, std::max(plan.sweeps, 1));
}

// The cells that sweep s visits, in a fresh random order.
inline std::vector<size_t> sweep_order(const std::vector<Cell> &cells, int s, std::mt19937 &rng) {
    std::vector<size_t> order;
    for (size_t i = 0; i < cells.size(); ++i)
        if (cells[i].error.empty() && s % cells[i].every == cells[i].phase)
            order.push_back(i);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

inline void record(Cell &cell, const Batch &b, int ops) {
    if (!b.ok) {
        cell.error = "an operation of the batch failed";
        return;
    }
    cell.per_op_ns.push_back(b.ns / ops);
    cell.ops += static_cast<uint64_t>(ops);
    cell.allocs.total += b.allocs.total;
    cell.allocs.by_library += b.allocs.by_library;
}

// Sizes every cell, then makes the plan's sweeps. measure(cell, n) runs a
// batch of n operations of the cell and returns it; false when it could not
// be asked at all (a worker gone), which ends the run.
template <typename Measure>
bool run_interleaved(std::vector<Cell> &cells, const Plan &plan, Measure measure) {
    std::mt19937 rng(plan.seed);
    // Sizing, in a random order too: two single operations, the first of
    // which also warms the cell up; the faster of the two sizes it.
    std::vector<size_t> order(cells.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
        Cell &cell = cells[i];
        Batch warm{}, single{};
        if (!measure(cell, 1, warm) || !measure(cell, 1, single))
            return false;
        if (!warm.ok || !single.ok) {
            cell.error = "an operation failed";
            continue;
        }
        size_cell(cell, std::min(warm.ns, single.ns), plan);
        cell.phase = static_cast<int>(rng() % static_cast<uint32_t>(cell.every));
    }
    for (int s = 0; s < plan.sweeps; ++s) {
        for (size_t i : sweep_order(cells, s, rng)) {
            Cell &cell = cells[i];
            Batch b{};
            if (!measure(cell, cell.batch, b))
                return false;
            record(cell, b, cell.batch);
        }
    }
    return true;
}

// --- the results, as Google Benchmark writes them -----------------------

inline std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// A context entry: its name and its value, already JSON.
struct ContextField {
    std::string name, json;
};

inline std::vector<ContextField> machine_context(const Plan &plan) {
    char date[40] = "";
    time_t t = time(nullptr);
    tm utc{};
    gmtime_r(&t, &utc);
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    double mhz = 0;
    if (FILE *f = fopen("/proc/cpuinfo", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr)
            if (sscanf(line, "cpu MHz : %lf", &mhz) == 1)
                break;
        fclose(f);
    }
    bool scaling = false;
    if (FILE *f = fopen("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "r")) {
        char governor[64] = "";
        scaling = fgets(governor, sizeof governor, f) != nullptr && std::strncmp(governor, "performance", 11) != 0;
        fclose(f);
    }
    return {
        {"date", json_text(date)},
        {"num_cpus", std::to_string(sysconf(_SC_NPROCESSORS_CONF))},
        {"mhz_per_cpu", std::to_string(static_cast<long>(mhz))},
        {"cpu_scaling_enabled", scaling ? "true" : "false"},
        {"harness", json_text("interleaved batches")},
        {"sweeps", std::to_string(plan.sweeps)},
        {"batch_ns", std::to_string(static_cast<long>(plan.batch_ns))},
        {"seed", std::to_string(plan.seed)},
    };
}

// Writes the cells of one group to path; false when it cannot.
inline bool write_json(const char *path, const std::vector<ContextField> &context, const std::vector<Cell> &cells,
                       int group) {
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        std::perror(path);
        return false;
    }
    fprintf(f, "{\n  \"context\": {");
    const char *sep = "\n";
    for (const ContextField &c : context) {
        fprintf(f, "%s    %s: %s", sep, json_text(c.name).c_str(), c.json.c_str());
        sep = ",\n";
    }
    fprintf(f, "\n  },\n  \"benchmarks\": [");
    sep = "\n";
    for (const Cell &c : cells) {
        if (c.group != group)
            continue;
        fprintf(f, "%s    {\"name\": %s, \"run_name\": %s, \"run_type\": \"aggregate\", \"aggregate_name\": \"median\", "
                   "\"family_index\": %d, \"per_family_instance_index\": %d, \"repetitions\": %zu, "
                   "\"iterations\": %llu, \"batch\": %d, \"every\": %d, \"real_time\": %.1f, \"time_unit\": \"ns\"",
                sep, json_text(c.name + "_median").c_str(), json_text(c.name).c_str(), c.family, c.instance,
                c.per_op_ns.size(), static_cast<unsigned long long>(c.ops), c.batch, c.every, median(c.per_op_ns));
        if (!c.error.empty() || c.per_op_ns.empty())
            fprintf(f, ", \"error_occurred\": true, \"error_message\": %s",
                    json_text(c.error.empty() ? "no batch ran" : c.error).c_str());
        if (c.floor)
            fprintf(f, ", \"floor\": 1");
        if (c.consumers != 0)
            fprintf(f, ", \"consumers\": %d", c.consumers);
        if (c.counts_allocs && c.ops > 0)
            fprintf(f, ", \"allocs\": %.3f, \"lib_allocs\": %.3f", static_cast<double>(c.allocs.total) / c.ops,
                    static_cast<double>(c.allocs.by_library) / c.ops);
        fprintf(f, "}");
        sep = ",\n";
    }
    fprintf(f, "\n  ]\n}\n");
    return fclose(f) == 0;
}

// The seed of a run: fresh each time, written down with the results.
inline uint32_t fresh_seed() {
    std::random_device device;
    return device();
}

// "--name=value" of argv, or fallback.
inline const char *option(int argc, char **argv, const char *name, const char *fallback) {
    size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=')
            return argv[i] + n + 1;
    return fallback;
}

}  // namespace bench
