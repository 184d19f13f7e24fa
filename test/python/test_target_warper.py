"""_TargetWarper: the latent values of targets, their derivatives, the
inversion, and the warper's life apart from its model."""

import math
import subprocess
import sys

import numpy as np
import pytest

import veltra_impl
from warped_reference import Warping

THETA = [0.9, 1.7, -0.1, 0.5, 3.0, 0.4]
Y_TRAIN = np.array([0.3, 1.2, 2.5, 0.8, 4.0, 1.1, 0.05, 2.2, 7.5, 1.6])


@pytest.fixture
def warper():
    model = veltra_impl.WarpedLinearRegressionModel(num_steps=2)
    return model.make_warper(THETA, Y_TRAIN)


@pytest.fixture
def reference():
    return Warping(THETA, Y_TRAIN)


def test_type_and_documentation(warper):
    cls = type(warper)
    assert cls is veltra_impl._TargetWarper
    assert f"{cls.__module__}.{cls.__qualname__}" == "veltra_impl._TargetWarper"
    assert cls.__doc__ == "_TargetWarper"
    docs = {
        "compute_latent": "compute the latent values corresponding to given target values",
        "compute_latent_with_derivative":
            "compute the latent values corresponding to given target values with their "
            "derivatives",
        "invert": "compute the target vector that warps to the given latents",
        "parameters": "Return the parameters for the warping of the target space",
    }
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__ == doc
    assert {name for name in dir(cls) if not name.startswith("__")} == set(docs)
    with pytest.raises(TypeError):
        veltra_impl._TargetWarper()
    with pytest.raises(AttributeError):
        warper.parameters = [0.0] * 6


def test_parameters_are_theta(warper):
    parameters = warper.parameters
    assert parameters.dtype == np.float64
    np.testing.assert_array_equal(parameters, THETA)


@pytest.mark.parametrize("convert", [list, tuple, np.array], ids=["list", "tuple", "numpy"])
def test_compute_latent_is_the_tanh_warping(warper, reference, convert):
    y = [-3.0, 0.0, 0.5, 1.7, 10.0, 1e3]
    latent = warper.compute_latent(convert(y))
    assert isinstance(latent, np.ndarray) and latent.dtype == np.float64
    np.testing.assert_allclose(latent, reference.latent(y), rtol=1e-13, atol=1e-15)


def test_latent_training_targets_keep_the_mean_of_the_normalized_targets(warper):
    # The steps are centred over the training targets: with centred targets
    # the latent training targets have mean 0.
    assert abs(warper.compute_latent(Y_TRAIN).mean()) < 1e-15


def test_compute_latent_with_derivative(warper, reference):
    y = np.linspace(-2.0, 9.0, 23)
    result = warper.compute_latent_with_derivative(list(y))
    assert isinstance(result, tuple) and len(result) == 2
    latent, derivative = result
    assert latent.shape == derivative.shape == (23,)
    np.testing.assert_array_equal(latent, warper.compute_latent(y))
    np.testing.assert_allclose(derivative, reference.derivative(y), rtol=1e-13)
    # Central differences of compute_latent itself.
    h = 1e-6
    differences = (warper.compute_latent(y + h) - warper.compute_latent(y - h)) / (2 * h)
    np.testing.assert_allclose(derivative, differences, rtol=1e-6)
    assert np.all(derivative >= 1.0 / reference.scale)  # f' >= 1: the warping increases


@pytest.mark.parametrize("method", ["compute_latent", "compute_latent_with_derivative",
                                    "invert"])
def test_empty_input_gives_empty_vectors(warper, method):
    result = getattr(warper, method)([])
    for vector in result if isinstance(result, tuple) else (result,):
        assert isinstance(vector, np.ndarray) and vector.shape == (0,)


@pytest.mark.parametrize("tolerance", [1e-3, 1e-5, 1e-10])
def test_invert_undoes_compute_latent_to_its_tolerance(warper, reference, tolerance):
    y = np.array([-5.0, -0.7, 0.0, 0.3, 1.2, 2.5, 7.5, 40.0])
    z = warper.compute_latent(y)
    recovered = warper.invert(z, tolerance)
    # The tolerance is relative, in latent space.
    residual = np.abs(reference.latent(recovered) - z)
    assert np.all(residual <= tolerance * np.maximum(np.abs(z), 1.0))
    np.testing.assert_allclose(recovered, y, rtol=50 * tolerance, atol=50 * tolerance)


