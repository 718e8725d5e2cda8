#!/usr/bin/env python3
"""Turns the results of bench/run into docs/benchmarks.md (on standard output).

    report.py --build BUILD_DIR [--elapsed S] [--json FILE] RESULTS_DIR
                                              the page; with --json, its
                                              figures and verdicts in FILE too
    report.py --compare PAGE_JSON NEW_JSON    how a new run compares with the
                                              page: each figure's new median
                                              inside or outside the page's
                                              range, each verdict held or not
                                              (exits 1 when a verdict differs)
    report.py --check LIBRARY RESULTS_DIR     smoke run: fail only when a
                                              benchmark broke (an error, a
                                              missing result, an exported
                                              function without its allocation
                                              count), never on a time

Row names are "area/row[/case]": a row is compared with its area's floor of
the same case (the row whose "floor" counter is 1), measured in the same run.
Every program ran once in each of the separate runs (RESULTS_DIR/runs); a
ratio is worked out within each run and reported as its median over the runs
with the lowest and highest, and a goal counts as met or missed only when all
runs agree. Rows that a program does not have (yet) are left out of the page.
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
SPAWN_GOAL = 1.0          # every column: family over posix_spawn+waitpid, at most
VFORK_GOAL = 1.05         # every column: family over vfork+execve+waitpid, at most
FLAT_GOAL = 1.5           # resident parent in 4 KiB pages: family over its small-parent time, at most
SYSTEM_GOAL = 2.0         # system() over the family, at least, in every column
PEERS = ("g_spawn_sync", "boost::process::system")  # behind the family in every column
FAMILY = ("execute_cmd_argv_debug", "execute_cmd_debug", "execute_cmd_argv_with_io_debug")
# A caller that catches SIGCHLD.
CAUGHT = "execute_cmd_argv_debug, SIGCHLD caught"
CAUGHT_GOAL = 1.5         # small parent: the caught row over execute_cmd_argv_debug, at most
CAUGHT_FLAT_GOAL = 1.5    # every larger parent: the caught row over its small-parent time, at most
SMALLEST = "smallest child"  # named in the rows that start the smallest possible child
FANOUT_COUNTS = (1, 8, 64, 256)
FANOUT_GOAL = 1.1         # fan-out over the raw round trip at each N, at most
LINEAR_GOAL = 1.25        # per-consumer time at 256 over that at 8

MET, MISSED, NOISE = "met", "missed", "within the noise"

# Every ratio on the page by a key of its own, and every goal with its
# verdict: the page's machine-readable companion, which `--compare` reads.
FIGURES = OrderedDict()
GOALS = []


def figure(key, sp):
    """Records sp (a Spread, or None when a row is missing) under key; returns it."""
    if sp is not None:
        FIGURES[key] = sp
    return sp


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


BROKEN = []  # "program, run: row: error" of every row that ended with an error


def read_text(path):
    with open(path) as f:
        return f.read()


def run_count(results):
    return int(read_text(os.path.join(results, "runs")))


def load_runs(results, name):
    """The context of the first run and each run's rows of one program."""
    ctx, per_run = None, []
    for i in range(1, run_count(results) + 1):
        c, rows, errors = load(os.path.join(results, f"{name}.{i}.json"))
        BROKEN.extend(f"{name}, run {i}: {e}" for e in errors)
        ctx = ctx or c
        per_run.append(rows)
    return ctx, per_run


def load_runs_info(results):
    """What each run recorded of the machine: CPU model, cores, load average."""
    info = []
    for i in range(1, run_count(results) + 1):
        path = os.path.join(results, f"run.{i}.json")
        if os.path.exists(path):
            info.append(json.load(open(path)))
    return info


def median_rows(per_run):
    """The rows of the first run, each with its median time over the runs."""
    out = []
    for r in per_run[0]:
        times = [x.ns for x in (find(rows, r.area, r.name, r.case) for rows in per_run) if x]
        out.append(Row(r.area, r.name, r.case, statistics.median(times), None, r.counters, r.label))
    return out


class Spread:
    """One ratio over the runs: its median, lowest and highest."""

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

    def as_json(self):
        return {"median": self.median, "lo": self.lo, "hi": self.hi, "values": self.values}


def spread(per_run, ratio):
    """ratio(rows) worked out in each run; runs where a row is missing are left out."""
    values = [v for v in (ratio(rows) for rows in per_run) if v is not None]
    return Spread(values) if values else None


def at_most(sp, goal):
    return MET if sp.hi <= goal else MISSED if sp.lo > goal else NOISE


def at_least(sp, goal):
    return MET if sp.lo >= goal else MISSED if sp.hi < goal else NOISE


