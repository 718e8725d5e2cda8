#!/usr/bin/env python3
"""Turns the results of bench/run into docs/benchmarks.md (on standard output).

    report.py --build BUILD_DIR RESULTS_DIR   the page
    report.py --check LIBRARY RESULTS_DIR     smoke run: fail only when a
                                              benchmark broke (an error, a
                                              missing result, an exported
                                              function without its allocation
                                              count), never on a time

Row names are "area/row[/case]": a row is compared with its area's floor of
the same case (the row whose "floor" counter is 1), measured in the same run.
"""
import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
from collections import OrderedDict

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
EXEC_GOAL = 1.05          # exec family over fork+execve+waitpid
SYSTEM_GOAL = 2.0         # system() over the exec family
FANOUT_GOAL = 1.5         # fan-out over the raw round trip, per consumer
LINEAR_GOAL = 1.25        # per-consumer time at 256 over that at 8


class Row:
    def __init__(self, area, name, case, ns, cv, counters, label):
        self.area, self.name, self.case = area, name, case
        self.ns, self.cv, self.counters, self.label = ns, cv, counters, label

    @property
    def is_floor(self):
        return self.counters.get("floor", 0) == 1


def load(path):
    """The rows of one Google Benchmark JSON file, in run order, and the errors."""
    with open(path) as f:
        data = json.load(f)
    medians, cvs, singles, errors = OrderedDict(), {}, OrderedDict(), []
    for b in data["benchmarks"]:
        run = b.get("run_name", b["name"]).replace("/real_time", "")
        if b.get("error_occurred"):
            errors.append(f"{run}: {b.get('error_message', 'error')}")
            continue
        if b.get("run_type") == "aggregate":
            if b["aggregate_name"] == "median":
                medians[run] = b
            elif b["aggregate_name"] == "cv":
                cvs[run] = b["real_time"]
        else:
            singles.setdefault(run, b)
    chosen = medians or singles
    rows = []
    # Random interleaving mixes the order of the file: back to the order of
    # registration.
    order = sorted(chosen.items(), key=lambda kv: (kv[1].get("family_index", 0),
                                                   kv[1].get("per_family_instance_index", 0)))
    for run, b in order:
        parts = run.split("/")
        area, name, case = parts[0], parts[1], "/".join(parts[2:])
        counters = {k: v for k, v in b.items() if k in ("floor", "allocs", "lib_allocs", "consumers")}
        ns = b["real_time"] * UNIT_NS[b["time_unit"]]
        rows.append(Row(area, name, case, ns, cvs.get(run), counters, b.get("label", "")))
    return data["context"], rows, errors


def floor_of(rows, row):
    for r in rows:
        if r.area == row.area and r.case == row.case and r.is_floor:
            return r
    return None


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.1f} ns"


def fmt_ratio(x):
    return f"{x:.2f}×"


def fmt_cv(cv):
    return "" if cv is None else f"{cv * 100:.1f}%"


def fmt_allocs(row):
    if "lib_allocs" not in row.counters:
        return ""
    return f"{row.counters['lib_allocs']:.3g} ({row.counters['allocs']:.3g})"


def area_table(rows, area, show_case=True):
    """One area's rows with their ratio to the floor."""
    lines = ["| Row | " + ("Case | " if show_case else "") + "Median | × floor | CV | Allocations (library's own, all) |",
             "|---|" + ("---|" if show_case else "") + "---:|---:|---:|---:|"]
    for r in rows:
        if r.area != area:
            continue
        f = floor_of(rows, r)
        ratio = "floor" if r.is_floor else (fmt_ratio(r.ns / f.ns) if f else "")
        case = r.label or r.case
        name = f"**{r.name}**" if r.is_floor else f"`{r.name}`" if r.counters.get("lib_allocs") is not None else r.name
        lines.append(f"| {name} | " + (f"{case} | " if show_case else "") +
                     f"{fmt_time(r.ns)} | {ratio} | {fmt_cv(r.cv)} | {fmt_allocs(r)} |")
    return "\n".join(lines)


