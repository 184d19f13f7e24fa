"""Benchmark of veltra_impl (a script, not a test).

1. Conversion: predict on a C-contiguous float64 matrix of 10^6 x 10 (which
   converts it into a column-major array, multiplies and returns a numpy
   vector) against numpy's own X.copy(order='F'); then predict on the same
   200,000 x 20 integers held as float64, float32 and int64, each element
   type as a ratio to float64 (interleaved rounds, medians).
2. Fits: RidgeRegressionModel with each score and grouping, timed as a ratio
   to one QR factorization of X (numpy.linalg.qr, mode 'r') and to
   scikit-learn's RidgeCV (50 log-spaced alphas, its efficient leave-one-out),
   with the leave-one-out mean squared error each choice of penalty reaches.
   Every contender runs once per round, interleaved; the times are medians.
   One BLAS thread on every side, set before numpy is imported.

Run from the project's environment:
    bash scripts/python-env && .venv/bin/python bench/ridge_benchmark.py [--rounds N]
        [--shape NxP[:GROUPING]] [--score SCORE] [--conversion-only]
scikit-learn is installed into the running environment when it is missing and
fits are timed.
"""

import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse
import importlib
import statistics
import subprocess
import sys
import time

import numpy as np

import veltra_impl

SCIKIT_LEARN = "scikit-learn==1.6.1"
# (n, p, groupings); "all" is the default grouping, "none" one penalty per feature.
SHAPES = ((20_000, 100, ("all", "none")), (100_000, 50, ("all",)), (5_000, 500, ("all",)),
          (50_000, 300, ("all",)))
SCORES = ("loocv", "gcv", "range_risk")
ELEMENT_TYPES = ("float64", "float32", "int64")


def sklearn_linear_model():
    try:
        return importlib.import_module("sklearn.linear_model")
    except ImportError:
        print(f"installing {SCIKIT_LEARN} into {sys.prefix}", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", SCIKIT_LEARN], check=True)
        importlib.invalidate_caches()
        return importlib.import_module("sklearn.linear_model")


def best_time(function, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def column_scales(X):
    scales = np.sqrt(((X - X.mean(axis=0)) ** 2).sum(axis=0))
    return np.where(scales == 0, 1, scales)


def loo_mse_of_ridge(X, y, penalties, predictions):
    """Exact leave-one-out MSE (input units) of a ridge fit, the same formula
    for every contender: e_i = (y_i - yhat_i) / (1 - h_ii), with the hat
    matrix of the centred, unit-norm columns plus an unpenalized intercept
    column, and penalties_j^2 on column j."""
    n = len(y)
    design = np.column_stack([(X - X.mean(axis=0)) / column_scales(X),
                              np.full(n, 1 / np.sqrt(n))])
    lam2 = np.append(np.asarray(penalties) ** 2, 0.0)
    solved = np.linalg.solve(design.T @ design + np.diag(lam2), design.T)
    hat_diag = np.einsum("ij,ji->i", design, solved)
    return float(np.mean(((y - predictions) / (1 - hat_diag)) ** 2))


def conversion_benchmark():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1_000_000, 10))
    assert X.flags.c_contiguous
    model = veltra_impl.RidgeRegressionModel()
    model.fit(X[:1000], X[:1000] @ np.arange(10.0))
    numpy_copy = best_time(lambda: X.copy(order="F"), 7)
    ours = best_time(lambda: model.predict(X), 7)
    X_fortran = X.copy(order="F")
    weights = model.weights[:10]
    product = best_time(lambda: X_fortran @ weights, 7)
    print("Conversion, C-contiguous float64 matrix 1,000,000 x 10")
    print(f"  numpy X.copy(order='F')              {numpy_copy * 1e3:8.1f} ms")
    print(f"  predict (conversion + X w + result)  {ours * 1e3:8.1f} ms"
          f"   ratio {ours / numpy_copy:.2f}")
    print(f"  of which X w alone (numpy, F order)  {product * 1e3:8.1f} ms")
    print(f"  predict less X w, against the copy               "
          f"ratio {(ours - product) / numpy_copy:.2f}")
    print()


