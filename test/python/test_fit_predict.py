"""Fitting and predicting: numerical truth, errors and the model's life."""

import numpy as np
import pytest

import veltra_impl
from conftest import fitted, loo_sum, ridge_reference


@pytest.mark.parametrize("score", ["loocv", "gcv", "range_risk"])
@pytest.mark.parametrize("fit_intercept, normalize", [(1, 1), (0, 1), (1, 0), (0, 0)])
def test_weights_are_the_ridge_fit_at_the_reported_penalties(data, score, fit_intercept,
                                                             normalize):
    X, y = data
    model = fitted(X, y, score=score, fit_intercept=fit_intercept, normalize=normalize,
                   grouping_mode="none")
    weights, intercept = ridge_reference(X, y, model.regularization, fit_intercept, normalize)
    np.testing.assert_allclose(model.weights, weights, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(model.predict(X), X @ weights[:3] + intercept, rtol=1e-9)


def test_predictions_agree_with_weights_and_intercept(data):
    X, y = data
    model = fitted(X, y)
    intercept = model.predict(np.zeros((1, 3)))[0]
    rng = np.random.default_rng(1)
    X_new = rng.normal(size=(6, 3))
    predictions = model.predict(X_new)
    assert predictions.dtype == np.float64 and predictions.shape == (6,)
    np.testing.assert_allclose(predictions, X_new @ model.weights[:3] + intercept, rtol=1e-12)


def test_loocv_score_is_the_leave_one_out_error_at_a_minimum():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(30, 8))
    y = X @ rng.normal(scale=0.3, size=8) + rng.normal(size=30)
    model = fitted(X, y, score="loocv", tolerance=1e-10)
    penalties = model.regularization
    assert model.within_tolerance is True
    assert penalties[0] > 0.1  # an interior minimum
    assert model.score == pytest.approx(loo_sum(X, y, penalties), rel=1e-9)
    for factor in (0.97, 1.03):
        assert loo_sum(X, y, penalties * factor) > model.score


