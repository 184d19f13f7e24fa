"""Results: numpy.zeros makes each array; an array that does not expose
writable float64 memory is filled element by element through __setitem__,
with the same values."""

import numpy as np
import pytest

import veltra_impl


class Recorded:
    """What a stand-in for numpy.zeros returns: no buffer, only __setitem__."""

    def __init__(self, shape, log):
        self.shape = shape
        self.items = {}
        self.log = log

    def __setitem__(self, key, value):
        self.log.append((key, value))
        self.items[key] = value


@pytest.fixture
def model(data):
    model = veltra_impl.RidgeRegressionModel(grouping_mode="none")
    model.fit(*data)
    return model


def test_element_by_element_road_gives_the_same_values(monkeypatch, data, model):
    X, _ = data
    expected = {"predict": model.predict(X), "weights": model.weights,
                "regularization_groups": model.regularization_groups}
    log = []
    shapes = []

    def zeros(shape):
        shapes.append(shape)
        return Recorded(shape, log)

    monkeypatch.setattr(np, "zeros", zeros)
    results = {"predict": model.predict(X), "weights": model.weights,
               "regularization_groups": model.regularization_groups}
    for name, result in results.items():
        values = expected[name]
        assert isinstance(result, Recorded)
        assert result.shape == (len(values),)
        assert list(result.items) == list(range(len(values)))  # in order, each once
        assert [result.items[i] for i in range(len(values))] == list(values)
    assert shapes == [(40,), (4,), (4,)]
    assert all(type(key) is int and type(value) is float for key, value in log)


def test_element_by_element_road_fills_other_element_types(monkeypatch, data, model):
    X, _ = data
    expected = model.predict(X)
    monkeypatch.setattr(np, "zeros", lambda shape, zeros=np.zeros: zeros(shape, np.float32))
    predictions = model.predict(X)
    assert predictions.dtype == np.float32
    np.testing.assert_array_equal(predictions, expected.astype(np.float32))


def test_empty_result_sets_no_element(monkeypatch, model):
    log = []
    no_rows = np.zeros((0, 3))
    monkeypatch.setattr(np, "zeros", lambda shape: Recorded(shape, log))
    assert model.predict(no_rows).shape == (0,)
    assert log == []


class ZerosFailure(Exception):
    pass


def refuse(*arguments):
    raise ZerosFailure()


class Unwritable(Recorded):
    def __setitem__(self, key, value):
        raise ZerosFailure()


@pytest.mark.parametrize(
    "zeros, error",
    [
        (refuse, ZerosFailure),
        (lambda shape: Unwritable(shape, []), ZerosFailure),
        (lambda shape: b"\0" * 8 * shape[0], AttributeError),  # read-only, no __setitem__
        (None, AttributeError),  # numpy without zeros
    ],
)
def test_failures_of_numpy_reach_python(monkeypatch, data, model, zeros, error):
    X, _ = data
    if zeros is None:
        monkeypatch.delattr(np, "zeros")
    else:
        monkeypatch.setattr(np, "zeros", zeros)
    with pytest.raises(error):
        model.predict(X)
    with pytest.raises(error):
        model.weights
