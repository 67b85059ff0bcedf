#!/usr/bin/env python3
"""Times commands as interleaved rounds: in each round every command runs
once, each after the same untimed preparation, in an order that turns
around from one round to the next.  On a shared machine whose speed drifts
over seconds, a ratio of two commands taken within each round, and the
median of those ratios, holds where medians of runs timed minutes apart
do not.

    pairs.py NAME ROUNDS WARMUP PREPARE LABEL OUTPUT COMMAND [LABEL OUTPUT COMMAND]...

PREPARE is a shell command run before each timed run with that run's
OUTPUT as "$1".  Writes NAME.json: for each command its label, median and
times, and for each other command the median of the per-round ratios of
the first command's time to its own.
"""
import json
import shlex
import statistics
import subprocess
import sys
import time


def main():
    name, rounds, warmup, prepare = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    rest = sys.argv[5:]
    commands = [(rest[i], rest[i + 1], shlex.split(rest[i + 2])) for i in range(0, len(rest), 3)]
    times = {label: [] for label, _, _ in commands}

    def timed(output, argv):
        subprocess.run(["sh", "-c", prepare, "-", output], check=True)
        start = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - start

    for round_ in range(warmup + rounds):
        order = commands if round_ % 2 == 0 else commands[::-1]
        for label, output, argv in order:
            took = timed(output, argv)
            if round_ >= warmup:
                times[label].append(took)

    first = commands[0][0]
    results = [{"command": label, "median": statistics.median(times[label]), "times": times[label]}
               for label, _, _ in commands]
    ratios = {label: statistics.median(a / b for a, b in zip(times[first], times[label]))
              for label, _, _ in commands[1:]}
    with open(name + ".json", "w") as out:
        json.dump({"results": results, "ratios_of_first": ratios}, out, indent=1)


main()
