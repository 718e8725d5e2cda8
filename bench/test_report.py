#!/usr/bin/env python3
"""Checks of the report's arithmetic: the verdict rule, the ratios worked out
run by run (never from medians over the runs, never across runs), each form
against its own floor, the comparison of two runs, and the smoke check's
view of an interleaved program's cells. Runs in the bench-smoke
configuration; needs nothing but Python."""
import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goals as g  # noqa: E402
import report  # noqa: E402
from results import Results  # noqa: E402

# Every row of the child-process table the goals and the page name.
EXEC_ROWS = [name.split("/", 1)[1] for name in report.expected_cells("exec-small")]
PARENTS = ["small:0:4k", "4k-1g:1024:4k"]
DRIFT = [0.6, 1.0, 1.7, 0.8, 1.2]  # how much slower the whole machine was in each run


def write_json(path, benchmarks, context=None):
    with open(path, "w") as f:
        json.dump({"context": context or {}, "benchmarks": benchmarks}, f)


def cell(name, us, index, floor=False):
    return {"name": f"{name}_median", "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
            "family_index": index, "per_family_instance_index": 0, "repetitions": 4, "every": 1,
            "real_time": us, "time_unit": "us", **({"floor": 1} if floor else {})}


def write_results(results, times):
    """Results of len(times) runs: times[run][parent][row] in µs; a row not
    named takes 1000 µs, the other programs a fixed time."""
    with open(os.path.join(results, "runs"), "w") as f:
        f.write(f"{len(times)}\n")
    with open(os.path.join(results, "parents"), "w") as f:
        f.write("\n".join(PARENTS) + "\n")
    fanout = [cell(f"fanout/{r}/consumers:{n}", 100.0 * n, i)
              for i, r in enumerate((g.FANOUT_RAW, g.FANOUT_LIB)) for n in g.FANOUT_COUNTS]
    for run, per_parent in enumerate(times, 1):
        for spec in PARENTS:
            key = spec.split(":")[0]
            rows = per_parent.get(key, {})
            write_json(os.path.join(results, f"exec-{key}.{run}.json"),
                       [cell(f"exec/{n}", rows.get(n, 1000.0), i, n == g.FORK) for i, n in enumerate(EXEC_ROWS)],
                       {"sweeps": 4})
        write_json(os.path.join(results, f"fanout.{run}.json"), fanout, {"sweeps": 4})
        for program in ("keepalive", "convert"):
            write_json(os.path.join(results, f"{program}.{run}.json"), [])
    with open(os.path.join(results, "keepalive.calls"), "w") as f:
        f.write("2\n")
    with open(os.path.join(results, "keepalive.strace"), "w") as f:
        f.write("close(-1000) = -1\nwrite(3, ...) = 12\nwrite(3, ...) = 12\nclose(-1001) = -1\n")


def verdicts(times):
    with tempfile.TemporaryDirectory() as results:
        write_results(results, times)
        return {e["id"]: e for e in report.evaluate(Results(results))}


def uniform(small_rows, big_rows=None):
    """Five runs, each slowed by its drift, with these rows' times in µs."""
    return [{"small": {n: t * drift for n, t in small_rows.items()},
             "4k-1g": {n: t * drift for n, t in (big_rows or small_rows).items()}} for drift in DRIFT]


class VerdictRule(unittest.TestCase):
    AT_MOST = g.Goal("exec", "k", "t", (), 1.1)
    AT_LEAST = g.Goal("exec", "k", "t", (), 1.1, at_least=True)

    def test_met_only_when_every_run_is_within(self):
        cases = [  # each figure's values over 3 runs, at most's verdict, at least's verdict
            ([[0.9, 1.0, 1.1]], g.MET, g.NOT_MET),
            ([[1.2, 1.3, 1.2]], g.NOT_MET, g.MET),
            ([[1.0, 1.2, 1.0]], g.NOT_MET, g.NOT_MET),
            ([[1.1, 1.1, 1.1]], g.MET, g.MET),
            ([[1.0, 1.0, 1.0], [1.0, 1.0, 1.11]], g.NOT_MET, g.NOT_MET),
            ([[1.0, 1.0]], g.NOT_MET, g.NOT_MET),  # a run without the figure agrees with nothing
        ]
        for figures, most, least in cases:
            with self.subTest(figures=figures):
                self.assertEqual(g.verdict(self.AT_MOST, figures, 3), most)
                self.assertEqual(g.verdict(self.AT_LEAST, figures, 3), least)

    def test_nothing_measured_is_no_verdict(self):
        self.assertIsNone(g.verdict(self.AT_MOST, [], 3))


