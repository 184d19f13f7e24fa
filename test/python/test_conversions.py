"""Conversion of inputs: every accepted form gives the same numbers, every bad
one raises without writing past an array or reading unset values."""

import array
import sys

import numpy as np
import pytest

import veltra_impl
from conftest import LyingSequence, Shaped, fitted


def matrix_forms(X):
    """The same matrix in every accepted form, with the float64 values each
    must convert to."""
    C = np.ascontiguousarray(X)
    wide = np.zeros((X.shape[0] * 2, X.shape[1] * 3))
    wide[::2, ::3] = X
    reversed_rows = np.ascontiguousarray(X[::-1])[::-1]
    read_only = X.copy()
    read_only.flags.writeable = False
    return {
        "read-only": read_only,
        "C order": C,
        "Fortran order": np.asfortranarray(X),
        "strided": wide[::2, ::3],
        "negative strides": reversed_rows,
        "transposed view": np.ascontiguousarray(X.T).T,
        "rows as lists": Shaped([list(row) for row in X], X.shape),
        "rows as tuples": Shaped([tuple(row) for row in X], X.shape),
        "rows as arrays": Shaped(list(X), X.shape),
        "numpy shape items": Shaped(list(X), (np.int64(X.shape[0]), np.int32(X.shape[1]))),
    }


def vector_forms(y):
    return {
        "array": np.ascontiguousarray(y),
        "strided": np.repeat(y, 3)[::3],
        "reversed": np.ascontiguousarray(y[::-1])[::-1],
        "list": list(y),
        "tuple": tuple(y),
        "list of Python floats": [float(v) for v in y],
        "array module": array.array("d", y),
        "column of a matrix": np.column_stack([y, y])[:, 1],
        "memoryview": memoryview(np.ascontiguousarray(y)),
    }


@pytest.mark.parametrize("score", ["loocv", "gcv"])
def test_every_form_of_float64_data_gives_the_same_results(data, score):
    X, y = data
    reference = fitted(X, y, score=score)
    reference_predictions = reference.predict(X)
    for x_name, X_form in matrix_forms(X).items():
        for y_name, y_form in vector_forms(y).items():
            model = fitted(X_form, y_form, score=score)
            np.testing.assert_array_equal(model.weights, reference.weights,
                                          err_msg=f"{x_name}, {y_name}")
            np.testing.assert_array_equal(model.regularization, reference.regularization)
        np.testing.assert_array_equal(reference.predict(X_form), reference_predictions,
                                      err_msg=x_name)


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.int32, np.float16])
def test_other_element_types_convert_to_their_float64_values(data, dtype):
    X, y = data
    X_typed = (X * 8).astype(dtype)
    y_typed = (y * 8).astype(dtype)
    X64, y64 = X_typed.astype(np.float64), y_typed.astype(np.float64)
    reference = fitted(X64, y64)
    for X_form in (X_typed, np.asfortranarray(X_typed), X_typed.tolist() and Shaped(
            X_typed.tolist(), X_typed.shape)):
        for y_form in (y_typed, y_typed.tolist()):
            model = fitted(X_form, y_form)
            np.testing.assert_array_equal(model.weights, reference.weights)
        np.testing.assert_array_equal(reference.predict(X_form), reference.predict(X64))


def test_big_endian_arrays_convert_item_by_item(data):
    X, y = data
    reference = fitted(X, y)
    model = fitted(X.astype(">f8"), y.astype(">f8"))
    np.testing.assert_array_equal(model.weights, reference.weights)


def test_subclasses_are_read_item_by_item(data, tmp_path):
    """Masked entries read as NaN whatever the memory behind them holds, and a
    subclass's own item access gives its values; a memory map reads as the
    array it maps."""
    X, y = data
    masked_X = np.ma.array(X, mask=np.zeros(X.shape, bool))
    masked_X[5, 1] = np.ma.masked
    masked_y = np.ma.array(y, mask=np.zeros(y.shape, bool))
    masked_y[3] = np.ma.masked
    for X_form, y_form, cause in [(masked_X, y, "feature_matrix has non-finite entries"),
                                  (X, masked_y, "target_vector has non-finite entries")]:
        with pytest.warns(UserWarning, match="masked element"):
            with pytest.raises(RuntimeError, match="^failed to fit") as raised:
                fitted(X_form, y_form)
        assert str(raised.value.__cause__) == cause
    np.testing.assert_array_equal(fitted(np.ma.array(X), np.ma.array(y)).weights,
                                  fitted(X, y).weights)

    class Doubled(np.ndarray):
        def __iter__(self):
            return (2.0 * value for value in np.ndarray.__iter__(self))

    np.testing.assert_array_equal(fitted(X, y.view(Doubled)).weights, fitted(X, 2.0 * y).weights)

    mapped = np.memmap(tmp_path / "X.bin", dtype=np.float64, mode="w+", shape=X.shape)
    mapped[:] = X
    np.testing.assert_array_equal(fitted(mapped, y).weights, fitted(X, y).weights)


