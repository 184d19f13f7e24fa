"""Fits and leave-one-out criteria of the linear-linked models against values
recorded from a differently arranged computation of the same numbers (every
X^T diag(d) X formed by a general matrix product). Rearranging the arithmetic
may move the results by rounding only: the criterion, its gradient and its
Hessian at a fixed point to 1e-10 relative, and the fitted hyperparameters and
weights well within the optimizer's tolerance."""

import numpy as np
import pytest

import veltra_impl


def problem(labelled):
    rng = np.random.default_rng(5)
    n, p = 300, 6
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 2.0, size=p)
    u = X @ (rng.normal(size=p) * 0.5)
    if labelled:
        return X, (rng.uniform(size=n) < 1 / (1 + np.exp(-u))).astype(float)
    return X, u + rng.normal(size=n)


RECORDED = [
    {"kind": "logistic",
     "penalty": "l2",
     "h": [0.0809689106795309],
     "w": [-0.5941183241636852, 0.41157427730818896, -0.5205982561012932, -0.08383066005838313,
           -0.6212516061959015, -0.20670413865078566, -0.07481586673176031],
     "at": [0.18096891067953091],
     "value": 170.0385905686969,
     "gradient": [46.92978092006267],
     "hessian": [[332.1050595727395]]},
    {"kind": "logistic",
     "penalty": "l1",
     "h": [0.2660459672515801],
     "w": [-0.6188769318612211, 0.41165863192780977, -0.5598477989760308, -0.05870341309206012,
           -0.6732417536805522, -0.20645857078229546, -0.07307302928496434],
     "at": [0.3660459672515801],
     "value": 168.03107152121393,
     "gradient": [2.332947765576753],
     "hessian": [[31.795839740709983]]},
    {"kind": "logistic",
     "penalty": "elasticnet",
     "h": [0.11450065505876347, 0.00026146359352333635],
     "w": [-0.5941286239393364, 0.41158123951748904, -0.5206073230652711, -0.083830796959293,
           -0.6212622243405203, -0.20670663416452154, -0.07481504855657306],
     "at": [0.21450065505876348, 0.10026146359352334],
     "value": 168.90608602010047,
     "gradient": [25.496610862248836, 1.6829757804684622],
     "hessian": [[218.93540068495616, 7.427234858139562], [7.427234858139562,
                 17.601929013992756]]},
    {"kind": "logistic",
     "penalty": "bridge",
     "h": [6.756369328717871e-07, 2.9678824990848383],
     "w": [-0.6472296325853143, 0.450159527475211, -0.5557802606337444, -0.09459714428295879,
           -0.6170109138419314, -0.2210469819611374, -0.07364159129953507],
     "at": [0.10000067563693288, 3.0678824990848383],
     "value": 197.8113041034801,
     "gradient": [19.938275187193874, 2.2726190692461397],
     "hessian": [[-228.45100333734766, -16.094038343113294], [-16.094038343113294,
                 -2.941778070172191]]},
    {"kind": "linear",
     "penalty": "l1",
     "h": [0.13809460586879307],
     "w": [-0.4450702701173661, -0.005313502956922907, -0.5808918252157969, -0.0263032873739994,
           -0.5935095957915999, -0.20445855136139465, -0.09366743483698813]},
    {"kind": "linear",
     "penalty": "elasticnet",
     "h": [8.371918775194886e-06, 0.19053692041139483],
     "w": [-0.4188582305989592, -0.002721764215491373, -0.5695896849798217, -0.005150008399867112,
           -0.5851237653671015, -0.19543397422429906, -0.09366743483698814]},
]


def close(actual, expected, rtol):
    actual, expected = np.asarray(actual, float), np.asarray(expected, float)
    scale = np.max(np.abs(expected)) if expected.size else 1.0
    np.testing.assert_allclose(actual, expected, rtol=0, atol=rtol * scale)


@pytest.mark.parametrize("case", RECORDED, ids=lambda c: f"{c['kind']}-{c['penalty']}")
def test_fit_and_criterion_keep_their_values(case):
    labelled = case["kind"] == "logistic"
    X, y = problem(labelled)
    constructor = (veltra_impl.LogisticRegressionModel if labelled
                   else veltra_impl.LinearLinkedRegressionModel)
    model = constructor(penalty=case["penalty"])
    model.fit(X, y)
    close(model.hyperparameters, case["h"], 1e-7)
    close(model.weights, case["w"], 1e-7)
    if "at" in case:
        objective = constructor(penalty=case["penalty"]).make_objective(X, y)
        assert objective.compute_value(case["at"]) == pytest.approx(case["value"], rel=1e-10)
        close(objective.compute_gradient(case["at"]), case["gradient"], 1e-10)
        close(objective.compute_hessian(case["at"]), case["hessian"], 1e-10)
