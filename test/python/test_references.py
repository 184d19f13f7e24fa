"""No reference is leaked or lost, whatever the road through the module."""

import gc
import sys

import numpy as np
import pytest

import veltra_impl
from conftest import LyingSequence, Shaped


def counts(*objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def test_inputs_keep_their_counts_after_many_fits(data):
    X, y = data
    X_list = Shaped([list(row) for row in X], X.shape)
    y_list = list(y)
    init0 = lambda n: [0.2] * n  # noqa: E731
    grouper = lambda X, y: [0, 1, 0]  # noqa: E731
    # numpy and its array type too: conversions look them up on every call.
    objects = (X, y, X_list, y_list, init0, grouper, *X_list.rows, *y_list[:3], np, np.ndarray)
    before = counts(*objects)
    for _ in range(50):
        model = veltra_impl.RidgeRegressionModel(init0=init0, grouper=grouper)
        model.fit(X, y)
        model.fit(X_list, y_list)
        model.predict(X)
        model.predict(X_list)
        model.weights, model.regularization, model.regularization_groups, model.score
    del model
    assert counts(*objects) == before


def test_failures_keep_the_counts(data):
    X, y = data
    sentinel = CallbackError = type("CallbackError", (Exception,), {})

    def raising(*arguments):
        raise CallbackError()

    bad_answer = ["x", 0, 0]
    too_long = LyingSequence(list(y) + [1.0], len(y))
    objects = (X, y, raising, bad_answer, too_long, sentinel)
    cases = [
        ({"init0": raising}, (X, y), CallbackError),
        ({"grouper": raising}, (X, y), CallbackError),
        ({"grouper": lambda X, y: bad_answer}, (X, y), TypeError),
        ({}, (X, too_long), RuntimeError),
        ({}, (X, y[:3]), RuntimeError),
        ({}, (np.zeros(3), y), TypeError),
    ]

    def fail_all():
        for keywords, arguments, error in cases:
            model = veltra_impl.RidgeRegressionModel(**keywords)
            with pytest.raises(error):
                model.fit(*arguments)

    before = counts(*objects)
    for _ in range(50):
        fail_all()
    assert counts(*objects) == before


def test_model_releases_its_callables_when_freed(data):
    init0 = lambda n: [0.2] * n  # noqa: E731
    grouper = lambda X, y: [0, 0, 0]  # noqa: E731
    before = counts(init0, grouper)
    model = veltra_impl.RidgeRegressionModel(init0=init0, grouper=grouper)
    assert counts(init0, grouper) == [b + 1 for b in before]
    model.fit(*data)
    del model
    assert counts(init0, grouper) == before


def test_results_are_independent_arrays(data):
    model = veltra_impl.RidgeRegressionModel()
    model.fit(*data)
    weights = model.weights
    weights[:] = 0.0
    assert np.any(model.weights != 0.0)
