"""LogisticRegressionModel and LinearLinkedRegressionModel: keywords, fit,
predict, predict_proba, attributes and their errors."""

import math

import numpy as np
import pytest

import veltra_impl
from conftest import Shaped, loo_sum, ridge_reference
from linear_linked_reference import LogisticProblem, finite_difference_gradient

LOGISTIC = veltra_impl.LogisticRegressionModel
LINEAR = veltra_impl.LinearLinkedRegressionModel
PENALTIES = ["l2", "l1", "elasticnet", "bridge"]


def training_data(constructor, data, labelled):
    return labelled if constructor is LOGISTIC else data


def fitted(constructor, X, y, **keywords):
    model = constructor(**keywords)
    model.fit(X, y)
    return model


both = pytest.mark.parametrize("constructor", [LOGISTIC, LINEAR],
                               ids=["logistic", "linear_linked"])


# The types


@pytest.mark.parametrize(
    "constructor, doc, name, methods",
    [
        (LOGISTIC, "Constructs a logistic regression model", "_LogisticRegressionModel",
         {"fit": "fit the model", "predict": "make predictions",
          "predict_proba": "make predictions",
          "make_objective": "return the optimization objective"}),
        (LINEAR, "Constructs a linear-linked regression model",
         "_LinearLinkedRegressionModelModel",
         {"fit": "fit the model", "predict": "make predictions"}),
    ],
)
def test_type_names_and_documentation(constructor, doc, name, methods):
    assert constructor.__doc__ == doc
    cls = type(constructor())
    assert cls is getattr(veltra_impl, name)
    assert cls.__name__ == name and cls.__doc__ == name
    assert f"{cls.__module__}.{cls.__qualname__}" == f"veltra_impl.{name}"
    attributes = {
        "weights": "Return the weight vector",
        "hyperparameters": "Return the regularization vector",
        "within_tolerance": "Whether the tolerance was met",
    }
    for member, member_doc in {**methods, **attributes}.items():
        assert getattr(cls, member).__doc__ == member_doc
    public = {member for member in dir(cls) if not member.startswith("__")}
    assert public == {*methods, *attributes}
    with pytest.raises(TypeError):
        cls()
    assert not hasattr(veltra_impl, "_LinearLinkedRegressionModel")


# Keywords


@both
def test_defaults_are_the_documented_keywords(constructor, data, labelled):
    X, y = training_data(constructor, data, labelled)
    default = fitted(constructor, X, y)
    explicit = fitted(constructor, X, y, init0=None, fit_intercept=1, normalize=1, penalty="l2",
                      grouper=None, tolerance=1e-4)
    positional = constructor(None, 1, 1, "l2", None, 1e-4)
    positional.fit(X, y)
    for model in (explicit, positional):
        np.testing.assert_array_equal(model.weights, default.weights)
        np.testing.assert_array_equal(model.hyperparameters, default.hyperparameters)


@both
@pytest.mark.parametrize(
    "keyword, documented, other",
    [
        ("init0", None, lambda n: [4.0] * n),
        ("fit_intercept", 1, 0),
        ("normalize", 1, 0),
        ("penalty", "l2", "l1"),
        ("grouper", None, lambda X, y: [0, 1, 2]),
        ("tolerance", 1e-4, 1e-1),
    ],
)
def test_each_default_is_its_documented_value(constructor, data, labelled, keyword, documented,
                                              other):
    X, y = training_data(constructor, data, labelled)
    default = fitted(constructor, X, y)
    same = fitted(constructor, X, y, **{keyword: documented})
    changed = fitted(constructor, X, y, **{keyword: other})
    np.testing.assert_array_equal(same.weights, default.weights)
    np.testing.assert_array_equal(same.hyperparameters, default.hyperparameters)
    assert not (np.array_equal(changed.weights, default.weights)
                and np.array_equal(changed.hyperparameters, default.hyperparameters))


@both
@pytest.mark.parametrize("tolerance", [0.0, -1e-3, math.nan, -math.inf])
def test_tolerance_must_be_positive(constructor, tolerance):
    with pytest.raises(RuntimeError, match="^tolerance must be greater than 0$"):
        constructor(tolerance=tolerance)
    # The tolerance is checked before the penalty.
    with pytest.raises(RuntimeError, match="^tolerance must be greater than 0$"):
        constructor(tolerance=tolerance, penalty="bogus")


