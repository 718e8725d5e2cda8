#!/usr/bin/env python3
"""Turns the results of bench/run into docs/benchmarks.md (on standard output).

    report.py --build BUILD_DIR [--elapsed S] RESULTS_DIR   the page
    report.py --check LIBRARY RESULTS_DIR     smoke run: fail only when a
                                              benchmark broke (an error, a
                                              missing result, an exported
                                              function without its allocation
                                              count), never on a time

Row names are "area/row[/case]": a row is compared with its area's floor of
the same case (the row whose "floor" counter is 1), measured in the same run.
Every program ran once per round (RESULTS_DIR/rounds); a ratio is worked out
within each round and reported as its median over the rounds with the lowest
and highest, and a goal counts as met or missed only when all rounds agree.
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
# Goals of the exec family, for a caller whose SIGCHLD is at its default.
FORK_GOAL = 0.85          # small parent: family over fork+execve+waitpid, at most
SPAWN_GOAL = 1.0          # small parent: family over posix_spawn+waitpid, at most
FLAT_GOAL = 1.5           # resident parent in 4 KiB pages: family over its small-parent time, at most
SYSTEM_GOAL = 2.0         # system() over the family, at least, in every column
PEERS = ("g_spawn_sync", "boost::process::system")  # behind the family in every column
FAMILY = ("execute_cmd_argv_debug", "execute_cmd_debug", "execute_cmd_argv_with_io_debug")
FANOUT_GOAL = 1.5         # fan-out over the raw round trip, per consumer
LINEAR_GOAL = 1.25        # per-consumer time at 256 over that at 8

MET, MISSED, NOISE = "met", "missed", "within the noise"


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


BROKEN = []  # "program, round: row: error" of every row that ended with an error


def load_rounds(results, name):
    """The context of the first round and each round's rows of one program."""
    rounds = int(open(os.path.join(results, "rounds")).read())
    ctx, per_round = None, []
    for i in range(1, rounds + 1):
        c, rows, errors = load(os.path.join(results, f"{name}.{i}.json"))
        BROKEN.extend(f"{name}, round {i}: {e}" for e in errors)
        ctx = ctx or c
        per_round.append(rows)
    return ctx, per_round


def median_rows(per_round):
    """The rows of the first round, each with its median time over the rounds."""
    out = []
    for r in per_round[0]:
        times = [x.ns for x in (find(rows, r.area, r.name, r.case) for rows in per_round) if x]
        out.append(Row(r.area, r.name, r.case, statistics.median(times), None, r.counters, r.label))
    return out


class Spread:
    """One ratio over the rounds: its median, lowest and highest."""

    def __init__(self, values):
        self.values = sorted(values)
        self.median = statistics.median(self.values)
        self.lo, self.hi = self.values[0], self.values[-1]

    @staticmethod
    def fmt(x):
        """Two decimals, but the digits that matter for the very small and the very large."""
        if x < 0.1:
            return f"{x:.2g}"
        return f"{x:.0f}" if x >= 100 else f"{x:.1f}" if x >= 10 else f"{x:.2f}"

    def __str__(self):
        lo, mid, hi = (self.fmt(x) for x in (self.lo, self.median, self.hi))
        if lo == hi:
            return f"{mid}×"
        return f"{mid}× ({lo}–{hi})"


def spread(per_round, ratio):
    """ratio(rows) worked out in each round; rounds where a row is missing are left out."""
    values = [v for v in (ratio(rows) for rows in per_round) if v is not None]
    return Spread(values) if values else None


def at_most(sp, goal):
    return MET if sp.hi <= goal else MISSED if sp.lo > goal else NOISE


def at_least(sp, goal):
    return MET if sp.lo >= goal else MISSED if sp.hi < goal else NOISE


def all_of(verdicts):
    """A goal of several rows: missed when one of them misses it in every round,
    met when every one meets it in every round."""
    verdicts = list(verdicts)
    if MISSED in verdicts:
        return MISSED
    return MET if all(v == MET for v in verdicts) else NOISE


def ns_of(rows, area, name, case=""):
    r = find(rows, area, name, case)
    return r.ns if r else None


