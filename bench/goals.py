"""The benchmark's goals: what each one holds, against which floor, to which
bound, and the one verdict rule. The rest of the report only measures and
prints.

A figure is a ratio of two cells of the same run, measured side by side: a
row's time over its floor's time, with the same parent (a column of the
child-process table) or at the same consumer count (a column of the fan-out
table). It is worked out in each run on its own, never across runs.

The verdict rule: a goal is met when every figure it names is within its
bound in every run; otherwise it is not met."""
from typing import NamedTuple, Optional

MET, NOT_MET = "met", "not met"

FAMILY = ("execute_cmd_argv_debug", "execute_cmd_debug", "execute_cmd_argv_with_io_debug")
FORK = "fork+execve+waitpid"
VFORK = "vfork+execve+waitpid"
SPAWN = "posix_spawn+waitpid"
CAUGHT = "execute_cmd_argv_debug, SIGCHLD caught"
SMALLEST = "smallest child"  # named in the rows that start the smallest possible child
PEERS = ("g_spawn_sync", "boost::process::system")

# The like-for-like floors: raw vfork+execve+waitpid children that do the
# job the library's child does (every action that can change reset, the
# mask cleared; for the file form also its two files opened with stdio).
SAME_JOB = "vfork+execve+waitpid, same job"
SAME_JOB_FILES = "vfork+execve+waitpid, same job, two files"
SAME_JOB_SMALLEST = f"vfork+execve+waitpid, same job, {SMALLEST}"
LIKE_FOR_LIKE = (
    ("execute_cmd_argv_debug", SAME_JOB),
    ("execute_cmd_debug", SAME_JOB),
    ("execute_cmd_argv_with_io_debug", SAME_JOB_FILES),
    (f"execute_cmd_argv_debug, {SMALLEST}", SAME_JOB_SMALLEST),
)

# The fan-out's rows.
FANOUT_RAW = "raw Unix-domain request+reply"
FANOUT_LIB = "zel_multi_sap_notify"
FANOUT_COUNTS = (1, 8, 64, 256)

# Columns of the child-process table a goal holds in.
SMALL, EVERY, LARGE, LARGE_4K = "small", "every", "large", "large in 4 KiB pages"
# A floor that is the same row with the small parent.
SMALL_PARENT = "the same row with the small parent"


class Goal(NamedTuple):
    area: str          # the table: "exec" or "fanout"
    key: str
    text: str          # what the page says; a column's name is added to it
    pairs: tuple       # (row, floor): each a figure, row over floor
    bound: float
    at_least: bool = False  # every figure at least the bound (else at most)
    columns: object = EVERY  # exec: SMALL..LARGE_4K; fan-out: consumer counts
    scale: float = 1.0       # figure = scale × row / floor


def family_over(floor):
    return tuple((row, floor) for row in FAMILY)


def over_family(row):
    return tuple((row, fn) for fn in FAMILY)


GOALS = (
    Goal("exec", "fork", f"exec family at most 0.85× raw {FORK}", family_over(FORK), 0.85, columns=SMALL),
    Goal("exec", "like-for-like", "every form at most 1.03× its like-for-like floor, a raw vfork child "
         "doing the same job", LIKE_FOR_LIKE, 1.03),
    Goal("exec", "posix_spawn", f"exec family at most 1.00× raw {SPAWN}", family_over(SPAWN), 1.0),
    Goal("exec", "flat", "exec family at most 1.5× its own small-parent time", family_over(SMALL_PARENT), 1.5,
         columns=LARGE_4K),
    Goal("exec", "caught", "with SIGCHLD caught at most 1.5× the direct path, `execute_cmd_argv_debug`",
         ((CAUGHT, "execute_cmd_argv_debug"),), 1.5, columns=SMALL),
    Goal("exec", "caught-flat", "with SIGCHLD caught at most 1.5× its own small-parent time",
         ((CAUGHT, SMALL_PARENT),), 1.5, columns=LARGE),
    Goal("exec", "system", "exec family at least 2× cheaper than `system()`", over_family("system()"), 2.0,
         at_least=True),
    Goal("exec", "peers", "exec family ahead of GLib `g_spawn_sync` and Boost.Process",
         over_family(PEERS[0]) + over_family(PEERS[1]), 1.0, at_least=True),
    Goal("fanout", "raw", "fan-out at most 1.1× the raw Unix-domain round trip", ((FANOUT_LIB, FANOUT_RAW),),
         1.1, columns=FANOUT_COUNTS),
    Goal("fanout", "linear", "fan-out grows linearly (time per consumer at N=256 at most 1.25× that at N=8)",
         (((FANOUT_LIB, 256), (FANOUT_LIB, 8)),), 1.25, columns=None, scale=8 / 256),
)
# And one more, counted rather than timed: a keep-alive after the first is
# exactly this many system calls.
KEEPALIVE_SYSCALLS = 1


def verdict(goal: Goal, figures: list, runs: int) -> Optional[str]:
    """The goal's verdict from its figures (each the list of its values, one
    per run): None when nothing was measured."""
    if not figures:
        return None

    def within(v):
        return v >= goal.bound if goal.at_least else v <= goal.bound

    every_run = all(len(values) == runs for values in figures)
    return MET if every_run and all(within(v) for values in figures for v in values) else NOT_MET