def test_attributes_of_a_fitted_model(data):
    X, y = data
    model = fitted(X, y, grouping_mode="none")
    assert isinstance(model.score, float)
    assert isinstance(model.within_tolerance, bool)
    for name in ("weights", "regularization", "hyperparameters", "regularization_groups"):
        value = getattr(model, name)
        assert isinstance(value, np.ndarray) and value.dtype == np.float64
    np.testing.assert_array_equal(model.hyperparameters, model.regularization)
    assert model.weights.shape == (4,)
    assert model.regularization.shape == (3,)
    assert list(model.regularization_groups) == [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("name", ["weights", "regularization", "hyperparameters",
                                  "regularization_groups", "score", "within_tolerance"])
def test_attributes_before_a_fit_raise_model_not_fit(name):
    model = veltra_impl.RidgeRegressionModel()
    with pytest.raises(RuntimeError, match="^model not fit$"):
        getattr(model, name)


@pytest.mark.parametrize("arguments", [(np.zeros((2, 3)),), (), ("not a matrix",), (1, 2)])
def test_predict_before_a_fit_raises_model_not_fit_first(arguments):
    model = veltra_impl.RidgeRegressionModel()
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.predict(*arguments)


@pytest.mark.parametrize("fit_intercept, columns", [(1, 2), (1, 4), (0, 4), (0, 2)])
def test_predict_with_other_column_count_raises(data, fit_intercept, columns):
    X, y = data
    model = fitted(X, y, fit_intercept=fit_intercept)
    with pytest.raises(RuntimeError, match="^X is incorrect shape$"):
        model.predict(np.zeros((5, columns)))


def test_predict_zero_rows_gives_empty_vector(data):
    model = fitted(*data)
    predictions = model.predict(np.zeros((0, 3)))
    assert predictions.shape == (0,) and predictions.dtype == np.float64


@pytest.mark.parametrize(
    "X, y, cause",
    [
        (np.zeros((40, 3)), np.zeros(39), "feature_matrix and target_vector are mismatched"),
        (np.zeros((0, 3)), np.zeros(0), None),
        (np.ones((2, 3)), np.ones(2), None),
        (np.full((5, 1), np.nan), np.ones(5), None),
    ],
)
def test_failed_fit_reports_its_cause(capfd, X, y, cause):
    model = veltra_impl.RidgeRegressionModel()
    with pytest.raises(RuntimeError, match="^failed to fit RidgeRegressionModel$") as raised:
        model.fit(X, y)
    assert capfd.readouterr().err == ""  # the ridge fit reports through the exception only
    assert isinstance(raised.value.__cause__, RuntimeError)
    if cause is not None:
        assert str(raised.value.__cause__) == cause
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights


def test_failed_fit_keeps_the_previous_model(data):
    X, y = data
    model = fitted(X, y)
    weights, predictions = model.weights, model.predict(X)
    with pytest.raises(RuntimeError, match="failed to fit"):
        model.fit(X[:, :2], y[:5])
    with pytest.raises(RuntimeError, match="not correct"):
        model_with_grouper = veltra_impl.RidgeRegressionModel(grouper=lambda X, y: [0, 2, 0])
        model_with_grouper.fit(X, y)
    np.testing.assert_array_equal(model.weights, weights)
    np.testing.assert_array_equal(model.predict(X), predictions)


class Switchable:
    """A callback that answers normally until told to misbehave."""

    def __init__(self, normal):
        self.normal = normal
        self.failure = None

    def __call__(self, *arguments):
        if self.failure is None:
            return self.normal(*arguments)
        return self.failure(*arguments)


def raise_lookup_error(*arguments):
    raise LookupError("callback refused")


def test_a_fit_failing_at_any_stage_keeps_the_previous_model(data):
    X, y = data
    grouper = Switchable(lambda X, y: [0] + [1] * (X.shape[1] - 1))
    init0 = Switchable(lambda n: [0.1] * n)
    model = veltra_impl.RidgeRegressionModel(grouper=grouper, init0=init0)
    model.fit(X, y)
    names = ("weights", "regularization", "regularization_groups", "score",
             "within_tolerance")
    before = [getattr(model, name) for name in names]
    predictions = model.predict(X)
    X_nan = X[:, :2].copy()
    X_nan[0, 0] = np.nan
    stages = [
        ("matrix conversion", (np.zeros(40), y), None, None, TypeError),
        ("vector conversion", (X, iter(y)), None, None, TypeError),
        ("length check", (X[:, :2], y[:5]), None, None, RuntimeError),
        ("grouper raising", (X[:, :2], y), raise_lookup_error, None, LookupError),
        ("grouper answer", (X[:, :2], y), lambda X, y: [0, 2], None, RuntimeError),
        ("init0 raising", (X[:, :2], y), None, raise_lookup_error, LookupError),
        ("init0 answer", (X[:, :2], y), None, lambda n: [0.1] * (n + 1), RuntimeError),
        ("native fit", (X_nan, y), None, None, RuntimeError),
    ]
    for stage, arguments, grouper_failure, init0_failure, error in stages:
        grouper.failure, init0.failure = grouper_failure, init0_failure
        with pytest.raises(error):
            model.fit(*arguments)
        for name, value in zip(names, before):
            np.testing.assert_array_equal(getattr(model, name), value, err_msg=stage)
        np.testing.assert_array_equal(model.predict(X), predictions, err_msg=stage)


def test_second_fit_replaces_the_model(data):
    X, y = data
    model = fitted(X, y)
    model.fit(X[:, :2], y)
    np.testing.assert_array_equal(model.weights, fitted(X[:, :2], y).weights)
    assert model.predict(X[:, :2]).shape == (40,)
    with pytest.raises(RuntimeError, match="X is incorrect shape"):
        model.predict(X)


def test_num_groups_groups_features_by_weight():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(200, 6))
    y = X @ [4.0, 4.1, 0.0, 0.01, 4.05, 0.02] + rng.normal(scale=0.1, size=200)
    calls = []

    def init0(n):
        calls.append(n)
        return [0.1] * n

    model = fitted(X, y, num_groups=2, init0=init0, score="loocv")
    groups = model.regularization_groups
    assert calls[0] == 1 and calls[1] == len(set(groups)) <= 2
    assert groups[0] == groups[1] == groups[4] != groups[2] == groups[3] == groups[5]
    assert groups[0] == 1.0  # group 0 holds the smallest squared weights


# With one penalty per feature the generalised cross-validation criterion is
# built on the singular vectors of the design's triangular factor. Their signs
# are the kit's arbitrary choice, which rounding-level changes of correlated,
# centred unit-norm columns flip; the fit must not follow them.
@pytest.mark.parametrize("seed", [0, 3])
def test_per_feature_gcv_fit_is_stable_under_rounding_changes_of_the_design(seed):
    rng = np.random.default_rng(seed)
    n, p = 442, 10
    X = rng.normal(size=(n, p)) @ rng.normal(size=(p, p))
    X -= X.mean(axis=0)
    X /= np.linalg.norm(X, axis=0)
    y = X @ rng.normal(size=p) * 100 + rng.normal(size=n) * 50 + 150
    base = veltra_impl.RidgeRegressionModel(score="gcv", grouping_mode="none")
    base.fit(X, y)
    for _ in range(6):
        nearby = veltra_impl.RidgeRegressionModel(score="gcv", grouping_mode="none")
        nearby.fit(X * (1 + 1e-15 * rng.uniform(-1, 1, size=X.shape)), y)
        np.testing.assert_allclose(nearby.weights, base.weights, rtol=0,
                                   atol=1e-8 * np.abs(base.weights).max())
