"""Fits on data of huge or tiny magnitude.

With `normalize` on, every model works on centred and scaled columns and
targets, so multiplying X or y by a power of two (an exact operation) must
give the same fit: predictions on the scaled inputs equal the unscaled ones
(times the factor for y). Squaring deviations beyond about 1e154 overflows
and below about 1e-154 underflows; the column and target scales must not.
"""

import numpy as np
import pytest

import veltra_impl

HUGE = 2.0**1000  # about 1e301
TINY = 2.0**-1000  # about 1e-301

MODELS = {
    "ridge": lambda: veltra_impl.RidgeRegressionModel(),
    "logistic": lambda: veltra_impl.LogisticRegressionModel(),
    "linear_linked": lambda: veltra_impl.LinearLinkedRegressionModel(),
    "warped": lambda: veltra_impl.WarpedLinearRegressionModel(init0=lambda n: [0.5] * n),
}


def problem(name):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 3))
    latent = X @ [1.0, -2.0, 0.5] + 0.3 * rng.normal(size=30)
    if name == "logistic":
        return X, (latent > 0).astype(float)
    if name == "warped":
        return X, np.exp(latent / 3)
    return X, latent


def fitted_predictions(name, X, y):
    model = MODELS[name]()
    model.fit(X, y)
    return model.predict(X)


@pytest.mark.parametrize("factor", [HUGE, TINY], ids=["huge", "tiny"])
@pytest.mark.parametrize("name", sorted(MODELS))
def test_scaled_features_give_the_same_fit(name, factor):
    X, y = problem(name)
    expected = fitted_predictions(name, X, y)
    actual = fitted_predictions(name, X * factor, y)
    np.testing.assert_allclose(actual, expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("factor", [HUGE, TINY], ids=["huge", "tiny"])
@pytest.mark.parametrize("name", ["ridge", "linear_linked", "warped"])
def test_scaled_targets_give_scaled_predictions(name, factor):
    X, y = problem(name)
    expected = fitted_predictions(name, X, y)
    actual = fitted_predictions(name, X, y * factor)
    assert np.all(np.isfinite(actual))
    np.testing.assert_allclose(actual / factor, expected, rtol=1e-9, atol=1e-12)


def test_huge_targets_keep_finite_weights():
    X, y = problem("ridge")
    for model in (veltra_impl.RidgeRegressionModel(), veltra_impl.LinearLinkedRegressionModel()):
        model.fit(X, y * 1e300)
        assert np.all(np.isfinite(model.weights))
        assert np.all(np.isfinite(model.predict(X)))


def test_warper_of_huge_targets_is_not_flat():
    # The warper normalizes targets by their spread; an overflowing spread
    # sent every target to latent 0.
    model = veltra_impl.WarpedLinearRegressionModel()
    warper = model.make_warper([1.0, 1.0, 0.0], [1e300, -1e300])
    latent = warper.compute_latent([1e300, -1e300])
    assert latent[0] > 0 > latent[1]


# Features near the smallest double: the normalized fit is sound, but its
# weights divided by the column scales pass the largest double. Such a model
# would predict NaN, so the fit fails and the previous one stays. The warped
# model keeps input units only with `normalize` off.
OVERFLOWING = {
    "ridge": (veltra_impl.RidgeRegressionModel, {"score": "loocv"},
              ("weights", "regularization", "score", "within_tolerance")),
    "logistic": (veltra_impl.LogisticRegressionModel, {},
                 ("weights", "hyperparameters", "within_tolerance")),
    "linear_linked": (veltra_impl.LinearLinkedRegressionModel, {},
                      ("weights", "hyperparameters", "within_tolerance")),
    "warped": (veltra_impl.WarpedLinearRegressionModel,
               {"normalize": 0, "init0": lambda n: [0.5] * n},
               ("regressors", "noise_variance", "within_tolerance")),
}
MODEL_NAMES = {
    "ridge": "RidgeRegressionModel",
    "logistic": "LogisticRegressionModel",
    "linear_linked": "LinearLinkedRegressionModel",
    "warped": "WarpedLinearRegressionModel",
}


def snapshot(model, names, X):
    values = {name: np.copy(getattr(model, name)) for name in names}
    values["predictions"] = model.predict(X)
    if hasattr(model, "warper"):
        values["warping"] = np.copy(model.warper.parameters)
    return values


def expect_overflow_refused(model, name, X, y):
    with pytest.raises(RuntimeError) as raised:
        model.fit(X, y)
    assert str(raised.value) == f"failed to fit {MODEL_NAMES[name]}"
    assert isinstance(raised.value.__cause__, RuntimeError)
    assert str(raised.value.__cause__) == "the fitted weights are not finite"


@pytest.mark.parametrize("name", sorted(OVERFLOWING))
def test_weights_beyond_the_largest_double_fail_the_fit_and_keep_the_previous_one(name):
    make, keywords, attributes = OVERFLOWING[name]
    X, y = problem(name)
    tiny = X * 2.0**-1030 + 2.0**-1030

    fresh = make(**keywords)
    expect_overflow_refused(fresh, name, tiny, y)
    with pytest.raises(RuntimeError, match="^model not fit$"):
        fresh.predict(X)

    model = make(**keywords)
    model.fit(X, y)
    before = snapshot(model, attributes, X)
    expect_overflow_refused(model, name, tiny, y)
    after = snapshot(model, attributes, X)
    for key, value in before.items():
        np.testing.assert_array_equal(after[key], value, err_msg=key)


def test_the_reported_tiny_features_fail_the_ridge_fit():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((60, 4))
    y = X @ [1, -1, 0.5, 0] + rng.standard_normal(60)
    model = veltra_impl.RidgeRegressionModel(score="loocv")
    expect_overflow_refused(model, "ridge", X * 1e-308 + 1e-308, y)