def test_invert_default_tolerance_is_1e_5(warper):
    z = np.linspace(-0.3, 0.4, 9)
    np.testing.assert_array_equal(warper.invert(z), warper.invert(z, 1e-5))
    np.testing.assert_array_equal(warper.invert(z), warper.invert(latent=z, tolerance=1e-5))
    assert not np.array_equal(warper.invert(z, 1e-12), warper.invert(z, 1e-2))


def test_invert_solves_values_around_flat_and_steep_parts():
    # A steep step makes f nearly jump: the bracketed Halley iteration still
    # finds every preimage, matched against bisection.
    model = veltra_impl.WarpedLinearRegressionModel()
    theta = [2.0, 6.0, 0.0]
    warper = model.make_warper(theta, Y_TRAIN)
    steep = Warping(theta, Y_TRAIN)
    z = np.linspace(-6.0, 6.0, 41)
    np.testing.assert_allclose(warper.invert(z, 1e-12), steep.invert(z), rtol=1e-9, atol=1e-9)


def test_invert_converges_for_tiny_latent_values(warper, reference):
    # |r| < tolerance * |z| cannot be met below the rounding of f; such values
    # still resolve to the preimage of 0.
    tiny = [1e-17, -1e-300, 5e-324, 0.0]
    np.testing.assert_allclose(warper.invert(tiny), reference.invert(np.zeros(4)), rtol=1e-9)


@pytest.mark.parametrize("tolerance", [0.0, -1e-5, math.nan, -math.inf])
def test_invert_refuses_a_tolerance_not_above_zero(warper, tolerance):
    with pytest.raises(RuntimeError, match="^tolerance must be greater than 0$"):
        warper.invert([0.1], tolerance)


def test_invert_tolerance_is_checked_before_the_latent_values(warper):
    with pytest.raises(RuntimeError, match="^tolerance must be greater than 0$"):
        warper.invert(iter([0.1]), 0.0)


@pytest.mark.parametrize(
    "latent, message",
    [
        ([0.1, math.inf], "solver_error"),
        ([-math.inf], "solver_error"),
        ([0.2, math.nan], "solver_max_iterations_exceeded_error"),
    ],
)
def test_solver_errors_reach_python(warper, latent, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        warper.invert(latent)


def test_infinite_latent_values_do_not_hang_the_interpreter():
    # Run apart, so that a hang fails the test instead of the whole run.
    program = (
        "import veltra_impl, math\n"
        "w = veltra_impl.WarpedLinearRegressionModel().make_warper([1.0, 1.0, 0.0], [1, 2, 3])\n"
        "for z in ([math.inf], [-math.inf], [1e308, -1e308]):\n"
        "    try:\n"
        "        w.invert(z)\n"
        "    except RuntimeError:\n"
        "        pass\n"
        "print('done')\n"
    )
    finished = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                              timeout=60)
    assert finished.stdout == "done\n", finished.stderr


@pytest.mark.parametrize(
    "method, arguments, error",
    [
        ("compute_latent", (iter([1.0]),), TypeError),
        ("compute_latent", (1.0,), TypeError),
        ("compute_latent", (["x"],), TypeError),
        ("compute_latent", (), TypeError),
        ("compute_latent", ([1.0], [2.0]), TypeError),
        ("compute_latent_with_derivative", ((x for x in [1.0]),), TypeError),
        ("invert", ([0.1], "tight"), TypeError),
        ("invert", (None,), TypeError),
    ],
)
def test_bad_arguments_raise(warper, method, arguments, error):
    with pytest.raises(error):
        getattr(warper, method)(*arguments)


def test_keywords_of_the_methods(warper):
    np.testing.assert_array_equal(warper.compute_latent(target=[1.0]), warper.compute_latent([1.0]))
    latent, derivative = warper.compute_latent_with_derivative(target=[1.0])
    assert latent.shape == derivative.shape == (1,)
    with pytest.raises(TypeError):
        warper.compute_latent(y=[1.0])


def test_warper_outlives_its_model():
    model = veltra_impl.WarpedLinearRegressionModel()
    warper = model.make_warper([0.5, 1.5, 0.2], Y_TRAIN)
    expected = warper.compute_latent(Y_TRAIN)
    del model
    np.testing.assert_array_equal(warper.compute_latent(Y_TRAIN), expected)
    np.testing.assert_allclose(warper.invert(expected, 1e-12), Y_TRAIN, rtol=1e-9)
