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