def ratio_of(num, den):
    """A ratio of two values of the same round's rows; None when one is missing."""
    def ratio(rows):
        a, b = num(rows), den(rows)
        return a / b if a and b else None
    return ratio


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


def fmt_allocs(row):
    if "lib_allocs" not in row.counters:
        return ""
    return f"{row.counters['lib_allocs']:.3g} ({row.counters['allocs']:.3g})"


def area_table(per_round, area, show_case=True):
    """One area's rows: the median time over the rounds and the ratio to the floor."""
    lines = ["| Row | " + ("Case | " if show_case else "") + "Median | × floor | Allocations (library's own, all) |",
             "|---|" + ("---|" if show_case else "") + "---:|---:|---:|"]
    for r in median_rows(per_round):
        if r.area != area:
            continue
        if r.is_floor:
            ratio = "floor"
        else:
            sp = spread(per_round, ratio_of(lambda rows, r=r: ns_of(rows, r.area, r.name, r.case),
                                            lambda rows, r=r: getattr(floor_of(rows, r), "ns", None)))
            ratio = str(sp) if sp else ""
        case = r.label or r.case
        name = f"**{r.name}**" if r.is_floor else f"`{r.name}`" if r.counters.get("lib_allocs") is not None else r.name
        lines.append(f"| {name} | " + (f"{case} | " if show_case else "") +
                     f"{fmt_time(r.ns)} | {ratio} | {fmt_allocs(r)} |")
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


# --- the child-process table ----------------------------------------------------

class Parent:
    """One column of the child-process table: the parent the rows ran in."""

    def __init__(self, spec, results):
        self.key, mib, self.pages = spec.split(":")
        self.mib = int(mib)
        self.ctx, self.rounds = load_rounds(results, f"exec-{self.key}")

    @property
    def small(self):
        return self.mib == 0

    @property
    def title(self):
        if self.small:
            return "small parent"
        size = f"{self.mib // 1024} GiB" if self.mib % 1024 == 0 else f"{self.mib} MiB"
        return f"{size} in {'huge' if self.pages == 'huge' else '4 KiB'} pages"

    def huge_note(self):
        """What the kernel made of the request for huge pages."""
        kib = int(self.ctx.get("anon_huge_kib", "-1"))
        if self.pages != "huge" or kib < 0:
            return ""
        return f"{kib // 1024} of its {self.mib} MiB in huge pages"


def load_parents(results):
    specs = [l.strip() for l in open(os.path.join(results, "parents")) if l.strip()]
    return [Parent(spec, results) for spec in specs]


def exec_ns(name):
    return lambda rows: ns_of(rows, "exec", name)


def growth(parent, small, name):
    """A row's time with this parent over its time with the small parent, round by round."""
    pairs = [(ns_of(big, "exec", name), ns_of(little, "exec", name))
             for big, little in zip(parent.rounds, small.rounds)]
    values = [a / b for a, b in pairs if a and b]
    return Spread(values) if values else None


