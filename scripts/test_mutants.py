#!/usr/bin/env python3
"""Checks of how the mutation run reads a test run: which tests and cases
failed or hung in CTest's output, and the outcome it gives a mutant (a
failure kills it even when another test hung or the run reached its limit;
what fails without any mutant kills nothing). Runs in the hygiene
configuration; needs nothing but Python."""
import importlib.machinery
import importlib.util
import io
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("mutants", os.path.join(HERE, "mutants"))
spec = importlib.util.spec_from_loader("mutants", loader)
mutants = importlib.util.module_from_spec(spec)
loader.exec_module(mutants)

PASSED = "1/3 Test #1: unit_a ...........................   Passed    0.10 sec\n"
FAILED_CASE = ("2/3 Test #2: unit_b ...........................***Failed    1.20 sec\n"
               "[ RUN      ] Suite.Good\n[       OK ] Suite.Good (0 ms)\n"
               "[ RUN      ] Suite.Bad\n[  FAILED  ] Suite.Bad (3 ms)\n")
CRASHED = "2/3 Test #2: unit_d ...........................***Exception: SegFault  0.30 sec\n"
TIMED_OUT = "3/3 Test #3: unit_c ...........................***Timeout 120.01 sec\n"


class FailuresIn(unittest.TestCase):
    def test_cases_crashes_and_time_outs_apart(self):
        self.assertEqual(mutants.failures_in(PASSED + FAILED_CASE + TIMED_OUT), ({"unit_b/Suite.Bad"}, {"unit_c"}))
        self.assertEqual(mutants.failures_in(PASSED + CRASHED), ({"unit_d"}, set()))
        self.assertEqual(mutants.failures_in(PASSED), (set(), set()))


class RunTests(unittest.TestCase):
    def outcome(self, code, output, baseline=frozenset()):
        real = mutants.run
        mutants.run = lambda *args, **kwargs: (code, output)
        try:
            return mutants.run_tests("build", "^exec$", ".", io.StringIO(), 180, set(baseline))
        finally:
            mutants.run = real

    def test_outcomes(self):
        cases = [
            ("every test passed", 0, PASSED, (), "survived"),
            ("a case failed", 8, PASSED + FAILED_CASE, (), "killed"),
            ("a case failed and another test timed out", 8, FAILED_CASE + TIMED_OUT, (), "killed"),
            ("a case failed, then the run reached its limit", None, FAILED_CASE, (), "killed"),
            ("the run reached its limit with no failure", None, PASSED, (), "hung"),
            ("a test timed out, none failed", 8, PASSED + TIMED_OUT, (), "hung"),
            ("only what fails without a mutant failed", 8, PASSED + FAILED_CASE, {"unit_b/Suite.Bad"}, "survived"),
        ]
        for what, code, output, baseline, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.outcome(code, output, baseline)[0], expected)

    def test_a_kill_names_what_failed(self):
        self.assertEqual(self.outcome(None, FAILED_CASE)[1], ["unit_b/Suite.Bad"])


if __name__ == "__main__":
    unittest.main()
