#!/usr/bin/env python3
"""Turns the results of bench/run into docs/benchmarks.md (on standard output).

    report.py --build BUILD_DIR [--elapsed S] [--json FILE] RESULTS_DIR
        the page; with --json, its figures and verdicts in FILE too
    report.py --compare PAGE_JSON NEW_JSON
        a new run's verdicts beside the page's, and whether each figure's new
        median falls inside the page's range; exits 1 when a verdict differs
    report.py --check LIBRARY RESULTS_DIR
        a smoke run: fails only when a benchmark broke (an error, a missing
        cell, an exported function without its allocation count), never on a
        time

The goals, their floors and the verdict rule are in goals.py."""
import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys

import goals as g
from results import Results, Spread, fmt_time, load_program, read_text


def sh(*cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def commit_of_tree():
    return sh("git", "-C", os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "rev-parse", "--short",
              "HEAD")


# The rows the page explains the goals with, besides those the goals name.
EXEC_EXPLAINED = (g.VFORK, f"{g.VFORK}, {g.SMALLEST}", f"{g.CAUGHT}, {g.SMALLEST}")
FANOUT_DIRECT = "the service's calls made directly"
FANOUT_LOOKUP = "the service's consumer lookup"


# --- the goals, evaluated ------------------------------------------------------

def columns_of(goal, parents):
    """(case, title) of each column the goal holds in."""
    if goal.area == "fanout":
        return [(None, None)] if goal.columns is None else [(f"consumers:{n}", f"N={n}") for n in goal.columns]
    wanted = {g.SMALL: lambda p: p.small, g.EVERY: lambda p: True, g.LARGE: lambda p: not p.small,
              g.LARGE_4K: lambda p: not p.small and p.pages == "4k"}[goal.columns]
    return [(p.key, p.title) for p in parents if wanted(p)]


def cell_key(area, spec, case, row, small):
    """The cell that spec, a goal's row or floor, names in the column case;
    row is the pair's row, which SMALL_PARENT names with the small parent."""
    if spec == g.SMALL_PARENT:
        return area, row, small
    if isinstance(spec, tuple):  # (row, consumer count): a column of its own
        return area, spec[0], f"consumers:{spec[1]}"
    return area, spec, case


def evaluate(results):
    """Every goal in every column it holds in: its id, text, what was
    measured, its verdict, and its figures by key."""
    small = next((p.key for p in results.parents if p.small), None)
    out = []
    for goal in g.GOALS:
        common_floor = len({floor for _, floor in goal.pairs}) == 1
        for case, title in columns_of(goal, results.parents):
            figures, parts = {}, []
            for row, floor in goal.pairs:
                num = cell_key(goal.area, row, case, row, small)
                den = cell_key(goal.area, floor, case, row, small)
                values = results.values(num, den, goal.scale)
                if not values:
                    continue
                sp = Spread(values)
                figures["/".join(num) + " × " + "/".join(den)] = sp
                name = f"`{row}`" if isinstance(row, str) else f"`{row[0]}` per consumer"
                parts.append(f"{name} {sp}" if common_floor else f"{name} over `{floor}` {sp}")
            verdict = g.verdict(goal, [sp.values for sp in figures.values()], results.count)
            out.append({"id": f"{goal.area}/{goal.key}" + (f"/{case}" if case else ""),
                        "text": goal.text + (f" ({title})" if title else ""),
                        "measured": ", ".join(parts) or "—", "verdict": verdict or "not measured",
                        "figures": figures})
    calls, per_call, counts = results.keepalive_syscalls()
    out.append({"id": "keepalive/syscalls", "text": "one keep-alive after the first is exactly one system call",
                "measured": f"{per_call:g} per call ({syscalls_text(counts, calls)}), counted with strace over "
                            f"{calls} calls",
                "verdict": g.MET if per_call == g.KEEPALIVE_SYSCALLS else g.NOT_MET, "figures": {}})
    return out


def syscalls_text(counts, calls):
    return ", ".join(f"{name} ×{n / calls:g}" for name, n in counts.items()) or "none"


# --- the page ------------------------------------------------------------------

def machine(build, results):
    ctx = results.contexts[f"exec-{results.parents[0].key}"]
    cpu = next((l.split(":", 1)[1].strip() for l in read_text("/proc/cpuinfo").splitlines()
                if l.startswith("model name")), "?")
    mem_kib = next(int(l.split()[1]) for l in read_text("/proc/meminfo").splitlines() if l.startswith("MemTotal"))
    cache = dict(re.findall(r"^(CMAKE_CXX_COMPILER|CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS_\w+):\w+=(.*)$",
                            read_text(os.path.join(build, "CMakeCache.txt")), re.M))
    build_type = cache.get("CMAKE_BUILD_TYPE") or "RelWithDebInfo"  # the project's default
    compiler = (sh(cache.get("CMAKE_CXX_COMPILER", "c++"), "--version").splitlines() or ["?"])[0]
    debian = read_text("/etc/debian_version").strip() if os.path.exists("/etc/debian_version") else "?"
    info = results.info
    cpus = ", ".join(sorted({i.get("cpus") or "" for i in info}))
    loads = ", ".join(f"{i['load_start']:.2f}→{i['load_end']:.2f}" for i in info)
    return [
        ("Processor", f"{cpu}, {ctx.get('num_cpus')} logical CPUs at {ctx.get('mhz_per_cpu')} MHz"
                      f"{' (frequency scaling on)' if ctx.get('cpu_scaling_enabled') else ''}"),
        ("Memory", f"{mem_kib / 1024 / 1024:.1f} GiB"),
        ("System", f"Linux {platform.release()}, Debian {debian}, "
                   f"glibc {os.confstr('CS_GNU_LIBC_VERSION').split()[-1]}"),
        ("Compiler", f"{compiler}; {build_type} ({cache.get(f'CMAKE_CXX_FLAGS_{build_type.upper()}', '')})"),
        ("Harness", f"interleaved batches (`bench/interleave.h`) for the child processes ({ctx.get('sweeps')} "
                    f"sweeps a run, batches of about {ctx.get('batch_ns', 0) / 1e6:g} ms) and the fan-out; "
                    f"Google Benchmark {sh('dpkg-query', '-W', '-f=${Version}', 'libbenchmark-dev')} for the "
                    "keep-alive and the conversions"),
        ("Run", f"{ctx.get('date', '')[:16].replace('T', ' ')} UTC, commit {commit_of_tree()}"),
        ("Runs", f"{len(info)} separate runs, " + (f"every program pinned to CPUs {cpus} (`taskset`)" if cpus
                 else "not pinned (a smoke run)") + f"; load average (1 min) at the start→end of each run: {loads}"),
    ]


def fmt_allocs(cell):
    c = cell.counters
    return f"{c['lib_allocs']:.3g} ({c['allocs']:.3g})" if "lib_allocs" in c else ""


def row_name(cell, name):
    """The floor in bold, the library's rows as code."""
    return f"**{name}**" if cell.is_floor else f"`{name}`" if "lib_allocs" in cell.counters else name


def exec_tables(results):
    parents = results.parents
    small = next(p for p in parents if p.small)
    big = [p for p in parents if not p.small]
    rows = [name for _, name, case in results.keys("exec") if case == small.key]
    first = results.runs[0]
    out = ["### Median time of one spawn\n",
           "| Row | " + " | ".join(p.title for p in parents) + " | Allocations (library's own, all) |",
           "|---|" + "---:|" * len(parents) + "---:|"]
    for name in rows:
        times = [results.median_ns(("exec", name, p.key)) for p in parents]
        cell = first[("exec", name, small.key)]
        out.append(f"| {row_name(cell, name)} | " + " | ".join(fmt_time(t) if t else "" for t in times)
                   + f" | {fmt_allocs(cell)} |")

    def ratio_table(title, columns, floor, names):
        lines = [f"\n### {title}\n", "| Row | " + " | ".join(p.title for p in columns) + " |",
                 "|---|" + "---:|" * len(columns)]
        for name in names:
            values = [results.values(("exec", name, p.key), floor(name, p)) for p in columns]
            lines.append(f"| {name} | " + " | ".join(str(Spread(v)) if v else "" for v in values) + " |")
        return lines

    out += ratio_table(f"× {g.FORK} in the same run", parents, lambda name, p: ("exec", g.FORK, p.key),
                       [n for n in rows if n != g.FORK])
    out += ratio_table("× the same row with the small parent in the same run", big,
                       lambda name, p: ("exec", name, small.key), rows)
    return out


def extra_us(results, num, den):
    """How much longer num takes than den, the median over the runs of each run's difference."""
    gaps = [run[num].ns - run[den].ns for run in results.runs if num in run and den in run]
    if not gaps:
        return "?"
    gap = statistics.median(gaps)
    return f"{fmt_time(gap)} more" if gap >= 0 else f"{fmt_time(-gap)} less"


def caught_text(results):
    """Where the caught path's time goes, with the small parent."""
    small = next(p.key for p in results.parents if p.small)
    parts = []
    for child in ("", f", {g.SMALLEST}"):
        caught, direct, vfork = (("exec", n + child, small) for n in (g.CAUGHT, g.FAMILY[0], g.VFORK))
        if caught not in results.runs[0]:
            continue
        over = results.values(caught, direct)
        parts.append(f"{'the smallest child' if child else 'the do-nothing program'}: "
                     f"{Spread(over) if over else '?'} the direct path, {extra_us(results, caught, direct)} "
                     f"than it and {extra_us(results, caught, vfork)} than raw {g.VFORK}")
    return ("**Where the caught path's time goes** (small parent). With SIGCHLD caught, " + "; ".join(parts) + ". "
            "The direct child runs on the calling thread's frame while that thread is suspended. The caught "
            "path cannot suspend the caller, whose handler must go on running. It maps a stack and record of "
            "its own (an `mmap`, an `mprotect` for the guard page and a `munmap`, which must also flush the "
            "mapping from the CPU the intermediate ran on), and starts an intermediate child that shares the "
            "caller's memory and descriptors and runs beside it. That child starts the program as the direct "
            "path does, waits for it and ends, and the call returns once the kernel says that neither child "
            "uses the mapping. So one call makes two processes instead of one, and ends with two wake-ups "
            "instead of one: the program's end wakes the intermediate, whose end wakes the caller.\n")


def smallest_text(results):
    """The library's own cost, where it shows most: the smallest child."""
    small = next(p.key for p in results.parents if p.small)
    lib = ("exec", f"{g.FAMILY[0]}, {g.SMALLEST}", small)
    raw, same = (("exec", f"{n}, {g.SMALLEST}", small) for n in (g.VFORK, g.SAME_JOB))
    if not all(k in results.runs[0] for k in (lib, raw, same)):
        return ""
    return (f"With the smallest child (small parent), where the library's own cost shows most, "
            f"`{g.FAMILY[0]}` takes {Spread(results.values(lib, same))} its like-for-like floor "
            f"({extra_us(results, lib, same)}) and {Spread(results.values(lib, raw))} bare raw {g.VFORK} "
            f"({extra_us(results, lib, raw)}): the rest of what it costs over bare vfork is the job, "
            "62 signal actions reset and the mask cleared in the child.\n")


def fanout_table(results):
    out = ["| Consumers | Raw round trip | per consumer | `zel_multi_sap_notify` | per consumer | × raw | "
           "Service calls made directly | library × direct | of which the consumer lookup | "
           "Allocations (library's own, all) |", "|---:|" + "---:|" * 9]
    for n in g.FANOUT_COUNTS:
        key = {name: ("fanout", name, f"consumers:{n}") for name in (g.FANOUT_RAW, g.FANOUT_LIB, FANOUT_DIRECT, FANOUT_LOOKUP)}
        if not all(k in results.runs[0] for k in key.values()):
            continue
        ns = {name: results.median_ns(k) for name, k in key.items()}
        over_raw = Spread(results.values(key[g.FANOUT_LIB], key[g.FANOUT_RAW]))
        over_direct = Spread(results.values(key[g.FANOUT_LIB], key[FANOUT_DIRECT]))
        out.append(f"| {n} | {fmt_time(ns[g.FANOUT_RAW])} | {fmt_time(ns[g.FANOUT_RAW] / n)} | "
                   f"{fmt_time(ns[g.FANOUT_LIB])} | {fmt_time(ns[g.FANOUT_LIB] / n)} | {over_raw} | "
                   f"{fmt_time(ns[FANOUT_DIRECT])} | {over_direct} | {fmt_time(ns[FANOUT_LOOKUP])} | "
                   f"{fmt_allocs(results.runs[0][key[g.FANOUT_LIB]])} |")
    return out


def area_table(results, area, show_case=True):
    """A Google Benchmark table: each row's median time and its ratio to the floor of its case."""
    out = ["| Row | " + ("Case | " if show_case else "") + "Median | × floor | Allocations (library's own, all) |",
           "|---|" + ("---|" if show_case else "") + "---:|---:|---:|"]
    for key in results.keys(area):
        cell = results.runs[0][key]
        floor = results.floor_of(key)
        ratio = "floor" if cell.is_floor else str(Spread(results.values(key, floor))) if floor else ""
        case = f"{cell.label or key[2]} | " if show_case else ""
        out.append(f"| {row_name(cell, key[1])} | {case}{fmt_time(results.median_ns(key))} | {ratio} | "
                   f"{fmt_allocs(cell)} |")
    return out


def allocations_table(results):
    out = ["| Function | Library | Expected | libc | Platform | Result | Note |", "|---|---:|---:|---:|---:|---:|---|"]
    off = []
    for a in results.allocations():
        mark = ""
        if float(a["library"]) != float(a["expected"]):
            off.append(f"`{a['function']}`")
            mark = " ⚠"
        out.append(f"| `{a['function']}` | {a['library']}{mark} | {a['expected']} | {a['libc']} | {a['platform']} | "
                   f"{a['result']} | {a['note']} |")
    out.append("\n" + ("Not as expected: " + ", ".join(off) + "." if off else
                       "Every function allocates exactly what it must: nothing, except the copy of a command "
                       "line and the two arrays of the fan-out."))
    return out


INTRO = (
    "Written by `./dev bench` (`bench/run`) with its machine-readable companion `benchmarks.json`; do not edit "
    "by hand. Every program ran in {runs} separate runs, each run starting every program once as a process of "
    "its own, pinned to the same cores. Within a run, the child-process and fan-out tables interleave their "
    "samples finely in time: each sweep visits every cell (a row with one parent, a row at one consumer count) "
    "in a fresh random order and times one short batch of it, and a cell's time is the median of its batches; "
    "the keep-alive and conversion tables are Google Benchmark's, the median of ten repetitions shuffled among "
    "their rows. A ratio, such as **× floor** against the floor of its table (bold) or a large parent over the "
    "small one, is worked out within each run between cells measured side by side, and shown as its median "
    "over the runs with the lowest and highest in brackets. A goal is met when every ratio it names is within "
    "its bound in every run, and otherwise not met (`bench/goals.py`). Times are medians over the runs. "
    "Allocations are heap allocations per call inside the timed batches: liblcutil.so's own, then all of them "
    "in the process. Nothing here is asserted: no test fails on a time. `./dev bench --check` runs the tables "
    "again and says whether every verdict holds and every figure's new median falls inside the range shown "
    "here.\n")

CHILD_TEXT = (
    "Every row starts the same static do-nothing program with standard input, output and error on `/dev/null` "
    "and waits for it; the library rows pass no trace callback. `execute_cmd_debug` gets the program's path as "
    "its one-word line, `execute_cmd_argv_with_io_debug` opens `/dev/null` for input and for output (error "
    "shares it) on every call. The *same job* rows are each form's like-for-like floor: raw "
    "vfork+execve+waitpid whose child first resets the 62 signal actions that can change and clears its mask, "
    "as the library's child does, and for the file form also opens and closes the same two files with stdio. "
    "`system()` goes through `/bin/sh`. *SIGCHLD caught* is `execute_cmd_argv_debug` from a caller with a "
    "SIGCHLD handler, which could reap the library's child: the library then starts the program from an "
    "intermediate child of its own. The *smallest child* rows start a program without C library that only "
    "exits.\n\n"
    "Each column is a parent of its own: a small one, and parents that touched every page of a large allocation "
    "first, in transparent huge pages or in 4 KiB pages (the card's case). The parents of a run live side by "
    "side, one worker process each, driven over pipes by one coordinator; each sweep visits every (parent, row) "
    "cell in a fresh random order and that cell's worker alone runs one batch of a few milliseconds of spawns. "
    "A spawn of tens of milliseconds (fork and what uses it, in the parents of 4 KiB pages) is a batch of one "
    "and joins one sweep in a few. `fork` copies one page-table entry per page of the parent; a child that "
    "shares the parent's memory until its exec (`vfork`, `posix_spawn`, glibc's `system()`, the library's) "
    "copies none.\n")

FANOUT_TEXT = (
    "One request to N consumer processes and the collection of their 32-bit status replies. The raw row is a "
    "Unix-domain datagram round trip written in the benchmark (one requester socket, one socket per peer, "
    "replies taken as they come). `zel_multi_sap_notify` runs over the desk's messaging service (`sim/zel`); "
    "the service calls made directly (count, list, N sends, N receives in list order) show what the service "
    "costs, so *library × direct* is what the library adds; the lookup column times the count and list calls "
    "alone. Each sweep runs one round of every row at every N in a fresh random order ({sweeps} sweeps a run), "
    "and a row's time is the median of its rounds. Each process keeps one CPU for the whole run: the "
    "requester the first of the benchmark's CPUs, consumer i of every row the others in turn, so both rows of "
    "a ratio meet the same placement.\n")

HOW_TO_RUN = (
    "`./dev bench` installs what it needs, builds with `-DLCUTIL_BUILD_BENCH=ON` in `build-bench/` and runs "
    "`bench/run`, which writes this page and `benchmarks.json`; `LCUTIL_BENCH_RUNS` sets the number of runs (5 "
    "at the least), `LCUTIL_BENCH_CPUS` the cores every program is pinned to (by default the machine's last "
    "three). The child-process table holds its parents side by side, so the machine needs their memory "
    "together (6 GiB) with 2 GiB to spare; the run stops and says so when it has less. `./dev bench --check` "
    "runs the tables again in `build-bench/bench-results-check/` and compares them with this page, which it "
    "leaves as it is. `./dev test bench-smoke` (part of `./dev test`) runs each benchmark once, briefly, with "
    "small parents only, and fails only when one breaks.\n")


def page(build, results, evaluated, elapsed):
    out = ["# Benchmarks\n", INTRO.format(runs=results.count)]
    w = out.append
    if results.errors:
        w("**Rows that broke** (missing from the tables): " + "; ".join(results.errors) + ".\n")
    w("## Machine\n\n| | |\n|---|---|")
    out.extend(f"| {k} | {v} |" for k, v in machine(build, results))
    if elapsed is not None:
        w(f"| Duration | {results.count} runs in {elapsed // 60} min {elapsed % 60:02d} s |")
    w("\n## Goals\n")
    w("The exec family's goals hold for a caller whose SIGCHLD is at its default action, the common case, "
      "except the two that name a caught SIGCHLD.\n")
    w("| Goal | Measured | Verdict |\n|---|---|---|")
    out.extend(f"| {e['text']} | {e['measured']} | {e['verdict']} |" for e in evaluated)
    w("")
    w(smallest_text(results))
    w(caught_text(results))
    w("## Child processes\n")
    w(CHILD_TEXT)
    out.extend(exec_tables(results))
    w("\n## Fan-out\n")
    w(FANOUT_TEXT.format(sweeps=results.contexts["fanout"].get("sweeps", "?")))
    out.extend(fanout_table(results))
    w("\n## Keep-alive\n")
    w("A call after the first against a bare `write` of the same 12-byte record to a FIFO; both FIFOs are "
      "drained outside the timed stretches, so no writer waits for a reader. Run inside the card sandbox, with "
      "the process manager's pipe at its fixed path.\n")
    out.extend(area_table(results, "keepalive", show_case=False))
    calls, per_call, counts = results.keepalive_syscalls()
    w(f"\nSystem calls per call after the first: **{per_call:g}** ({syscalls_text(counts, calls)}), counted "
      f"with `strace -f` between two markers around {calls} calls.\n")
    w("## Numbers, port maps and versions\n")
    w("`std::from_chars` is given the text's length (`strlen` included) and the hexadecimal text without its "
      "`0x`, which the other two skip themselves.\n")
    out.extend(area_table(results, "numbers"))
    w("\nThe port map with the longest text (ports 1-2, 4-5, …, 61-62, 64: 143 characters); the floor writes "
      "the same text directly, without a formatted print per piece.\n")
    out.extend(area_table(results, "portmap", show_case=False))
    w("\nSixteen real-looking versions parsed, each compared with the one before; the floor is the one `sscanf` "
      "of the main pattern that any parse must make.\n")
    out.extend(area_table(results, "versions"))
    w("\nThe hitless lookup on a 255-entry table with a running version newer than every entry, so every entry "
      "is parsed and compared; the floor is one `sscanf` of the main pattern per entry.\n")
    out.extend(area_table(results, "hitless"))
    w("\n## Heap allocations per call, every exported function\n")
    w("Counted by a malloc interposer in `bench_alloc`, inside the card sandbox with the desk's stand-ins, "
      "after one call that settles first-call effects. *Library* is what liblcutil.so asks for itself; *libc* "
      "is what libc allocates for a call the library makes (the `FILE` of `fopen`, the variable of `setenv`); "
      "*platform* is what a platform service the library calls allocates (here the desk's stand-ins). "
      "*Expected* is what the library must allocate itself.\n")
    out.extend(allocations_table(results))
    w("\n## How to run\n")
    w(HOW_TO_RUN)
    return "\n".join(out)


def companion(results, evaluated):
    """The page's figures and verdicts, which --compare reads."""
    return {"commit": commit_of_tree(), "runs": results.count, "runs_info": results.info,
            "figures": {k: sp.as_json() for e in evaluated for k, sp in e["figures"].items()},
            "goals": [{k: e[k] for k in ("id", "text", "measured", "verdict")} for e in evaluated]}


# --- a second run against the page ---------------------------------------------

def compare(page_json, new_json):
    old, new = (json.loads(read_text(p)) for p in (page_json, new_json))
    new_goals = {n["id"]: n for n in new["goals"]}
    out = [f"# Benchmarks checked: commit {new['commit']} ({new['runs']} runs) against the page's commit "
           f"{old['commit']} ({old['runs']} runs)\n",
           "## Verdicts\n", "| Goal | Page | This run | Same verdict |", "|---|---|---|---|"]
    held = 0
    for goal in old["goals"]:
        n = new_goals.pop(goal["id"], None)
        same = n is not None and n["verdict"] == goal["verdict"]
        held += same
        out.append(f"| {goal['text']} | {goal['verdict']}: {goal['measured']} | "
                   f"{n['verdict'] + ': ' + n['measured'] if n else 'not in this run'} | {'yes' if same else '**no**'} |")
    out += [f"| {n['text']} | not on the page | {n['verdict']}: {n['measured']} | **no** |" for n in new_goals.values()]
    inside, rows = 0, []
    for key, f in old["figures"].items():
        n = new["figures"].get(key)
        ok = n is not None and f["lo"] <= n["median"] <= f["hi"]
        inside += ok
        rows.append(f"| {key} | {Spread(f['values'])} | {Spread(n['values']) if n else '—'} | {'yes' if ok else '**no**'} |")
    out += ["", "## Figures\n",
            f"{inside} of {len(old['figures'])} figures have their new median inside the page's range (lowest to "
            "highest over the page's runs).\n",
            "| Figure | Page | This run | New median inside the page's range |", "|---|---:|---:|---|"] + rows
    out.append(f"\n**{held} of {len(old['goals'])} verdicts held**"
               + (f"; {len(new_goals)} goals of this run are not on the page." if new_goals else "."))
    print("\n".join(out))
    return 0 if held == len(old["goals"]) and not new_goals else 1


# --- a smoke run ---------------------------------------------------------------

def expected_cells(program):
    """The cells every run of an interleaved program must have: every row
    and floor a goal names, and the rows the page explains them with."""
    rows = set(EXEC_EXPLAINED)
    for goal in g.GOALS:
        if goal.area == "exec":
            rows.update(p for pair in goal.pairs for p in pair if p != g.SMALL_PARENT)
    if program.startswith("exec-"):
        return sorted(f"exec/{r}" for r in rows)
    if program == "fanout":
        return [f"fanout/{r}/consumers:{n}" for r in (g.FANOUT_RAW, g.FANOUT_LIB, FANOUT_DIRECT, FANOUT_LOOKUP)
                for n in g.FANOUT_COUNTS]
    return []


def cell_problems(path, program):
    """What is wrong with an interleaved program's cells: a cell a goal needs
    missing, or a cell with fewer or more batches than the sweeps it was
    due in (one in every `every`)."""
    data = json.loads(read_text(path))
    sweeps = data["context"].get("sweeps")
    if sweeps is None:
        return []  # a Google Benchmark program
    cells = {b["run_name"]: b for b in data["benchmarks"]}
    problems = [f"no cell {n}" for n in expected_cells(program) if n not in cells]
    for name, b in cells.items():
        every, batches = b.get("every", 1), b.get("repetitions", 0)
        if not sweeps // every <= batches <= -(-sweeps // every):
            problems.append(f"{name}: {batches} batches in {sweeps} sweeps, one in {every} due")
    return problems


def smoke_check(results_dir, library):
    problems = []
    runs = int(read_text(os.path.join(results_dir, "runs")))
    parents = [line.split(":")[0] for line in read_text(os.path.join(results_dir, "parents")).split()]
    for program in [f"exec-{p}" for p in parents] + list(Results.PROGRAMS):
        for run in range(1, runs + 1):
            path = os.path.join(results_dir, f"{program}.{run}.json")
            if not os.path.exists(path):
                problems.append(f"{program}.{run}: no results")
                continue
            _, cells, errors = load_program(path)
            problems += [f"{program}.{run}: {p}" for p in errors + (["no rows"] if not cells else [])
                         + cell_problems(path, program)]
    try:
        results = Results(results_dir)
        print(f"keep-alive after the first: {results.keepalive_syscalls()[1]:g} system calls per call")
        counted = {a["function"] for a in results.allocations()}
        exported = [l.split()[2] for l in sh("nm", "-D", "--defined-only", library).splitlines()
                    if len(l.split()) == 3 and l.split()[1] == "T"]
        missing = [f for f in exported if f not in counted]
        problems += (["allocations: no rows"] if not counted else []) + (
            ["allocations: no row for " + ", ".join(missing)] if missing else [])
    except (OSError, ValueError, ZeroDivisionError, KeyError) as e:
        problems.append(f"results: {e!r}")
    for p in problems:
        print(f"bench smoke: {p}", file=sys.stderr)
    print(f"bench smoke: {'failed' if problems else 'every benchmark ran'}")
    return 1 if problems else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--check", metavar="LIBRARY", help="liblcutil.so whose exports must all be counted")
    p.add_argument("--compare", nargs=2, metavar=("PAGE_JSON", "NEW_JSON"))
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
        sys.exit(smoke_check(args.results, args.check))
    results = Results(args.results)
    evaluated = evaluate(results)
    text = page(args.build, results, evaluated, args.elapsed)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(companion(results, evaluated), f, indent=1, ensure_ascii=False)
            f.write("\n")
    print(text)


if __name__ == "__main__":
    main()