def all_of(verdicts):
    """A goal of several rows: missed when one of them misses it in every run,
    met when every one meets it in every run; none at all (rows missing) is
    no verdict."""
    verdicts = list(verdicts)
    if not verdicts:
        return None
    if MISSED in verdicts:
        return MISSED
    return MET if all(v == MET for v in verdicts) else NOISE


def ns_of(rows, area, name, case=""):
    r = find(rows, area, name, case)
    return r.ns if r else None


def ratio_of(num, den):
    """A ratio of two values of the same run's rows; None when one is missing."""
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


def area_table(per_run, area, show_case=True):
    """One area's rows: the median time over the runs and the ratio to the floor."""
    lines = ["| Row | " + ("Case | " if show_case else "") + "Median | × floor | Allocations (library's own, all) |",
             "|---|" + ("---|" if show_case else "") + "---:|---:|---:|"]
    for r in median_rows(per_run):
        if r.area != area:
            continue
        if r.is_floor:
            ratio = "floor"
        else:
            sp = figure(f"{r.area}/{r.name}{'/' + r.case if r.case else ''} × floor",
                        spread(per_run, ratio_of(lambda rows, r=r: ns_of(rows, r.area, r.name, r.case),
                                                   lambda rows, r=r: getattr(floor_of(rows, r), "ns", None))))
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


def commit_of_tree():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return sh("git", "-C", top, "rev-parse", "--short", "HEAD")


def runs_text(info):
    """The runs' cores, CPU models and load averages, in a line."""
    if not info:
        return ""
    cpus = sorted({i.get("cpus") or "" for i in info})
    models = sorted({i.get("cpu_model", "?") for i in info})
    loads = ", ".join(f"{i['load_start']:.2f}→{i['load_end']:.2f}" for i in info)
    pinned = (f"every program pinned to CPUs {', '.join(cpus)} (`taskset`)" if all(cpus)
              else "not pinned (a smoke run)")
    return (f"{len(info)} separate run{'s' if len(info) != 1 else ''}, {pinned}; CPU model "
            f"{'; '.join(models)} in every run; load average (1 min) of the machine at the start→end of "
            f"each run: {loads}")


def harness_text(context):
    """How the child-process and fan-out tables were sampled."""
    sweeps = context.get("sweeps")
    batch = context.get("batch_ns")
    if sweeps is None or batch is None:
        return "interleaved batches (`bench/interleave.h`)"
    return (f"interleaved batches (`bench/interleave.h`) for the child processes: {sweeps} sweeps a run, "
            f"batches of about {batch / 1e6:g} ms")


def machine(build, context, info):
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
    commit = commit_of_tree()
    return [
        ("Processor", f"{cpu}, {context.get('num_cpus')} logical CPUs at {context.get('mhz_per_cpu')} MHz"
                      f"{' (frequency scaling on)' if context.get('cpu_scaling_enabled') else ''}"),
        ("Memory", f"{mem_kib / 1024 / 1024:.1f} GiB"),
        ("System", f"Linux {platform.release()}, Debian {debian}, glibc {os.confstr('CS_GNU_LIBC_VERSION').split()[-1]}"),
        ("Compiler", f"{compiler[0] if compiler else '?'}; {build_type} ({flags})"),
        ("Harness", f"{harness_text(context)}; Google Benchmark {gbench} (Debian's package) for the "
                    "keep-alive and conversion tables"),
        ("Run", f"{context.get('date', '')[:16].replace('T', ' ')} UTC, commit {commit}"),
        ("Runs", runs_text(info)),
    ]


# --- the child-process table ----------------------------------------------------

class Parent:
    """One column of the child-process table: the parent the rows ran in."""

    def __init__(self, spec, results):
        self.key, mib, self.pages = spec.split(":")
        self.mib = int(mib)
        self.ctx, self.runs = load_runs(results, f"exec-{self.key}")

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
    specs = [l.strip() for l in read_text(os.path.join(results, "parents")).splitlines() if l.strip()]
    return [Parent(spec, results) for spec in specs]


def exec_ns(name, case=""):
    return lambda rows: ns_of(rows, "exec", name, case)


def growth(parent, small, name, case=""):
    """A row's time with this parent over its time with the small parent, run by run."""
    pairs = [(ns_of(big, "exec", name, case), ns_of(little, "exec", name, case))
             for big, little in zip(parent.runs, small.runs)]
    values = [a / b for a, b in pairs if a and b]
    return Spread(values) if values else None


NOT_MEASURED = "not measured"  # the rows of the goal are not in this run


