"""WarpedLinearRegressionModel: keywords, fitting, predictions, attributes,
make_warper and failures, checked against independent numpy computations."""

import math
import subprocess
import sys

import numpy as np
import pytest

import veltra_impl
from conftest import Shaped
from warped_reference import Warping, linear_fit, negative_log_likelihood, predictions

ATTRIBUTES = {
    "regressors": "Return the regressors of the underlying linear model",
    "noise_variance": "Return the noise variance of the underlying linear model",
    "warper": "Return the warper for the model",
    "within_tolerance": "Whether the tolerance was met",
}


@pytest.fixture(scope="module")
def skewed():
    """Positive, skewed targets: a log-normal linear model."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(50, 3)) * [1.0, 2.0, 0.5] + [1.0, 0.0, -1.0]
    y = np.exp(0.4 * (X @ [0.5, -0.3, 0.8]) + 0.3 * rng.normal(size=50))
    return X, y


def fitted(X, y, **keywords):
    model = veltra_impl.WarpedLinearRegressionModel(**keywords)
    model.fit(X, y)
    return model


def default_start(count):
    """The default start point: std::mt19937 seeded with 0, each entry
    2u - 1 with u = (r0 + r1 2^32) / 2^64 from two 32-bit outputs."""
    generator = np.random.MT19937()
    generator._legacy_seeding(0)
    raw = generator.random_raw(2 * count).astype(np.float64)
    u = (raw[0::2] + raw[1::2] * 2.0**32) / 2.0**64
    return list(2.0 * u - 1.0)


def test_type_names_and_documentation():
    assert veltra_impl.WarpedLinearRegressionModel.__doc__ == (
        "Constructs a warped linear regression model")
    model = veltra_impl.WarpedLinearRegressionModel()
    cls = type(model)
    assert cls is veltra_impl._WarpedLinearRegressionModel
    assert f"{cls.__module__}.{cls.__qualname__}" == "veltra_impl._WarpedLinearRegressionModel"
    assert cls.__doc__ == "_WarpedLinearRegressionModel"
    methods = {
        "fit": "fit the model",
        "make_warper": "make a warper for the given parameters",
        "predict_latent_with_stddev": "make predictions for latent targets",
        "predict": "make predictions",
    }
    for name, doc in {**methods, **ATTRIBUTES}.items():
        assert getattr(cls, name).__doc__ == doc
    # No make_objective: the type is registered with its first method table.
    assert {name for name in dir(cls) if not name.startswith("__")} == {*methods, *ATTRIBUTES}
    with pytest.raises(TypeError):
        veltra_impl._WarpedLinearRegressionModel()


def test_fit_reaches_the_minimum_of_the_warped_likelihood(skewed):
    X, y = skewed
    model = fitted(X, y, tolerance=1e-10)
    theta = model.warper.parameters
    assert theta.shape == (3,)
    value = negative_log_likelihood(theta, X, y)
    h = 1e-4
    for j in range(3):
        step = h * np.eye(3)[j] * max(1.0, abs(theta[j]))
        assert negative_log_likelihood(theta + step, X, y) >= value - 1e-9
        assert negative_log_likelihood(theta - step, X, y) >= value - 1e-9
    # The warping matters for skewed targets: far better than the identity.
    assert value < negative_log_likelihood([0.0, 0.0, 0.0], X, y) - 5.0


@pytest.mark.parametrize("fit_intercept, normalize", [(1, 1), (0, 1), (1, 0), (0, 0)])
def test_linear_model_and_predictions_match_the_reference(skewed, fit_intercept, normalize):
    X, y = skewed
    if not fit_intercept:
        X = X - X.mean(axis=0) + 0.01  # uncentred data must still be modelled sensibly
    model = fitted(X, y, fit_intercept=fit_intercept, normalize=normalize)
    theta = model.warper.parameters
    center, scale = bool(fit_intercept), bool(normalize)
    regressors, noise_variance, _ = linear_fit(theta, X, y, center, scale)
    np.testing.assert_allclose(model.regressors, regressors, rtol=1e-9, atol=1e-12)
    assert model.noise_variance == pytest.approx(noise_variance, rel=1e-9)

    rng = np.random.default_rng(3)
    X_new = X[:7] + rng.normal(scale=0.3, size=(7, 3))
    means, deviations, expected = predictions(theta, X, y, X_new, center, scale)
    result = model.predict_latent_with_stddev(X_new)
    assert isinstance(result, tuple) and len(result) == 2
    np.testing.assert_allclose(result[0], means, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(result[1], deviations, rtol=1e-9)
    assert np.all(result[1] >= math.sqrt(model.noise_variance))
    # Each node is inverted to a relative 1e-5 in latent space.
    np.testing.assert_allclose(model.predict(X_new), expected, rtol=2e-5)


def test_warper_attribute_is_the_fitted_warping(skewed):
    X, y = skewed
    model = fitted(X, y)
    warper = model.warper
    assert type(warper) is veltra_impl._TargetWarper
    reference = Warping(warper.parameters, y)
    # The amplitude is large (a^2 ~ 5e3), and with it the rounding of each term.
    np.testing.assert_allclose(warper.compute_latent(y), reference.latent(y), rtol=1e-12,
                               atol=1e-11)
    # make_warper on the training targets rebuilds the same warping.
    rebuilt = model.make_warper(warper.parameters, y)
    np.testing.assert_allclose(rebuilt.compute_latent(y), warper.compute_latent(y), rtol=1e-14,
                               atol=1e-15)


@pytest.mark.parametrize(
    "X_of, y_of",
    [
        (lambda X: Shaped([list(row) for row in X], X.shape), list),
        (lambda X: Shaped([tuple(row) for row in X], X.shape), tuple),
        (lambda X: X.copy(order="F"), lambda y: y.tolist()),
    ],
    ids=["lists", "tuples", "fortran-numpy"],
)
def test_sequences_and_numpy_arrays_give_the_same_model(skewed, X_of, y_of):
    X, y = skewed
    expected = fitted(X, y)
    model = fitted(X_of(X), y_of(y))
    np.testing.assert_array_equal(model.warper.parameters, expected.warper.parameters)
    np.testing.assert_array_equal(model.regressors, expected.regressors)
    np.testing.assert_array_equal(model.predict(X_of(X[:4])), expected.predict(X[:4]))
    for got, want in zip(model.predict_latent_with_stddev(X_of(X[:4])),
                         expected.predict_latent_with_stddev(X[:4])):
        np.testing.assert_array_equal(got, want)


def test_attribute_types(skewed):
    model = fitted(*skewed)
    assert model.regressors.dtype == np.float64 and model.regressors.shape == (3,)
    assert isinstance(model.noise_variance, float)
    assert isinstance(model.within_tolerance, bool)
    for name in ATTRIBUTES:
        with pytest.raises(AttributeError):
            setattr(model, name, 1.0)


def test_defaults_are_the_documented_keywords(skewed):
    X, y = skewed
    default = fitted(X, y)
    explicit = fitted(X, y, init0=None, fit_intercept=1, normalize=1, num_steps=1,
                      tolerance=1e-4)
    np.testing.assert_array_equal(default.warper.parameters, explicit.warper.parameters)
    np.testing.assert_array_equal(default.regressors, explicit.regressors)


@pytest.mark.parametrize(
    "keyword, documented, other",
    [
        ("init0", None, lambda n: [0.5, 1.0, 0.0]),
        ("fit_intercept", 1, 0),
        ("normalize", 1, 0),
        ("num_steps", 1, 2),
        ("tolerance", 1e-4, 1e-10),
    ],
)
def test_each_default_is_its_documented_value(skewed, keyword, documented, other):
    X, y = skewed
    default = fitted(X, y).warper.parameters
    same = fitted(X, y, **{keyword: documented}).warper.parameters
    changed = fitted(X, y, **{keyword: other}).warper.parameters
    np.testing.assert_array_equal(same, default)
    assert changed.shape != default.shape or not np.array_equal(changed, default)


def test_default_start_is_seeded_uniform_draws(skewed):
    X, y = skewed
    calls = []

    def init0(n):
        calls.append(n)
        return default_start(n)

    for num_steps in (1, 2):
        started = fitted(X, y, num_steps=num_steps, init0=init0)
        default = fitted(X, y, num_steps=num_steps)
        np.testing.assert_array_equal(started.warper.parameters, default.warper.parameters)
    assert calls == [3, 6]


def test_a_dead_start_step_is_redrawn(skewed):
    # With a = b = 0 a step has no gradient and no curvature: only the
    # re-draws of the fit's budget can bring it to life.
    X, y = skewed
    model = fitted(X, y, init0=lambda n: [0.0] * n)
    a, b, _ = model.warper.parameters
    assert a != 0.0 and b != 0.0
    reached = negative_log_likelihood(model.warper.parameters, X, y)
    assert reached < negative_log_likelihood([0.0, 0.0, 0.0], X, y) - 5.0
    assert reached == pytest.approx(
        negative_log_likelihood(fitted(X, y).warper.parameters, X, y), abs=1e-3)


def test_num_steps_sizes_the_parameters(skewed):
    X, y = skewed
    assert fitted(X, y, num_steps=3).warper.parameters.shape == (9,)


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"tolerance": 0.0}, "tolerance must be greater than 0"),
        ({"tolerance": -1e-4}, "tolerance must be greater than 0"),
        ({"tolerance": math.nan}, "tolerance must be greater than 0"),
        ({"num_steps": 0}, "num_steps must be greater than 0"),
        ({"num_steps": -2}, "num_steps must be greater than 0"),
        ({"num_steps": 0, "tolerance": 0.0}, "tolerance must be greater than 0"),
    ],
)
def test_bad_keyword_values_raise_runtime_error(keywords, message):
    with pytest.raises(RuntimeError) as raised:
        veltra_impl.WarpedLinearRegressionModel(**keywords)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "keywords",
    [
        {"fit_intercept": "yes"},
        {"normalize": None},
        {"num_steps": 1.5},
        {"num_steps": "2"},
        {"num_steps": 2**40},
        {"tolerance": "small"},
        {"score": "gcv"},
    ],
)
def test_bad_keyword_types_raise_type_error(keywords):
    with pytest.raises((TypeError, OverflowError)):
        veltra_impl.WarpedLinearRegressionModel(**keywords)


def test_positional_arguments_follow_keyword_order(skewed):
    X, y = skewed
    model = veltra_impl.WarpedLinearRegressionModel(None, 1, 1, 2)
    model.fit(X, y)
    assert model.warper.parameters.shape == (6,)


def test_init0_answers(skewed):
    X, y = skewed
    model = veltra_impl.WarpedLinearRegressionModel(init0=lambda n: [0.1] * (n + 1))
    with pytest.raises(RuntimeError, match="^initialization incorrect size$"):
        model.fit(X, y)

    class Refused(Exception):
        pass

    def refusing(n):
        raise Refused()

    with pytest.raises(Refused):
        veltra_impl.WarpedLinearRegressionModel(init0=refusing).fit(X, y)
    with pytest.raises(AttributeError):  # init0 is called through its __call__
        veltra_impl.WarpedLinearRegressionModel(init0=3).fit(X, y)


@pytest.mark.parametrize(
    "make_data, cause",
    [
        (lambda X, y: (X, y[:-1]), "feature_matrix and target_vector are mismatched"),
        (lambda X, y: (X[:3], y[:3]),
         "number of features must be less than the number of data points"),
        (lambda X, y: (X[:2, :2], y[:2]),
         "number of features must be less than the number of data points"),
        (lambda X, y: (X[:4], y[:4]),
         "number of features must be less than the number of data points minus one when the "
         "data are centred"),
        (lambda X, y: (np.column_stack([X, X[:, 0]]), y),
         "feature_matrix has linear dependent columns"),
        (lambda X, y: (np.column_stack([X, 3.0 * X[:, 1] - X[:, 2]]), y),
         "feature_matrix has linear dependent columns"),
        (lambda X, y: (np.zeros((0, 3)), np.zeros(0)),
         "number of features must be less than the number of data points"),
    ],
    ids=["mismatched", "p=n", "p>n", "p=n-1 centred", "duplicate column", "combination",
         "no rows"],
)
def test_failed_fits_name_the_model_and_keep_the_previous_one(skewed, capfd, make_data,
                                                              cause):
    X, y = skewed
    model = fitted(X, y)
    regressors, parameters = model.regressors, model.warper.parameters
    capfd.readouterr()
    with pytest.raises(RuntimeError) as raised:
        model.fit(*make_data(X, y))
    assert str(raised.value) == "failed to fit WarpedLinearRegressionModel"
    assert isinstance(raised.value.__cause__, RuntimeError)
    assert str(raised.value.__cause__) == cause
    assert capfd.readouterr() == ("", "")  # the warped fit writes nothing
    np.testing.assert_array_equal(model.regressors, regressors)
    np.testing.assert_array_equal(model.warper.parameters, parameters)


def test_one_residual_without_centring_fits(skewed):
    X, y = skewed
    model = fitted(X[:4], y[:4], fit_intercept=0)
    assert model.regressors.shape == (3,)


def test_undefined_start_point_fails_the_fit(skewed):
    X, y = skewed
    model = veltra_impl.WarpedLinearRegressionModel(init0=lambda n: [math.nan] * n)
    with pytest.raises(RuntimeError, match="^failed to fit WarpedLinearRegressionModel$"):
        model.fit(X, y)


def test_conversion_errors_pass_unchanged(skewed):
    X, y = skewed
    model = veltra_impl.WarpedLinearRegressionModel()
    with pytest.raises(AttributeError):
        model.fit(X.tolist(), y)
    with pytest.raises(TypeError, match="^not an iterable$"):
        model.fit(X, iter(y))
    with pytest.raises(TypeError, match="^improper dimensions for a matrix$"):
        model.fit(y, y)
    with pytest.raises(TypeError):
        model.fit(X)


@pytest.mark.parametrize("call", [
    lambda m: m.regressors,
    lambda m: m.noise_variance,
    lambda m: m.warper,
    lambda m: m.within_tolerance,
    lambda m: m.predict(np.zeros((2, 3))),
    lambda m: m.predict(None),  # the missing model is reported before the argument
    lambda m: m.predict(),
    lambda m: m.predict_latent_with_stddev(np.zeros((2, 3))),
    lambda m: m.predict_latent_with_stddev("bad"),
])
def test_model_not_fit(call):
    model = veltra_impl.WarpedLinearRegressionModel()
    with pytest.raises(RuntimeError, match="^model not fit$"):
        call(model)


@pytest.mark.parametrize("method", ["predict", "predict_latent_with_stddev"])
def test_predictions_check_the_column_count(skewed, method):
    model = fitted(*skewed)
    for columns in (2, 4):
        with pytest.raises(RuntimeError, match="^X is incorrect shape$"):
            getattr(model, method)(np.zeros((5, columns)))


def test_predict_latent_parses_under_its_short_name(skewed):
    model = fitted(*skewed)
    with pytest.raises(TypeError, match="predict_latent"):
        model.predict_latent_with_stddev()


def test_no_rows_give_empty_predictions(skewed):
    model = fitted(*skewed)
    no_rows = np.zeros((0, 3))
    assert model.predict(no_rows).shape == (0,)
    means, deviations = model.predict_latent_with_stddev(no_rows)
    assert means.shape == deviations.shape == (0,)


def test_nan_features_make_predict_raise_the_solver_error(skewed):
    model = fitted(*skewed)
    X_new = np.array([[0.0, 0.0, 0.0], [math.nan, 0.0, 0.0]])
    with pytest.raises(RuntimeError, match="^solver_max_iterations_exceeded_error$"):
        model.predict(X_new)
    means, deviations = model.predict_latent_with_stddev(X_new)
    assert np.isfinite(means[0]) and math.isnan(means[1])


def test_infinite_and_huge_features_do_not_hang_predict():
    # Run apart, so that a hang fails the test instead of the whole run.
    program = (
        "import math, numpy as np, veltra_impl\n"
        "rng = np.random.default_rng(0)\n"
        "X = rng.normal(size=(30, 2)); y = np.exp(X @ [0.4, -0.2] + 0.1 * rng.normal(size=30))\n"
        "m = veltra_impl.WarpedLinearRegressionModel(); m.fit(X, y)\n"
        "for row in ([math.inf, 0.0], [-math.inf, 0.0], [1e200, 0.0], [1e300, -1e300]):\n"
        "    try:\n"
        "        print(m.predict(np.array([row])))\n"
        "    except RuntimeError as error:\n"
        "        print(error)\n"
        "print('done')\n"
    )
    finished = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                              timeout=120)
    assert finished.stdout.endswith("done\n"), finished.stderr


def test_prediction_at_the_centre_of_the_data(skewed):
    # A row at the training means has latent mean ~0 (~1e-17 after rounding):
    # the inversion must still converge there.
    X, y = skewed
    model = fitted(X, y)
    prediction = model.predict(X.mean(axis=0, keepdims=True))
    assert np.isfinite(prediction[0])


def test_refit_replaces_the_model_and_old_warpers_keep_their_warping(skewed):
    X, y = skewed
    model = fitted(X, y)
    old_warper = model.warper
    old_parameters = old_warper.parameters
    old_latent = old_warper.compute_latent(y)
    model.fit(X[:30], y[:30] ** 2)
    assert not np.array_equal(model.warper.parameters, old_parameters)
    np.testing.assert_array_equal(old_warper.parameters, old_parameters)
    np.testing.assert_array_equal(old_warper.compute_latent(y), old_latent)
    np.testing.assert_array_equal(model.regressors, fitted(X[:30], y[:30] ** 2).regressors)
    del model
    np.testing.assert_array_equal(old_warper.compute_latent(y), old_latent)


def test_init0_refitting_the_same_model_does_not_corrupt_the_fit(skewed):
    # init0 refits the very model being fitted, on other data; the outer fit
    # must still end with its own data and result.
    X, y = skewed
    calls = []

    def refit_once(n):
        if not calls:
            calls.append(n)
            model.fit(X[:20], y[:20])
        return [0.3, 0.8, 0.1]

    model = veltra_impl.WarpedLinearRegressionModel(init0=refit_once)
    model.fit(X, y)
    expected = fitted(X, y, init0=lambda n: [0.3, 0.8, 0.1])
    np.testing.assert_array_equal(model.regressors, expected.regressors)


class TestMakeWarper:
    def test_works_before_any_fit_and_holds_theta(self):
        model = veltra_impl.WarpedLinearRegressionModel(num_steps=2)
        theta = (0.4, 1.1, -0.2, 0.9, 0.3, 0.5)
        warper = model.make_warper(theta, [1.0, 2.0, 4.0, 8.0])
        np.testing.assert_array_equal(warper.parameters, theta)
        with pytest.raises(RuntimeError, match="^model not fit$"):
            model.regressors

    @pytest.mark.parametrize("fit_intercept, normalize", [(1, 1), (0, 1), (1, 0), (0, 0)])
    def test_normalizes_y_as_a_fit_would(self, fit_intercept, normalize):
        theta = [0.7, 1.3, 0.2]
        y = np.array([0.5, 1.0, 2.5, 3.0, 9.0])
        model = veltra_impl.WarpedLinearRegressionModel(fit_intercept=fit_intercept,
                                                        normalize=normalize)
        warper = model.make_warper(theta=theta, y=y)
        reference = Warping(theta, y, bool(fit_intercept), bool(normalize))
        probe = np.linspace(-1.0, 10.0, 12)
        np.testing.assert_allclose(warper.compute_latent(probe), reference.latent(probe),
                                   rtol=1e-13, atol=1e-15)

    @pytest.mark.parametrize(
        "theta, y, error, message",
        [
            ([0.1, 0.2], [1.0, 2.0], RuntimeError, "^parameters are incorrect size$"),
            ([0.1] * 6, [1.0, 2.0], RuntimeError, "^parameters are incorrect size$"),
            ([], [1.0, 2.0], RuntimeError, "^parameters are incorrect size$"),
            ([0.1, 0.2, 0.3], [], RuntimeError, "^target_vector is empty$"),
            ([0.1, 0.2, 0.3], [1.0, float("nan")], RuntimeError,
             "^target_vector has non-finite entries$"),
            ([0.1, 0.2, 0.3], np.array([np.inf, 1.0, 2.0]), RuntimeError,
             "^target_vector has non-finite entries$"),
            ([0.1, 0.2, 0.3], [1.0, -np.inf, 2.0], RuntimeError,
             "^target_vector has non-finite entries$"),
            (iter([0.1, 0.2, 0.3]), [1.0], TypeError, "^not an iterable$"),
            (0.5, [1.0], TypeError, None),
            ([0.1, 0.2, 0.3], ["a"], TypeError, None),
        ],
    )
    def test_refuses_bad_arguments(self, theta, y, error, message):
        model = veltra_impl.WarpedLinearRegressionModel()
        with pytest.raises(error, match=message):
            model.make_warper(theta, y)
