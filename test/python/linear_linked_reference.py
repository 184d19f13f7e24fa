"""Independent numpy computations of the linear-linked models with a ridge
penalty: the inner weight fit by Newton's method and the approximate
leave-one-out criterion of the hyperparameters."""

import numpy as np

from conftest import normalized_problem


def sigmoid(t):
    return 0.5 * (1.0 + np.tanh(0.5 * t))


class LogisticProblem:
    """The normalized logistic problem of (X, labels): design with the intercept
    column last, labels mapped to -1 (smaller) and +1 (larger)."""

    def __init__(self, X, labels, fit_intercept=True, normalize=True, groups=None):
        labels = np.asarray(labels, dtype=float)
        self.design, _, self.means, self.scales, _ = normalized_problem(
            X, labels, fit_intercept, normalize)
        low, high = np.unique(labels)
        self.labels = (low, high)
        self.s = np.where(labels == high, 1.0, -1.0)
        c = np.asarray(X).shape[1]
        # Group of each feature column (-1: never penalized); the intercept
        # column is never penalized.
        self.groups = np.zeros(c, dtype=int) if groups is None else np.asarray(groups)
        self.groups = np.concatenate(
            [self.groups, np.full(self.design.shape[1] - c, -1)]).astype(int)

    def penalty_weights(self, h):
        """lambda_j^2 of the penalty sum_j (lambda_j w_j)^2."""
        h = np.asarray(h, dtype=float)
        return np.where(self.groups >= 0, h[np.maximum(self.groups, 0)] ** 2, 0.0)

    def solve(self, h):
        """The weights minimising sum_i log(1 + exp(-s_i u_i)) + sum_j (lambda_j w_j)^2."""
        X, s = self.design, self.s
        lam2 = self.penalty_weights(h)
        w = np.zeros(X.shape[1])
        for _ in range(100):
            u = X @ w
            gradient = X.T @ (-s * sigmoid(-s * u)) + 2 * lam2 * w
            curvature = sigmoid(u) * sigmoid(-u)
            hessian = X.T @ (curvature[:, None] * X) + np.diag(2 * lam2)
            step = np.linalg.solve(hessian, gradient)
            w -= step
            if np.max(np.abs(step)) < 1e-14 * (1 + np.max(np.abs(w))):
                break
        return w

    def aloocv(self, h):
        """sum_i l(y_i, u~_i), u~_i = u_i + t_i l'_i / (1 - t_i l''_i), t_i = x_i^T H^-1 x_i."""
        X, s = self.design, self.s
        w = self.solve(h)
        u = X @ w
        d1 = -s * sigmoid(-s * u)
        d2 = sigmoid(u) * sigmoid(-u)
        hessian = X.T @ (d2[:, None] * X) + np.diag(2 * self.penalty_weights(h))
        t = np.einsum("ij,ij->i", X, np.linalg.solve(hessian, X.T).T)
        loo = u + t * d1 / (1 - t * d2)
        return float(np.logaddexp(0.0, -s * loo).sum())

    def input_weights(self, h):
        """The weights of the fit at h in input units, as the model reports them."""
        return self.solve(h) / self.scales

    def probabilities(self, h):
        """The probability of the larger label for every training row."""
        return sigmoid(self.design @ self.solve(h))


def finite_difference_gradient(f, x, step=1e-5):
    x = np.asarray(x, dtype=float)
    gradient = np.empty_like(x)
    for k in range(len(x)):
        e = np.zeros_like(x)
        e[k] = step * max(1.0, abs(x[k]))
        gradient[k] = (f(x + e) - f(x - e)) / (2 * e[k])
    return gradient


def finite_difference_jacobian(g, x, step=1e-5):
    """Rows are the derivatives of g's entries: column k is d g / d x_k."""
    x = np.asarray(x, dtype=float)
    columns = []
    for k in range(len(x)):
        e = np.zeros_like(x)
        e[k] = step * max(1.0, abs(x[k]))
        columns.append((np.asarray(g(x + e)) - np.asarray(g(x - e))) / (2 * e[k]))
    return np.column_stack(columns)


def classification_data(n=50, seed=3):
    """Features on different scales and offsets, and labels 3 and 7 that a
    linear rule separates only roughly."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)) * [1.0, 3.0, 0.5] + [2.0, -1.0, 0.0]
    labels = np.where(X @ [1.0, -0.5, 1.0] + rng.normal(size=n) > 0.5, 7.0, 3.0)
    return X, labels


def scaled_gradient(objective, h):
    """max_k |g_k| / sqrt(|H_kk|), the optimizer's convergence measure."""
    gradient = objective.compute_gradient(h)
    hessian = objective.compute_hessian(h)
    return float(np.max(np.abs(gradient) / np.sqrt(np.abs(np.diag(hessian)))))