def exec_goals(parents):
    """The goal rows of the exec family and the facts behind every goal missed or unsettled."""
    small = next(p for p in parents if p.small)
    big = [p for p in parents if not p.small]
    goals, notes = [], []

    def goal(key, text, measured, verdict, note=None):
        verdict = verdict or NOT_MEASURED
        goals.append((key, text, measured or "—", verdict))
        if verdict not in (MET, NOT_MEASURED) and note:
            notes.append(f"- **{text}** ({verdict}): {note}")

    def family_against(p, other, inverse=False):
        """Each family member's ratio to another row (or the other row's to it) with parent p."""
        out = []
        for fn in FAMILY:
            if inverse:
                sp = figure(f"exec/{p.key}/{other} over {fn}", spread(p.runs, ratio_of(exec_ns(other), exec_ns(fn))))
            else:
                sp = figure(f"exec/{p.key}/{fn} × {other}", spread(p.runs, ratio_of(exec_ns(fn), exec_ns(other))))
            if sp:
                out.append((fn, sp))
        return out

    def listed(pairs):
        return ", ".join(f"`{fn}` {sp}" for fn, sp in pairs)

    def over_fork(p, names):
        """Each named row's time over the fork floor with this parent."""
        return ", ".join(f"{n} {spread(p.runs, ratio_of(exec_ns(n), exec_ns('fork+execve+waitpid')))}"
                         for n in names)

    vfork_floor = spread(small.runs, ratio_of(exec_ns("vfork+execve+waitpid"), exec_ns("fork+execve+waitpid")))
    spawn_floor = spread(small.runs, ratio_of(exec_ns("posix_spawn+waitpid"), exec_ns("fork+execve+waitpid")))
    vs_fork = family_against(small, "fork+execve+waitpid")
    goal("exec/fork/small", f"exec family at most {FORK_GOAL:.2f}× raw fork+execve+waitpid (small parent)",
         listed(vs_fork), all_of(at_most(sp, FORK_GOAL) for _, sp in vs_fork),
         f"in the same runs the raw floors that share the parent's memory cost "
         f"{vfork_floor} (vfork+execve+waitpid) and {spawn_floor} (posix_spawn+waitpid) of the fork floor.")
    for p in parents:
        vs_spawn = family_against(p, "posix_spawn+waitpid")
        vs_vfork = family_against(p, "vfork+execve+waitpid")
        goal(f"exec/posix_spawn/{p.key}", f"exec family at most {SPAWN_GOAL:.2f}× raw posix_spawn+waitpid ({p.title})",
             listed(vs_spawn), all_of(at_most(sp, SPAWN_GOAL) for _, sp in vs_spawn),
             f"against raw vfork+execve+waitpid, the cheapest way to the same child, the family costs "
             f"{listed(vs_vfork)}.")
    for p in parents:
        vs_vfork = family_against(p, "vfork+execve+waitpid")
        spawn_vfork = spread(p.runs, ratio_of(exec_ns("posix_spawn+waitpid"), exec_ns("vfork+execve+waitpid")))
        goal(f"exec/vfork/{p.key}", f"exec family at most {VFORK_GOAL:.2f}× raw vfork+execve+waitpid ({p.title})",
             listed(vs_vfork), all_of(at_most(sp, VFORK_GOAL) for _, sp in vs_vfork),
             f"raw posix_spawn+waitpid costs {spawn_vfork} of raw vfork+execve+waitpid in the same runs.")
    for p in big:
        if p.pages == "huge":
            continue
        flat = [(fn, figure(f"exec/{p.key}/{fn} × small parent", growth(p, small, fn))) for fn in FAMILY]
        flat = [(fn, sp) for fn, sp in flat if sp]
        floors = [(n, growth(p, small, n)) for n in ("vfork+execve+waitpid", "posix_spawn+waitpid")]
        goal(f"exec/flat/{p.key}", f"exec family at most {FLAT_GOAL:.1f}× its own small-parent time ({p.title})",
             listed(flat), all_of(at_most(sp, FLAT_GOAL) for _, sp in flat),
             "the raw floors that share the parent's memory grow by "
             + ", ".join(f"{sp} ({n})" for n, sp in floors if sp) + " from the small parent to this one.")

    caught = figure(f"exec/{small.key}/{CAUGHT} × execute_cmd_argv_debug",
                    spread(small.runs, ratio_of(exec_ns(CAUGHT), exec_ns("execute_cmd_argv_debug"))))
    goal("exec/caught/small", f"with SIGCHLD caught at most {CAUGHT_GOAL:.1f}× the direct path "
         "(`execute_cmd_argv_debug`, small parent)", f"{caught}" if caught else None,
         at_most(caught, CAUGHT_GOAL) if caught else None,
         "with the small parent, over raw vfork+execve+waitpid: "
         f"{spread(small.runs, ratio_of(exec_ns(CAUGHT), exec_ns('vfork+execve+waitpid')))} (caught), "
         f"{spread(small.runs, ratio_of(exec_ns('execute_cmd_argv_debug'), exec_ns('vfork+execve+waitpid')))} (direct).")
    for p in big:
        grown = figure(f"exec/{p.key}/{CAUGHT} × small parent", growth(p, small, CAUGHT))
        goal(f"exec/caught-flat/{p.key}", f"with SIGCHLD caught at most {CAUGHT_FLAT_GOAL:.1f}× its own "
             f"small-parent time ({p.title})", f"{grown}" if grown else None,
             at_most(grown, CAUGHT_FLAT_GOAL) if grown else None,
             "with this parent, over the fork floor of the same run: " + over_fork(p, (CAUGHT, "execute_cmd_argv_debug")) + ".")

    for p in parents:
        gains = family_against(p, "system()", inverse=True)
        goal(f"exec/system/{p.key}", f"exec family at least {SYSTEM_GOAL:.0f}× cheaper than `system()` ({p.title})",
             "`system()` over " + listed(gains) if gains else None,
             all_of(at_least(sp, SYSTEM_GOAL) for _, sp in gains),
             "`system()` starts `/bin/sh`, which starts the program, both without copying the parent's "
             "page tables; with this parent, over the fork floor of the same run: "
             + over_fork(p, ("system()",) + FAMILY) + ".")
    for p in parents:
        parts, verdicts = [], []
        for peer in PEERS:
            ahead = family_against(p, peer, inverse=True)
            if ahead:
                parts.append(f"`{peer}` over " + listed(ahead))
            verdicts += [at_least(sp, 1.0) for _, sp in ahead]
        goal(f"exec/peers/{p.key}", f"exec family ahead of GLib `g_spawn_sync` and Boost.Process ({p.title})",
             "; ".join(parts), all_of(verdicts),
             "with this parent, over the fork floor of the same run: " + over_fork(p, PEERS + FAMILY) + ".")
    return goals, notes


