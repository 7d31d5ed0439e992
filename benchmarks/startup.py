"""Start-up cost of the command line and the package.

Runs each command in a fresh interpreter (after one warm-up run, so that the
byte code is compiled as in an installed package) and prints the minimum and
the median wall time and the median CPU time of the child (user + system)
over the repeats.  On a shared machine the wall time follows the load; the
minimum of many runs and the CPU time are closest to what an idle machine
shows as wall time.  `velomar ...` runs `python -m velomar ...`; the console
script's line runs what the installed `velomar` script runs (it imports
velomar.cli and calls main).  Then, for each command, the
`python -X importtime` figures of the imports that cost the most
(cumulative, top-level packages first).

    python benchmarks/startup.py                 # the package that python imports
    PYTHONPATH=other/tree python benchmarks/startup.py --repeats 9
    nice -n -5 python benchmarks/startup.py --repeats 30   # on a shared machine, if permitted

Python looks in the current directory first: run it from outside the source
tree to measure another tree or an installed package (the first line printed
names the package measured).

Measures and prints; asserts nothing.
"""

import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import time

COMMANDS = {
    "velomar --version": ["-m", "velomar", "--version"],
    "velomar fit --help": ["-m", "velomar", "fit", "--help"],
    "velomar --version (console script)": ["-c", "import sys; from velomar.cli import main; "
                                                 "sys.exit(main(['--version']))"],
    "import velomar": ["-c", "import velomar"],
    "from velomar import RenewableHuberRegressor": ["-c", "from velomar import RenewableHuberRegressor"],
    "python (nothing imported)": ["-c", "pass"],
}

IMPORTTIME = re.compile(r"import time:\s+(\d+) \|\s+(\d+) \| (\s*)(\S+)")


def environment():
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)  # an installed package has its byte code
    return env


def run_once(arguments, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([sys.executable, *arguments], env=env, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def import_times(arguments, env, depth):
    """(cumulative seconds, self seconds, module) of imports nested at most `depth` deep."""
    result = subprocess.run([sys.executable, "-X", "importtime", *arguments], env=env, check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    rows = []
    for line in result.stderr.splitlines():
        match = IMPORTTIME.match(line)
        if match and len(match.group(3)) // 2 <= depth:
            rows.append((int(match.group(2)) / 1e6, int(match.group(1)) / 1e6, match.group(4)))
    return sorted(rows, reverse=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per command (default 5)")
    parser.add_argument("--top", type=int, default=8, help="imports listed per command (default 8)")
    parser.add_argument("--depth", type=int, default=1, help="nesting depth of the listed imports (default 1)")
    args = parser.parse_args(argv)
    env = environment()
    where = subprocess.run([sys.executable, "-c", "import velomar; print(velomar.__file__)"], env=env,
                           check=True, capture_output=True, text=True).stdout.strip()
    print(f"package: {where}")
    print(f"python {sys.version.split()[0]}, {os.cpu_count()} CPUs, load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print()
    print(f"| command | wall, min of {args.repeats} (s) | wall, median (s) | CPU, median (s) |")
    print("|---|---|---|---|")
    for name, arguments in COMMANDS.items():
        run_once(arguments, env)  # warm-up: byte code, file cache
        runs = [run_once(arguments, env) for _ in range(args.repeats)]
        fastest = min(run[0] for run in runs)
        wall = statistics.median(run[0] for run in runs)
        cpu = statistics.median(run[1] for run in runs)
        print(f"| `{name}` | {fastest:.3f} | {wall:.3f} | {cpu:.3f} |")
    for name, arguments in COMMANDS.items():
        if arguments == ["-c", "pass"]:
            continue
        print(f"\n`python -X importtime` of `{name}`: the {args.top} costliest imports (cumulative, self)")
        for cumulative, own, module in import_times(arguments, env, args.depth)[:args.top]:
            print(f"  {cumulative:7.3f} s  {own:7.3f} s  {module}")
    print(f"\nload average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
