"""Ctrl-C during a long fit ends it promptly with KeyboardInterrupt and leaves
the earlier fit in place."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Each child fits a small problem, announces the long fit, and reports how it
# ended: the exception's type, the seconds from the start of the long fit,
# and whether the model still holds the small fit.
CHILD = textwrap.dedent("""
    import os, sys, json, time
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import numpy as np
    import veltra_impl

    kind, n, p, options = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
    rng = np.random.default_rng(1)

    def problem(n, p):
        X = rng.normal(size=(n, p))
        y = X @ rng.normal(size=p) + rng.normal(size=n)
        if kind == "LogisticRegressionModel":
            y = (y > 0).astype(float)
        if kind == "WarpedLinearRegressionModel":
            y = np.exp(0.3 * y)
        return X, y

    model = getattr(veltra_impl, kind)(**options)
    model.fit(*problem(60, 3))
    before = {name: np.array(getattr(model, name), copy=True)
              for name in ("weights", "regressors") if hasattr(model, name)}
    X, y = problem(n, p)
    print("fitting", flush=True)
    start = time.monotonic()
    try:
        model.fit(X, y)
        outcome = "finished"
    except BaseException as error:
        outcome = type(error).__name__
    elapsed = time.monotonic() - start
    kept = all(np.array_equal(np.asarray(getattr(model, name)), value)
               for name, value in before.items())
    print(json.dumps({"outcome": outcome, "elapsed": elapsed, "kept": kept}), flush=True)
""")

# Fits that take three seconds or more on one core; the interruption comes
# half a second in, within the optimizer's iterations.
CASES = [
    ("RidgeRegressionModel", 4000, 400, {"grouping_mode": "none"}),
    ("RidgeRegressionModel", 5000, 500, {"num_groups": 4}),
    ("LogisticRegressionModel", 20000, 100, {}),
    ("LinearLinkedRegressionModel", 40000, 150, {"penalty": "l1"}),
    ("WarpedLinearRegressionModel", 20000, 10, {"num_steps": 4}),
]

DELAY = 0.5
# The longest wait allowed between the signal and the end of the fit.
LATENCY = 1.0


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child needs POSIX")
@pytest.mark.parametrize("kind, n, p, options", CASES)
def test_sigint_ends_a_fit_with_keyboard_interrupt(kind, n, p, options):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind, str(n), str(p), json.dumps(options)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "fitting"
        time.sleep(DELAY)
        child.send_signal(signal.SIGINT)
        output, errors = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, errors
    report = json.loads(output.strip().splitlines()[-1])
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["elapsed"] < DELAY + LATENCY, report
    assert report["kept"], report
    # Nothing was reported as a failed fit.
    assert "failed to fit" not in errors
