"""Thread benchmark of veltra_impl (a script, not a test).

For each model type, four fits on separate data sets, run from four Python
threads at once, against the same four fits one after another:
RidgeRegressionModel with one penalty per feature and with one shared penalty
(8000 x 250), LogisticRegressionModel and LinearLinkedRegressionModel (l2,
20000 x 100) and WarpedLinearRegressionModel (two steps, 20000 x 10).

Each BLAS thread count runs in a child process of its own, since the count is
read when the BLAS loads: OpenBLAS's default (every core) and one thread, the
two alternating round by round. Within a round the two ways alternate; the
medians of the rounds and their ratio (threads / series) are printed. On a
shared machine the ratio also depends on the other load: each round also
times the same comparison for four numpy matrix products, the best ratio the
machine gives then.

First, one fit at a time: each model type (logistic, linear-linked with l2
and l1 penalties, ridge with one penalty and with one per feature, warped)
on n x p data for n in 500, 2000, 12000, 50000 and p in 5, 12, 50, 200 (the
warped fit of 50000 x 200 left out: minutes a round); the time at the BLAS
default over the time at one thread (goal: at most 1.05).

Run from the project's environment:
    bash scripts/python-env && .venv/bin/python bench/thread_benchmark.py \
        [--rounds R] [--only single|four] [--module-dir DIR]
--module-dir loads the module from DIR instead (another build, for a
before/after comparison).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

THREADS = 4
COUNTS = ("default", "1")


def ridge_problem(seed, n=8_000, p=250):
    import numpy as np
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    return X, X @ rng.normal(size=p) + rng.normal(scale=3.0, size=n)


def logistic_problem(seed, n=20_000, p=100):
    import numpy as np
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    return X, (X @ rng.normal(scale=0.3, size=p) + rng.logistic(size=n) > 0).astype(float)


def linear_problem(seed, n=20_000, p=100):
    import numpy as np
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    return X, X @ rng.normal(scale=0.3, size=p) + rng.normal(size=n)


def warped_problem(seed, n=20_000, p=10):
    import numpy as np
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    return X, np.exp(0.5 * (X @ rng.normal(scale=0.3, size=p) + rng.normal(size=n)))


def model_types():
    """Each row: a name, the model's maker and the maker of its data."""
    import veltra_impl as v
    return [
        ("ridge, one penalty per feature",
         lambda: v.RidgeRegressionModel(grouping_mode="none"), ridge_problem),
        ("ridge, one penalty", lambda: v.RidgeRegressionModel(grouping_mode="all"), ridge_problem),
        ("logistic l2", v.LogisticRegressionModel, logistic_problem),
        ("linear-linked l2", v.LinearLinkedRegressionModel, linear_problem),
        ("warped, 2 steps", lambda: v.WarpedLinearRegressionModel(num_steps=2), warped_problem),
    ]


def in_series(work):
    start = time.perf_counter()
    for job in work:
        job()
    return time.perf_counter() - start


def in_threads(work):
    threads = [threading.Thread(target=job) for job in work]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def numpy_jobs():
    """Four numpy products of about the same total time, the peer."""
    import numpy as np
    a = np.random.default_rng(0).normal(size=(1200, 1200))
    return [lambda: [a @ a for _ in range(4)] for _ in range(THREADS)]


def child_round():
    """One round at this process's count: for each row, series and threads
    times; printed as one JSON line."""
    times = {}
    for name, make, problem in model_types():
        data = [problem(seed) for seed in range(THREADS)]
        work = [lambda d=d: make().fit(*d) for d in data]
        in_series(work[:1])  # warm-up: libraries loaded, caches filled
        times[name] = (in_series(work), in_threads(work))
    peer = numpy_jobs()
    times["numpy peer"] = (in_series(peer), in_threads(peer))
    return times


SHAPES = [(n, p) for n in (500, 2_000, 12_000, 50_000) for p in (5, 12, 50, 200)]


def single_fit_types():
    """Each row: a name, the model's maker and the kind of its targets."""
    import veltra_impl as v
    return [
        ("logistic", v.LogisticRegressionModel, "classes"),
        ("linear-linked l2", v.LinearLinkedRegressionModel, "values"),
        ("linear-linked l1", lambda: v.LinearLinkedRegressionModel(penalty="l1"), "values"),
        ("ridge, one penalty", lambda: v.RidgeRegressionModel(grouping_mode="all"), "values"),
        ("ridge, per feature", lambda: v.RidgeRegressionModel(grouping_mode="none"), "values"),
        ("warped", lambda: v.WarpedLinearRegressionModel(num_steps=2), "positive"),
    ]


