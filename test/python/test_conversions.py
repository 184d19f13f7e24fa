"""Conversion of inputs: every accepted form gives the same numbers, every bad
one raises without writing past an array or reading unset values."""

import array
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import veltra_impl
from conftest import LyingSequence, Recorder, Shaped, fitted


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


def layouts(A):
    """The array A in the memory layouts numpy gives, same dtype and values."""
    wide = np.zeros((A.shape[0] * 2,) + tuple(3 * e for e in A.shape[1:]), dtype=A.dtype)
    wide[(slice(None, None, 2),) + (slice(None, None, 3),) * (A.ndim - 1)] = A
    forms = {
        "C order": np.ascontiguousarray(A),
        "strided": wide[(slice(None, None, 2),) + (slice(None, None, 3),) * (A.ndim - 1)],
        "negative strides": np.ascontiguousarray(A[::-1])[::-1],
    }
    if A.ndim == 2:
        forms["Fortran order"] = np.asfortranarray(A)
    return forms


def element_road(A):
    """The same items as A, which the module can only read one by one."""
    return Shaped(list(A), A.shape) if A.ndim == 2 else list(A)


# Element types numpy casts to float64 with the value each item converts to
# on its own; the last ones are not in native order.
REAL_TYPES = [np.float32, np.float16, np.longdouble, np.int64, np.int32, np.int8, np.uint8,
              np.uint64, np.bool_, ">f8", ">i4", "<f4"]


def typed(values, dtype):
    if np.dtype(dtype).kind == "b":
        return values > np.median(values)
    if np.dtype(dtype).kind == "u":
        return np.abs(values * 8).astype(dtype)
    return (values * 8).astype(dtype)


@pytest.mark.parametrize("dtype", REAL_TYPES, ids=[np.dtype(t).str for t in REAL_TYPES])
def test_other_element_types_convert_to_their_float64_values(data, dtype):
    X, y = data
    X_typed, y_typed = typed(X, dtype), typed(y, dtype)
    X64, y64 = X_typed.astype(np.float64), y_typed.astype(np.float64)
    reference = fitted(X64, y64)
    X_forms = {**layouts(X_typed), "rows as lists": Shaped(X_typed.tolist(), X_typed.shape),
               "rows of items": element_road(X_typed)}
    y_forms = {**layouts(y_typed), "list": y_typed.tolist()}
    for x_name, X_form in X_forms.items():
        for y_name, y_form in y_forms.items():
            model = fitted(X_form, y_form)
            np.testing.assert_array_equal(model.weights, reference.weights,
                                          err_msg=f"{x_name}, {y_name}")
            np.testing.assert_array_equal(model.regularization, reference.regularization)
        np.testing.assert_array_equal(reference.predict(X_form), reference.predict(X64),
                                      err_msg=x_name)


def test_values_that_round_to_a_double_round_as_each_item_does():
    rng = np.random.default_rng(5)
    model = fitted(rng.normal(size=(20, 3)), rng.normal(size=20), fit_intercept=0, normalize=0)
    ints = [[2**63 - 1, -(2**63), 2**53 + 1], [2**62 + 3, -(2**53) - 3, 12345678901234567]]
    unsigned = [[2**64 - 1, 2**63 + 1, 2**53 + 1], [2**63 + 2**11 - 1, 3, 2**54 + 5]]
    thirds = np.arange(1, 7, dtype=np.longdouble).reshape(2, 3) / 3
    for X in (np.array(ints, np.int64), np.array(unsigned, np.uint64), thirds):
        for name, X_form in layouts(X).items():
            np.testing.assert_array_equal(model.predict(X_form),
                                          model.predict(element_road(X)),
                                          err_msg=f"{X.dtype}, {name}")


def test_large_arrays_of_other_types_convert_as_their_float64_values():
    # More elements than numpy casts in one block, and beyond the sizes read
    # by several threads.
    rng = np.random.default_rng(6)
    X = rng.integers(-1000, 1000, size=(300_001, 4), dtype=np.int32)
    model = fitted(X[:200].astype(np.float64), rng.normal(size=200))
    expected = model.predict(X.astype(np.float64))
    for name, X_form in layouts(X).items():
        np.testing.assert_array_equal(model.predict(X_form), expected, err_msg=name)
    y = (rng.integers(-300, 300, size=2_100_001) / 100).astype(np.float32)
    warper = veltra_impl.WarpedLinearRegressionModel().make_warper([1.0, 0.5, 0.2], [-1, 0, 2])
    expected = warper.compute_latent(y.astype(np.float64))
    for name, y_form in layouts(y).items():
        np.testing.assert_array_equal(warper.compute_latent(y_form), expected, err_msg=name)