def smallest_child_lines(parents):
    """What the rows of the smallest possible child show with the small
    parent: each library row's time over raw vfork+execve+waitpid of the
    same child, and how much longer it takes."""
    small = next(p for p in parents if p.small)
    suffix = f", {SMALLEST}"
    floor = f"vfork+execve+waitpid{suffix}"
    lines = []
    for r in median_rows(small.runs):
        if not r.name.endswith(suffix) or r.name[:-len(suffix)] not in FAMILY + (CAUGHT,):
            continue
        sp = figure(f"exec/{small.key}/{r.name} × {floor}",
                    spread(small.runs, ratio_of(exec_ns(r.name), exec_ns(floor))))
        above = [a - b for a, b in ((ns_of(rows, "exec", r.name), ns_of(rows, "exec", floor))
                                    for rows in small.runs) if a and b]
        if sp and above:
            extra = statistics.median(above)
            lines.append(f"`{r.name[:-len(suffix)]}` {sp} raw vfork+execve+waitpid of the same child ("
                         + (f"{fmt_time(extra)} more" if extra >= 0 else f"{fmt_time(-extra)} less") + ")")
    return lines


def exec_section(parents):
    out = []
    w = out.append
    small = next(p for p in parents if p.small)
    cols = [p.title for p in parents]
    rows = [r for r in median_rows(small.runs) if r.case == ""]
    w("## Child processes\n")
    w("Every row starts the same static do-nothing program with standard input, output and error on "
      "`/dev/null` and waits for it; the library rows pass no trace callback. `execute_cmd_debug` gets "
      "the program's path as its one-word line, `execute_cmd_argv_with_io_debug` opens `/dev/null` "
      "(output and error as one stream) on every call. `system()` goes through `/bin/sh`. The row "
      "*SIGCHLD caught* is `execute_cmd_argv_debug` from a caller with a SIGCHLD handler, which could "
      "reap the library's child: the library then starts the program from an intermediate child of its "
      "own.\n")
    w("Each column is a parent of its own: a small one, and parents that touched every page of a large "
      "allocation before the rows ran, in transparent huge pages (`madvise(MADV_HUGEPAGE)`) or in 4 KiB "
      "pages (`madvise(MADV_NOHUGEPAGE)`, the card's case). The parents of a run live side by side, one "
      "worker process each, driven over pipes by one coordinator: each sweep visits every (parent, row) "
      "cell in a fresh random order and the cell's worker runs one batch of spawns, sized to take a few "
      "milliseconds, while the others wait; the worker times the batch alone and reports the time per "
      "spawn. A spawn that takes tens of milliseconds or more (fork and what uses it, in the parents of 4 "
      "KiB pages) is one batch of one spawn and joins one sweep in a few, spread over the whole run. A "
      "cell's time is the median of its batches, so a row's time with a large parent and with the small "
      "one, and a row's time and its floor's, come from samples taken side by side. `fork` copies one "
      "page-table entry per page "
      "of the parent (and the child tears them down at its exec); a child that shares the parent's "
      "memory until its exec (`vfork`, `posix_spawn`, glibc's `system()`) copies none. "
      + "".join(f"The kernel gave the parent of {p.title} {p.huge_note()}. " for p in parents if p.huge_note())
      + "\n")
    w("### Median time of one spawn\n")
    w("| Row | " + " | ".join(cols) + " | Allocations (library's own, all) |")
    w("|---|" + "---:|" * len(cols) + "---:|")
    def median_time(p, name, case=""):
        times = [t for t in (ns_of(rr, "exec", name, case) for rr in p.runs) if t]
        return fmt_time(statistics.median(times)) if times else ""

    for r in rows:
        cells = [median_time(p, r.name) for p in parents]
        name = f"**{r.name}**" if r.is_floor else f"`{r.name}`" if r.name in FAMILY else r.name
        w(f"| {name} | " + " | ".join(cells) + f" | {fmt_allocs(r)} |")
    w("")
    w("### × fork+execve+waitpid in the same run\n")
    w("| Row | " + " | ".join(cols) + " |")
    w("|---|" + "---:|" * len(cols))
    for r in rows:
        if r.is_floor:
            continue
        cells = [str(figure(f"exec/{p.key}/{r.name} × fork+execve+waitpid",
                            spread(p.runs, ratio_of(exec_ns(r.name), exec_ns("fork+execve+waitpid")))) or "")
                 for p in parents]
        w(f"| {r.name} | " + " | ".join(cells) + " |")
    w("")
    w("### × the same row with the small parent in the same run\n")
    big = [p for p in parents if not p.small]
    w("| Row | " + " | ".join(p.title for p in big) + " |")
    w("|---|" + "---:|" * len(big))
    for r in rows:
        w(f"| {r.name} | " + " | ".join(str(figure(f"exec/{p.key}/{r.name} × small parent",
                                                   growth(p, small, r.name)) or "") for p in big) + " |")
    w("")
    return out