def exec_goals(parents):
    """The goal rows of the exec family and the facts behind every goal missed or unsettled."""
    small = next(p for p in parents if p.small)
    goals, notes = [], []

    def goal(text, measured, verdict, note=None):
        goals.append((text, measured, verdict))
        if verdict != MET and note:
            notes.append(f"- **{text}** ({verdict}): {note}")

    def family_against(rounds, other, inverse=False):
        """Each family member's ratio to another row (or the other row's to it)."""
        out = []
        for fn in FAMILY:
            ratio = ratio_of(exec_ns(other), exec_ns(fn)) if inverse else ratio_of(exec_ns(fn), exec_ns(other))
            sp = spread(rounds, ratio)
            if sp:
                out.append((fn, sp))
        return out

    def listed(pairs):
        return ", ".join(f"`{fn}` {sp}" for fn, sp in pairs)

    vfork_floor = spread(small.rounds, ratio_of(exec_ns("vfork+execve+waitpid"), exec_ns("fork+execve+waitpid")))
    spawn_floor = spread(small.rounds, ratio_of(exec_ns("posix_spawn+waitpid"), exec_ns("fork+execve+waitpid")))
    vs_fork = family_against(small.rounds, "fork+execve+waitpid")
    goal(f"exec family at most {FORK_GOAL:.2f}× raw fork+execve+waitpid (small parent)", listed(vs_fork),
         all_of(at_most(sp, FORK_GOAL) for _, sp in vs_fork),
         f"in the same rounds the raw floors that share the parent's memory cost "
         f"{vfork_floor} (vfork+execve+waitpid) and {spawn_floor} (posix_spawn+waitpid) of the fork floor.")
    vs_spawn = family_against(small.rounds, "posix_spawn+waitpid")
    vs_vfork = family_against(small.rounds, "vfork+execve+waitpid")
    goal(f"exec family at most {SPAWN_GOAL:.2f}× raw posix_spawn+waitpid (small parent)", listed(vs_spawn),
         all_of(at_most(sp, SPAWN_GOAL) for _, sp in vs_spawn),
         f"against raw vfork+execve+waitpid, the cheapest way to the same child, the family costs "
         f"{listed(vs_vfork)}.")
    for p in parents:
        if p.small or p.pages == "huge":
            continue
        flat = [(fn, growth(p, small, fn)) for fn in FAMILY]
        flat = [(fn, sp) for fn, sp in flat if sp]
        floors = [(n, growth(p, small, n)) for n in ("vfork+execve+waitpid", "posix_spawn+waitpid")]
        goal(f"exec family at most {FLAT_GOAL:.1f}× its own small-parent time ({p.title})", listed(flat),
             all_of(at_most(sp, FLAT_GOAL) for _, sp in flat),
             "the raw floors that share the parent's memory grow by "
             + ", ".join(f"{sp} ({n})" for n, sp in floors if sp) + " from the small parent to this one.")
    def over_fork(p, names):
        """Each named row's time over the fork floor with this parent."""
        return ", ".join(f"{n} {spread(p.rounds, ratio_of(exec_ns(n), exec_ns('fork+execve+waitpid')))}"
                         for n in names)

    for p in parents:
        gains = family_against(p.rounds, "system()", inverse=True)
        goal(f"exec family at least {SYSTEM_GOAL:.0f}× cheaper than `system()` ({p.title})",
             "`system()` over " + listed(gains),
             all_of(at_least(sp, SYSTEM_GOAL) for _, sp in gains),
             "`system()` starts `/bin/sh`, which starts the program, both without copying the parent's "
             "page tables; with this parent, over the fork floor of the same round: "
             + over_fork(p, ("system()",) + FAMILY) + ".")
    for p in parents:
        parts, verdicts = [], []
        for peer in PEERS:
            ahead = family_against(p.rounds, peer, inverse=True)
            parts.append(f"`{peer}` over " + listed(ahead))
            verdicts += [at_least(sp, 1.0) for _, sp in ahead]
        goal(f"exec family ahead of GLib `g_spawn_sync` and Boost.Process ({p.title})",
             "; ".join(parts), all_of(verdicts),
             "with this parent, over the fork floor of the same round: " + over_fork(p, PEERS + FAMILY) + ".")
    return goals, notes


