"""The warped model and _TargetWarper leak or lose no reference, whatever the
road through them."""

import gc
import math
import sys

import numpy as np
import pytest

import veltra_impl
from conftest import LyingSequence, Shaped


def counts(*objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


@pytest.fixture(scope="module")
def skewed():
    rng = np.random.default_rng(8)
    X = rng.normal(size=(30, 2))
    y = np.exp(X @ [0.4, -0.3] + 0.2 * rng.normal(size=30))
    return X, y


def test_inputs_keep_their_counts_after_many_calls(skewed):
    X, y = skewed
    X_rows = Shaped([tuple(row) for row in X], X.shape)
    y_list = list(y)
    theta = [0.5, 1.2, 0.1]
    init0 = lambda n: [0.3, 0.8, 0.1]  # noqa: E731
    objects = (X, y, X_rows, y_list, theta, init0, *X_rows.rows, *y_list[:3], np, np.ndarray)
    before = counts(*objects)
    for _ in range(30):
        model = veltra_impl.WarpedLinearRegressionModel(init0=init0)
        model.fit(X, y)
        model.fit(X_rows, y_list)
        model.predict(X)
        model.predict(X_rows)
        model.predict_latent_with_stddev(X_rows)
        model.regressors, model.noise_variance, model.within_tolerance
        warper = model.warper
        made = model.make_warper(theta, y_list)
        for w in (warper, made):
            w.parameters
            w.invert(w.compute_latent(y_list))
            w.invert(latent=y_list[:5], tolerance=1e-8)
            w.compute_latent_with_derivative(y)
        del warper, made
    del model
    assert counts(*objects) == before


def test_failures_keep_the_counts(skewed):
    X, y = skewed

    class CallbackError(Exception):
        pass

    def raising(n):
        raise CallbackError()

    too_long = LyingSequence(list(y) + [1.0], len(y))
    wrong_size = [0.1] * 4
    bad_theta = [0.1, "a", 0.3]
    objects = (X, y, raising, too_long, wrong_size, bad_theta, CallbackError)
    fitted_model = veltra_impl.WarpedLinearRegressionModel()
    fitted_model.fit(X, y)
    warper = fitted_model.warper

    def fail_all():
        failures = [
            (lambda: veltra_impl.WarpedLinearRegressionModel(init0=raising).fit(X, y),
             CallbackError),
            (lambda: veltra_impl.WarpedLinearRegressionModel(init0=lambda n: wrong_size)
             .fit(X, y), RuntimeError),
            (lambda: fitted_model.fit(X, too_long), RuntimeError),
            (lambda: fitted_model.fit(X, y[:5]), RuntimeError),
            (lambda: fitted_model.fit(np.column_stack([X, X]), y), RuntimeError),
            (lambda: fitted_model.predict(np.zeros((2, 3))), RuntimeError),
            (lambda: fitted_model.predict(np.array([[math.nan, 0.0]])), RuntimeError),
            (lambda: fitted_model.predict_latent_with_stddev(too_long), AttributeError),
            (lambda: fitted_model.make_warper(bad_theta, y), TypeError),
            (lambda: fitted_model.make_warper(wrong_size, y), RuntimeError),
            (lambda: warper.invert([math.inf]), RuntimeError),
            (lambda: warper.invert(wrong_size, 0.0), RuntimeError),
            (lambda: warper.compute_latent(too_long), RuntimeError),
            (lambda: veltra_impl.WarpedLinearRegressionModel(num_steps=0), RuntimeError),
        ]
        for call, error in failures:
            with pytest.raises(error):
                call()

    before = counts(*objects)
    for _ in range(20):
        fail_all()
    assert counts(*objects) == before


def test_model_releases_init0_when_freed(skewed):
    init0 = lambda n: [0.3, 0.8, 0.1]  # noqa: E731
    before = counts(init0)
    model = veltra_impl.WarpedLinearRegressionModel(init0=init0)
    assert counts(init0) == [before[0] + 1]
    model.fit(*skewed)
    del model
    assert counts(init0) == before


def test_results_are_independent_arrays(skewed):
    model = veltra_impl.WarpedLinearRegressionModel()
    model.fit(*skewed)
    regressors = model.regressors
    regressors[:] = 0.0
    assert np.any(model.regressors != 0.0)
    parameters = model.warper.parameters
    parameters[:] = 0.0
    assert np.any(model.warper.parameters != 0.0)