def outcome(call):
    """What a call gives: the bits of its value and its warnings, or its error."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            value = call()
        except Exception as error:  # the error is the outcome
            return ("error", type(error), str(error))
    return ("value", value.tobytes(), sorted({w.category.__name__ for w in caught}))


# Arrays whose items have conversions of their own (warnings and errors
# included) stay on the road of their items.
ITEM_BY_ITEM = [
    ("complex", np.array([[1.5 + 2j, 2.0, -1.0], [0.5, 1j, 3.0]] * 3)),
    ("datetime", np.zeros((6, 3), dtype="datetime64[s]")),
    ("timedelta", np.arange(18).reshape(6, 3).astype("timedelta64[s]")),
    ("strings", np.array([["1.5", "2", "3"], ["4", "0.5", "1"]] * 3)),
    ("object floats", np.array([[1.5, 2, 3], [4, 0.5, 1]] * 3, dtype=object)),
    ("object big int", np.array([[1, 2**1100, 3]] * 6, dtype=object)),
    ("object None", np.array([[1.0, None, 3.0]] * 6, dtype=object)),
    ("structured", np.zeros((6, 3), dtype=[("a", "i4")])),
    ("masked integers", np.ma.array(np.arange(18).reshape(6, 3), mask=[[0, 1, 0]] * 6)),
]
ITEM_X = np.random.default_rng(8).normal(size=(6, 3))


@pytest.mark.parametrize("name, A", ITEM_BY_ITEM, ids=[case[0] for case in ITEM_BY_ITEM])
def test_arrays_of_other_items_convert_item_by_item(name, A):
    model = fitted(ITEM_X, [1.0, 2.0, 0.5, 3.0, -1.0, 0.0])
    assert outcome(lambda: model.predict(A)) == outcome(lambda: model.predict(element_road(A)))

    targets = A[:, 1].copy()
    assert (outcome(lambda: fitted(ITEM_X[:, :2], targets).weights)
            == outcome(lambda: fitted(ITEM_X[:, :2], list(targets)).weights))


def test_big_endian_arrays_convert_to_their_values(data):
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


# Complex input: numpy's cast to float would drop the imaginary parts with a
# warning per item, so it is refused before any work, however it comes.
def complex_matrices(X):
    rows = [list(row) for row in X]
    with_item = [row[:] for row in rows]
    with_item[-1][-1] = complex(X[-1, -1], 0.5)  # the last item: the others convert first
    with_numpy_item = [row[:] for row in rows]
    with_numpy_item[-1][-1] = np.complex64(X[-1, -1])
    objects = X.astype(object)
    objects[-1, -1] = np.clongdouble(X[-1, -1] + 1j)
    return {
        "complex128 array": X + 0.5j,
        "complex64 array, no imaginary parts": X.astype(np.complex64),
        "clongdouble array": X.astype(np.clongdouble),
        "complex64 array, Fortran order": np.asfortranarray(X.astype(np.complex64)),
        "empty complex array": np.zeros((0, X.shape[1]), complex),
        "Python complex among row items": Shaped(with_item, X.shape),
        "numpy complex64 among row items": Shaped(with_numpy_item, X.shape),
        "clongdouble in an object array": objects,
    }


def complex_vectors(y):
    objects = y.astype(object)
    objects[-1] = np.clongdouble(y[-1] + 1j)
    return {
        "complex128 array": y + 0.5j,
        "complex64 array, no imaginary parts": y.astype(np.complex64),
        "clongdouble array": y.astype(np.clongdouble),
        "empty complex array": np.zeros(0, complex),
        "column of complex128": (y + 0.5j)[:, None],
        "Python complex in a list": list(y[:-1]) + [complex(y[-1], 0.5)],
        "numpy complex64 in a list": list(y[:-1]) + [np.complex64(y[-1])],
        "clongdouble in an object array": objects,
    }


COMPLEX_X = np.random.default_rng(11).normal(size=(40, 3))
COMPLEX_Y = COMPLEX_X @ [0.5, -0.2, 1.5] + np.random.default_rng(12).normal(size=40)
MODELS = {
    "ridge": (veltra_impl.RidgeRegressionModel, COMPLEX_Y),
    "logistic": (veltra_impl.LogisticRegressionModel, np.where(COMPLEX_Y > 0, 7.0, 3.0)),
    "linear_linked": (veltra_impl.LinearLinkedRegressionModel, COMPLEX_Y),
    "warped": (veltra_impl.WarpedLinearRegressionModel, np.exp(0.3 * COMPLEX_Y)),
}


def fit_fresh(kind, X, y):
    """Fits a new model whose init0 tells whether the fit began."""
    constructor, _ = MODELS[kind]
    init0 = Recorder(lambda n: [0.5] * n)
    try:
        constructor(init0=init0).fit(X, y)
    finally:
        assert not init0.calls


FITTED = {}


def fitted_model(kind):
    if kind not in FITTED:
        constructor, targets = MODELS[kind]
        FITTED[kind] = constructor()
        FITTED[kind].fit(COMPLEX_X, targets)
    return FITTED[kind]


# (entry point, the argument given complex: "X" or "y", the call on it)
DATA_ENTRY_POINTS = [
    entry
    for kind in MODELS
    for entry in [
        (f"{kind} fit X", "X", lambda c, k=kind: fit_fresh(k, c, MODELS[k][1])),
        (f"{kind} fit y", "y", lambda c, k=kind: fit_fresh(k, COMPLEX_X, c)),
        (f"{kind} predict", "X", lambda c, k=kind: fitted_model(k).predict(c)),
    ]
] + [
    ("logistic predict_proba", "X", lambda c: fitted_model("logistic").predict_proba(c)),
    ("logistic make_objective X", "X",
     lambda c: veltra_impl.LogisticRegressionModel().make_objective(c, MODELS["logistic"][1])),
    ("logistic make_objective y", "y",
     lambda c: veltra_impl.LogisticRegressionModel().make_objective(COMPLEX_X, c)),
    ("warped predict_latent_with_stddev", "X",
     lambda c: fitted_model("warped").predict_latent_with_stddev(c)),
    ("warped make_warper y", "y",
     lambda c: veltra_impl.WarpedLinearRegressionModel().make_warper([1.0, 0.5, 0.2], c)),
    ("warper compute_latent", "y", lambda c: fitted_model("warped").warper.compute_latent(c)),
    ("warper compute_latent_with_derivative", "y",
     lambda c: fitted_model("warped").warper.compute_latent_with_derivative(c)),
    ("warper invert", "y", lambda c: fitted_model("warped").warper.invert(c)),
]


@pytest.mark.parametrize("entry, argument, call", DATA_ENTRY_POINTS,
                         ids=[entry[0] for entry in DATA_ENTRY_POINTS])
def test_complex_input_is_refused_before_any_work(entry, argument, call):
    forms = complex_matrices(COMPLEX_X) if argument == "X" else complex_vectors(COMPLEX_Y)
    for name, form in forms.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(TypeError, match="^complex input is not supported$"):
                call(form)
        assert not caught, (name, [str(w.message) for w in caught])


# Telling complex items from real ones must not need numpy either: a fresh
# process that cannot import it, with items that are neither floats nor
# integers.
WITHOUT_NUMPY = """
import sys
from fractions import Fraction
sys.modules["numpy"] = None
import veltra_impl
class Shaped:
    def __init__(self, rows, shape):
        self.rows, self.shape = rows, shape
    def __iter__(self):
        return iter(self.rows)
