"""Fit-speed benchmark of veltra_impl against its peers (a script, not a test).

Every row times one of our fits against one peer on the same data, and prints
the median time of each, the ratio ours / peer, and the held-out log-loss
(classification) or mean squared error (regression) that each fit reaches on
a quarter of the rows kept out of training:

- LogisticRegressionModel (l2) against scikit-learn's
  LogisticRegressionCV(Cs=10, cv=5) on synthetic 20000 x 100 and 75000 x 50
  data and on the breast-cancer data bundled with scikit-learn;
- LogisticRegressionModel l1 / elasticnet / bridge on the synthetic
  20000 x 100 data, also against the l2 fit of the same data;
- LinearLinkedRegressionModel l2 / l1 / elasticnet against RidgeCV /
  LassoCV / ElasticNetCV, and l1 / elasticnet / bridge against the l2 fit
  (synthetic 20000 x 100);
- WarpedLinearRegressionModel(num_steps=2) against one QR factorization of X
  (numpy, reduced) on synthetic 100000 x 10 data;
- last, four separate fits from four Python threads against the same fits one
  after another (thread_benchmark.py, also runnable alone).

One BLAS thread on every side (set below, before numpy is imported), unless
--default-threads leaves every side its kit's default. In every round each row
runs all its contenders one after another, so the rounds interleave; the
medians are over --rounds rounds (at least 5 by default).

Run from the project's environment:
    bash scripts/python-env && .venv/bin/python bench/fit_benchmark.py
The module measured is the first veltra_impl on the path, so another build can
be measured with PYTHONPATH pointing at it. scikit-learn is installed into the
running environment when it is missing. Features are standardized with the
training rows' statistics before any fit, so that every solver sees the same
well-scaled problem.
"""

import os
import sys

DEFAULT_THREADS = "--default-threads" in sys.argv
if not DEFAULT_THREADS:
    for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_name] = "1"

import argparse  # noqa: E402
import importlib  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import veltra_impl  # noqa: E402
import thread_benchmark  # noqa: E402
from ridge_benchmark import sklearn_linear_model  # noqa: E402  (installs scikit-learn)

# Data


def split(X, y, rng):
    order = rng.permutation(len(y))
    cut = (3 * len(y)) // 4
    train, test = order[:cut], order[cut:]
    mean = X[train].mean(axis=0)
    scale = X[train].std(axis=0)
    scale[scale == 0] = 1.0
    X = (X - mean) / scale
    return X[train], y[train], X[test], y[test]


def synthetic_classification(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    w = rng.normal(size=p) * (2.0 / np.sqrt(p))
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-(X @ w + 0.3)))).astype(float)
    return split(X, y, rng)


def breast_cancer(sklearn_datasets):
    data = sklearn_datasets.load_breast_cancer()
    return split(data.data.astype(float), data.target.astype(float), np.random.default_rng(3))


