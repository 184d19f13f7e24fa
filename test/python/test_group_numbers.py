"""Group numbers given as floats: every model's grouper takes a float that
holds a whole number as that number, and refuses any other float."""

from decimal import Decimal

import numpy as np
import pytest

import veltra_impl

CONSTRUCTORS = [veltra_impl.RidgeRegressionModel, veltra_impl.LogisticRegressionModel,
                veltra_impl.LinearLinkedRegressionModel]
IDS = ["ridge", "logistic", "linear_linked"]


def training_data(constructor, data, labelled):
    return labelled if constructor is veltra_impl.LogisticRegressionModel else data


def fitted(constructor, X, y, answer):
    model = constructor(grouper=lambda X, y: answer)
    model.fit(X, y)
    return model


WHOLE = [
    [1.0, 0.0, 1.0],
    (1.0, -0.0, 1),
    np.array([1.0, 0.0, 1.0]),
    np.array([1.0, 0.0, 1.0], dtype=np.float32),
    [np.float64(1.0), np.float32(0.0), np.float16(1.0)],
    [Decimal("1"), 0, 1],
]


@pytest.mark.parametrize("constructor", CONSTRUCTORS, ids=IDS)
@pytest.mark.parametrize("answer", WHOLE, ids=range(len(WHOLE)))
def test_whole_floats_are_the_group_numbers_they_hold(constructor, data, labelled, answer):
    X, y = training_data(constructor, data, labelled)
    expected = fitted(constructor, X, y, [1, 0, 1])
    model = fitted(constructor, X, y, answer)
    np.testing.assert_array_equal(model.weights, expected.weights)


NOT_WHOLE = [
    ([1.0, 1.5, 0.0], "1.5"),
    (np.array([1.0, 0.25, 0.0]), "0.25"),
    ([-0.5, 0.0, 0.0], "-0.5"),
    ([1.0, 0.0, 1e-300], "1e-300"),
    ([float("nan"), 0, 0], "nan"),
    ([float("inf"), 0, 0], "inf"),
    (np.array([0.0, -np.inf, 0.0]), "-inf"),
    ([Decimal("0.5"), 0, 0], "0.5"),
]


@pytest.mark.parametrize("constructor", CONSTRUCTORS, ids=IDS)
@pytest.mark.parametrize("answer, shown", NOT_WHOLE, ids=[case[1] for case in NOT_WHOLE])
def test_other_floats_are_refused(constructor, data, labelled, answer, shown):
    X, y = training_data(constructor, data, labelled)
    model = constructor(grouper=lambda X, y: answer)
    with pytest.raises(TypeError, match=rf"^expected a whole number, got {shown}$"):
        model.fit(X, y)
    with pytest.raises(RuntimeError, match="^model not fit$"):
        model.weights