# --- the page ------------------------------------------------------------------

RAW = "raw Unix-domain request+reply"
LIB = "zel_multi_sap_notify"
DIRECT = "the service's calls made directly"
LOOKUP = "the service's consumer lookup"


def page(build, results, elapsed):
    parents = load_parents(results)
    ctx = parents[0].ctx
    info = load_runs_info(results)
    fan_ctx, fan_runs = load_runs(results, "fanout")
    fan_note = (f"{fan_ctx['sweeps']} sweeps a run; the lookup, far shorter than a round, some tens of "
                "calls a batch" if "sweeps" in fan_ctx else "the lookup some tens of calls a batch")
    _, ka_runs = load_runs(results, "keepalive")
    _, conv_runs = load_runs(results, "convert")
    runs = len(fan_runs)
    fan_rows = median_rows(fan_runs)
    calls, per_call, syscalls = keepalive_syscalls(results)
    allocs = load_allocs(results)
    out = []
    w = out.append

    w("# Benchmarks\n")
    w(f"Written by `./dev bench` (`bench/run`) with its machine-readable companion `benchmarks.json`; do "
      f"not edit by hand. Every program ran in {runs} separate runs, each run starting every program once "
      "as a process of its own, pinned to the same cores. Within a run, the child-process and fan-out "
      "tables interleave their samples finely in time: each sweep visits every cell of the table (a row "
      "with one parent, a row at one consumer count) in a fresh random order and times one short batch of "
      "it (a few spawns, or one fan-out round), the batch alone, and a cell's time is the median of its "
      "batches; the keep-alive and conversion tables are Google Benchmark's, the median of ten "
      "repetitions shuffled among their rows. A ratio, such as **× floor** against the floor of its table "
      "(bold) or a large parent over the small one, is worked out within each run between cells measured "
      "side by side, so the machine's drift falls on both and the ratios hold where absolute times do "
      "not; it is shown as its median over the runs with the lowest and the highest in brackets. A goal "
      "is met or missed only when every run agrees; otherwise it is *within the noise*. Times are "
      "medians over the runs. Allocations are heap allocations per call inside the timed batches: those "
      "liblcutil.so made itself, then all of them in the process (libc's included). Nothing here is "
      "asserted: no test fails on a time. `./dev bench --check` runs the tables again and says, for "
      "every figure, whether its new median falls inside the range shown here, and whether every "
      "verdict holds.\n")
    if BROKEN:
        w("**Rows that broke** (missing from the tables): " + "; ".join(BROKEN) + ".\n")
        for b in BROKEN:
            print(f"report.py: broken row: {b}", file=sys.stderr)
    w("## Machine\n")
    w("| | |\n|---|---|")
    for k, v in machine(build, ctx, info):
        w(f"| {k} | {v} |")
    if elapsed is not None:
        w(f"| Duration | {runs} runs in {elapsed // 60} min {elapsed % 60:02d} s |")
    w("")

    # Goals.
    w("## Goals\n")
    w("The exec family's goals hold for a caller whose SIGCHLD is at its default action, the common "
      "case, except the two that name a caught SIGCHLD.\n")
    w("| Goal | Measured | Verdict |\n|---|---|---|")
    exec_goal_rows, misses = exec_goals(parents)

    def fan_ns(name, n):
        return lambda rows: ns_of(rows, "fanout", name, f"consumers:{n}")

    def per_consumer(name, n):
        return lambda rows: (lambda x: x / n if x else None)(fan_ns(name, n)(rows))

    fan_goal_rows = []
    fan = {}
    for n in FANOUT_COUNTS:
        sp = figure(f"fanout/N={n} × raw", spread(fan_runs, ratio_of(fan_ns(LIB, n), fan_ns(RAW, n))))
        fan[n] = sp
        fan_goal_rows.append((f"fanout/raw/{n}", f"fan-out at most {FANOUT_GOAL}× the raw Unix-domain round trip (N={n})",
                              f"{sp}" if sp else "—", at_most(sp, FANOUT_GOAL) if sp else NOT_MEASURED))
    linear = figure("fanout/per consumer N=256 × N=8",
                    spread(fan_runs, ratio_of(per_consumer(LIB, 256), per_consumer(LIB, 8))))
    linear_verdict = at_most(linear, LINEAR_GOAL) if linear else NOT_MEASURED
    per = ", ".join(f"{fmt_time(per_consumer(LIB, n)(fan_rows))} at {n}" for n in (8, 64, 256)
                    if per_consumer(LIB, n)(fan_rows))
    fan_goal_rows.append(("fanout/linear", f"fan-out grows linearly (time per consumer at N=256 at most "
                          f"{LINEAR_GOAL}× that at N=8)", f"{per}: {linear}" if linear else "—", linear_verdict))
    sys_text = ", ".join(f"{n} ×{c / calls:g}" for n, c in syscalls.items()) or "none"
    keepalive_row = ("keepalive/syscalls", "one keep-alive after the first is exactly one system call",
                     f"{per_call:g} per call ({sys_text}), counted with strace over {calls} calls",
                     MET if per_call == 1 else MISSED)
    for key, text, measured, verdict in exec_goal_rows + fan_goal_rows + [keepalive_row]:
        GOALS.append({"id": key, "text": text, "measured": measured, "verdict": verdict})
        w(f"| {text} | {measured} | {verdict} |")
    w("")
    smallest = smallest_child_lines(parents)
    if smallest:
        w("The smallest possible child (small parent), where the library's own cost shows: " + "; ".join(smallest) + ".\n")

    unsettled = [n for n in FANOUT_COUNTS if fan[n] and at_most(fan[n], FANOUT_GOAL) != MET]
    if unsettled:
        parts = []
        for n in unsettled:
            added = spread(fan_runs, ratio_of(fan_ns(LIB, n), fan_ns(DIRECT, n)))
            lookup = find(fan_rows, "fanout", LOOKUP, f"consumers:{n}")
            direct = find(fan_rows, "fanout", DIRECT, f"consumers:{n}")
            raw = find(fan_rows, "fanout", RAW, f"consumers:{n}")
            if added and lookup and direct and raw:
                parts.append(f"at N={n} the library costs {added} of the same service calls made directly "
                             f"({fmt_time(direct.ns)}, of which the consumer lookup {fmt_time(lookup.ns)}), "
                             f"the raw round trip {fmt_time(raw.ns)}")
        misses.append(f"- **Fan-out over the raw round trip** (N={', '.join(map(str, unsettled))}): "
                      + ("; ".join(parts) + ". What the library adds is the column *library × direct*; "
                         "the rest is the desk's stand-in of the messaging service, whose cost on the "
                         "card the real service sets." if parts else "the comparison rows are missing."))
    if linear_verdict not in (MET, NOT_MEASURED):
        raw_growth = spread(fan_runs, ratio_of(per_consumer(RAW, 256), per_consumer(RAW, 8)))
        misses.append(f"- **Linear growth** ({linear_verdict}): the time per consumer at N=256 is {linear} "
                      f"that at N=8; the raw round trip in the same runs grows {raw_growth} over the same "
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
      "what the library adds to it; the lookup column times the count and list calls alone. The rows are "
      "interleaved round by round: each sweep runs one round of every row at every N, in a fresh random "
      f"order, timing the round alone ({fan_note}), and a row's time is the median of its rounds; "
      "*per consumer* divides it by N. Each process keeps one CPU for the whole run: the requester the "
      "first of the benchmark's CPUs, consumer i of every row (raw peer and service consumer alike) the "
      "others in turn, so the requester never waits for a CPU behind the consumers it has just woken and "
      "both rows of a ratio meet the same placement in every run.\n")
    w("| Consumers | Raw round trip | per consumer | `zel_multi_sap_notify` | per consumer | × raw | "
      "Service calls made directly | library × direct | of which the consumer lookup | "
      "Allocations (library's own, all) |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    counts = sorted({int(r.case.split(":")[1]) for r in fan_rows if r.name == LIB and r.case.startswith("consumers:")})
    for n in counts:
        case = f"consumers:{n}"
        raw = find(fan_rows, "fanout", RAW, case)
        lib = find(fan_rows, "fanout", LIB, case)
        direct = find(fan_rows, "fanout", DIRECT, case)
        lookup = find(fan_rows, "fanout", LOOKUP, case)
        if not (raw and lib and direct and lookup):
            continue
        over_raw = fan.get(n) or figure(f"fanout/N={n} × raw", spread(fan_runs, ratio_of(fan_ns(LIB, n), fan_ns(RAW, n))))
        over_direct = figure(f"fanout/N={n} library × direct", spread(fan_runs, ratio_of(fan_ns(LIB, n), fan_ns(DIRECT, n))))
        w(f"| {n} | {fmt_time(raw.ns)} | {fmt_time(raw.ns / n)} | {fmt_time(lib.ns)} | {fmt_time(lib.ns / n)} | "
          f"{over_raw} | {fmt_time(direct.ns)} | {over_direct} | {fmt_time(lookup.ns)} | {fmt_allocs(lib)} |")
    w("")

    w("## Keep-alive\n")
    w("A call after the first against a bare `write` of the same 12-byte record to a FIFO; both FIFOs "
      "are drained outside the timed stretches, so no writer waits for a reader. Run inside the card "
      "sandbox, with the process manager's pipe at its fixed path.\n")
    w(area_table(ka_runs, "keepalive", show_case=False) + "\n")
    w(f"System calls per call after the first: **{per_call:g}** ({sys_text}), counted with `strace -f` "
      f"between two markers around {calls} calls.\n")

    w("## Numbers, port maps and versions\n")
    w("`std::from_chars` is given the text's length (`strlen` included) and the hexadecimal text "
      "without its `0x`, which the other two skip themselves.\n")
    w(area_table(conv_runs, "numbers") + "\n")
    w("The port map with the longest text (ports 1-2, 4-5, …, 61-62, 64: 143 characters); the floor "
      "writes the same text directly, without a formatted print per piece.\n")
    w(area_table(conv_runs, "portmap", show_case=False) + "\n")
    w("Sixteen real-looking versions parsed, each compared with the one before; the floor is the one "
      "`sscanf` of the main pattern that any parse must make.\n")
    w(area_table(conv_runs, "versions") + "\n")
    w("The hitless lookup on a 255-entry table with a running version newer than every entry, so every "
      "entry is parsed and compared; the floor is one `sscanf` of the main pattern per entry.\n")
    w(area_table(conv_runs, "hitless") + "\n")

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
      "runs `bench/run`, which writes this page and `benchmarks.json` and says how long it took; "
      "`LCUTIL_BENCH_RUNS` sets the number of runs (5 at the least), `LCUTIL_BENCH_CPUS` the cores "
      "every program is pinned to (by default the machine's last three). The child-process table holds "
      "its parents side by side, so the machine needs their memory together (6 GiB) with 2 GiB to "
      "spare; the run says so and stops when it has less. `./dev bench --check` runs "
      "the tables again in `build-bench/bench-results-check/` and compares them with this page, which "
      "it leaves as it is. `./dev test bench-smoke` (part of `./dev test`) builds "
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


# Every row of the interleaved tables, which every run must have: the exec
# rows with every parent, the fan-out rows at every count.
EXEC_ROWS = (("fork+execve+waitpid", "vfork+execve+waitpid", "posix_spawn+waitpid") + FAMILY
             + (CAUGHT, "system()") + PEERS
             + tuple(f"{n}, {SMALLEST}" for n in ("vfork+execve+waitpid", "posix_spawn+waitpid",
                                                   "execute_cmd_argv_debug", CAUGHT)))
FANOUT_ROWS = ("raw Unix-domain request+reply", "zel_multi_sap_notify", "the service's calls made directly",
               "the service's consumer lookup")


def cell_problems(path, program):
    """What is wrong with the cells of an interleaved program's results: a
    row missing, or a cell with fewer or more batches than the sweeps it
    was due in (one in every `every`)."""
    with open(path) as f:
        data = json.load(f)
    sweeps = data["context"].get("sweeps")
    if sweeps is None:
        return []  # a Google Benchmark program
    if program.startswith("exec-"):
        expected = [f"exec/{n}" for n in EXEC_ROWS]
    elif program == "fanout":
        expected = [f"fanout/{n}/consumers:{c}" for n in FANOUT_ROWS for c in FANOUT_COUNTS]
    else:
        expected = []
    cells = {b["run_name"]: b for b in data["benchmarks"]}
    problems = [f"no cell {n}" for n in expected if n not in cells]
    for name, b in cells.items():
        every, batches = b.get("every", 1), b.get("repetitions", 0)
        if not sweeps // every <= batches <= -(-sweeps // every):
            problems.append(f"{name}: {batches} batches in {sweeps} sweeps, one in {every} due")
    return problems


def check(results, library):
    """Smoke run: every program produced its rows without an error, and the
    allocation count covers every exported function."""
    problems = []
    runs = run_count(results)
    parents = [l.split(":")[0] for l in open(os.path.join(results, "parents")) if l.strip()]
    programs = [f"exec-{p}" for p in parents] + ["fanout", "keepalive", "convert"]
    for name in (f"{p}.{r}" for r in range(1, runs + 1) for p in programs):
        path = os.path.join(results, f"{name}.json")
        if not os.path.exists(path):
            problems.append(f"{name}: no results")
            continue
        _, rows, errors = load(path)
        problems += [f"{name}: {e}" for e in errors]
        if not rows:
            problems.append(f"{name}: no rows")
        problems += [f"{name}: {p}" for p in cell_problems(path, name.split(".")[0])]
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


def companion(results):
    """The page's figures and verdicts, for `--compare`."""
    return {
        "commit": commit_of_tree(),
        "runs": run_count(results),
        "runs_info": load_runs_info(results),
        "figures": {k: sp.as_json() for k, sp in FIGURES.items()},
        "goals": GOALS,
    }


def fmt_figure(f):
    return str(Spread(f["values"])) if f else "—"


def compare(page_json, new_json):
    """A new run against the page: the verdicts side by side, and for each
    figure whether the new median falls inside the page's range. 1 when a
    verdict differs."""
    old, new = json.load(open(page_json)), json.load(open(new_json))
    out = []
    w = out.append
    w(f"# Benchmarks checked: commit {new['commit']} ({new['runs']} runs) against the page's commit "
      f"{old['commit']} ({old['runs']} runs)\n")
    w(f"This run: {runs_text(new.get('runs_info', []))}.\n")
    new_goals = {g["id"]: g for g in new["goals"]}
    old_ids = {g["id"] for g in old["goals"]}
    held = 0
    w("## Verdicts\n")
    w("| Goal | Page | This run | Same verdict |\n|---|---|---|---|")
    for g in old["goals"]:
        n = new_goals.get(g["id"])
        same = n is not None and n["verdict"] == g["verdict"]
        held += same
        w(f"| {g['text']} | {g['verdict']}: {g['measured']} | "
          f"{(n['verdict'] + ': ' + n['measured']) if n else 'not in this run'} | {'yes' if same else '**no**'} |")
    added = [n for key, n in new_goals.items() if key not in old_ids]
    for n in added:
        w(f"| {n['text']} | not on the page | {n['verdict']}: {n['measured']} | **no** |")
    differ = len(old["goals"]) - held + len(added)
    w("")
    inside, rows = 0, []
    for key, f in old["figures"].items():
        n = new["figures"].get(key)
        ok = n is not None and f["lo"] <= n["median"] <= f["hi"]
        inside += ok
        rows.append(f"| {key} | {fmt_figure(f)} | {fmt_figure(n)} | {'yes' if ok else '**no**'} |")
    w("## Figures\n")
    w(f"{inside} of {len(old['figures'])} figures have their new median inside the page's range (lowest to "
      "highest over the page's runs); a median outside it is a change, or a spread wider than the "
      "page's runs showed.\n")
    w("| Figure | Page | This run | New median inside the page's range |\n|---|---:|---:|---|")
    out.extend(rows)
    w("")
    w(f"**{held} of {len(old['goals'])} verdicts held**"
      + (f"; {len(added)} goals of this run are not on the page." if added else "."))
    print("\n".join(out))
    return 1 if differ else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--check", metavar="LIBRARY", help="liblcutil.so whose exports must all be counted")
    p.add_argument("--compare", nargs=2, metavar=("PAGE_JSON", "NEW_JSON"),
                   help="compare a new run's figures and verdicts with the page's")
    p.add_argument("--build")
    p.add_argument("--elapsed", type=int, help="seconds the run took, for the page")
    p.add_argument("--json", metavar="FILE", help="write the page's figures and verdicts to FILE too")
    p.add_argument("results", nargs="?")
    args = p.parse_args()
    if args.compare:
        sys.exit(compare(*args.compare))
    if not args.results:
        p.error("RESULTS_DIR is needed")
    if args.check:
        sys.exit(check(args.results, args.check))
    text = page(args.build, args.results, args.elapsed)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(companion(args.results), f, indent=1, ensure_ascii=False)
            f.write("\n")
    print(text)


if __name__ == "__main__":
    main()