def test_inputs_convert_while_numpy_cannot_be_imported(monkeypatch, data):
    # Only results need numpy; recognising a numpy input must not.
    X, y = data
    reference = fitted(X, y)
    model = veltra_impl.RidgeRegressionModel()
    monkeypatch.setitem(sys.modules, "numpy", None)
    model.fit(Shaped(X.tolist(), X.shape), array.array("d", y))
    with pytest.raises(ImportError):
        model.weights
    monkeypatch.undo()
    np.testing.assert_array_equal(model.weights, reference.weights)


def test_matrix_rows_land_in_their_rows():
    # Rows (1, 2), (3, 4), (5, 6): with zero penalty a model without
    # normalization reproduces an exactly linear target, which only the right
    # layout gives.
    X = Shaped([(1, 2), (3, 4.5), (5, 6)], (3, 2))
    y = [1 * 2 + 2 * 3, 3 * 2 + 4.5 * 3, 5 * 2 + 6 * 3]
    model = veltra_impl.RidgeRegressionModel(fit_intercept=0, normalize=0, score="loocv",
                                             init0=lambda n: [1e-6] * n)
    model.fit(X, y)
    np.testing.assert_allclose(model.weights, [2.0, 3.0], rtol=1e-6)
    np.testing.assert_allclose(model.predict(Shaped([[1.0, 1.0]], (1, 2))), [5.0], rtol=1e-6)


GOOD_X = np.arange(12.0).reshape(4, 3) ** 1.5
GOOD_Y = [1.0, 2.0, 0.5, 3.0]

BAD_MATRICES = [
    ("one-dimensional", np.zeros(4), TypeError, "improper dimensions for a matrix"),
    ("three-dimensional", np.zeros((4, 3, 1)), TypeError, "improper dimensions for a matrix"),
    ("list of lists", GOOD_X.tolist(), AttributeError, "shape"),
    ("shape not a tuple", Shaped(GOOD_X.tolist(), [4, 3]), TypeError, "shape is not a tuple"),
    ("negative rows", Shaped([], (-2, 3)), TypeError, "improper dimensions for a matrix"),
    ("negative columns", Shaped([[1.0]] * 4, (4, -3)), TypeError,
     "improper dimensions for a matrix"),
    ("both negative", Shaped([[1.0, 2.0]] * 2, (-2, -3)), TypeError,
     "improper dimensions for a matrix"),
    ("overflowing shape", Shaped([], (2**62, 2**62)), TypeError,
     "improper dimensions for a matrix"),
    ("too large for bytes", Shaped([], (2**61, 2)), TypeError,
     "improper dimensions for a matrix"),
    ("shape item beyond 64 bits", Shaped([], (2**70, 1)), OverflowError, None),
    ("fractional shape item", Shaped(GOOD_X.tolist(), (4.5, 3)), TypeError,
     "^expected a whole number, got 4.5$"),
    ("NaN shape item", Shaped(GOOD_X.tolist(), (4, float("nan"))), TypeError,
     "^expected a whole number, got nan$"),
    ("infinite shape item", Shaped(GOOD_X.tolist(), (float("inf"), 3)), TypeError,
     "^expected a whole number, got inf$"),
    ("float shape item beyond 64 bits", Shaped([], (2.0**63, 1)), OverflowError,
     "does not fit a 64-bit integer"),
    ("negative float shape item", Shaped([], (-2.0, 3)), TypeError,
     "improper dimensions for a matrix"),
    ("string shape item", Shaped(GOOD_X.tolist(), ("4", 3)), TypeError, None),
    ("more rows than shape", Shaped(GOOD_X.tolist() + [[1.0, 2.0, 3.0]], (4, 3)),
     RuntimeError, "more rows"),
    ("fewer rows than shape", Shaped(GOOD_X.tolist()[:3], (4, 3)), RuntimeError,
     "fewer rows"),
    ("row longer than shape", Shaped(GOOD_X.tolist()[:3] + [[1.0, 2.0, 3.0, 4.0]], (4, 3)),
     RuntimeError, "more items"),
    ("row shorter than shape", Shaped(GOOD_X.tolist()[:3] + [[1.0, 2.0]], (4, 3)),
     RuntimeError, "fewer items"),
    ("rows on a zero-column shape", Shaped([[1.0]] * 4, (4, 0)), RuntimeError, "more items"),
    ("rows on a zero-row shape", Shaped([[1.0, 2.0, 3.0]], (0, 3)), RuntimeError, "more rows"),
    ("array larger than shape", Shaped(np.zeros((50, 3)), (4, 3)), RuntimeError, "more rows"),
    ("rows from a generator", Shaped((row for row in GOOD_X.tolist()), (4, 3)), None, None),
    ("non-numeric item", Shaped([["a", 1.0, 2.0]] * 4, (4, 3)), TypeError, None),
    ("None item", Shaped([[None, 1.0, 2.0]] * 4, (4, 3)), TypeError, None),
    ("row not iterable", Shaped([1.0, 2.0, 3.0, 4.0], (4, 3)), TypeError, None),
    ("not iterable at all", type("Bare", (), {"shape": (4, 3)})(), TypeError, None),
]