def synthetic_regression(n, p, seed, sparse=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    w = rng.normal(size=p) * 0.1
    if sparse:
        w[p // 4:] = 0.0
    y = X @ w + 0.5 + rng.normal(size=n)
    return split(X, y, rng)


def warped_data(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    latent = X @ (rng.normal(size=p) * 0.5) + rng.normal(scale=0.5, size=n)
    y = np.exp(0.5 * latent)  # a skewed target, which the warp straightens
    return split(X, y, rng)


# Scores


def log_loss(probabilities, y):
    p = np.clip(probabilities, 1e-15, 1.0 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1.0 - y) * np.log(1.0 - p)))


def mse(predictions, y):
    return float(np.mean((predictions - y) ** 2))


# Contenders: each is a function of the training data returning a function of
# the test data that scores the fit.


def contender(make, score):
    def fit(X, y):
        model = make()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # convergence warnings of the peers
            model.fit(X, y)
        return lambda X_test, y_test: score(model, X_test, y_test)
    return fit


def probability_log_loss(model, X, y):
    return log_loss(model.predict_proba(X)[:, 1], y)


def prediction_mse(model, X, y):
    return mse(model.predict(X), y)


def ours_logistic(penalty):
    return contender(lambda: veltra_impl.LogisticRegressionModel(penalty=penalty),
                     probability_log_loss)


def ours_linear(penalty):
    return contender(lambda: veltra_impl.LinearLinkedRegressionModel(penalty=penalty),
                     prediction_mse)


def qr_of_x(X, y):
    np.linalg.qr(X, mode="reduced")
    return lambda X_test, y_test: None


# Rows


class Row:
    """One data set; each contender's median time is reported against the
    reference's, with the held-out score each fit reaches."""

    def __init__(self, title, data, metric, reference, contenders):
        self.title, self.data, self.metric = title, data, metric
        self.reference = reference
        self.contenders = contenders
        everyone = [reference, *contenders]
        self.times = {name: [] for name, _ in everyone}
        self.scores = {}

    def run(self, round_index):
        X, y, X_test, y_test = self.data
        everyone = [self.reference, *self.contenders]
        # Rotate who goes first, so that no contender always runs on a cache
        # another one warmed.
        shift = round_index % len(everyone)
        for name, fit in everyone[shift:] + everyone[:shift]:
            start = time.perf_counter()
            score = fit(X, y)
            self.times[name].append(time.perf_counter() - start)
            self.scores[name] = score(X_test, y_test)

    def report(self):
        reference_name = self.reference[0]
        reference = statistics.median(self.times[reference_name])
        reference_score = self.scores[reference_name]
        print(f"{self.title}: {reference_name} {reference:.3f} s"
              + ("" if reference_score is None
                 else f", held-out {self.metric} {reference_score:.5f}"))
        # Where an l2 fit of ours is among the contenders, the other penalties
        # are also given against it.
        l2 = next((name for name, _ in self.contenders if name.endswith(" l2")), None)
        for name, _ in self.contenders:
            seconds = statistics.median(self.times[name])
            against_l2 = ""
            if l2 is not None and name != l2:
                against_l2 = f"   against l2 {seconds / statistics.median(self.times[l2]):5.2f}"
            print(f"  {name:<42} {seconds:8.3f} s   ratio {seconds / reference:6.2f}"
                  f"   held-out {self.metric} {self.scores[name]:.5f}{against_l2}", flush=True)


def build_rows():
    linear_model = sklearn_linear_model()
    datasets = importlib.import_module("sklearn.datasets")
    lrcv = ("LogisticRegressionCV(Cs=10, cv=5)",
            contender(lambda: linear_model.LogisticRegressionCV(Cs=10, cv=5),
                      probability_log_loss))

    rows = []
    for n, p in ((20_000, 100), (75_000, 50)):
        data = synthetic_classification(n, p, seed=n + p)
        contenders = [("LogisticRegressionModel l2", ours_logistic("l2"))]
        if (n, p) == (20_000, 100):
            contenders += [(f"LogisticRegressionModel {penalty}", ours_logistic(penalty))
                           for penalty in ("l1", "elasticnet", "bridge")]
        rows.append(Row(f"Logistic, synthetic {n}x{p}", data, "log-loss", lrcv, contenders))
    rows.append(Row("Logistic, breast cancer", breast_cancer(datasets), "log-loss", lrcv,
                    [("LogisticRegressionModel l2", ours_logistic("l2"))]))

    data = synthetic_regression(20_000, 100, seed=7, sparse=True)
    peers = {"l2": ("RidgeCV", lambda: linear_model.RidgeCV(alphas=np.logspace(-3, 4, 50))),
             "l1": ("LassoCV(cv=5)", lambda: linear_model.LassoCV(cv=5)),
             "elasticnet": ("ElasticNetCV(cv=5)", lambda: linear_model.ElasticNetCV(cv=5))}
    for penalty, (name, make) in peers.items():
        rows.append(Row(f"Linear-linked {penalty}, synthetic 20000x100", data, "MSE",
                        (name, contender(make, prediction_mse)),
                        [(f"LinearLinkedRegressionModel {penalty}", ours_linear(penalty))]))
    rows.append(Row("Linear-linked penalties against l2, synthetic 20000x100", data, "MSE",
                    ("LinearLinkedRegressionModel l2", ours_linear("l2")),
                    [(f"LinearLinkedRegressionModel {penalty}", ours_linear(penalty))
                     for penalty in ("l1", "elasticnet", "bridge")]))

    rows.append(Row("Warped, synthetic 100000x10", warped_data(100_000, 10, seed=11), "MSE",
                    ("one QR of X (numpy)", qr_of_x),
                    [("WarpedLinearRegressionModel(num_steps=2)",
                      contender(lambda: veltra_impl.WarpedLinearRegressionModel(num_steps=2),
                                prediction_mse))]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds per row (medians are reported; default 5)")
    parser.add_argument("--only", default="",
                        help="run only the rows whose title contains this text")
    parser.add_argument("--default-threads", action="store_true",
                        help="leave every side its BLAS kit's default thread count "
                             "(read before numpy is imported)")
    arguments = parser.parse_args()
    rows = [row for row in build_rows() if arguments.only in row.title]
    sklearn = importlib.import_module("sklearn")
    print(f"veltra_impl from {veltra_impl.__file__}")
    threads = "default BLAS threads" if DEFAULT_THREADS else "one BLAS thread"
    print(f"scikit-learn {sklearn.__version__}, numpy {np.__version__}, {threads}, "
          f"medians of {arguments.rounds} interleaved rounds")
    for round_index in range(arguments.rounds):
        for row in rows:
            row.run(round_index)
    for row in rows:
        row.report()
    if not arguments.only and not DEFAULT_THREADS:  # that comparison is at one BLAS thread
        print("Four fits from four threads against the same fits one after another")
        thread_benchmark.run(argparse.Namespace(rounds=arguments.rounds, only="four",
                                                module_dir=None))


if __name__ == "__main__":
    main()
