"""RidgeRegressionModel keywords: defaults and refused values."""

import math

import numpy as np
import pytest

import veltra_impl
from conftest import fitted


def test_defaults_are_the_documented_keywords(data):
    X, y = data
    default = fitted(X, y)
    explicit = fitted(X, y, init0=None, fit_intercept=1, normalize=1, score="gcv",
                      grouping_mode="all", num_groups=0, grouper=None, tolerance=1e-4)
    np.testing.assert_array_equal(default.weights, explicit.weights)
    np.testing.assert_array_equal(default.regularization, explicit.regularization)
    assert default.score == explicit.score


@pytest.mark.parametrize(
    "keyword, documented, other",
    [
        ("init0", None, lambda n: [3.0] * n),
        ("fit_intercept", 1, 0),
        ("normalize", 1, 0),
        ("score", "gcv", "loocv"),
        ("grouping_mode", "all", "none"),
        ("num_groups", 0, 2),
        ("grouper", None, lambda X, y: [0, 1, 2]),
        ("tolerance", 1e-4, 1e-8),
    ],
)
def test_each_default_is_its_documented_value(data, keyword, documented, other):
    # Each keyword on its own: the documented default gives the default model,
    # and another value of it gives another model, so the comparison can tell.
    X, y = data
    default = fitted(X, y)
    same = fitted(X, y, **{keyword: documented})
    changed = fitted(X, y, **{keyword: other})
    np.testing.assert_array_equal(same.weights, default.weights)
    np.testing.assert_array_equal(same.regularization, default.regularization)
    assert same.score == default.score
    assert not (np.array_equal(changed.weights, default.weights)
                and np.array_equal(changed.regularization, default.regularization))


def test_default_start_value_is_one_tenth(data):
    X, y = data
    started = fitted(X, y, init0=lambda n: [0.1] * n)
    np.testing.assert_array_equal(fitted(X, y).weights, started.weights)
    assert not np.array_equal(fitted(X, y, init0=lambda n: [3.0] * n).weights, started.weights)


def test_default_score_is_gcv_and_default_grouping_is_all(data):
    X, y = data
    default = fitted(X, y)
    assert default.score == fitted(X, y, score="gcv").score
    assert default.score != fitted(X, y, score="loocv").score
    assert len(set(default.regularization)) == 1
    assert list(default.regularization_groups) == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"tolerance": 0.0}, "tolerance must be greater than 0"),
        ({"tolerance": -1e-3}, "tolerance must be greater than 0"),
        ({"tolerance": math.nan}, "tolerance must be greater than 0"),
        ({"score": "LOOCV"}, "unknown score LOOCV"),
        ({"score": ""}, "unknown score "),
        ({"grouping_mode": "groups"}, "unknown grouping mode groups"),
        ({"score": "bad", "grouping_mode": "bad"}, "unknown score bad"),
        ({"tolerance": 0.0, "score": "bad"}, "tolerance must be greater than 0"),
    ],
)
def test_bad_keyword_values_raise_runtime_error(keywords, message):
    with pytest.raises(RuntimeError) as raised:
        veltra_impl.RidgeRegressionModel(**keywords)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "keywords",
    [
        {"fit_intercept": "yes"},
        {"fit_intercept": 1.5},
        {"normalize": None},
        {"score": b"gcv"},
        {"score": 1},
        {"grouping_mode": None},
        {"num_groups": "2"},
        {"tolerance": "small"},
        {"unknown": 1},
    ],
)
def test_bad_keyword_types_raise_type_error(keywords):
    with pytest.raises(TypeError):
        veltra_impl.RidgeRegressionModel(**keywords)


def test_positional_arguments_follow_keyword_order(data):
    X, y = data
    model = veltra_impl.RidgeRegressionModel(None, 1, 1, "loocv")
    model.fit(X, y)
    assert model.score == fitted(X, y, score="loocv").score


def test_fit_intercept_and_normalize_switches(data):
    X, y = data
    assert len(fitted(X, y).weights) == 4
    assert len(fitted(X, y, fit_intercept=0).weights) == 3
    raw = fitted(X, y, normalize=0, score="loocv")
    scaled = fitted(X, y, normalize=1, score="loocv")
    assert not np.array_equal(raw.regularization, scaled.regularization)


def test_feature_bias_groups_like_all_without_a_regularized_intercept(data):
    X, y = data
    np.testing.assert_array_equal(fitted(X, y, grouping_mode="feature_bias").weights,
                                  fitted(X, y, grouping_mode="all").weights)
