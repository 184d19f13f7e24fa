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

Run from the project's environment:
    bash scripts/python-env && .venv/bin/python bench/thread_benchmark.py [rounds]
"""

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


def run_child(count):
    env = dict(os.environ)
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        if count == "default":
            env.pop(variable, None)
        else:
            env[variable] = count
    done = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def run(rounds):
    import veltra_impl
    print(f"module: {veltra_impl.__file__}")
    print(f"cores: {os.cpu_count()} (usable {len(os.sched_getaffinity(0))}), "
          f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    results = {count: [] for count in COUNTS}
    for r in range(rounds):
        for count in (COUNTS if r % 2 == 0 else COUNTS[::-1]):
            results[count].append(run_child(count))
        print(f"  round {r + 1} done", flush=True)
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


if __name__ == "__main__":
    if "--child" in sys.argv:
        print(json.dumps(child_round()))
    else:
        run(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