@both
@pytest.mark.parametrize("penalty", ["L2", "ridge", "", "l2 ", "elastic_net", "lasso"])
def test_unknown_penalty(constructor, penalty):
    with pytest.raises(RuntimeError, match=f"^unknown penalty mode {penalty}$"):
        constructor(penalty=penalty)


@both
@pytest.mark.parametrize(
    "keywords",
    [
        {"fit_intercept": "yes"},
        {"fit_intercept": 1.5},
        {"normalize": None},
        {"penalty": b"l2"},
        {"penalty": 2},
        {"tolerance": "small"},
        {"bogus": 1},
        {"score": "gcv"},
    ],
)
def test_bad_keyword_types_are_type_errors(constructor, keywords):
    with pytest.raises(TypeError):
        constructor(**keywords)


@both
def test_too_many_positional_arguments(constructor):
    with pytest.raises(TypeError):
        constructor(None, 1, 1, "l2", None, 1e-4, 0)


@both
def test_callables_are_checked_only_at_fit(constructor, data, labelled):
    model = constructor(init0=42, grouper="not callable")
    with pytest.raises(AttributeError, match="__call__"):
        model.fit(*training_data(constructor, data, labelled))


def test_logistic_tolerance_reaches_both_searches(labelled):
    # A loose tolerance stops the weight search early too: the weights no
    # longer solve the inner problem at the reported hyperparameters.
    X, y = labelled
    tight = fitted(LOGISTIC, X, y, tolerance=1e-8)
    problem = LogisticProblem(X, y)
    np.testing.assert_allclose(tight.weights, problem.input_weights(tight.hyperparameters),
                               rtol=1e-6)
    loose = fitted(LOGISTIC, X, y, tolerance=0.5)
    assert not np.allclose(loose.weights, problem.input_weights(loose.hyperparameters),
                           rtol=1e-6)


# Fit and predict: logistic


@pytest.mark.parametrize("fit_intercept, normalize", [(1, 1), (0, 1), (1, 0), (0, 0)])
def test_logistic_fit_matches_the_reference(labelled, fit_intercept, normalize):
    X, y = labelled
    model = fitted(LOGISTIC, X, y, fit_intercept=fit_intercept, normalize=normalize,
                   tolerance=1e-8)
    problem = LogisticProblem(X, y, fit_intercept, normalize)
    h = model.hyperparameters
    assert h.shape == (1,) and model.within_tolerance
    assert model.weights.shape == (3 + fit_intercept,)
    np.testing.assert_allclose(model.weights, problem.input_weights(h), rtol=1e-6, atol=1e-9)
    # The hyperparameter minimizes the criterion.
    assert abs(finite_difference_gradient(problem.aloocv, h, step=1e-4)[0]) < 1e-3
    probabilities = model.predict_proba(X)
    assert probabilities.shape == (len(y), 2) and probabilities.dtype == np.float64
    np.testing.assert_allclose(probabilities[:, 1], problem.probabilities(h), rtol=1e-6)
    np.testing.assert_array_equal(probabilities[:, 0], 1.0 - probabilities[:, 1])
    np.testing.assert_array_equal(model.predict(X),
                                  np.where(probabilities[:, 1] >= 0.5, 7.0, 3.0))


def test_logistic_predicts_new_rows_in_input_units(labelled):
    X, y = labelled
    model = fitted(LOGISTIC, X, y, tolerance=1e-8)
    problem = LogisticProblem(X, y)
    w = problem.solve(model.hyperparameters)
    rows = np.array([[0.0, 0.0, 0.0], [2.5, -4.0, 1.0], [10.0, 10.0, -3.0]])
    design = (rows - problem.means) / problem.scales[:3]
    design = np.column_stack([design, np.full(3, 1.0 / np.sqrt(len(y)))])
    expected = 1.0 / (1.0 + np.exp(-(design @ w)))
    np.testing.assert_allclose(model.predict_proba(rows)[:, 1], expected, rtol=1e-5)


@pytest.mark.parametrize("labels", [(0.0, 1.0), (-1.0, 1.0), (3.0, 7.0), (7.0, -2.5)])
def test_logistic_labels_are_the_training_labels(labelled, labels):
    X, y = labelled
    low, high = labels
    mapped = np.where(y == 7.0, high, low)
    model = fitted(LOGISTIC, X, mapped)
    predictions = model.predict(X)
    assert set(predictions) <= set(labels)
    larger = model.predict_proba(X)[:, 1] >= 0.5
    np.testing.assert_array_equal(predictions, np.where(larger, max(labels), min(labels)))
    # Mostly right on the training data.
    assert np.mean(predictions == mapped) > 0.75


