"""_Objective, as made by a logistic model's make_objective: the approximate
leave-one-out criterion of the penalty's hyperparameters."""

import array
import gc

import numpy as np
import pytest

import veltra_impl
from linear_linked_reference import (LogisticProblem, finite_difference_gradient,
                                     finite_difference_jacobian, scaled_gradient)

PENALTIES = ["l2", "l1", "elasticnet", "bridge"]


def make_objective(X, y, **keywords):
    keywords.setdefault("tolerance", 1e-10)  # tight inner solves for the comparisons
    return veltra_impl.LogisticRegressionModel(**keywords).make_objective(X, y)


def test_objective_type_names_and_documentation(labelled):
    objective = make_objective(*labelled)
    cls = type(objective)
    assert cls is veltra_impl._Objective
    assert cls.__name__ == "_Objective"
    assert cls.__module__ == "norla"
    assert f"{cls.__module__}.{cls.__qualname__}" == "norla._Objective"
    assert cls.__doc__ == "_Objective"
    docs = {
        "compute_value": "compute the value of an objective at a given point",
        "compute_gradient": "compute the gradient of an objective at a given point",
        "compute_hessian": "compute the hessian of an objective at a given point",
    }
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__ == doc
    assert not cls.rebase.__doc__
    public = {name for name in dir(cls) if not name.startswith("__")}
    assert public == {*docs, "rebase"}
    with pytest.raises(TypeError):
        veltra_impl._Objective()


@pytest.mark.parametrize(
    "keywords, dimension",
    [
        ({}, 1),
        ({"fit_intercept": 0}, 1),
        ({"penalty": "l1"}, 1),
        ({"penalty": "elasticnet"}, 2),
        ({"penalty": "bridge"}, 2),
        ({"grouper": lambda X, y: [0, 1, 0]}, 2),
        ({"grouper": lambda X, y: [0, 1, 2], "penalty": "bridge"}, 6),
        ({"grouper": lambda X, y: [-1, 0, 0]}, 1),
        ({"grouper": lambda X, y: []}, 1),
        ({"grouper": lambda X, y: [-1, -1, -1]}, 0),
    ],
)
def test_dimension_is_the_number_of_hyperparameters(labelled, keywords, dimension):
    objective = make_objective(*labelled, **keywords)
    point = [0.8] * dimension
    assert np.isfinite(objective.compute_value(point))
    assert objective.compute_gradient(point).shape == (dimension,)
    assert objective.compute_hessian(point).shape == (dimension, dimension)
    for wrong in ([0.8] * (dimension + 1), [0.8] * (dimension - 1) if dimension else [0.8] * 2):
        for method in (objective.compute_value, objective.compute_gradient,
                       objective.compute_hessian, objective.rebase):
            with pytest.raises(RuntimeError, match="^dimensionality error$"):
                method(wrong)


@pytest.mark.parametrize("fit_intercept, normalize", [(1, 1), (0, 1), (1, 0), (0, 0)])
def test_value_is_the_approximate_leave_one_out_loss(labelled, fit_intercept, normalize):
    X, y = labelled
    objective = make_objective(X, y, fit_intercept=fit_intercept, normalize=normalize)
    problem = LogisticProblem(X, y, fit_intercept, normalize)
    for h in (0.05, 0.4, 1.0, 3.0):
        assert objective.compute_value([h]) == pytest.approx(problem.aloocv([h]), rel=1e-8)


def test_value_with_groups_and_an_unpenalized_feature(labelled):
    X, y = labelled
    objective = make_objective(X, y, grouper=lambda X, y: [1, -1, 0])
    problem = LogisticProblem(X, y, groups=[1, -1, 0])
    for h in ([0.3, 1.5], [2.0, 0.1]):
        assert objective.compute_value(h) == pytest.approx(problem.aloocv(h), rel=1e-8)


def points(dimension):
    rng = np.random.default_rng(dimension)
    return [0.3 + rng.random(dimension) for _ in range(2)]