def element_type_benchmark(rounds):
    rng = np.random.default_rng(1)
    values = rng.integers(-1000, 1000, size=(200_000, 20))
    inputs = {name: values.astype(name) for name in ELEMENT_TYPES}
    model = veltra_impl.RidgeRegressionModel()
    model.fit(inputs["float64"][:1000], inputs["float64"][:1000] @ np.arange(20.0))
    times = {name: [] for name in inputs}
    for _ in range(rounds):
        for name, X in inputs.items():
            start = time.perf_counter()
            model.predict(X)
            times[name].append(time.perf_counter() - start)
    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"Conversion by element type, predict on a C-contiguous 200,000 x 20 matrix "
          f"(medians of {rounds} rounds)")
    for name, seconds in median.items():
        print(f"  {name:<10}{seconds * 1e3:8.1f} ms   ratio to float64 "
              f"{seconds / median['float64']:6.2f}")
    print(flush=True)


def fit_benchmark(RidgeCV, n, p, groupings, scores, rounds):
    rng = np.random.default_rng(n + p)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    y = X @ (rng.normal(size=p) * 0.05) + 0.5 + rng.normal(size=n)
    models = {(score, grouping): veltra_impl.RidgeRegressionModel(score=score,
                                                                  grouping_mode=grouping)
              for grouping in groupings for score in scores}
    ridge_cv = RidgeCV(alphas=n * np.logspace(-6, 2, 50))
    contenders = {"qr": lambda: np.linalg.qr(X, mode="r"), "ridge_cv": lambda: ridge_cv.fit(X, y)}
    for key, model in models.items():
        contenders[key] = (lambda m: lambda: m.fit(X, y))(model)
    times = {key: [] for key in contenders}
    for _ in range(rounds):
        for key, run in contenders.items():
            start = time.perf_counter()
            run()
            times[key].append(time.perf_counter() - start)
    median = {key: statistics.median(t) for key, t in times.items()}
    print(f"Fit, n x p = {n:,} x {p}: one QR {median['qr'] * 1e3:.1f} ms, "
          f"RidgeCV {median['ridge_cv'] * 1e3:.1f} ms (medians of {rounds} rounds)")
    print(f"  {'score':<12}{'grouping':<10}{'ms':>10}{'/ QR':>8}{'/ RidgeCV':>11}   LOO MSE")
    for (score, grouping), model in models.items():
        seconds = median[(score, grouping)]
        loo = loo_mse_of_ridge(X, y, model.regularization, model.predict(X))
        print(f"  {score:<12}{grouping:<10}{seconds * 1e3:10.1f}{seconds / median['qr']:8.2f}"
              f"{seconds / median['ridge_cv']:11.2f}   {loo:.6f}")
    # alpha ||w||^2 on the raw columns is (sqrt(alpha) / s_j)^2 on the unit-norm ones.
    penalties = np.sqrt(ridge_cv.alpha_) / column_scales(X)
    loo = loo_mse_of_ridge(X, y, penalties, ridge_cv.predict(X))
    seconds = median["ridge_cv"]
    print(f"  {'RidgeCV':<22}{seconds * 1e3:10.1f}{seconds / median['qr']:8.2f}"
          f"{1.0:11.2f}   {loo:.6f}")
    print(flush=True)


def selected_shapes(requested):
    """SHAPES, or those of the requests "NxP" (every grouping of the shape) or
    "NxP:GROUPING"."""
    if not requested:
        return SHAPES
    selected = []
    for request in requested:
        size, _, grouping = request.partition(":")
        n, p = (int(v) for v in size.lower().split("x"))
        groupings = next((g for n0, p0, g in SHAPES if (n0, p0) == (n, p)), ("all", "none"))
        selected.append((n, p, (grouping,) if grouping else groupings))
    return selected


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5,
                        help="interleaved rounds per shape (at least 5 for reported figures)")
    parser.add_argument("--skip-conversion", action="store_true")
    parser.add_argument("--conversion-only", action="store_true", help="time no fits")
    parser.add_argument("--shape", action="append", metavar="NxP[:GROUPING]",
                        help="only this shape (and grouping), e.g. 20000x100:none; repeatable")
    parser.add_argument("--score", action="append", choices=SCORES,
                        help="only this score; repeatable")
    arguments = parser.parse_args()
    if not arguments.skip_conversion:
        conversion_benchmark()
        element_type_benchmark(arguments.rounds)
    if arguments.conversion_only:
        return
    RidgeCV = sklearn_linear_model().RidgeCV
    for n, p, groupings in selected_shapes(arguments.shape):
        fit_benchmark(RidgeCV, n, p, groupings, arguments.score or SCORES, arguments.rounds)


if __name__ == "__main__":
    main()