class RatiosRunByRun(unittest.TestCase):
    def test_growth_over_the_small_parent(self):
        cases = [  # each run's growth, the verdict of "at most 1.5× its own small-parent time"
            ([1.4] * 5, g.MET),
            ([1.4, 1.4, 1.6, 1.4, 1.4], g.NOT_MET),
        ]
        for growth, expected in cases:
            with self.subTest(growth=growth):
                times = [{"small": {n: 1000.0 * d for n in EXEC_ROWS},
                          "4k-1g": {n: 1000.0 * d * x for n in EXEC_ROWS}} for d, x in zip(DRIFT, growth)]
                got = verdicts(times)
                self.assertEqual(got["exec/flat/4k-1g"]["verdict"], expected)
                self.assertEqual(got["exec/caught-flat/4k-1g"]["verdict"], expected)

    def test_row_over_its_floor(self):
        # In every run the family takes 0.8 of the fork floor, whatever the
        # run's drift: met, although the times alone range over 3×.
        got = verdicts(uniform({**{n: 1000.0 for n in EXEC_ROWS}, **{n: 800.0 for n in g.FAMILY}}))
        self.assertEqual(got["exec/fork/small"]["verdict"], g.MET)
        sp = got["exec/fork/small"]["figures"][f"exec/execute_cmd_argv_debug/small × exec/{g.FORK}/small"]
        self.assertAlmostEqual(sp.lo, 0.8)
        self.assertAlmostEqual(sp.hi, 0.8)

    def test_fanout_per_consumer(self):
        # Every round takes 100 µs per consumer: the same time per consumer at N=256 and N=8.
        got = verdicts(uniform({}))
        self.assertEqual(got["fanout/linear"]["verdict"], g.MET)
        self.assertEqual(got["fanout/raw/consumers:8"]["verdict"], g.MET)


class LikeForLike(unittest.TestCase):
    def times(self, argv_over_same_job, file_form_over_its_floor):
        """Every form 1.00× its floor but the two named, the file form's
        floor 10% dearer than the plain one."""
        rows = {n: 1000.0 for n in EXEC_ROWS}
        rows[g.SAME_JOB_FILES] = 1100.0
        rows["execute_cmd_argv_with_io_debug"] = 1100.0 * file_form_over_its_floor
        rows["execute_cmd_argv_debug"] = 1000.0 * argv_over_same_job
        return uniform(rows)

    def test_each_form_against_its_own_floor(self):
        got = verdicts(self.times(1.0, 1.02))
        for parent in ("small", "4k-1g"):
            self.assertEqual(got[f"exec/like-for-like/{parent}"]["verdict"], g.MET)

    def test_a_form_above_its_floor(self):
        for argv, files in ((1.04, 1.0), (1.0, 1.04)):
            with self.subTest(argv=argv, files=files):
                got = verdicts(self.times(argv, files))
                self.assertEqual(got["exec/like-for-like/small"]["verdict"], g.NOT_MET)


class CompareTwoRuns(unittest.TestCase):
    def compare(self, page_verdict, new_verdict):
        def run(verdict):
            return {"commit": "c", "runs": 5, "figures": {},
                    "goals": [{"id": "exec/x/small", "text": "x", "measured": "1.00×", "verdict": verdict}]}
        with tempfile.TemporaryDirectory() as d:
            paths = [os.path.join(d, n) for n in ("page.json", "new.json")]
            for path, verdict in zip(paths, (page_verdict, new_verdict)):
                with open(path, "w") as f:
                    json.dump(run(verdict), f)
            with contextlib.redirect_stdout(io.StringIO()):
                return report.compare(*paths)

    def test_two_verdicts_only(self):
        self.assertEqual(self.compare(g.MET, g.MET), 0)
        self.assertEqual(self.compare(g.NOT_MET, g.NOT_MET), 0)
        self.assertEqual(self.compare(g.MET, g.NOT_MET), 1)


class SmokeCells(unittest.TestCase):
    def cells(self, benchmarks, sweeps=4):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "exec-small.1.json")
            write_json(path, benchmarks, {"sweeps": sweeps})
            return report.cell_problems(path, "exec-small")

    @staticmethod
    def cell(name, batches, every=1):
        return {"run_name": f"exec/{name}", "repetitions": batches, "every": every}

    def test_every_cell_with_its_sweeps(self):
        self.assertEqual(self.cells([self.cell(n, 4) for n in EXEC_ROWS]), [])
        slow = [self.cell(n, 2 if n == "g_spawn_sync" else 4, every=2 if n == "g_spawn_sync" else 1)
                for n in EXEC_ROWS]
        self.assertEqual(self.cells(slow), [])

    def test_a_missing_cell_or_sweep(self):
        cases = [
            ("a floor left out", [self.cell(n, 4) for n in EXEC_ROWS if n != g.SAME_JOB_FILES],
             f"no cell exec/{g.SAME_JOB_FILES}"),
            ("a sweep that skipped a cell", [self.cell(n, 3 if n == "system()" else 4) for n in EXEC_ROWS],
             "exec/system(): 3 batches in 4 sweeps"),
            ("a slow cell in too many sweeps", [self.cell(n, 4, every=4 if n == "system()" else 1) for n in EXEC_ROWS],
             "exec/system(): 4 batches in 4 sweeps, one in 4 due"),
        ]
        for what, benchmarks, problem in cases:
            with self.subTest(what):
                found = self.cells(benchmarks)
                self.assertTrue(any(p.startswith(problem) for p in found), found)


if __name__ == "__main__":
    unittest.main()
