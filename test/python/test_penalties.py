"""The `penalty` keyword: which penalty each text builds, with the smoothing
of |w| inside |w| < 0.01, checked through the logistic criterion against an
independent numpy computation."""

import numpy as np
import pytest

import veltra_impl
from conftest import normalized_problem
from linear_linked_reference import sigmoid

SMOOTHING = 0.01
EXPONENTS = (2, 4, 5, 6, 7)  # of the monomials |a|^e that smooth a power near 0


def falling(e, k):
    """e (e - 1) ... (e - k + 1): the k-th derivative factor of x^e."""
    out = 1.0
    for i in range(k):
        out *= e - i
    return out


def smoothed_power(q, eps):
    """|w|^q, replaced inside |w| < eps by the polynomial in a = |w| / eps over
    EXPONENTS whose value and first four derivatives match |w|^q at eps.
    Returns (w, k) -> the k-th derivative in w."""
    A = np.array([[falling(e, k) for e in EXPONENTS] for k in range(5)])
    # In a the k-th derivative carries eps^k: q (q-1) ... eps^(q-k) eps^k.
    targets = [falling(q, k) * eps**q for k in range(5)]
    c = np.linalg.solve(A, targets)

    def derivative(w, k):
        sign = -1.0 if w < 0 else 1.0
        if abs(w) < eps:
            a = abs(w) / eps
            return sum(cj * falling(e, k) * a ** (e - k) for cj, e in zip(c, EXPONENTS)) * (
                sign**k) / eps**k
        return falling(q, k) * abs(w) ** (q - k) * sign**k

    return derivative


def penalty_terms(penalty, h, groups, eps):
    """w -> (r(w), r'(w), r''(w)) for the weights of the normalized design;
    group -1 (the intercept) is never penalized. With G groups h holds G
    values, or 2G for the two-parameter penalties."""
    G = max(groups) + 1
    absolute = smoothed_power(1.0, eps)

    def parts(x, g):
        if penalty == "l2":  # (lambda w)^2
            lam = h[g]
            return [(lam**2 * x**2, 2 * lam**2 * x, 2 * lam**2)]
        if penalty == "l1":  # h^2 |w|
            return [tuple(h[g] ** 2 * absolute(x, k) for k in range(3))]
        if penalty == "elasticnet":  # (lambda w)^2 / 2 + mu^2 |w|
            lam, mu = h[g], h[G + g]
            return [(0.5 * lam**2 * x**2, lam**2 * x, lam**2),
                    tuple(mu**2 * absolute(x, k) for k in range(3))]
        lam, kappa = h[g], h[G + g]  # bridge: lambda^2 |w|^(kappa^2 + 1)
        power = smoothed_power(kappa**2 + 1.0, eps)
        return [tuple(lam**2 * power(x, k) for k in range(3))]

    def terms(w):
        value, d1, d2 = 0.0, np.zeros_like(w), np.zeros_like(w)
        for j, g in enumerate(groups):
            if g >= 0:
                for v, a, b in parts(w[j], g):
                    value, d1[j], d2[j] = value + v, d1[j] + a, d2[j] + b
        return value, d1, d2

    return terms


def criterion(X, labels, penalty, h, groups, eps=SMOOTHING):
    """The approximate leave-one-out logistic loss at h, and the inner weights
    (normalized scale, intercept last), by damped Newton on the penalized
    log-likelihood."""
    design, _, _, _, _ = normalized_problem(X, labels)
    s = np.where(labels == labels.max(), 1.0, -1.0)
    terms = penalty_terms(penalty, np.asarray(h, dtype=float), list(groups) + [-1], eps)

    def total(w):
        return np.logaddexp(0.0, -s * (design @ w)).sum() + terms(w)[0]

    w = np.zeros(design.shape[1])
    for _ in range(200):
        u = design @ w
        _, r1, r2 = terms(w)
        gradient = design.T @ (-s * sigmoid(-s * u)) + r1
        hessian = design.T @ ((sigmoid(u) * sigmoid(-u))[:, None] * design) + np.diag(r2)
        step = np.linalg.solve(hessian, gradient)
        t = 1.0
        while total(w - t * step) > total(w) and t > 1e-12:
            t *= 0.5
        w = w - t * step
        if np.max(np.abs(step)) < 1e-13 * (1 + np.max(np.abs(w))):
            break
    u = design @ w
    d1, d2 = -s * sigmoid(-s * u), sigmoid(u) * sigmoid(-u)
    hessian = design.T @ (d2[:, None] * design) + np.diag(terms(w)[2])
    leverage = np.einsum("ij,ij->i", design, np.linalg.solve(hessian, design.T).T)
    left_out = u + leverage * d1 / (1 - leverage * d2)
    return float(np.logaddexp(0.0, -s * left_out).sum()), w


def objective(labelled, penalty, groups):
    model = veltra_impl.LogisticRegressionModel(penalty=penalty, tolerance=1e-12,
                                                grouper=lambda X, y: groups)
    return model.make_objective(*labelled)


@pytest.mark.parametrize(
    "penalty, h, groups",
    [
        ("l2", [0.5], [0, 0, 0]),
        ("l1", [0.3], [0, 0, 0]),
        ("l1", [0.4, 0.1], [1, -1, 0]),
        ("elasticnet", [0.5, 0.3], [0, 0, 0]),
        ("elasticnet", [0.2, 0.6, 0.4, 0.1], [0, 1, 0]),
        ("bridge", [0.5, 0.7], [0, 0, 0]),
        ("bridge", [0.5, 0.9, 0.3, 1.2], [0, 1, 0]),
    ],
)
def test_each_penalty_text_builds_its_penalty(labelled, penalty, h, groups):
    expected, _ = criterion(*labelled, penalty, h, groups)
    assert objective(labelled, penalty, groups).compute_value(h) == pytest.approx(
        expected, rel=1e-8)


@pytest.mark.parametrize("h, groups", [([0.6], [0, 0, 0]), ([0.2, 1.0], [0, 1, 0])])
def test_absolute_value_is_smoothed_below_one_hundredth(labelled, h, groups):
    # A weight the lasso drives to zero ends inside the band, where the
    # criterion depends on its width.
    expected, weights = criterion(*labelled, "l1", h, groups)
    assert np.min(np.abs(weights[:3])) < SMOOTHING
    for other in (SMOOTHING / 2, SMOOTHING * 2):
        assert abs(criterion(*labelled, "l1", h, groups, other)[0] - expected) > 1e-6 * expected
    assert objective(labelled, "l1", groups).compute_value(h) == pytest.approx(expected,
                                                                                rel=1e-7)
