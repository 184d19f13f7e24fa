"""Benchmark of veltra_impl (a script, not a test).

1. Conversion: predict on a C-contiguous float64 matrix of 10^6 x 10 (which
   converts it into a column-major array, multiplies and returns a numpy
   vector) against numpy's own X.copy(order='F').
2. Fits: RidgeRegressionModel with each score against scikit-learn's RidgeCV
   (50 log-spaced alphas, its efficient leave-one-out), with the
   leave-one-out mean squared error each choice of penalty reaches.

Run from the project's environment:
    bash scripts/python-env && .venv/bin/python bench/ridge_benchmark.py
scikit-learn is installed into the running environment when it is missing.
"""

import importlib
import subprocess
import sys
import time

import numpy as np

import veltra_impl

SCIKIT_LEARN = "scikit-learn==1.6.1"
SIZES = ((2_000, 20), (20_000, 100), (100_000, 50))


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


def fit_benchmark(RidgeCV, n, p):
    rng = np.random.default_rng(n + p)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    y = X @ (rng.normal(size=p) * 0.05) + 0.5 + rng.normal(size=n)
    repeats = 3 if n * p <= 2_000_000 else 1
    rows = []
    for score in ("loocv", "gcv", "range_risk"):
        model = veltra_impl.RidgeRegressionModel(score=score)
        seconds = best_time(lambda: model.fit(X, y), repeats)
        loo = loo_mse_of_ridge(X, y, model.regularization, model.predict(X))
        rows.append((f"RidgeRegressionModel {score}", seconds, loo))
    alphas = n * np.logspace(-6, 2, 50)
    ridge_cv = RidgeCV(alphas=alphas, store_cv_results=True)
    seconds = best_time(lambda: ridge_cv.fit(X, y), repeats)
    # alpha ||w||^2 on the raw columns is (sqrt(alpha) / s_j)^2 on the unit-norm ones.
    penalties = np.sqrt(ridge_cv.alpha_) / column_scales(X)
    loo = loo_mse_of_ridge(X, y, penalties, ridge_cv.predict(X))
    reference = seconds
    rows.append(("scikit-learn RidgeCV", seconds, loo))
    print(f"Fit, n x p = {n:,} x {p}")
    for name, seconds, loo in rows:
        print(f"  {name:<34}{seconds * 1e3:10.1f} ms   ratio {seconds / reference:6.2f}"
              f"   LOO MSE {loo:.6f}")
    print()


def main():
    RidgeCV = sklearn_linear_model().RidgeCV
    conversion_benchmark()
    for n, p in SIZES:
        fit_benchmark(RidgeCV, n, p)


if __name__ == "__main__":
    main()
