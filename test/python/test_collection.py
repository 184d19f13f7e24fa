"""Models whose callables refer back to their owner are freed by the cyclic
garbage collector."""

import gc
import weakref

import numpy as np
import pytest

import veltra_impl

MAKERS = {
    "ridge": veltra_impl.RidgeRegressionModel,
    "logistic": veltra_impl.LogisticRegressionModel,
    "linear_linked": veltra_impl.LinearLinkedRegressionModel,
    "warped": veltra_impl.WarpedLinearRegressionModel,
}

CASES = [(kind, keyword) for kind in MAKERS for keyword in ("init0", "grouper")
         if (kind, keyword) != ("warped", "grouper")]


def training_data(kind):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 3))
    y = X @ [1.0, -0.5, 0.25] + rng.normal(scale=0.3, size=30)
    if kind == "logistic":
        y = (y > 0).astype(float)
    return X, y


class Owner:
    """Holds a model whose init0 or grouper is one of its own bound methods:
    owner -> model -> bound method -> owner."""

    def __init__(self, kind, keyword):
        self.calls = 0
        self.model = MAKERS[kind](**{keyword: getattr(self, keyword)})
        # A large payload makes a leak costly, as it is in practice.
        self.payload = np.zeros(100_000)

    def init0(self, n):
        self.calls += 1
        return [0.3] * n

    def grouper(self, X, y):
        self.calls += 1
        return [0] * np.shape(X)[1]


@pytest.mark.parametrize("kind, keyword", CASES)
@pytest.mark.parametrize("fit_first", [False, True])
def test_a_cycle_through_a_callable_is_collected(kind, keyword, fit_first):
    owner = Owner(kind, keyword)
    if fit_first:
        owner.model.fit(*training_data(kind))
        assert owner.calls == 1
    alive = weakref.ref(owner)
    del owner
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("kind, keyword", CASES)
def test_a_model_reachable_from_outside_keeps_its_callable(kind, keyword):
    # The collector must neither free nor clear what is still in use: a model
    # in a cycle that something outside still reaches fits with its callable.
    owner = Owner(kind, keyword)
    model = owner.model
    del owner
    gc.collect()
    model.fit(*training_data(kind))
    gc.collect()
    model.fit(*training_data(kind))


def test_a_model_shows_its_callables_to_the_collector():
    init0 = lambda n: [0.3] * n  # noqa: E731
    grouper = lambda X, y: [0] * np.shape(X)[1]  # noqa: E731
    model = veltra_impl.RidgeRegressionModel(init0=init0, grouper=grouper)
    assert gc.is_tracked(model)
    referents = gc.get_referents(model)
    assert any(r is init0 for r in referents) and any(r is grouper for r in referents)
    assert gc.get_referents(veltra_impl.RidgeRegressionModel()) == []
