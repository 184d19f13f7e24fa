"""init0 and grouper of the logistic and linear-linked regression models."""

import numpy as np
import pytest

import veltra_impl
from conftest import CallbackFailure, Recorder, raise_failure
from linear_linked_reference import LogisticProblem

LOGISTIC = veltra_impl.LogisticRegressionModel
LINEAR = veltra_impl.LinearLinkedRegressionModel

both = pytest.mark.parametrize("constructor", [LOGISTIC, LINEAR],
                               ids=["logistic", "linear_linked"])


def training_data(constructor, data, labelled):
    return labelled if constructor is LOGISTIC else data


def fitted(constructor, X, y, **keywords):
    model = constructor(**keywords)
    model.fit(X, y)
    return model


@both
@pytest.mark.parametrize(
    "penalty, grouper, expected",
    [
        ("l2", None, 1),
        ("l2", lambda X, y: [0, 1, 0], 2),
        ("l1", lambda X, y: [0, 1, 2], 3),
        ("elasticnet", None, 2),
        ("bridge", lambda X, y: [1, 0, -1], 4),
    ],
)
def test_init0_is_called_with_the_number_of_hyperparameters(constructor, data, labelled,
                                                            penalty, grouper, expected):
    init0 = Recorder(lambda n: [0.5] * n)
    model = fitted(constructor, *training_data(constructor, data, labelled), init0=init0,
                   penalty=penalty, grouper=grouper)
    assert len(init0.calls) == 1
    (n,) = init0.calls[0]
    assert type(n) is int and n == expected
    assert model.hyperparameters.shape == (expected,)


@both
@pytest.mark.parametrize("penalty, start", [("l2", 1.0), ("l1", 1.0), ("elasticnet", 0.5),
                                            ("bridge", 1.0)])
def test_without_init0_the_penalty_gives_the_start(constructor, data, labelled, penalty, start):
    X, y = training_data(constructor, data, labelled)
    default = fitted(constructor, X, y, penalty=penalty)
    for answer in (lambda n: [start] * n, lambda n: np.full(n, start), lambda n: (start,) * n):
        started = fitted(constructor, X, y, penalty=penalty, init0=answer)
        np.testing.assert_array_equal(started.weights, default.weights)
        np.testing.assert_array_equal(started.hyperparameters, default.hyperparameters)
    elsewhere = fitted(constructor, X, y, penalty=penalty, init0=lambda n: [3.0 * start] * n)
    assert not np.array_equal(elsewhere.hyperparameters, default.hyperparameters)


@both
@pytest.mark.parametrize(
    "init0, error, message",
    [
        (lambda n: [0.5] * (n + 1), RuntimeError, "^initialization incorrect size$"),
        (lambda n: [], RuntimeError, "^initialization incorrect size$"),
        (lambda n: iter([0.5] * n), TypeError, "^not an iterable$"),
        (lambda n: ["x"] * n, TypeError, None),
        (lambda n: None, TypeError, None),
        (lambda: [0.5], TypeError, None),
        (raise_failure, CallbackFailure, "^from the callback$"),
    ],
)
def test_init0_errors_reach_python_unchanged(constructor, data, labelled, init0, error, message,
                                            capfd):
    X, y = training_data(constructor, data, labelled)
    model = constructor(init0=init0)
    with pytest.raises(error, match=message):
        model.fit(X, y)
    assert capfd.readouterr().err == ""  # Python errors are not written out
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights


@both
def test_grouper_receives_the_objects_given_to_fit(constructor, data, labelled):
    X, y = training_data(constructor, data, labelled)
    X_in = np.asfortranarray(X)
    y_in = list(y)
    grouper = Recorder([0, 0, 0])
    fitted(constructor, X_in, y_in, grouper=grouper)
    assert len(grouper.calls) == 1
    X_seen, y_seen = grouper.calls[0]
    assert X_seen is X_in and y_seen is y_in


@both
@pytest.mark.parametrize("answer", [[], (), np.array([], dtype=int)])
def test_an_empty_grouping_shares_one_hyperparameter(constructor, data, labelled, answer):
    X, y = training_data(constructor, data, labelled)
    model = fitted(constructor, X, y, grouper=lambda X, y: answer)
    default = fitted(constructor, X, y)
    np.testing.assert_array_equal(model.weights, default.weights)
    np.testing.assert_array_equal(model.hyperparameters, default.hyperparameters)


