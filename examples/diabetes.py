"""Fits RidgeRegressionModel with each score and WarpedLinearRegressionModel to
the diabetes data and compares the held-out error with plain least squares.

Run after `pip install .` (or `bash scripts/example`, which does everything).
"""

from pathlib import Path

import numpy as np

import veltra_impl

DATA = Path(__file__).resolve().parent.parent / "data" / "diabetes.csv"


def load():
    table = np.loadtxt(DATA, delimiter=",", skiprows=1)
    with open(DATA) as f:
        names = f.readline().strip().split(",")[:-1]
    return table[:, :-1], table[:, -1], names


def least_squares(X_train, y_train, X_test):
    design = np.column_stack([X_train, np.ones(len(X_train))])
    coefficients, *_ = np.linalg.lstsq(design, y_train, rcond=None)
    return X_test @ coefficients[:-1] + coefficients[-1]


def mean_squared_error(y, predictions):
    return float(np.mean((y - predictions) ** 2))


def main():
    X, y, names = load()
    order = np.random.default_rng(2004).permutation(len(y))
    test, train = order[:100], order[100:]
    print(f"Diabetes data: {len(y)} patients, {X.shape[1]} features "
          f"({', '.join(names)}); {len(train)} to fit, {len(test)} held out.\n")

    baseline = mean_squared_error(y[test], least_squares(X[train], y[train], X[test]))
    print(f"{'model':<32}{'score':>12}{'held-out MSE':>15}")
    print(f"{'plain least squares':<32}{'':>12}{baseline:>15.1f}")
    penalties = {}
    for score in ("loocv", "gcv", "range_risk"):
        for grouping in ("all", "none"):
            model = veltra_impl.RidgeRegressionModel(score=score, grouping_mode=grouping)
            model.fit(X[train], y[train])
            error = mean_squared_error(y[test], model.predict(X[test]))
            label = f"ridge, {score}, " + ("one penalty" if grouping == "all" else "per feature")
            print(f"{label:<32}{model.score:>12.5f}{error:>15.1f}")
            # Only the square of a penalty enters the fit, so its sign is arbitrary.
            penalties[score, grouping] = np.abs(model.regularization)

    warped = {}
    for num_steps in (1, 2):
        model = veltra_impl.WarpedLinearRegressionModel(num_steps=num_steps)
        model.fit(X[train], y[train])
        error = mean_squared_error(y[test], model.predict(X[test]))
        label = f"warped linear, {num_steps} tanh step" + ("s" if num_steps > 1 else "")
        print(f"{label:<32}{'':>12}{error:>15.1f}")
        warped[label] = model

    print("\n(score: the criterion's value at its minimum, on the normalized targets)")
    print("\nChosen penalties (on the normalized features):")
    print(f"{'':<12}" + "".join(f"{name:>9}" for name in names))
    for (score, grouping), values in penalties.items():
        label = score if grouping == "all" else f"{score}/f"
        print(f"{label:<12}" + "".join(f"{v:>9.3g}" for v in values))
    print("\n(/f: one penalty per feature; a large penalty all but removes its feature.)")
    print("\n95% prediction intervals of the warped models: the latent predictive")
    print("distribution is Gaussian, and the warping maps its quantiles back to targets.")
    for label, model in warped.items():
        means, deviations = model.predict_latent_with_stddev(X[test])
        lower = model.warper.invert(means - 1.96 * deviations)
        upper = model.warper.invert(means + 1.96 * deviations)
        covered = np.mean((lower <= y[test]) & (y[test] <= upper))
        print(f"  {label:<30}{covered:>6.0%} of held-out patients inside, "
              f"mean width {np.mean(upper - lower):.0f}")


if __name__ == "__main__":
    main()