def test_logistic_accepts_lists_tuples_and_arrays(labelled):
    X, y = labelled
    expected = fitted(LOGISTIC, X, y)
    inputs = [
        (Shaped([list(row) for row in X], X.shape), list(y)),
        (Shaped([tuple(row) for row in X], X.shape), tuple(y)),
        (np.asfortranarray(X), np.array(y, dtype=np.float32).astype(float)),
        (X.astype(np.float32), [bool(label == 7.0) * 4.0 + 3.0 for label in y]),
    ]
    for X_in, y_in in inputs[:3]:
        model = fitted(LOGISTIC, X_in, y_in)
        np.testing.assert_array_equal(model.weights, expected.weights)
        np.testing.assert_array_equal(model.predict(X_in), expected.predict(X))
        np.testing.assert_array_equal(model.predict_proba(X_in), expected.predict_proba(X))
    model = fitted(LOGISTIC, *inputs[3])  # float32 features: rounded, close
    np.testing.assert_allclose(model.weights, expected.weights, rtol=1e-4)


# Fit and predict: linear-linked regression


@pytest.mark.parametrize("fit_intercept, normalize", [(1, 1), (0, 1), (1, 0), (0, 0)])
def test_linear_linked_fit_is_ridge_at_the_leave_one_out_optimum(data, fit_intercept,
                                                                 normalize):
    # With the squared error and a ridge penalty the approximate leave-one-out
    # loss is the exact one, and the weights are the ridge solution.
    X, y = data
    model = fitted(LINEAR, X, y, fit_intercept=fit_intercept, normalize=normalize,
                   tolerance=1e-8)
    h = model.hyperparameters
    assert h.shape == (1,) and model.within_tolerance
    weights, intercept = ridge_reference(X, y, h, fit_intercept, normalize)
    np.testing.assert_allclose(model.weights, weights, rtol=1e-7, atol=1e-12)
    def criterion(x):
        return loo_sum(X, y, x, fit_intercept, normalize)
    slope = finite_difference_gradient(criterion, h, step=1e-5)[0]
    assert abs(slope) < 1e-6 * (1 + criterion(h))
    rows = np.array([[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]])
    np.testing.assert_allclose(model.predict(rows), intercept + rows @ weights[:3], rtol=1e-9,
                               atol=1e-12)


def test_linear_linked_hyperparameter_matches_the_ridge_loocv_model():
    # Weak signal in much noise: the leave-one-out optimum is interior.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(30, 6))
    y = X @ [0.3, -0.2, 0.1, 0.0, 0.2, -0.1] + rng.normal(size=30)
    model = fitted(LINEAR, X, y, tolerance=1e-10)
    ridge = veltra_impl.RidgeRegressionModel(score="loocv", tolerance=1e-10)
    ridge.fit(X, y)
    np.testing.assert_allclose(np.abs(model.hyperparameters), np.abs(ridge.hyperparameters[:1]),
                               rtol=1e-4)
    np.testing.assert_allclose(model.predict(X), ridge.predict(X), rtol=1e-6)


@pytest.mark.parametrize("tolerance", [1e-2, 1e-3])
def test_linear_linked_tolerance_bounds_the_scaled_gradient(tolerance):
    # The search stops once |g| / sqrt(|H|) of the leave-one-out criterion is
    # below `tolerance` itself (not its square root, as for the logistic
    # model), whatever the start.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(30, 6))
    y = X @ [0.3, -0.2, 0.1, 0.0, 0.2, -0.1] + rng.normal(size=30)

    def criterion(h):
        return loo_sum(X, y, [h] * 6)

    for start in (0.05, 0.5, 1.0, 5.0):
        model = fitted(LINEAR, X, y, tolerance=tolerance, init0=lambda n: [start] * n)
        h = model.hyperparameters[0]
        assert model.within_tolerance
        step = 1e-4 * max(1.0, abs(h))
        slope = (criterion(h + step) - criterion(h - step)) / (2 * step)
        curvature = (criterion(h + step) - 2 * criterion(h) + criterion(h - step)) / step**2
        assert abs(slope) / np.sqrt(abs(curvature)) < tolerance