def exec_section(parents):
    out = []
    w = out.append
    small = next(p for p in parents if p.small)
    cols = [p.title for p in parents]
    rows = median_rows(small.rounds)
    w("## Child processes\n")
    w("Every row starts the same static do-nothing program with standard input, output and error on "
      "`/dev/null` and waits for it; the library rows pass no trace callback. `execute_cmd_debug` gets "
      "the program's path as its one-word line, `execute_cmd_argv_with_io_debug` opens `/dev/null` "
      "(output and error as one stream) on every call. `system()` goes through `/bin/sh`. The row "
      "*SIGCHLD caught* is `execute_cmd_argv_debug` from a caller with a SIGCHLD handler, which could "
      "reap the library's child: the library then starts the program from an intermediate child of its "
      "own, whose creation copies the parent's page tables as `fork` does; no goal concerns it.\n")
    w("Each column is a parent of its own: a small one, and parents that touched every page of a large "
      "allocation before the rows ran, in transparent huge pages (`madvise(MADV_HUGEPAGE)`) or in 4 KiB "
      "pages (`madvise(MADV_NOHUGEPAGE)`, the card's case). `fork` copies one page-table entry per page "
      "of the parent (and the child tears them down at its exec); a child that shares the parent's "
      "memory until its exec (`vfork`, `posix_spawn`, glibc's `system()`) copies none. "
      + "".join(f"The kernel gave the parent of {p.title} {p.huge_note()}. " for p in parents if p.huge_note())
      + "\n")
    w("### Median time of one spawn\n")
    w("| Row | " + " | ".join(cols) + " | Allocations (library's own, all) |")
    w("|---|" + "---:|" * len(cols) + "---:|")
    for r in rows:
        cells = [fmt_time(statistics.median([ns_of(rr, "exec", r.name) for rr in p.rounds
                                             if ns_of(rr, "exec", r.name)]))
                 for p in parents]
        name = f"**{r.name}**" if r.is_floor else f"`{r.name}`" if r.name in FAMILY else r.name
        w(f"| {name} | " + " | ".join(cells) + f" | {fmt_allocs(r)} |")
    w("")
    w("### × fork+execve+waitpid in the same round\n")
    w("| Row | " + " | ".join(cols) + " |")
    w("|---|" + "---:|" * len(cols))
    for r in rows:
        if r.is_floor:
            continue
        cells = [str(spread(p.rounds, ratio_of(exec_ns(r.name), exec_ns("fork+execve+waitpid"))) or "")
                 for p in parents]
        w(f"| {r.name} | " + " | ".join(cells) + " |")
    w("")
    w("### × the same row with the small parent in the same round\n")
    big = [p for p in parents if not p.small]
    w("| Row | " + " | ".join(p.title for p in big) + " |")
    w("|---|" + "---:|" * len(big))
    for r in rows:
        w(f"| {r.name} | " + " | ".join(str(growth(p, small, r.name) or "") for p in big) + " |")
    w("")
    return out


# --- the page ------------------------------------------------------------------

