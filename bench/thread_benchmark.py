"""Thread benchmark of veltra_impl (a script, not a test).

Four separate fits, run from four Python threads at once, against the same
four fits one after another: a LogisticRegressionModel (l2) on synthetic
20000 x 100 data, a second one on other data of that size, and two
RidgeRegressionModel fits (one penalty per feature) on 8000 x 250 data, each
fit taking about as long as the others.
Rounds alternate the two ways; the medians of the rounds and their ratio
(threads / series) are printed, with the machine's core count and CPU quota.
On a shared machine the ratio also depends on the other load: each round
therefore times the same comparison for four numpy matrix products (which
run without the interpreter lock), the best ratio the machine gives then.
OpenBLAS runs one thread on both sides, so the speed-up comes from the
threads alone.

Run from the project's environment:
    bash scripts/python-env && .venv/bin/python bench/thread_benchmark.py [rounds]
"""

import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import veltra_impl  # noqa: E402

THREADS = 4


def logistic_problem(seed, n=20_000, p=100):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = (X @ rng.normal(scale=0.3, size=p) + rng.logistic(size=n) > 0).astype(float)
    return X, y


def ridge_problem(seed, n=8_000, p=250):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    y = X @ rng.normal(size=p) + rng.normal(scale=3.0, size=n)
    return X, y


def jobs():
    """The four fits, each a function of no arguments."""
    problems = [(veltra_impl.LogisticRegressionModel, logistic_problem(1)),
                (veltra_impl.LogisticRegressionModel, logistic_problem(2)),
                (lambda: veltra_impl.RidgeRegressionModel(grouping_mode="none"), ridge_problem(3)),
                (lambda: veltra_impl.RidgeRegressionModel(grouping_mode="none"), ridge_problem(4))]
    return [lambda make=make, data=data: make().fit(*data) for make, data in problems]


def numpy_jobs():
    """Four numpy products of about the same total time, the peer."""
    a = np.random.default_rng(0).normal(size=(1200, 1200))
    return [lambda: [a @ a for _ in range(4)] for _ in range(THREADS)]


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


def cpu_quota():
    """The cgroup CPU limit in cores, or None when there is none."""
    for path, read in (("/sys/fs/cgroup/cpu.max", lambda t: t.split()),
                       ("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", None)):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if read is not None:
            quota, period = read(text)
            return None if quota == "max" else int(quota) / int(period)
        quota = int(text)
        if quota < 0:
            return None
        with open("/sys/fs/cgroup/cpu/cpu.cfs_period_us") as f:
            return quota / int(f.read())
    return None


def run(rounds):
    quota = cpu_quota()
    print(f"cores: {os.cpu_count()} (usable {len(os.sched_getaffinity(0))}), "
          f"CPU quota: {'none' if quota is None else f'{quota:g} cores'}, "
          f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    work, peer = jobs(), numpy_jobs()
    in_series(work[:1])  # warm-up: libraries loaded, caches filled
    times = {name: [] for name in ("series", "threads", "numpy series", "numpy threads")}
    for _ in range(rounds):
        times["series"].append(in_series(work))
        times["threads"].append(in_threads(work))
        times["numpy series"].append(in_series(peer))
        times["numpy threads"].append(in_threads(peer))
        print("  round: " + ", ".join(f"{name} {values[-1]:.2f} s"
                                      for name, values in times.items()), flush=True)
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"median of {rounds} rounds: series {median['series']:.2f} s, {THREADS} threads "
          f"{median['threads']:.2f} s, ratio threads / series "
          f"{median['threads'] / median['series']:.2f} (goal <= 0.4); numpy peer ratio "
          f"{median['numpy threads'] / median['numpy series']:.2f}")


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