def test_linear_linked_accepts_lists_tuples_and_arrays(data):
    X, y = data
    expected = fitted(LINEAR, X, y)
    for X_in, y_in in [(Shaped([list(row) for row in X], X.shape), list(y)),
                       (Shaped([tuple(row) for row in X], X.shape), tuple(y)),
                       (np.asfortranarray(X), y[::-1][::-1])]:
        model = fitted(LINEAR, X_in, y_in)
        np.testing.assert_array_equal(model.weights, expected.weights)
        np.testing.assert_array_equal(model.predict(X_in), expected.predict(X))


def test_linear_linked_targets_keep_their_units(data):
    X, y = data
    model = fitted(LINEAR, X, y)
    shifted = fitted(LINEAR, X, 1000.0 * y)
    np.testing.assert_allclose(shifted.predict(X), 1000.0 * model.predict(X), rtol=1e-6)


# Both types


@both
@pytest.mark.parametrize("penalty, per_group", [("l2", 1), ("l1", 1), ("elasticnet", 2),
                                                ("bridge", 2)])
def test_every_penalty_fits_and_predicts(constructor, data, labelled, penalty, per_group):
    X, y = training_data(constructor, data, labelled)
    model = fitted(constructor, X, y, penalty=penalty, grouper=lambda X, y: [0, 1, 0])
    assert model.hyperparameters.shape == (2 * per_group,)
    assert model.weights.shape == (4,)
    assert np.all(np.isfinite(model.weights))
    predictions = model.predict(X)
    assert predictions.shape == (len(y),)
    if constructor is LOGISTIC:
        assert np.mean(predictions == y) > 0.75
    else:
        assert np.corrcoef(predictions, y)[0, 1] > 0.75


@both
def test_more_features_than_samples(constructor):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(12, 30))
    y = X[:, 0] - X[:, 1] + 0.1 * rng.normal(size=12)
    if constructor is LOGISTIC:
        y = (y > 0).astype(float)
    model = fitted(constructor, X, y)
    assert model.weights.shape == (31,) and np.all(np.isfinite(model.weights))
    assert model.predict(X).shape == (12,)


@both
def test_model_not_fit(constructor):
    model = constructor()
    for name in ("weights", "hyperparameters", "within_tolerance"):
        with pytest.raises(RuntimeError, match="^model not fit$"):
            getattr(model, name)
    methods = [model.predict] + ([model.predict_proba] if constructor is LOGISTIC else [])
    for method in methods:
        for arguments in [(np.zeros((2, 3)),), (), ("not a matrix",), (1, 2, 3)]:
            with pytest.raises(RuntimeError, match="^model not fit$"):
                method(*arguments)


@both
def test_predict_checks_the_columns(constructor, data, labelled):
    X, y = training_data(constructor, data, labelled)
    model = fitted(constructor, X, y)
    methods = [model.predict] + ([model.predict_proba] if constructor is LOGISTIC else [])
    for method in methods:
        for columns in (2, 4, 0):
            with pytest.raises(RuntimeError, match="^X is incorrect shape$"):
                method(np.zeros((5, columns)))
        assert method(np.zeros((0, 3))).shape[0] == 0
        assert method(X=X[:2]).shape[0] == 2
        with pytest.raises(TypeError):
            method()
        with pytest.raises(TypeError):
            method(X, X)
        with pytest.raises(AttributeError):
            method(X.tolist())  # rows without a shape
    without_intercept = fitted(constructor, X, y, fit_intercept=0)
    assert without_intercept.weights.shape == (3,)
    assert without_intercept.predict(X).shape == (len(y),)


@both
@pytest.mark.parametrize(
    "transform, cause",
    [
        (lambda X, y: (X, y[:-1]), "feature_matrix and target_vector are mismatched"),
        (lambda X, y: (X[:0], y[:0]), None),
        (lambda X, y: (np.where(np.arange(X.size).reshape(X.shape) == 4, np.inf, X), y),
         "feature_matrix has non-finite entries"),
    ],
)
def test_failed_fit_reports_on_standard_error(constructor, data, labelled, transform, cause,
                                              capfd):
    X, y = training_data(constructor, data, labelled)
    model = fitted(constructor, X, y)
    weights = model.weights
    name = "LogisticRegressionModel" if constructor is LOGISTIC else "LinearLinkedRegressionModel"
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=f"^failed to fit {name}$") as caught:
        model.fit(*transform(X, y))
    message = str(caught.value.__cause__)
    assert isinstance(caught.value.__cause__, RuntimeError)
    if cause is not None:
        assert message == cause
    assert capfd.readouterr().err == message + "\n"
    np.testing.assert_array_equal(model.weights, weights)  # the previous fit stays