def page(build, results, elapsed):
    parents = load_parents(results)
    ctx = parents[0].ctx
    _, fan_rounds = load_rounds(results, "fanout")
    _, ka_rounds = load_rounds(results, "keepalive")
    _, conv_rounds = load_rounds(results, "convert")
    rounds = len(fan_rounds)
    fan_rows = median_rows(fan_rounds)
    calls, per_call, syscalls = keepalive_syscalls(results)
    allocs = load_allocs(results)
    out = []
    w = out.append

    w("# Benchmarks\n")
    w(f"Written by `./dev bench` (`bench/run`); do not edit by hand. Every program ran {rounds} times, in "
      "rounds that each ran every table once, and each run took the median of its repetitions (their "
      "order shuffled among the rows). A ratio, such as **× floor** against the floor of its table "
      "(bold), is worked out within each round, so the ratios hold where absolute times do not; it is "
      "shown as its median over the rounds with the lowest and the highest in brackets. A goal is met "
      "or missed only when every round agrees; otherwise it is *within the noise*. Times are medians "
      "over the rounds. Allocations are heap allocations per call inside the timed loop: those "
      "liblcutil.so made itself, then all of them in the process (libc's included). Nothing here is "
      "asserted: no test fails on a time.\n")
    if BROKEN:
        w("**Rows that broke** (missing from the tables): " + "; ".join(BROKEN) + ".\n")
        for b in BROKEN:
            print(f"report.py: broken row: {b}", file=sys.stderr)
    w("## Machine\n")
    w("| | |\n|---|---|")
    for k, v in machine(build, ctx):
        w(f"| {k} | {v} |")
    if elapsed is not None:
        w(f"| Duration | {rounds} rounds in {elapsed // 60} min {elapsed % 60:02d} s |")
    w("")

    # Goals.
    w("## Goals\n")
    w("The exec family's goals hold for a caller whose SIGCHLD is at its default action, the common case.\n")
    w("| Goal | Measured | Verdict |\n|---|---|---|")
    exec_goal_rows, misses = exec_goals(parents)
    for text, measured, verdict in exec_goal_rows:
        w(f"| {text} | {measured} | {verdict} |")

    counts = [n for n in (1, 8, 64, 256) if find(fan_rows, "fanout", "zel_multi_sap_notify", f"consumers:{n}")]

    def per_consumer(n):
        return lambda rows: (lambda x: x / n if x else None)(
            ns_of(rows, "fanout", "zel_multi_sap_notify", f"consumers:{n}"))

    fan = [(n, spread(fan_rounds, ratio_of(lambda rows, n=n: ns_of(rows, "fanout", "zel_multi_sap_notify", f"consumers:{n}"),
                                           lambda rows, n=n: ns_of(rows, "fanout", "raw Unix-domain request+reply", f"consumers:{n}"))))
           for n in counts]
    fan_verdict = all_of(at_most(sp, FANOUT_GOAL) for _, sp in fan)
    w(f"| fan-out at most {FANOUT_GOAL}× the raw Unix-domain round trip per consumer | "
      + ", ".join(f"N={n}: {sp}" for n, sp in fan) + f" | {fan_verdict} |")
    linear = spread(fan_rounds, ratio_of(per_consumer(256), per_consumer(8)))
    linear_verdict = at_most(linear, LINEAR_GOAL)
    w(f"| fan-out grows linearly (time per consumer at N=256 at most {LINEAR_GOAL}× that at N=8) | "
      f"{fmt_time(per_consumer(8)(fan_rows))} at 8, {fmt_time(per_consumer(64)(fan_rows))} at 64, "
      f"{fmt_time(per_consumer(256)(fan_rows))} at 256: {linear} | {linear_verdict} |")
    sys_text = ", ".join(f"{n} ×{c / calls:g}" for n, c in syscalls.items()) or "none"
    w(f"| one keep-alive after the first is exactly one system call | {per_call:g} per call ({sys_text}), "
      f"counted with strace over {calls} calls | {MET if per_call == 1 else MISSED} |")
    w("")
    if fan_verdict != MET:
        lib256 = find(fan_rows, "fanout", "zel_multi_sap_notify", "consumers:256")
        direct256 = find(fan_rows, "fanout", "the service's calls made directly", "consumers:256")
        lookup256 = find(fan_rows, "fanout", "the service's consumer lookup", "consumers:256")
        raw256 = find(fan_rows, "fanout", "raw Unix-domain request+reply", "consumers:256")
        added = spread(fan_rounds, ratio_of(
            lambda rows: ns_of(rows, "fanout", "zel_multi_sap_notify", "consumers:256"),
            lambda rows: ns_of(rows, "fanout", "the service's calls made directly", "consumers:256")))
        misses.append(
            f"- **Fan-out over the raw round trip** ({fan_verdict}): the library costs {added} of the "
            "service calls it has to make (at N=256; see the column *library × direct*): the rest is the "
            "desk's stand-in of the messaging service. Its consumer lookup (count, then list) serves the "
            "listing from a cache while the consumer directory is unchanged, but still probes each listed "
            "consumer's socket once per call so that a consumer that died drops out at once: "
            f"{fmt_time(lookup256.ns)} of the {fmt_time(direct256.ns)} at N=256, where the whole raw "
            f"fan-out takes {fmt_time(raw256.ns)} and the library's {fmt_time(lib256.ns)}. A receive whose "
            "reply has not come yet costs a failed non-blocking read, a poll and the read, and every "
            "message carries the stand-in's header; replies that come before their turn (the library "
            "awaits them in list order) wait in the stand-in's queue. Blocking reads with the handle's "
            "lock released would close most of the rest; on the card the real service sets this cost.")
    if linear_verdict != MET:
        raw_growth = spread(fan_rounds, ratio_of(
            lambda rows: (lambda x: x / 256 if x else None)(ns_of(rows, "fanout", "raw Unix-domain request+reply", "consumers:256")),
            lambda rows: (lambda x: x / 8 if x else None)(ns_of(rows, "fanout", "raw Unix-domain request+reply", "consumers:8"))))
        misses.append(f"- **Linear growth** ({linear_verdict}): the time per consumer at N=256 is {linear} "
                      f"that at N=8; the raw round trip in the same rounds grows {raw_growth} over the same "
                      "range, the part of the growth that is the machine's (more processes to schedule, "
                      "colder caches) rather than the library's.")
    if per_call != 1:
        misses.append(f"- **Keep-alive**: {per_call:g} system calls per call instead of 1 ({sys_text}).")
    if misses:
        w("Where a goal is missed or within the noise, the measurements beside it:\n")
        out.extend(misses)
        w("")

    out.extend(exec_section(parents))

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
    for n in counts:
        case = f"consumers:{n}"
        raw = find(fan_rows, "fanout", "raw Unix-domain request+reply", case)
        lib = find(fan_rows, "fanout", "zel_multi_sap_notify", case)
        direct = find(fan_rows, "fanout", "the service's calls made directly", case)
        lookup = find(fan_rows, "fanout", "the service's consumer lookup", case)
        if not (raw and lib and direct and lookup):
            continue
        over_raw = dict(fan)[n]
        over_direct = spread(fan_rounds, ratio_of(
            lambda rows: ns_of(rows, "fanout", "zel_multi_sap_notify", case),
            lambda rows: ns_of(rows, "fanout", "the service's calls made directly", case)))
        w(f"| {n} | {fmt_time(raw.ns)} | {fmt_time(raw.ns / n)} | {fmt_time(lib.ns)} | {fmt_time(lib.ns / n)} | "
          f"{over_raw} | {fmt_time(direct.ns)} | {over_direct} | {fmt_time(lookup.ns)} | {fmt_allocs(lib)} |")
    w("")

    w("## Keep-alive\n")
    w("A call after the first against a bare `write` of the same 12-byte record to a FIFO; both FIFOs "
      "are drained outside the timed stretches, so no writer waits for a reader. Run inside the card "
      "sandbox, with the process manager's pipe at its fixed path.\n")
    w(area_table(ka_rounds, "keepalive", show_case=False) + "\n")
    w(f"System calls per call after the first: **{per_call:g}** ({sys_text}), counted with `strace -f` "
      f"between two markers around {calls} calls.\n")

    w("## Numbers, port maps and versions\n")
    w("`std::from_chars` is given the text's length (`strlen` included) and the hexadecimal text "
      "without its `0x`, which the other two skip themselves.\n")
    w(area_table(conv_rounds, "numbers") + "\n")
    w("The port map with the longest text (ports 1-2, 4-5, …, 61-62, 64: 143 characters); the floor "
      "writes the same text directly, without a formatted print per piece.\n")
    w(area_table(conv_rounds, "portmap", show_case=False) + "\n")
    w("Sixteen real-looking versions parsed, each compared with the one before; the floor is the one "
      "`sscanf` of the main pattern that any parse must make.\n")
    w(area_table(conv_rounds, "versions") + "\n")
    w("The hitless lookup on a 255-entry table with a running version newer than every entry, so every "
      "entry is parsed and compared; the floor is one `sscanf` of the main pattern per entry.\n")
    w(area_table(conv_rounds, "hitless") + "\n")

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
      "runs `bench/run`, which writes this page and says how long it took; `LCUTIL_BENCH_ROUNDS` sets the "
      "number of rounds (3 at the least). `./dev test bench-smoke` (part of `./dev test`) builds "
      "the benchmarks and runs each once, briefly, with small parents only, failing only when one "
      "breaks.\n")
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
    rounds = int(open(os.path.join(results, "rounds")).read())
    parents = [l.split(":")[0] for l in open(os.path.join(results, "parents")) if l.strip()]
    programs = [f"exec-{p}" for p in parents] + ["fanout", "keepalive", "convert"]
    for name in (f"{p}.{r}" for r in range(1, rounds + 1) for p in programs):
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
    p.add_argument("--elapsed", type=int, help="seconds the run took, for the page")
    p.add_argument("results")
    args = p.parse_args()
    if args.check:
        sys.exit(check(args.results, args.check))
    print(page(args.build, args.results, args.elapsed))


if __name__ == "__main__":
    main()
