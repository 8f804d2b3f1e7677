"""Measuring helpers shared by the benchmark modules."""

import subprocess
import sys
import timeit
from typing import Callable, List, Optional, Sequence, Tuple

_PEAK_MARKER = "__halvin_peak_rss__"


def best_time(fn: Callable[[], object], number: Optional[int] = None, repeat: int = 7) -> float:
    """Seconds per call of `fn`: the best of `repeat` rounds of `number` calls.

    The best round is the one least disturbed by the rest of the machine. Without
    `number`, as many calls are made per round as fill about 0.2 seconds.
    """
    timer = timeit.Timer(fn)
    if number is None:
        number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def alternating_times(first: Callable[[], object], second: Callable[[], object], rounds: int,
                      after: Optional[Callable[[], object]] = None) -> Tuple[List[float], List[float]]:
    """Seconds of each call of `first` and of `second`, called in turn `rounds` times each.

    Taking turns makes a drift of the machine hit both alike. `after` runs after every
    call, outside the time.
    """
    times: Tuple[List[float], List[float]] = ([], [])
    for _ in range(rounds):
        for fn, bucket in zip((first, second), times):
            bucket.append(best_time(fn, number=1, repeat=1))
            if after is not None:
                after()
    return times


def peak_rss_of(code: str) -> int:
    """Peak resident memory, in bytes, of a fresh interpreter that runs `code`."""
    wrapper = (
        f"exec(compile({code!r}, '<benchmark>', 'exec'), {{'__name__': '__main__'}})\n"
        # VmHWM is the child's own high-water mark; ru_maxrss would also carry
        # the peak of the (forked) parent into the child.
        "_hwm = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0]\n"
        f"print({_PEAK_MARKER!r}, int(_hwm.split()[1]) * 1024)\n"
    )
    out = subprocess.run([sys.executable, "-c", wrapper], check=True, capture_output=True, text=True).stdout
    for line in reversed(out.splitlines()):
        if line.startswith(_PEAK_MARKER):
            return int(line.split()[1])
    raise RuntimeError(f"no peak RSS reported by the child:\n{out}")


def fresh_interpreter_times(codes: Sequence[str], runs: int = 21) -> List[float]:
    """Best wall time, in seconds, of each code run first thing in a fresh interpreter.

    Interpreter start-up is left out: the child times the code itself, so a
    figure is what the code adds to a bare interpreter. The codes take turns,
    so that a busy machine slows them alike.
    """
    best = [float("inf")] * len(codes)
    for _ in range(runs):
        for index, code in enumerate(codes):
            wrapper = (
                "import time\n"
                "_t0 = time.perf_counter()\n"
                f"exec(compile({code!r}, '<benchmark>', 'exec'), {{'__name__': '__main__'}})\n"
                "print(time.perf_counter() - _t0)\n"
            )
            out = subprocess.run([sys.executable, "-c", wrapper], check=True,
                                 capture_output=True, text=True).stdout
            best[index] = min(best[index], float(out.splitlines()[-1]))
    return best


def fresh_interpreter_time(code: str, runs: int = 21) -> float:
    """`fresh_interpreter_times` of one code."""
    return fresh_interpreter_times([code], runs)[0]
