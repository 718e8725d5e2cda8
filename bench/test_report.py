#!/usr/bin/env python3
"""Checks of report.py's arithmetic: the verdict rule, the ratios worked out
run by run (never from medians over the runs, never across runs), and the
smoke check's view of an interleaved program's cells. Runs in the
bench-smoke configuration; needs nothing but Python."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

ROWS = report.EXEC_ROWS


def write_exec(results, parents, times):
    """Results of len(times) runs: times[run][parent][row] in µs (a row not
    named takes 1000 µs)."""
    with open(os.path.join(results, "runs"), "w") as f:
        f.write(f"{len(times)}\n")
    with open(os.path.join(results, "parents"), "w") as f:
        f.write("\n".join(parents) + "\n")
    for run, per_parent in enumerate(times, 1):
        for spec in parents:
            key = spec.split(":")[0]
            rows = per_parent.get(key, {})
            benchmarks = [{"name": f"exec/{n}_median", "run_name": f"exec/{n}", "run_type": "aggregate",
                           "aggregate_name": "median", "family_index": i, "per_family_instance_index": 0,
                           "repetitions": 4, "every": 1, "real_time": rows.get(n, 1000.0), "time_unit": "us",
                           **({"floor": 1} if n == "fork+execve+waitpid" else {})}
                          for i, n in enumerate(ROWS)]
            with open(os.path.join(results, f"exec-{key}.{run}.json"), "w") as f:
                json.dump({"context": {"sweeps": 4}, "benchmarks": benchmarks}, f)


def verdicts(parents, times):
    report.FIGURES.clear()
    with tempfile.TemporaryDirectory() as results:
        write_exec(results, parents, times)
        goals, _ = report.exec_goals(report.load_parents(results))
    return {key: verdict for key, _, _, verdict in goals}


class VerdictRule(unittest.TestCase):
    def test_at_most_and_at_least(self):
        cases = [  # values over the runs, goal, at_most's verdict, at_least's verdict
            ([0.9, 1.0, 1.1], 1.1, report.MET, report.NOISE),
            ([1.2, 1.3], 1.1, report.MISSED, report.MET),
            ([1.0, 1.2], 1.1, report.NOISE, report.NOISE),
            ([1.1, 1.1], 1.1, report.MET, report.MET),
        ]
        for values, goal, most, least in cases:
            with self.subTest(values=values, goal=goal):
                sp = report.Spread(values)
                self.assertEqual(report.at_most(sp, goal), most)
                self.assertEqual(report.at_least(sp, goal), least)

    def test_all_of(self):
        cases = [
            ([report.MET, report.MET], report.MET),
            ([report.MET, report.NOISE], report.NOISE),
            ([report.NOISE, report.MISSED, report.MET], report.MISSED),
            ([], None),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(report.all_of(given), expected)


class RatiosRunByRun(unittest.TestCase):
    PARENTS = ["small:0:4k", "4k-1g:1024:4k"]
    # How much slower the whole machine was in each run: a run's drift lands
    # on both parents alike, so no ratio of one run may show it.
    DRIFT = [0.6, 1.0, 1.7, 0.8, 1.2]

    def runs(self, big_over_small):
        """Five runs whose every row with the large parent takes
        big_over_small[run] times its time with the small one."""
        out = []
        for drift, growth in zip(self.DRIFT, big_over_small):
            small = {n: 1000.0 * drift for n in ROWS}
            big = {n: 1000.0 * drift * growth for n in ROWS}
            out.append({"small": small, "4k-1g": big})
        return out

    def test_growth_over_the_small_parent(self):
        cases = [  # each run's growth, the verdict of "at most 1.5× its own small-parent time"
            ([1.4] * 5, report.MET),
            ([1.4, 1.4, 1.6, 1.4, 1.4], report.NOISE),
            ([1.6, 1.7, 1.6, 1.8, 1.6], report.MISSED),
        ]
        for growth, expected in cases:
            with self.subTest(growth=growth):
                got = verdicts(self.PARENTS, self.runs(growth))
                self.assertEqual(got["exec/flat/4k-1g"], expected)
                self.assertEqual(got["exec/caught-flat/4k-1g"], expected)

    def test_row_over_its_floor(self):
        # In every run the family takes 0.8 of the fork floor, whatever the
        # run's drift: met, although the times alone range over 3×.
        times = []
        for drift in self.DRIFT:
            rows = {n: 1000.0 * drift for n in ROWS}
            rows.update({n: 800.0 * drift for n in report.FAMILY})
            times.append({"small": rows, "4k-1g": dict(rows)})
        got = verdicts(self.PARENTS, times)
        self.assertEqual(got["exec/fork/small"], report.MET)
        sp = report.FIGURES["exec/small/execute_cmd_argv_debug × fork+execve+waitpid"]
        self.assertAlmostEqual(sp.lo, 0.8)
        self.assertAlmostEqual(sp.hi, 0.8)


class SmokeCells(unittest.TestCase):
    def cells(self, benchmarks, sweeps=4):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "exec-small.1.json")
            with open(path, "w") as f:
                json.dump({"context": {"sweeps": sweeps}, "benchmarks": benchmarks}, f)
            return report.cell_problems(path, "exec-small")

    @staticmethod
    def cell(name, batches, every=1):
        return {"run_name": f"exec/{name}", "repetitions": batches, "every": every}

    def test_every_cell_with_its_sweeps(self):
        full = [self.cell(n, 4) for n in ROWS]
        self.assertEqual(self.cells(full), [])
        slow = [self.cell(n, 2 if n == "g_spawn_sync" else 4, every=2 if n == "g_spawn_sync" else 1)
                for n in ROWS]
        self.assertEqual(self.cells(slow), [])

    def test_a_missing_cell_or_sweep(self):
        cases = [
            ("a row left out", [self.cell(n, 4) for n in ROWS if n != "system()"], "no cell exec/system()"),
            ("a sweep that skipped a cell", [self.cell(n, 3 if n == "system()" else 4) for n in ROWS],
             "exec/system(): 3 batches in 4 sweeps"),
            ("a slow cell in too many sweeps", [self.cell(n, 4, every=4 if n == "system()" else 1) for n in ROWS],
             "exec/system(): 4 batches in 4 sweeps, one in 4 due"),
        ]
        for what, benchmarks, problem in cases:
            with self.subTest(what):
                found = self.cells(benchmarks)
                self.assertTrue(any(p.startswith(problem) for p in found), found)


if __name__ == "__main__":
    unittest.main()