@pytest.mark.parametrize("penalty, per_group", [("l2", 1), ("l1", 1), ("elasticnet", 2),
                                                ("bridge", 2)])
@pytest.mark.parametrize("grouper, groups", [(None, 1), (lambda X, y: [0, 1, 0], 2)])
def test_gradient_and_hessian_match_finite_differences(labelled, penalty, per_group, grouper,
                                                        groups):
    objective = make_objective(*labelled, penalty=penalty, grouper=grouper)
    # The inner solves are accurate to about 1e-9 of the value: steps of 1e-4
    # keep both that noise and the truncation error near 1e-5 of the scale.
    for h in points(per_group * groups):
        gradient = objective.compute_gradient(h)
        expected = finite_difference_gradient(objective.compute_value, h, step=1e-4)
        np.testing.assert_allclose(gradient, expected, rtol=1e-4,
                                   atol=1e-4 * (1 + np.abs(expected).max()))
        hessian = objective.compute_hessian(h)
        expected = finite_difference_jacobian(objective.compute_gradient, h, step=1e-4)
        np.testing.assert_allclose(hessian, expected, rtol=1e-4,
                                   atol=1e-4 * (1 + np.abs(expected).max()))


def test_hessian_is_exactly_symmetric(labelled):
    objective = make_objective(*labelled, penalty="bridge", grouper=lambda X, y: [0, 1, 2])
    hessian = objective.compute_hessian([0.7, 1.2, 0.4, 1.1, 0.9, 1.3])
    assert hessian.shape == (6, 6)
    np.testing.assert_array_equal(hessian, hessian.T)
    assert np.all(np.isfinite(hessian))


def test_fitted_hyperparameters_minimize_the_objective(labelled):
    X, y = labelled
    tolerance = 1e-6
    model = veltra_impl.LogisticRegressionModel(tolerance=tolerance)
    model.fit(X, y)
    objective = model.make_objective(X, y)
    h = model.hyperparameters
    assert model.within_tolerance
    # The search stops once the scaled gradient is below sqrt(tolerance).
    assert scaled_gradient(objective, h) < np.sqrt(tolerance)
    assert np.all(np.linalg.eigvalsh(objective.compute_hessian(h)) > 0)
    value = objective.compute_value(h)
    for step in (1e-2, -1e-2, 1e-1, -1e-1):
        assert value <= objective.compute_value(h + step)
    # The independent criterion has its minimum there too.
    problem = LogisticProblem(X, y)
    assert problem.aloocv(h) == pytest.approx(value, rel=1e-8)
    assert abs(finite_difference_gradient(problem.aloocv, h, step=1e-4)[0]) < 1e-4


def test_point_accepts_any_sequence_of_numbers(labelled):
    objective = make_objective(*labelled, grouper=lambda X, y: [0, 1, 0])
    expected = objective.compute_value([0.5, 1.5])
    for point in ((0.5, 1.5), np.array([0.5, 1.5]), array.array("d", [0.5, 1.5]),
                  np.array([1.5, 9.0, 0.5])[::-2], memoryview(array.array("d", [0.5, 1.5])),
                  [np.float32(0.5), 1.5], {0.5: "a dict iterates over its keys", 1.5: ""}):
        assert objective.compute_value(point) == expected
    assert objective.compute_value(x=[0.5, 1.5]) == expected


@pytest.mark.parametrize(
    "arguments, keywords, error, message",
    [
        ((), {}, TypeError, None),
        (([1.0], [1.0]), {}, TypeError, None),
        ((), {"point": [1.0]}, TypeError, None),
        ((iter([1.0]),), {}, TypeError, "^not an iterable$"),
        ((["a"],), {}, TypeError, None),
        ((None,), {}, TypeError, None),
        ((1.0,), {}, TypeError, None),
    ],
)
def test_bad_points_raise(labelled, arguments, keywords, error, message):
    objective = make_objective(*labelled)
    for method in (objective.compute_value, objective.compute_gradient,
                   objective.compute_hessian, objective.rebase):
        with pytest.raises(error, match=message):
            method(*arguments, **keywords)
    assert np.isfinite(objective.compute_value([1.0]))


