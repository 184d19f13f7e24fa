"""The init0 and grouper callables."""

import numpy as np
import pytest

import veltra_impl
from conftest import CallbackFailure, Recorder, fitted, raise_failure


@pytest.mark.parametrize("grouping_mode, expected", [("all", 1), ("none", 3),
                                                     ("feature_bias", 1)])
def test_init0_is_called_with_the_number_of_hyperparameters(data, grouping_mode, expected):
    init0 = Recorder(lambda n: [0.5] * n)
    fitted(*data, init0=init0, grouping_mode=grouping_mode)
    assert len(init0.calls) == 1
    (n,) = init0.calls[0]
    assert type(n) is int and n == expected


def test_init0_gives_the_start_point(data):
    X, y = data
    # Any sized iterable serves; a start other than the default 0.1 shows.
    start = fitted(X, y, init0=lambda n: np.full(n, 0.5), grouping_mode="none")
    moved = fitted(X, y, init0=lambda n: (0.5,) * n, grouping_mode="none")
    np.testing.assert_array_equal(start.weights, moved.weights)
    assert not np.array_equal(start.weights, fitted(X, y, grouping_mode="none").weights)


@pytest.mark.parametrize(
    "init0, error, message",
    [
        (lambda n: [0.5], RuntimeError, "^initialization incorrect size$"),
        (lambda n: [0.5] * (n + 1), RuntimeError, "^initialization incorrect size$"),
        (lambda n: [], RuntimeError, "^initialization incorrect size$"),
        (lambda n: iter([0.5] * n), TypeError, "^not an iterable$"),
        (lambda n: ["x"] * n, TypeError, None),
        (lambda n: None, TypeError, None),
        (lambda: [0.5], TypeError, None),
        (42, AttributeError, "__call__"),
    ],
)
def test_init0_errors_reach_python(data, init0, error, message):
    model = veltra_impl.RidgeRegressionModel(init0=init0, grouping_mode="none")
    with pytest.raises(error, match=message):
        model.fit(*data)


@pytest.mark.parametrize("keyword", ["init0", "grouper"])
def test_a_raising_callback_passes_its_own_exception(data, keyword):
    model = veltra_impl.RidgeRegressionModel(**{keyword: raise_failure})
    with pytest.raises(CallbackFailure, match="from the callback"):
        model.fit(*data)


def test_grouper_receives_the_objects_given_to_fit(data):
    X, y = data
    X_list = X.tolist()
    y_list = y.tolist()

    class ShapedRows:
        shape = X.shape

        def __iter__(self):
            return iter(X_list)

    X_object = ShapedRows()
    grouper = Recorder([0, 0, 0])
    fitted(X_object, y_list, grouper=grouper)
    assert len(grouper.calls) == 1
    received_X, received_y = grouper.calls[0]
    assert received_X is X_object and received_y is y_list


def test_grouper_groups_are_used(data):
    X, y = data
    model = fitted(X, y, grouper=lambda X, y: [0, 0, 1], score="loocv")
    assert list(model.regularization_groups) == [0.0, 0.0, 1.0]
    penalties = model.regularization
    assert penalties[0] == penalties[1]
    assert len(penalties) == 3
    # The same as num_groups would give for that partition, through another road.
    shared = fitted(X, y, grouper=lambda X, y: np.zeros(3), score="loocv")
    np.testing.assert_array_equal(shared.weights, fitted(X, y, score="loocv").weights)


def test_grouper_numbers_given_as_floats_must_be_whole():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(30, 2))
    y = X @ [1.0, 0.1] + rng.normal(size=30)
    whole = fitted(X, y, grouper=lambda X, y: [1.0, 0.0])
    exact = fitted(X, y, grouper=lambda X, y: [1, 0])
    assert list(whole.regularization_groups) == [1.0, 0.0]
    np.testing.assert_array_equal(whole.weights, exact.weights)
    for answer in ([1.7, 0.2], [-0.5, 0.9]):
        with pytest.raises(TypeError, match="^expected a whole number, got"):
            fitted(X, y, grouper=lambda X, y: answer)


@pytest.mark.parametrize(
    "answer, error, message",
    [
        ([0, 2, 0], RuntimeError, "^variable groupings not correct$"),
        ([1, 1, 1], RuntimeError, "^variable groupings not correct$"),
        ([-1, 0, 0], RuntimeError, "^variable groupings not correct$"),
        ([float("nan"), 0, 0], TypeError, "^expected a whole number, got nan$"),
        ([float("inf"), 0, 0], TypeError, "^expected a whole number, got inf$"),
        ([1e300, 0, 0], RuntimeError, "^variable groupings not correct$"),
        ([-1e300, 0, 0], RuntimeError, "^variable groupings not correct$"),
        ([0], RuntimeError, "^variable groupings not sized correct$"),
        ([0, 0, 0, 0], RuntimeError, "^variable groupings not sized correct$"),
        ([], RuntimeError, "^variable groupings not sized correct$"),
        (iter([0, 0, 0]), TypeError, "^not an iterable$"),
        (["a", 0, 0], TypeError, None),
        (None, TypeError, None),
    ],
)
def test_grouper_answers_that_are_refused(data, answer, error, message):
    model = veltra_impl.RidgeRegressionModel(grouper=lambda X, y: answer)
    with pytest.raises(error, match=message):
        model.fit(*data)


def test_grouper_that_is_not_callable(data):
    model = veltra_impl.RidgeRegressionModel(grouper=3)
    with pytest.raises(AttributeError, match="__call__"):
        model.fit(*data)


def test_grouper_takes_precedence_over_num_groups(data):
    X, y = data
    with_both = fitted(X, y, grouper=lambda X, y: [0, 1, 0], num_groups=3)
    assert list(with_both.regularization_groups) == [0.0, 1.0, 0.0]


def test_callback_that_refits_the_same_model(data):
    """The grouper refits the model it serves, with other data, in the middle
    of the outer fit; the outer fit must still use its own data and win."""
    X, y = data
    rng = np.random.default_rng(9)
    X_other = rng.normal(size=(25, 5))
    y_other = rng.normal(size=25)
    depth = []

    def grouper(X_seen, y_seen):
        if not depth:
            depth.append(1)
            model.fit(X_other, y_other)  # nested: replaces the model's data
            assert model.weights.shape == (6,)
        return [0] * X_seen.shape[1]

    model = veltra_impl.RidgeRegressionModel(grouper=grouper)
    model.fit(X, y)
    np.testing.assert_array_equal(model.weights, fitted(X, y).weights)
    assert model.predict(X).shape == (40,)


def test_init0_that_refits_the_same_model_and_then_fails(data):
    X, y = data
    calls = []

    def init0(n):
        calls.append(n)
        if len(calls) == 1:
            model.fit(X[:, :2], y)  # nested fit succeeds
            raise CallbackFailure("outer start point refused")
        return [0.1] * n

    model = veltra_impl.RidgeRegressionModel(init0=init0)
    with pytest.raises(CallbackFailure):
        model.fit(X, y)
    # The nested fit is the model now; the failed outer fit left it alone.
    np.testing.assert_array_equal(model.weights, fitted(X[:, :2], y).weights)


def test_matrix_whose_iteration_refits_the_model(data):
    """predict converts X first; X's own iteration refits the model with
    another column count, so the check must use the model as it is after."""
    X, y = data
    model = fitted(X, y)

    class Refitting:
        shape = (2, 3)

        def __iter__(self):
            model.fit(X[:, :2], y)
            return iter([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])

    with pytest.raises(RuntimeError, match="^X is incorrect shape$"):
        model.predict(Refitting())
    assert model.weights.shape == (3,)
