"""Reads what bench/run left in its results directory: every program's cells
of every run, what each run saw of the machine, the keep-alive's system
calls and the allocation counts. Also the one statistic of the page: a
figure's median over the runs with its lowest and highest."""
import json
import os
import re
import statistics
from typing import NamedTuple

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Cell(NamedTuple):
    ns: float
    counters: dict  # floor, allocs, lib_allocs
    label: str

    @property
    def is_floor(self):
        return self.counters.get("floor", 0) == 1


def read_text(path):
    with open(path) as f:
        return f.read()


def load_program(path, case=None):
    """One program's results, in the shape of Google Benchmark's JSON: its
    context, its cells by (area, row, case) in the order they were
    registered, and its errors. case, when given, is every cell's case (the
    parent of a child-process file)."""
    with open(path) as f:
        data = json.load(f)
    chosen, singles, errors = {}, {}, []
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        if b.get("error_occurred"):
            errors.append(f"{name}: {b.get('error_message', 'error')}")
        elif b.get("run_type") != "aggregate":
            singles.setdefault(name, b)
        elif b["aggregate_name"] == "median":
            chosen[name] = b
    # Random interleaving mixes the file's order: back to the registration's.
    order = sorted((chosen or singles).items(),
                   key=lambda kv: (kv[1].get("family_index", 0), kv[1].get("per_family_instance_index", 0)))
    cells = {}
    for name, b in order:
        area, row, *rest = name.split("/")
        counters = {k: b[k] for k in ("floor", "allocs", "lib_allocs") if k in b}
        key = (area, row, case if case is not None else "/".join(rest))
        cells[key] = Cell(b["real_time"] * UNIT_NS[b["time_unit"]], counters, b.get("label", ""))
    return data["context"], cells, errors


class Parent(NamedTuple):
    """A column of the child-process table: the parent the rows ran in."""
    key: str
    mib: int
    pages: str  # 4k or huge

    @property
    def small(self):
        return self.mib == 0

    @property
    def title(self):
        if self.small:
            return "small parent"
        size = f"{self.mib // 1024} GiB" if self.mib % 1024 == 0 else f"{self.mib} MiB"
        return f"{size} in {'huge' if self.pages == 'huge' else '4 KiB'} pages"


class Results:
    """Every run's cells of every program, merged by run."""

    PROGRAMS = ("fanout", "keepalive", "convert")

    def __init__(self, directory):
        self.dir = directory
        self.count = int(read_text(self.path("runs")))
        self.parents = [Parent(k, int(m), p) for k, m, p in
                        (line.split(":") for line in read_text(self.path("parents")).split())]
        self.runs, self.contexts, self.errors = [], {}, []
        for run in range(1, self.count + 1):
            cells = {}
            files = [(f"exec-{p.key}", p.key) for p in self.parents] + [(n, None) for n in self.PROGRAMS]
            for program, case in files:
                context, found, errors = load_program(self.path(f"{program}.{run}.json"), case)
                self.contexts.setdefault(program, context)
                self.errors += [f"{program}, run {run}: {e}" for e in errors]
                cells.update(found)
            self.runs.append(cells)
        self.info = [json.loads(read_text(self.path(f"run.{i}.json")))
                     for i in range(1, self.count + 1) if os.path.exists(self.path(f"run.{i}.json"))]

    def path(self, name):
        return os.path.join(self.dir, name)

    def keys(self, area):
        """The cells of an area, in the first run's order."""
        return [k for k in self.runs[0] if k[0] == area]

    def median_ns(self, key):
        times = [run[key].ns for run in self.runs if key in run]
        return statistics.median(times) if times else None

    def values(self, num, den, scale=1.0):
        """num's time over den's in each run that has both."""
        return [scale * run[num].ns / run[den].ns for run in self.runs if num in run and den in run]

    def floor_of(self, key):
        area, _, case = key
        return next((k for k, c in self.runs[0].items() if k[0] == area and k[2] == case and c.is_floor), None)

    def keepalive_syscalls(self):
        """The calls made between the two markers, per keep-alive call: the
        number of calls, the system calls per call and each one's count."""
        calls = int(read_text(self.path("keepalive.calls")))
        counts, inside = {}, False
        pattern = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\(")
        for line in read_text(self.path("keepalive.strace")).splitlines():
            if "close(-1000)" in line:
                inside = True
            elif "close(-1001)" in line:
                break
            elif inside and (m := pattern.match(line)):
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
        return calls, sum(counts.values()) / calls, counts

    def allocations(self):
        lines = read_text(self.path("alloc.tsv")).splitlines()
        header = lines[0].split("\t")
        return [dict(zip(header, line.split("\t"))) for line in lines[1:] if line.strip()]


class Spread:
    """A figure over the runs: its values, median, lowest and highest."""

    def __init__(self, values):
        self.values = sorted(values)
        self.median = statistics.median(self.values)
        self.lo, self.hi = self.values[0], self.values[-1]

    @staticmethod
    def fmt(x):
        """Two decimals, or the digits that matter for the very small and the very large."""
        if x < 0.1:
            return f"{x:.2g}"
        return f"{x:.0f}" if x >= 100 else f"{x:.1f}" if x >= 10 else f"{x:.2f}"

    def __str__(self):
        lo, mid, hi = (self.fmt(x) for x in (self.lo, self.median, self.hi))
        return f"{mid}×" if lo == hi else f"{mid}× ({lo}–{hi})"

    def as_json(self):
        return {"median": self.median, "lo": self.lo, "hi": self.hi, "values": self.values}


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e3:.1f} µs" if ns >= 1e3 else f"{ns:.1f} ns"