model = veltra_impl.RidgeRegressionModel()
model.fit(Shaped([[Fraction(i, 3), i * i % 7] for i in range(8)], (8, 2)),
          [Fraction(i, 2) for i in range(8)])
try:
    model.fit(Shaped([[1, 2]] * 3, (3, 2)), [Fraction(1, 2), 2.0, 3j])
except TypeError as error:
    print(error)
"""


def test_complex_items_are_told_apart_while_numpy_cannot_be_imported():
    search_path = os.pathsep.join([os.path.dirname(veltra_impl.__file__),
                                   os.environ.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", WITHOUT_NUMPY], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=search_path), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "complex input is not supported\n"


# Inputs that were refused for unrelated reasons or taken wrongly. A numpy
# matrix X gives the numbers of np.asarray(X) at every entry point that reads
# X; a y of other dimensions, a memoryview of complex numbers and a num_groups
# outside its 32-bit unsigned range are refused, saying why, before any work.
FITTED_ATTRIBUTES = {
    "ridge": ("weights", "regularization", "regularization_groups"),
    "logistic": ("weights", "hyperparameters"),
    "linear_linked": ("weights", "hyperparameters"),
    "warped": ("regressors", "noise_variance"),
}


def fit_numbers(kind, X=COMPLEX_X, y=None, **keywords):
    """The fitted attributes of a new model of `kind`, the warping included."""
    constructor, targets = MODELS[kind]
    model = constructor(**keywords)
    model.fit(X, targets if y is None else y)
    numbers = [np.asarray(getattr(model, name)) for name in FITTED_ATTRIBUTES[kind]]
    return numbers + ([model.warper.parameters] if kind == "warped" else [])


def objective_numbers(X):
    objective = veltra_impl.LogisticRegressionModel().make_objective(X, MODELS["logistic"][1])
    point = [0.3]
    return [objective.compute_value(point), objective.compute_gradient(point),
            objective.compute_hessian(point)]


# Every entry point that reads X, each giving its numbers.
X_ENTRY_POINTS = {
    **{f"{kind} fit": lambda X, k=kind: fit_numbers(k, X) for kind in MODELS},
    **{f"{kind} predict": lambda X, k=kind: [fitted_model(k).predict(X)] for kind in MODELS},
    "logistic predict_proba": lambda X: [fitted_model("logistic").predict_proba(X)],
    "logistic make_objective": objective_numbers,
    "warped predict_latent_with_stddev":
        lambda X: list(fitted_model("warped").predict_latent_with_stddev(X)),
}
MATRIX_FORMS = {
    "np.matrix": lambda: np.matrix(COMPLEX_X),
    "np.matrix of float32, Fortran order": lambda: np.asmatrix(
        np.asfortranarray(COMPLEX_X.astype(np.float32))),
}


class Refused:
    def __init__(self, error, message):
        self.error, self.message = error, message


ONE_DIMENSIONAL = Refused(TypeError, "^y must be one-dimensional, got 2 dimensions$")
COMPLEX = Refused(TypeError, "^complex input is not supported$")


def num_groups_refusal(value):
    return Refused(RuntimeError, f"^num_groups must be from 0 to 4294967295, got {int(value)}$")


# (case, the call, what it must give: the numbers of another call, or a refusal)
INPUT_CASES = [
    *[(f"{entry}, {form}", lambda e=entry, f=form: X_ENTRY_POINTS[e](MATRIX_FORMS[f]()),
       lambda e=entry, f=form: X_ENTRY_POINTS[e](np.asarray(MATRIX_FORMS[f]())))
      for entry in X_ENTRY_POINTS for form in MATRIX_FORMS],
    ("ridge fit, y of shape (n, 1)", lambda: fit_numbers("ridge", y=COMPLEX_Y[:, None]),
     ONE_DIMENSIONAL),
    ("warped fit, y of shape (n, 1)",
     lambda: fit_numbers("warped", y=MODELS["warped"][1][:, None]), ONE_DIMENSIONAL),
    ("logistic make_objective, y as a 1 x n np.matrix",
     lambda: veltra_impl.LogisticRegressionModel().make_objective(
         COMPLEX_X, np.matrix(MODELS["logistic"][1])), ONE_DIMENSIONAL),
    ("warped make_warper, y of shape (n, 1)",
     lambda: veltra_impl.WarpedLinearRegressionModel().make_warper(
         [1.0, 0.5, 0.2], COMPLEX_Y[:, None]), ONE_DIMENSIONAL),
    ("ridge fit, memoryview of complex128 y",
     lambda: fit_numbers("ridge", y=memoryview(COMPLEX_Y.astype(complex))), COMPLEX),
    ("ridge fit, memoryview of a complex column y",
     lambda: fit_numbers("ridge", y=memoryview((COMPLEX_Y + 1j)[:, None])), COMPLEX),
    ("ridge predict, memoryview of complex64 X",
     lambda: fitted_model("ridge").predict(memoryview(COMPLEX_X.astype(np.complex64))), COMPLEX),
    ("warper invert, memoryview of big-endian complex",
     lambda: fitted_model("warped").warper.invert(memoryview(COMPLEX_Y.astype(">c16"))), COMPLEX),
    *[(f"num_groups={value!r}", lambda v=value: veltra_impl.RidgeRegressionModel(num_groups=v),
       num_groups_refusal(value))
      for value in [-1, np.int64(-1), 2**32, 2**32 + 2, 2**64, -(2**63) - 1]],
    ("num_groups=2**32 - 1, one penalty per feature",
     lambda: fit_numbers("ridge", num_groups=2**32 - 1, score="loocv"),
     lambda: fit_numbers("ridge", grouping_mode="none", score="loocv")),
]


NO_MATRIX_WARNING = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")


@NO_MATRIX_WARNING
@pytest.mark.parametrize("case, call, expected", INPUT_CASES, ids=[c[0] for c in INPUT_CASES])
def test_inputs_convert_as_their_plain_forms_or_are_refused_saying_why(case, call, expected):
    if isinstance(expected, Refused):
        with pytest.raises(expected.error, match=expected.message):
            call()
        return
    numbers, reference = call(), expected()
    assert len(numbers) == len(reference)
    for got, want in zip(numbers, reference):
        np.testing.assert_array_equal(got, want, strict=True)


@NO_MATRIX_WARNING
def test_a_numpy_matrix_is_read_without_a_copy():
    # numpy reports its arrays' memory to tracemalloc: a copy of X would show.
    import tracemalloc
    X = np.matrix(np.random.default_rng(3).normal(size=(50000, 3)))
    model = fitted_model("ridge")
    model.predict(X[:10])  # numpy's one-time allocations out of the way
    tracemalloc.start()
    try:
        predictions = model.predict(X)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < predictions.nbytes + X.nbytes // 4