def shaped_problem(n, p, targets):
    import numpy as np
    rng = np.random.default_rng(n + p)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    z = X @ rng.normal(scale=1.0 / np.sqrt(p), size=p) + rng.normal(size=n)
    if targets == "classes":
        return X, (z + rng.logistic(size=n) > 0).astype(float)
    if targets == "positive":
        return X, np.exp(0.5 * z)
    return X, z


# Minutes per round at one thread, and so left out.
SKIPPED = {("warped", 50_000, 200)}


def time_per_fit(make, X, y, least=0.3):
    """Mean time of repeated fits filling at least `least` seconds."""
    fits, start = 0, time.perf_counter()
    while True:
        make().fit(X, y)
        fits += 1
        elapsed = time.perf_counter() - start
        if elapsed >= least:
            return elapsed / fits


def single_round():
    """One round of single fits at this process's count, as one JSON line."""
    times = {}
    for name, make, targets in single_fit_types():
        make().fit(*shaped_problem(500, 5, targets))  # warm-up: pool and BLAS threads started
        problems = {(n, p): shaped_problem(n, p, targets) for n, p in SHAPES
                    if (name, n, p) not in SKIPPED}
        # numpy's own BLAS threads, busy making the data, wait for work by
        # spinning for a while afterwards: let them go to sleep first.
        time.sleep(0.5)
        for (n, p), (X, y) in problems.items():
            times[f"{name}|{n}|{p}"] = time_per_fit(make, X, y)
    return times


def run_child(count, section, module_dir):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        if count == "default":
            env.pop(variable, None)
        else:
            env[variable] = count
    done = subprocess.run([sys.executable, __file__, "--child", section], env=env,
                          capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def alternate(rounds, section, module_dir):
    """results[count]: one child's times per round, the counts alternating."""
    results = {count: [] for count in COUNTS}
    for r in range(rounds):
        for count in (COUNTS if r % 2 == 0 else COUNTS[::-1]):
            results[count].append(run_child(count, section, module_dir))
        print(f"  round {r + 1} done", flush=True)
    return results


def report_single(results, rounds):
    print(f"one fit, median of {rounds} rounds: time at the BLAS default / time at one thread "
          "(goal: <= 1.05)")
    names = list(dict.fromkeys(key.split("|")[0] for key in results[COUNTS[0]][0]))
    print(f"{'n x p':>12s}" + "".join(f"{name:>20s}" for name in names))
    for n, p in SHAPES:
        cells = []
        for name in names:
            key = f"{name}|{n}|{p}"
            if key not in results["1"][0]:
                cells.append("")
                continue
            default = statistics.median(t[key] for t in results["default"])
            one = statistics.median(t[key] for t in results["1"])
            cells.append(f"{default / one:5.2f} ({one * 1e3:8.1f} ms)")
        print(f"{f'{n}x{p}':>12s}" + "".join(f"{c:>20s}" for c in cells))


def report_four(results, rounds):
    print(f"median of {rounds} rounds; ratio = {THREADS} threads / series "
          f"(goals: default <= 1, one thread <= 0.4)")
    print(f"{'':34s}" + "".join(f"{'BLAS ' + c:>32s}" for c in COUNTS))
    for name in results[COUNTS[0]][0]:
        cells = []
        for count in COUNTS:
            series = statistics.median(t[name][0] for t in results[count])
            threads = statistics.median(t[name][1] for t in results[count])
            cells.append(f"{series:7.2f} s {threads:7.2f} s {threads / series:6.2f}x")
        print(f"{name:34s}" + "".join(f"{c:>32s}" for c in cells))


def run(arguments):
    env = dict(os.environ)
    if arguments.module_dir:
        env["PYTHONPATH"] = os.pathsep.join([arguments.module_dir, env.get("PYTHONPATH", "")])
    module = subprocess.run([sys.executable, "-c", "import veltra_impl; print(veltra_impl.__file__)"],
                            env=env, capture_output=True, text=True, check=True).stdout.strip()
    print(f"module: {module}")
    print(f"cores: {os.cpu_count()} (usable {len(os.sched_getaffinity(0))}), "
          f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if arguments.only in (None, "single"):
        report_single(alternate(arguments.rounds, "single", arguments.module_dir),
                      arguments.rounds)
    if arguments.only in (None, "four"):
        report_four(alternate(arguments.rounds, "four", arguments.module_dir), arguments.rounds)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        print(json.dumps(single_round() if sys.argv[2] == "single" else child_round()))
    else:
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("--rounds", type=int, default=5)
        parser.add_argument("--only", choices=("single", "four"))
        parser.add_argument("--module-dir")
        run(parser.parse_args())