def test_undefined_points_raise_and_leave_the_objective_usable(labelled):
    objective = make_objective(*labelled)
    expected = objective.compute_value([1.0])
    nan = float("nan")
    with pytest.raises(RuntimeError, match="^value not defined$"):
        objective.compute_value([nan])
    with pytest.raises(RuntimeError, match="^gradient not defined$"):
        objective.compute_gradient([nan])
    with pytest.raises(RuntimeError, match="^hessian not defined$"):
        objective.compute_hessian([nan])
    assert objective.rebase([nan]) is None  # the warm start stays as it was
    assert objective.compute_value([1.0]) == pytest.approx(expected, rel=1e-10)
    assert np.isfinite(objective.compute_gradient([1.0])).all()


def test_rebase_returns_none_and_keeps_the_results(labelled):
    objective = make_objective(*labelled, grouper=lambda X, y: [0, 1, 0])
    a, b = [0.5, 1.5], [2.0, 0.2]
    value, gradient = objective.compute_value(a), objective.compute_gradient(a)
    assert objective.rebase(x=b) is None
    # Only the inner solve's start moves: the criterion stays the same.
    assert objective.compute_value(b) == pytest.approx(make_objective(
        *labelled, grouper=lambda X, y: [0, 1, 0]).compute_value(b), rel=1e-8)
    assert objective.compute_value(a) == pytest.approx(value, rel=1e-8)
    np.testing.assert_allclose(objective.compute_gradient(a), gradient, rtol=1e-6)


def test_make_objective_stores_nothing(labelled):
    X, y = labelled
    model = veltra_impl.LogisticRegressionModel()
    model.make_objective(X, y)
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights
    model.fit(X, y)
    weights = model.weights
    model.make_objective(X[:20], y[:20])
    np.testing.assert_array_equal(model.weights, weights)


@pytest.mark.parametrize(
    "transform, message",
    [
        (lambda X, y: (X, y[:-1]), "^feature_matrix and target_vector are mismatched$"),
        (lambda X, y: (X, np.arange(len(y)) % 3), "^invalid_target_error$"),
        (lambda X, y: (X, np.full(len(y), 1.0)), "^invalid_target_error$"),
    ],
)
def test_make_objective_reports_the_native_message(labelled, transform, message, capfd):
    model = veltra_impl.LogisticRegressionModel()
    with pytest.raises(RuntimeError, match=message):
        model.make_objective(*transform(*labelled))
    assert capfd.readouterr().err == ""  # only fit writes to standard error


def test_make_objective_grouper_errors(labelled):
    X, y = labelled
    calls = []
    model = veltra_impl.LogisticRegressionModel(
        grouper=lambda *arguments: calls.append(arguments) or [0, 1])
    with pytest.raises(RuntimeError, match="^variable groupings not correct$"):
        model.make_objective(X, y)
    assert calls[0][0] is X and calls[0][1] is y


def test_objective_outlives_its_model_and_data(labelled):
    X, y = labelled
    model = veltra_impl.LogisticRegressionModel(tolerance=1e-10)
    objective = model.make_objective(X.copy(), list(y))
    del model
    gc.collect()
    assert objective.compute_value([0.4]) == pytest.approx(
        LogisticProblem(X, y).aloocv([0.4]), rel=1e-8)


def test_only_the_logistic_model_makes_objectives():
    assert hasattr(veltra_impl._LogisticRegressionModel, "make_objective")
    for cls in (veltra_impl._RidgeRegressionModel, veltra_impl._LinearLinkedRegressionModelModel):
        assert not hasattr(cls, "make_objective")