@pytest.mark.parametrize("labels", [[0.0, 1.0, 2.0], [1.0], [0.0, math.nan], [0.0, math.inf]])
def test_logistic_needs_two_finite_labels(labelled, labels, capfd):
    X, _ = labelled
    y = np.resize(labels, len(X))
    model = LOGISTIC()
    with pytest.raises(RuntimeError, match="^failed to fit LogisticRegressionModel$") as caught:
        model.fit(X, y)
    assert str(caught.value.__cause__) == "invalid_target_error"
    assert capfd.readouterr().err == "invalid_target_error\n"
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights


@both
def test_second_fit_replaces_the_model(constructor, data, labelled):
    X, y = training_data(constructor, data, labelled)
    model = fitted(constructor, X, y)
    first = model.weights
    model.fit(X[:25], y[:25])
    np.testing.assert_array_equal(model.weights, fitted(constructor, X[:25], y[:25]).weights)
    assert not np.array_equal(model.weights, first)


@both
def test_attributes_are_read_only_new_arrays(constructor, data, labelled):
    X, y = training_data(constructor, data, labelled)
    model = fitted(constructor, X, y)
    assert isinstance(model.within_tolerance, bool)
    weights = model.weights
    weights[:] = 0.0
    assert np.any(model.weights != 0.0)
    for name in ("weights", "hyperparameters", "within_tolerance"):
        with pytest.raises(AttributeError):
            setattr(model, name, 1)


@both
def test_bad_inputs_to_fit_raise_type_errors(constructor, data, labelled, capfd):
    X, y = training_data(constructor, data, labelled)
    model = constructor()
    rows = [list(row) for row in X]
    for arguments in [(X.tolist(), y), (X, iter(y)), (X, None), (np.zeros(3), y), (X,),
                      (X, ["a"] * len(y)), (Shaped(rows, (len(y), -3)), y),
                      (Shaped(rows, [len(y), 3]), y), (Shaped(rows, (len(y), 3, 1)), y)]:
        with pytest.raises((TypeError, AttributeError)):
            model.fit(*arguments)
    # Rows that yield more or fewer items than the shape announces.
    for arguments in [(Shaped(rows, (len(y) - 1, 3)), y[:-1]), (Shaped(rows, (len(y), 2)), y),
                      (Shaped(rows[:-1], X.shape), y), (Shaped(rows, (len(y), 4)), y)]:
        with pytest.raises(RuntimeError, match="yields"):
            model.fit(*arguments)
    assert capfd.readouterr().err == ""  # Python errors are not written out


@both
@pytest.mark.parametrize("case", ["unpenalized features", "intercept only"])
def test_a_penalty_without_free_hyperparameters_fits(constructor, data, labelled, case):
    X, y = training_data(constructor, data, labelled)
    if case == "intercept only":
        model = fitted(constructor, X[:, :0], y)
        assert model.weights.shape == (1,)
    else:
        model = fitted(constructor, X, y, grouper=lambda X, y: [-1, -1, -1])
        assert model.weights.shape == (4,)
    assert model.hyperparameters.shape == (0,)
    assert np.all(np.isfinite(model.predict(X[:, :model.weights.shape[0] - 1])))


def test_no_columns_and_no_intercept(data, labelled):
    # u = 0 for every sample: each loss is ln 2, every probability 1/2, every
    # regression prediction 0. Other fits first leave their numbers in memory
    # that an unwritten predictor would be read from.
    n = 60
    empty = np.zeros((n, 0))
    labels = np.resize([3.0, 7.0], n)
    for _ in range(3):
        fitted(LOGISTIC, *labelled)
        fitted(LINEAR, *data)
        objective = LOGISTIC(fit_intercept=0).make_objective(empty, labels)
        assert objective.compute_value([]) == pytest.approx(n * math.log(2.0), rel=1e-12)
        assert objective.compute_value([]) == pytest.approx(n * math.log(2.0), rel=1e-12)

        model = fitted(LOGISTIC, empty, labels, fit_intercept=0)
        assert model.weights.shape == (0,)
        np.testing.assert_allclose(model.predict_proba(np.zeros((4, 0))), 0.5, rtol=1e-15)
        model = fitted(LINEAR, empty, np.resize(data[1], n), fit_intercept=0)
        assert model.weights.shape == (0,)
        np.testing.assert_array_equal(model.predict(np.zeros((4, 0))), np.zeros(4))