@pytest.mark.parametrize("name, X, error, message", BAD_MATRICES,
                         ids=[case[0] for case in BAD_MATRICES])
def test_bad_feature_matrices_raise(name, X, error, message):
    model = veltra_impl.RidgeRegressionModel(normalize=0)
    if error is None:  # accepted: a generator of rows is a valid row source
        model.fit(X, GOOD_Y)
        return
    with pytest.raises(error, match=message):
        model.fit(X, GOOD_Y)
    with pytest.raises(RuntimeError, match="model not fit"):
        model.weights  # nothing was stored


@pytest.mark.parametrize("name, X, error, message", BAD_MATRICES,
                         ids=[case[0] for case in BAD_MATRICES])
def test_bad_matrices_raise_in_predict_too(name, X, error, message):
    model = veltra_impl.RidgeRegressionModel()
    model.fit(GOOD_X, GOOD_Y)
    if error is None:
        return
    with pytest.raises(error, match=message):
        model.predict(X)


BAD_VECTORS = [
    ("iterator", iter(GOOD_Y), TypeError, "^not an iterable$"),
    ("generator", (v for v in GOOD_Y), TypeError, "^not an iterable$"),
    ("map object", map(float, GOOD_Y), TypeError, "^not an iterable$"),
    ("no length", type("NoLength", (), {"__iter__": lambda self: iter(GOOD_Y)})(),
     TypeError, None),
    ("scalar", 3.0, TypeError, None),
    ("more items than length", LyingSequence(GOOD_Y + [7.0] * 1000, 4), RuntimeError,
     "more items than its length 4"),
    ("fewer items than length", LyingSequence(GOOD_Y[:2], 4), RuntimeError,
     "fewer items than its length 4"),
    ("non-numeric item", ["a", 1.0, 2.0, 3.0], TypeError, None),
    ("string", "abcd", TypeError, None),
    ("matrix rows", np.ones((4, 2)), TypeError, None),
]


@pytest.mark.parametrize("name, y, error, message", BAD_VECTORS,
                         ids=[case[0] for case in BAD_VECTORS])
def test_bad_target_vectors_raise(name, y, error, message):
    model = veltra_impl.RidgeRegressionModel()
    with pytest.raises(error, match=message):
        model.fit(GOOD_X, y)


@pytest.mark.parametrize("shape", [(4.0, 3), (np.float64(4), np.float32(3.0)), (4, 3.0)])
def test_shape_items_may_be_floats_holding_whole_numbers(shape):
    reference = fitted(GOOD_X, GOOD_Y)
    model = fitted(Shaped(GOOD_X.tolist(), shape), GOOD_Y)
    np.testing.assert_array_equal(model.weights, reference.weights)
    np.testing.assert_array_equal(model.predict(Shaped(GOOD_X.tolist(), shape)),
                                  reference.predict(GOOD_X))


def test_mixed_int_and_float_items_become_doubles():
    X = Shaped([[1, 2.5], [3, 4], [5.5, 6], [0, 1]], (4, 2))
    reference = fitted(np.array([[1.0, 2.5], [3.0, 4.0], [5.5, 6.0], [0.0, 1.0]]),
                       [1.0, -1.0, 2.0, 0.0])
    model = fitted(X, [1, -1.0, 2, 0])
    np.testing.assert_array_equal(model.weights, reference.weights)


def test_minus_one_is_an_ordinary_value():
    X = np.array([[-1.0, 2.0], [3.0, -1.0], [0.5, 0.25], [-1.0, -1.0]])
    y = [-1.0, -1.0, 2.0, 0.5]
    np.testing.assert_array_equal(fitted(Shaped(X.tolist(), (4, 2)), y).weights,
                                  fitted(X, np.array(y)).weights)
