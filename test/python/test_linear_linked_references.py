"""No reference is leaked or lost by the linear-linked model types and
_Objective, on success or failure."""

import gc
import sys

import numpy as np
import pytest

import veltra_impl
from conftest import Shaped
from linear_linked_reference import classification_data


def counts(*objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def test_inputs_keep_their_counts_after_many_calls(data):
    X, labels = classification_data()
    Xr, yr = data
    X_list = Shaped([list(row) for row in X], X.shape)
    y_list = list(labels)
    point = [0.5, 1.5]
    init0 = lambda n: [0.7] * n  # noqa: E731
    grouper = lambda X, y: [0, 1, 0]  # noqa: E731
    objects = (X, labels, Xr, yr, X_list, y_list, point, init0, grouper, *X_list.rows,
               *y_list[:3], np, np.ndarray)
    before = counts(*objects)
    for _ in range(30):
        model = veltra_impl.LogisticRegressionModel(init0=init0, grouper=grouper)
        model.fit(X, labels)
        model.fit(X_list, y_list)
        model.predict(X)
        model.predict_proba(X_list)
        model.weights, model.hyperparameters, model.within_tolerance
        objective = model.make_objective(X_list, y_list)
        objective.compute_value(point)
        objective.compute_gradient(point)
        objective.compute_hessian(point)
        objective.rebase(point)
        regression = veltra_impl.LinearLinkedRegressionModel(init0=init0, grouper=grouper)
        regression.fit(Xr, yr)
        regression.predict(Xr)
        regression.weights, regression.hyperparameters, regression.within_tolerance
    del model, objective, regression
    assert counts(*objects) == before


def test_failures_keep_the_counts(data):
    X, labels = classification_data()
    CallbackError = type("CallbackError", (Exception,), {})

    def raising(*arguments):
        raise CallbackError()

    bad_answer = ["x", 0, 0]
    three_labels = np.arange(len(labels)) % 3
    wrong_point = [1.0, 2.0]
    objects = (X, labels, raising, bad_answer, three_labels, wrong_point, CallbackError)
    constructor = veltra_impl.LogisticRegressionModel
    cases = [
        ({"init0": raising}, (X, labels), CallbackError),
        ({"grouper": raising}, (X, labels), CallbackError),
        ({"grouper": lambda X, y: bad_answer}, (X, labels), TypeError),
        ({}, (X, labels[:3]), RuntimeError),
        ({}, (X, three_labels), RuntimeError),
        ({}, (np.zeros(3), labels), TypeError),
    ]

    def fail_all():
        for keywords, arguments, error in cases:
            model = constructor(**keywords)
            with pytest.raises(error):
                model.fit(*arguments)
            if "init0" not in keywords:  # make_objective needs no start point
                with pytest.raises(error):
                    model.make_objective(*arguments)
            with pytest.raises(RuntimeError):
                model.predict(X)
        objective = constructor().make_objective(X, labels)
        with pytest.raises(RuntimeError):
            objective.compute_value(wrong_point)
        with pytest.raises(RuntimeError):
            objective.compute_hessian([float("nan")])
        with pytest.raises(RuntimeError):
            veltra_impl.LinearLinkedRegressionModel().fit(X, labels[:3])

    fail_all()  # first calls may fill caches
    before = counts(*objects)
    for _ in range(20):
        fail_all()
    assert counts(*objects) == before


@pytest.mark.parametrize("constructor", [veltra_impl.LogisticRegressionModel,
                                         veltra_impl.LinearLinkedRegressionModel])
def test_models_release_their_callables_when_freed(data, constructor):
    X, labels = classification_data()
    init0 = lambda n: [0.7] * n  # noqa: E731
    grouper = lambda X, y: [0, 0, 0]  # noqa: E731
    before = counts(init0, grouper)
    model = constructor(init0=init0, grouper=grouper)
    assert counts(init0, grouper) == [b + 1 for b in before]
    model.fit(X, labels)
    if constructor is veltra_impl.LogisticRegressionModel:
        objective = model.make_objective(X, labels)
        del model
        assert counts(init0, grouper) == before  # the objective holds neither
        del objective
    else:
        del model
    assert counts(init0, grouper) == before
