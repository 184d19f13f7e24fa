"""Independent numpy computations of the warped linear model: the tanh
warping, its inverse by bisection, the profile likelihood and the
predictions."""

import numpy as np


def target_scaling(y, center=True, scale=True):
    y = np.asarray(y, dtype=float)
    mean = y.mean() if center else 0.0
    norm = np.sqrt(((y - mean) ** 2).sum()) if scale else 1.0
    return mean, (norm if norm != 0 else 1.0)


def normalized_features(X, X_train, center=True, scale=True):
    X_train = np.asarray(X_train, dtype=float)
    means = X_train.mean(axis=0) if center else np.zeros(X_train.shape[1])
    norms = np.sqrt(((X_train - means) ** 2).sum(axis=0)) if scale else np.ones(X_train.shape[1])
    norms[norms == 0] = 1.0
    return (np.asarray(X, dtype=float) - means) / norms


class Warping:
    """z(y) = u + sum_k a_k^2 (tanh(b_k^2 (u + c_k)) - m_k), u = (y - mean) / scale,
    with m_k the mean of the tanh of step k over the training targets."""

    def __init__(self, theta, y_train, center=True, scale=True):
        self.a, self.b, self.c = np.asarray(theta, dtype=float).reshape(-1, 3).T
        self.mean, self.scale = target_scaling(y_train, center, scale)
        u = self.normalize(y_train)
        self.m = np.tanh(self.b**2 * (u[:, None] + self.c)).mean(axis=0)

    def normalize(self, y):
        return (np.asarray(y, dtype=float) - self.mean) / self.scale

    def f(self, u):
        u = np.asarray(u, dtype=float)
        t = np.tanh(self.b**2 * (u[..., None] + self.c))
        return u + (self.a**2 * (t - self.m)).sum(axis=-1)

    def f_prime(self, u):
        u = np.asarray(u, dtype=float)
        t = np.tanh(self.b**2 * (u[..., None] + self.c))
        return 1.0 + (self.a**2 * self.b**2 * (1 - t**2)).sum(axis=-1)

    def latent(self, y):
        return self.f(self.normalize(y))

    def derivative(self, y):
        return self.f_prime(self.normalize(y)) / self.scale

    def invert(self, z):
        """Bisection on the increasing f, to the last bit."""
        z = np.asarray(z, dtype=float)
        lo = np.full(z.shape, -1.0)
        hi = np.full(z.shape, 1.0)
        while np.any(self.f(lo) > z):
            lo = np.where(self.f(lo) > z, 2 * lo, lo)
        while np.any(self.f(hi) < z):
            hi = np.where(self.f(hi) < z, 2 * hi, hi)
        for _ in range(200):
            mid = 0.5 * (lo + hi)
            below = self.f(mid) < z
            lo = np.where(below, mid, lo)
            hi = np.where(below, hi, mid)
        return 0.5 * (lo + hi) * self.scale + self.mean


def negative_log_likelihood(theta, X, y, center=True, scale=True):
    """(n/2) log RSS(z on X') - sum_i log f'(u_i): the criterion the fit
    minimises (the boundary penalty is zero for |a|, |b| < 1000)."""
    warping = Warping(theta, y, center, scale)
    u = warping.normalize(y)
    design = normalized_features(X, X, center, scale)
    z = warping.f(u)
    coefficients, *_ = np.linalg.lstsq(design, z, rcond=None)
    rss = ((z - design @ coefficients) ** 2).sum()
    return 0.5 * len(y) * np.log(rss) - np.log(warping.f_prime(u)).sum()


def linear_fit(theta, X, y, center=True, scale=True):
    """Regressors, noise variance and (X'^T X')^-1 of the least-squares fit of
    the latent training targets on the normalized features."""
    warping = Warping(theta, y, center, scale)
    design = normalized_features(X, X, center, scale)
    z = warping.latent(y)
    coefficients, *_ = np.linalg.lstsq(design, z, rcond=None)
    n, p = design.shape
    rss = ((z - design @ coefficients) ** 2).sum()
    return coefficients, rss / (n - p), np.linalg.inv(design.T @ design)


def predictions(theta, X_train, y_train, X, center=True, scale=True, points=21):
    """Latent means and standard deviations, and E[f^-1(z)] by the
    Gauss-Hermite rule of numpy."""
    warping = Warping(theta, y_train, center, scale)
    w, sigma2, inverse_gram = linear_fit(theta, X_train, y_train, center, scale)
    design = normalized_features(X, X_train, center, scale)
    means = design @ w
    deviations = np.sqrt(sigma2 * (1 + np.einsum("ij,jk,ik->i", design, inverse_gram, design)))
    nodes, weights = np.polynomial.hermite.hermgauss(points)
    latent = means[:, None] + np.sqrt(2) * deviations[:, None] * nodes
    expected = (warping.invert(latent) * weights).sum(axis=1) / np.sqrt(np.pi)
    return means, deviations, expected
