"""Shared data and independent reference computations for the module tests."""

import numpy as np
import pytest

import veltra_impl


class Shaped:
    """A matrix given as rows (lists, tuples, generators...) plus a `shape`,
    which may lie about the rows it yields."""

    def __init__(self, rows, shape):
        self.rows = rows
        self.shape = shape

    def __iter__(self):
        return iter(self.rows)


class LyingSequence:
    """A sequence whose length differs from the number of items it yields."""

    def __init__(self, items, length):
        self.items = items
        self.length = length

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


class Recorder:
    """A callable that records its calls and gives `answer` (called with the
    same arguments when callable)."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *arguments):
        self.calls.append(arguments)
        return self.answer(*arguments) if callable(self.answer) else self.answer


class CallbackFailure(Exception):
    pass


def raise_failure(*arguments):
    raise CallbackFailure("from the callback")


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(40, 3)) * [1.0, 3.0, 0.5] + [2.0, -1.0, 0.0]
    y = X @ [0.5, -0.2, 1.5] + 0.3 + rng.normal(scale=0.5, size=40)
    return X, y


@pytest.fixture
def labelled():
    # Imported here: linear_linked_reference itself imports this module.
    from linear_linked_reference import classification_data
    return classification_data()


def normalized_problem(X, y, fit_intercept=True, normalize=True):
    """The normalized design and targets the models fit on, with the factors
    that bring weights back to input units."""
    X = np.asarray(X, dtype=float)
    y = np.asarray(y, dtype=float)
    n, c = X.shape
    means = X.mean(axis=0) if fit_intercept else np.zeros(c)
    centred = X - means
    scales = np.sqrt((centred**2).sum(axis=0)) if normalize else np.ones(c)
    scales[scales == 0] = 1.0
    design = centred / scales
    if fit_intercept:
        design = np.column_stack([design, np.full(n, 1.0 / np.sqrt(n))])
        scales = np.append(scales, np.sqrt(n))
    target_scale = np.sqrt((y**2).sum()) if normalize else 1.0
    return design, y / target_scale, means, scales, target_scale


def ridge_reference(X, y, penalties, fit_intercept=True, normalize=True):
    """Weights (input units) and intercept of the ridge fit with penalty
    sum_j penalties_j^2 w_j^2 on the normalized problem."""
    design, target, means, scales, t = normalized_problem(X, y, fit_intercept, normalize)
    p = design.shape[1]
    lam2 = np.zeros(p)
    lam2[: len(penalties)] = np.asarray(penalties) ** 2
    w = np.linalg.solve(design.T @ design + np.diag(lam2), design.T @ target)
    weights = w * t / scales
    c = len(means)
    intercept = -(weights[:c] @ means) + (weights[c] if fit_intercept else 0.0)
    return weights, intercept


def loo_sum(X, y, penalties, fit_intercept=True, normalize=True):
    """Sum of squared leave-one-out residuals on the normalized scale."""
    design, target, _, _, _ = normalized_problem(X, y, fit_intercept, normalize)
    p = design.shape[1]
    lam2 = np.zeros(p)
    lam2[: len(penalties)] = np.asarray(penalties) ** 2
    A_inv = np.linalg.inv(design.T @ design + np.diag(lam2))
    hat_diag = np.einsum("ij,jk,ik->i", design, A_inv, design)
    residuals = target - design @ (A_inv @ (design.T @ target))
    return float((((residuals) / (1 - hat_diag)) ** 2).sum())


def fitted(X, y, **keywords):
    model = veltra_impl.RidgeRegressionModel(**keywords)
    model.fit(X, y)
    return model