@both
def test_grouping_as_integers_of_any_kind(constructor, data, labelled):
    X, y = training_data(constructor, data, labelled)
    expected = fitted(constructor, X, y, grouper=lambda X, y: [1, 0, 1])
    for answer in ((1, 0, 1), np.array([1, 0, 1]), np.array([1, 0, 1], dtype=np.int8),
                   [True, False, True]):
        model = fitted(constructor, X, y, grouper=lambda X, y: answer)
        np.testing.assert_array_equal(model.weights, expected.weights)


def test_minus_one_leaves_a_feature_unpenalized(labelled):
    X, y = labelled
    model = fitted(LOGISTIC, X, y, grouper=lambda X, y: [-1, 0, 0], tolerance=1e-8)
    assert model.hyperparameters.shape == (1,)
    problem = LogisticProblem(X, y, groups=[-1, 0, 0])
    np.testing.assert_allclose(model.weights, problem.input_weights(model.hyperparameters),
                               rtol=1e-6)
    penalized = LogisticProblem(X, y)
    assert not np.allclose(model.weights, penalized.input_weights(model.hyperparameters),
                           rtol=1e-3)


def test_groups_follow_the_grouper(labelled):
    X, y = labelled
    model = fitted(LOGISTIC, X, y, grouper=lambda X, y: [1, 0, 1], tolerance=1e-8)
    h = model.hyperparameters
    problem = LogisticProblem(X, y, groups=[1, 0, 1])
    np.testing.assert_allclose(model.weights, problem.input_weights(h), rtol=1e-6)
    swapped = LogisticProblem(X, y, groups=[0, 1, 0])
    assert not np.allclose(model.weights, swapped.input_weights(h), rtol=1e-3)


@both
@pytest.mark.parametrize(
    "answer, error, message",
    [
        ([0, 1], RuntimeError, "^variable groupings not correct$"),
        ([0, 1, 0, 0], RuntimeError, "^variable groupings not correct$"),
        ([0, 2, 0], RuntimeError, "^variable groupings not correct$"),
        ([1, 1, 1], RuntimeError, "^variable groupings not correct$"),
        ([-2, 0, 0], RuntimeError, "^variable groupings not correct$"),
        (iter([0, 0, 0]), TypeError, "^not an iterable$"),
        (["a", 0, 0], TypeError, None),
        (None, TypeError, None),
        (7, TypeError, None),
    ],
)
def test_bad_groupings(constructor, data, labelled, answer, error, message, capfd):
    X, y = training_data(constructor, data, labelled)
    model = fitted(constructor, X, y)
    weights = model.weights
    model_grouped = constructor(grouper=lambda X, y: answer)
    with pytest.raises(error, match=message):
        model_grouped.fit(X, y)
    assert capfd.readouterr().err == ""
    if constructor is LOGISTIC:
        with pytest.raises(error, match=message):
            model_grouped.make_objective(X, y)
    np.testing.assert_array_equal(model.weights, weights)


@both
@pytest.mark.parametrize("keyword", ["init0", "grouper"])
def test_a_raising_callback_keeps_the_previous_fit(constructor, data, labelled, keyword):
    X, y = training_data(constructor, data, labelled)
    model = fitted(constructor, X, y)
    weights = model.weights
    failing = constructor(**{keyword: raise_failure})
    with pytest.raises(CallbackFailure):
        failing.fit(X, y)
    np.testing.assert_array_equal(model.weights, weights)


@both
@pytest.mark.parametrize("keyword", ["init0", "grouper"])
def test_a_callback_that_refits_the_same_model(constructor, data, labelled, keyword):
    # The callback runs in the middle of fit and replaces the model's data
    # and fit with others; the outer fit goes on with its own data.
    X, y = training_data(constructor, data, labelled)
    holder = {}
    inner_calls = []

    def callback(*arguments):
        if not inner_calls:
            inner_calls.append(arguments)
            holder["model"].fit(X[:20], y[:20])
        return [1.0] * arguments[0] if keyword == "init0" else [0, 0, 0]

    model = constructor(**{keyword: callback})
    holder["model"] = model
    model.fit(X, y)
    reference = constructor(**{keyword: lambda *a: [1.0] * a[0] if keyword == "init0"
                               else [0, 0, 0]})
    reference.fit(X, y)
    np.testing.assert_array_equal(model.weights, reference.weights)
    del holder["model"]  # breaks the cycle model -> callback -> holder -> model