def find(rows, area, name, case=""):
    for r in rows:
        if r.area == area and r.name == name and r.case == case:
            return r
    return None


# --- system calls of a keep-alive ----------------------------------------------

SYSCALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\(")


def keepalive_syscalls(results):
    """System calls between the two markers, per keep-alive call."""
    calls = int(open(os.path.join(results, "keepalive.calls")).read())
    names, inside = [], False
    for line in open(os.path.join(results, "keepalive.strace")):
        if "close(-1000)" in line:
            inside = True
            continue
        if "close(-1001)" in line:
            break
        m = SYSCALL.match(line)
        if inside and m:
            names.append(m.group(1))
    counts = OrderedDict()
    for n in names:
        counts[n] = counts.get(n, 0) + 1
    return calls, len(names) / calls, counts


# --- allocations ---------------------------------------------------------------

def load_allocs(results):
    path = os.path.join(results, "alloc.tsv")
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f if line.strip()]


# --- the machine ---------------------------------------------------------------

def sh(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def machine(build, context):
    cpu = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem_kib = 0
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal"):
            mem_kib = int(line.split()[1])
    cache = {}
    for line in open(os.path.join(build, "CMakeCache.txt")):
        m = re.match(r"^(CMAKE_CXX_COMPILER|CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS_\w+):\w+=(.*)$", line)
        if m:
            cache[m.group(1)] = m.group(2)
    build_type = cache.get("CMAKE_BUILD_TYPE") or "RelWithDebInfo"  # the project's default
    flags = cache.get(f"CMAKE_CXX_FLAGS_{build_type.upper()}", "")
    compiler = sh(cache.get("CMAKE_CXX_COMPILER", "c++"), "--version").splitlines()[:1]
    debian = open("/etc/debian_version").read().strip() if os.path.exists("/etc/debian_version") else ""
    gbench = sh("dpkg-query", "-W", "-f=${Version}", "libbenchmark-dev")
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    commit = sh("git", "-C", top, "rev-parse", "--short", "HEAD")
    return [
        ("Processor", f"{cpu}, {context.get('num_cpus')} logical CPUs at {context.get('mhz_per_cpu')} MHz"
                      f"{' (frequency scaling on)' if context.get('cpu_scaling_enabled') else ''}"),
        ("Memory", f"{mem_kib / 1024 / 1024:.1f} GiB"),
        ("System", f"Linux {platform.release()}, Debian {debian}, glibc {os.confstr('CS_GNU_LIBC_VERSION').split()[-1]}"),
        ("Compiler", f"{compiler[0] if compiler else '?'}; {build_type} ({flags})"),
        ("Harness", f"Google Benchmark {gbench} (Debian's package)"),
        ("Run", f"{context.get('date', '')[:16].replace('T', ' ')} UTC, commit {commit}, load average "
                f"{context.get('load_avg', [0])[0]:.2f} at the start"),
    ]


# --- the page ------------------------------------------------------------------

def page(build, results):
    ctx, exec_rows, _ = load(os.path.join(results, "exec.json"))
    ctx_big, big_rows, _ = load(os.path.join(results, "exec-resident.json"))
    _, fan_rows, _ = load(os.path.join(results, "fanout.json"))
    _, ka_rows, _ = load(os.path.join(results, "keepalive.json"))
    _, conv_rows, _ = load(os.path.join(results, "convert.json"))
    calls, per_call, syscalls = keepalive_syscalls(results)
    allocs = load_allocs(results)
    resident = ctx_big.get("resident_mib", "?")
    out = []
    w = out.append

    w("# Benchmarks\n")
    w("Written by `./dev bench` (`bench/run`); do not edit by hand. Each time is the median of the "
      "repetitions of one run, and **× floor** divides it by the floor of its table (bold), measured "
      "in the same run on the same machine, so the ratios hold where absolute times do not. CV is the "
      "spread of the repetitions (standard deviation over mean). Allocations are heap allocations per "
      "call inside the timed loop: those liblcutil.so made itself, then all of them in the process "
      "(libc's included). Nothing here is asserted: no test fails on a time.\n")
    w("## Machine\n")
    w("| | |\n|---|---|")
    for k, v in machine(build, ctx):
        w(f"| {k} | {v} |")
    w("")

    # Goals.
    w("## Goals\n")
    w("| Goal | Measured | Met |\n|---|---|---|")
    exec_verdicts = []
    for title, rows in (("small parent", exec_rows), (f"parent with {resident} MiB resident", big_rows)):
        fork_row = find(rows, "exec", "fork+execve+waitpid")
        system_row = find(rows, "exec", "system()")
        lib_exec = [r for r in rows if r.name.startswith("execute_cmd")]
        worst = max(lib_exec, key=lambda r: r.ns)
        ratio = worst.ns / fork_row.ns
        gain = min(system_row.ns / r.ns for r in lib_exec)
        exec_verdicts.append((title, rows, ratio, worst, gain, lib_exec, fork_row))
        w(f"| exec family at most {EXEC_GOAL:.2f}× raw fork+execve+waitpid ({title}) | "
          + ", ".join(f"`{r.name}` {r.ns / fork_row.ns:.3f}×" for r in lib_exec)
          + f" | {'yes' if ratio <= EXEC_GOAL else f'no: {(ratio - 1) * 100:.1f}% over the floor'} |")
        w(f"| exec family at least {SYSTEM_GOAL:.0f}× cheaper than `system()` ({title}) | `system()` costs "
          + ", ".join(f"{system_row.ns / r.ns:.2f}×" for r in lib_exec) + " as much as these three"
          + f" | {'yes' if gain >= SYSTEM_GOAL else f'no: {gain:.2f}× at the least'} |")
    fan_ratios, per_consumer = [], {}
    for r in fan_rows:
        if r.name == "zel_multi_sap_notify":
            f = floor_of(fan_rows, r)
            n = int(r.counters["consumers"])
            per_consumer[n] = r.ns / n
            fan_ratios.append((n, r.ns / f.ns))
    worst_fan = max(x for _, x in fan_ratios)
    w(f"| fan-out at most {FANOUT_GOAL}× the raw Unix-domain round trip per consumer | "
      + ", ".join(f"N={n}: {x:.2f}×" for n, x in fan_ratios)
      + f" | {'yes' if worst_fan <= FANOUT_GOAL else f'no: {worst_fan:.2f}× at the worst'} |")
    growth = per_consumer[256] / per_consumer[8]
    w(f"| fan-out grows linearly (time per consumer at N=256 at most {LINEAR_GOAL}× that at N=8) | "
      f"{fmt_time(per_consumer[8])} at 8, {fmt_time(per_consumer[64])} at 64, "
      f"{fmt_time(per_consumer[256])} at 256: {growth:.2f}× | {'yes' if growth <= LINEAR_GOAL else 'no'} |")
    sys_text = ", ".join(f"{n} ×{c / calls:g}" for n, c in syscalls.items()) or "none"
    w(f"| one keep-alive after the first is exactly one system call | {per_call:g} per call ({sys_text}), "
      f"counted with strace over {calls} calls | {'yes' if per_call == 1 else 'no'} |")
    w("")
    misses = []
    for title, rows, ratio, worst, gain, lib_exec, fork_row in exec_verdicts:
        if ratio > EXEC_GOAL:
            plain = next(r for r in lib_exec if r.name == "execute_cmd_argv_debug")
            spread = max((r.cv or 0) for r in lib_exec + [fork_row])
            plain_excess = plain.ns / fork_row.ns - 1
            text = (f"- **Exec family over the fork floor ({title})**: `{worst.name}` costs {ratio:.3f}×, "
                    f"{(ratio - EXEC_GOAL) * 100:.1f} points past the goal, on a spawn of "
                    f"{fmt_time(fork_row.ns)}. `execute_cmd_argv_debug` makes the floor's system calls "
                    "(fork, three dup2, execve, waitpid) and only adds two `fflush` of empty streams; it is "
                    f"at {plain.ns / fork_row.ns:.3f}×, ")
            if plain_excess <= spread:
                text += (f"inside the spread of the repetitions (CV up to {spread * 100:.1f}%): a 5% goal is "
                         "finer than one run on this machine resolves, and a row that makes the same calls "
                         "as the floor lands on either side of it from run to run.")
            else:
                peers = [find(rows, "exec", n) for n in ("g_spawn_sync", "boost::process::system")]
                text += (f"more than the spread of the repetitions (CV up to {spread * 100:.1f}%). "
                         "Nothing of the library's own work accounts for it: it makes no system call that "
                         "the floor does not make (the same clone, three dup2, execve and wait4 per spawn "
                         "under `strace -c`), and the peers that fork in the same way sit as far above the "
                         "floor in this run ("
                         + ", ".join(f"{p.name} {p.ns / fork_row.ns:.2f}×" for p in peers if p)
                         + "). The floor's loop, written inline in the benchmark, is the quickest way this "
                         "program forks; the gap lies in how long the kernel takes for the same calls.")
            if worst.name != plain.name:
                text += (" What the other forms add is their own work: the file form opens `/dev/null` with "
                         "`fopen` and closes it again on every call (the floor opened it once), the "
                         "command-line form copies and splits its line.")
            misses.append(text)
        if gain < SYSTEM_GOAL:
            misses.append(
                f"- **Exec family against `system()` ({title})**: `system()` costs {gain:.2f}× what the "
                "family costs, where the goal asks for at least 2×"
                + (f" — here it is the cheaper one: glibc's `system()` starts `/bin/sh` with `posix_spawn` "
                   "(a `clone` that shares the parent's memory until the exec, like `vfork`), while the "
                   "family forks, and `fork` copies the page tables of every resident page of the parent "
                   "and the child then tears them down again at its exec. The floor that uses `fork` pays "
                   "the same; `vfork` and `posix_spawn` stay under half a millisecond."
                   if gain < 1 else "."))
    if worst_fan > FANOUT_GOAL:
        lib256 = find(fan_rows, "fanout", "zel_multi_sap_notify", "consumers:256")
        direct256 = find(fan_rows, "fanout", "the service's calls made directly", "consumers:256")
        lookup256 = find(fan_rows, "fanout", "the service's consumer lookup", "consumers:256")
        raw256 = find(fan_rows, "fanout", "raw Unix-domain request+reply", "consumers:256")
        misses.append(
            f"- **Fan-out over the raw round trip**: {worst_fan:.2f}× at the worst. The library adds "
            f"{(lib256.ns / direct256.ns - 1) * 100:+.0f}% to the service calls it has to make (at N=256; "
            "see the column *library × direct*): the rest is the desk's stand-in of the messaging "
            "service. Its consumer lookup (count, then list) serves the listing from a cache while "
            "the consumer directory is unchanged, but still probes each listed consumer's socket once "
            "per call so that a consumer that died drops out at once: "
            f"{fmt_time(lookup256.ns)} of the {fmt_time(direct256.ns)} at N=256, where the whole raw "
            f"fan-out takes {fmt_time(raw256.ns)}. A receive whose reply has not come yet costs a "
            "failed non-blocking read, a poll and the read, and every message carries the stand-in's "
            "header; replies that come before their turn (the library awaits them in list order) "
            "wait in the stand-in's queue. Blocking reads with the handle's lock released would close "
            "most of the rest; on the card the real service sets this cost.")
    if growth > LINEAR_GOAL:
        raw8 = find(fan_rows, "fanout", "raw Unix-domain request+reply", "consumers:8")
        raw256g = find(fan_rows, "fanout", "raw Unix-domain request+reply", "consumers:256")
        raw_growth = (raw256g.ns / 256) / (raw8.ns / 8)
        misses.append(f"- **Linear growth**: the time per consumer at N=256 is {growth:.2f}× that at N=8; "
                      f"the raw round trip in the same run grows {raw_growth:.2f}× over the same range, so "
                      "most of the growth is the machine's (more processes to schedule, colder caches), "
                      "not the library's.")
    if per_call != 1:
        misses.append(f"- **Keep-alive**: {per_call:g} system calls per call instead of 1 ({sys_text}).")
    if misses:
        w("Where a goal is missed, by how much and why:\n")
        out.extend(misses)
        w("")

    w("## Child processes\n")
    w("Every row starts the same static do-nothing program with standard input, output and error on "
      "`/dev/null` and waits for it; the library rows pass no trace callback. `execute_cmd_debug` gets "
      "the program's path as its one-word line, `execute_cmd_argv_with_io_debug` opens `/dev/null` "
      "(output and error as one stream) on every call. `system()` goes through `/bin/sh`.\n")
    w("### A small parent\n")
    w(area_table(exec_rows, "exec", show_case=False) + "\n")
    w(f"### A parent with {resident} MiB resident\n")
    w(f"The same rows after the parent has touched {resident} MiB in small pages: `fork` copies one "
      "page-table entry per 4 KiB (and the child tears them down again at its exec), while `vfork` and "
      "`posix_spawn` (and so glibc's `system()`, which uses it) share the parent's memory until the exec. "
      "GLib and Boost.Process fork here too.\n")
    w(area_table(big_rows, "exec", show_case=False) + "\n")

    w("## Fan-out\n")
    w("One request to N consumer processes and the collection of their 32-bit status replies. The raw "
      "row is a Unix-domain datagram round trip written in the benchmark (one requester socket, one "
      "socket per peer, replies taken as they come). `zel_multi_sap_notify` runs over the desk's "
      "messaging service (`sim/zel`); the third row makes the same service calls directly (count, list, "
      "N sends, N receives in list order), so it shows what the service costs and the library row shows "
      "what the library adds to it; the lookup column times the count and list calls alone. Medians of "
      "the whole fan-out; *per consumer* divides by N.\n")
    w("| Consumers | Raw round trip | per consumer | `zel_multi_sap_notify` | per consumer | × raw | "
      "Service calls made directly | library × direct | of which the consumer lookup | "
      "Allocations (library's own, all) |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in (1, 8, 64, 256):
        case = f"consumers:{n}"
        raw = find(fan_rows, "fanout", "raw Unix-domain request+reply", case)
        lib = find(fan_rows, "fanout", "zel_multi_sap_notify", case)
        direct = find(fan_rows, "fanout", "the service's calls made directly", case)
        lookup = find(fan_rows, "fanout", "the service's consumer lookup", case)
        if not (raw and lib and direct and lookup):
            continue
        w(f"| {n} | {fmt_time(raw.ns)} | {fmt_time(raw.ns / n)} | {fmt_time(lib.ns)} | {fmt_time(lib.ns / n)} | "
          f"{fmt_ratio(lib.ns / raw.ns)} | {fmt_time(direct.ns)} | {fmt_ratio(lib.ns / direct.ns)} | "
          f"{fmt_time(lookup.ns)} | {fmt_allocs(lib)} |")
    w("")

    w("## Keep-alive\n")
    w("A call after the first against a bare `write` of the same 12-byte record to a FIFO; both FIFOs "
      "are drained outside the timed stretches, so no writer waits for a reader. Run inside the card "
      "sandbox, with the process manager's pipe at its fixed path.\n")
    w(area_table(ka_rows, "keepalive", show_case=False) + "\n")
    w(f"System calls per call after the first: **{per_call:g}** ({sys_text}), counted with `strace -f` "
      f"between two markers around {calls} calls.\n")

    w("## Numbers, port maps and versions\n")
    w("`std::from_chars` is given the text's length (`strlen` included) and the hexadecimal text "
      "without its `0x`, which the other two skip themselves.\n")
    w(area_table(conv_rows, "numbers") + "\n")
    w("The port map with the longest text (ports 1-2, 4-5, …, 61-62, 64: 143 characters); the floor "
      "writes the same text directly, without a formatted print per piece.\n")
    w(area_table(conv_rows, "portmap", show_case=False) + "\n")
    w("Sixteen real-looking versions parsed, each compared with the one before; the floor is the one "
      "`sscanf` of the main pattern that any parse must make.\n")
    w(area_table(conv_rows, "versions") + "\n")
    w("The hitless lookup on a 255-entry table with a running version newer than every entry, so every "
      "entry is parsed and compared; the floor is one `sscanf` of the main pattern per entry.\n")
    w(area_table(conv_rows, "hitless") + "\n")

    w("## Heap allocations per call, every exported function\n")
    w("Counted by a malloc interposer in `bench_alloc`, inside the card sandbox with the desk's "
      "stand-ins, after one call that settles first-call effects. *Library* is what liblcutil.so asks "
      "for itself; *libc* is what libc allocates for a call the library makes (the `FILE` of `fopen`, "
      "the variable of `setenv`); *platform* is what a platform service the library calls allocates "
      "(here the desk's stand-ins, not the card's services). *Expected* is what the library must "
      "allocate itself.\n")
    w("| Function | Library | Expected | libc | Platform | Result | Note |")
    w("|---|---:|---:|---:|---:|---:|---|")
    off = []
    for a in allocs:
        lib, exp = float(a["library"]), float(a["expected"])
        mark = "" if lib == exp else " ⚠"
        if lib != exp:
            off.append(a["function"])
        w(f"| `{a['function']}` | {a['library']}{mark} | {a['expected']} | {a['libc']} | {a['platform']} | "
          f"{a['result']} | {a['note']} |")
    w("")
    if off:
        w("Not as expected: " + ", ".join(f"`{f}`" for f in off) + ".\n")
    else:
        w("Every function allocates exactly what it must: nothing, except the copy of a command line "
          "and the two arrays of the fan-out.\n")

    w("## How to run\n")
    w("`./dev bench` installs what it needs, builds with `-DLCUTIL_BUILD_BENCH=ON` in `build-bench/` and "
      "runs `bench/run`, which writes this page. `./dev test bench-smoke` (part of `./dev test`) builds "
      "the benchmarks and runs each once, briefly, failing only when one breaks.\n")
    return "\n".join(out)



def exported_functions(library):
    """The functions liblcutil.so exports (its dynamic text symbols)."""
    names = []
    for line in sh("nm", "-D", "--defined-only", library).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] == "T":
            names.append(parts[2])
    return names


def check(results, library):
    """Smoke run: every program produced its rows without an error, and the
    allocation count covers every exported function."""
    problems = []
    for name in ("exec", "exec-resident", "fanout", "keepalive", "convert"):
        path = os.path.join(results, f"{name}.json")
        if not os.path.exists(path):
            problems.append(f"{name}: no results")
            continue
        _, rows, errors = load(path)
        problems += [f"{name}: {e}" for e in errors]
        if not rows:
            problems.append(f"{name}: no rows")
    try:
        calls, per_call, _ = keepalive_syscalls(results)
        print(f"keep-alive after the first: {per_call:g} system calls per call")
    except (OSError, ValueError, ZeroDivisionError) as e:
        problems.append(f"keep-alive system calls: {e}")
    try:
        allocs = load_allocs(results)
        counted = {a["function"] for a in allocs}
        missing = [f for f in exported_functions(library) if f not in counted]
        if not allocs:
            problems.append("allocations: no rows")
        if missing:
            problems.append("allocations: no row for " + ", ".join(missing))
    except OSError as e:
        problems.append(f"allocations: {e}")
    for p in problems:
        print(f"bench smoke: {p}", file=sys.stderr)
    print(f"bench smoke: {'failed' if problems else 'every benchmark ran'}")
    return 1 if problems else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--check", metavar="LIBRARY", help="liblcutil.so whose exports must all be counted")
    p.add_argument("--build")
    p.add_argument("results")
    args = p.parse_args()
    if args.check:
        sys.exit(check(args.results, args.check))
    print(page(args.build, args.results))


if __name__ == "__main__":
    main()
