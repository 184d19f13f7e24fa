"""Models used from several Python threads at once: fits run in parallel with
the same results as one after another, and a model refitted while other
threads predict with it always answers for one complete fit."""

import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import veltra_impl

THREADS = 4


def problem(kind, seed, n=400, p=6):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, size=p)
    y = X @ rng.normal(size=p) + rng.normal(size=n)
    if kind == "logistic":
        y = (y > 0).astype(float)
    if kind == "warped":
        y = np.exp(0.4 * y)
    return X, y


def ridge():
    # init0 and the grouper run Python code from inside the fit's thread.
    return veltra_impl.RidgeRegressionModel(init0=lambda n: [0.2] * n,
                                            grouper=lambda X, y: [i % 2 for i in range(6)])


def logistic():
    return veltra_impl.LogisticRegressionModel(init0=lambda n: [0.5] * n,
                                               grouper=lambda X, y: [0, 0, 1, 1, 2, 2])


def linear_linked():
    return veltra_impl.LinearLinkedRegressionModel(penalty="elasticnet")


def warped():
    return veltra_impl.WarpedLinearRegressionModel(num_steps=2, init0=lambda n: [0.1] * n)


MODELS = {"ridge": ridge, "logistic": logistic, "linear_linked": linear_linked,
          "warped": warped}
OUTPUTS = {"ridge": ("weights", "regularization"), "logistic": ("weights", "hyperparameters"),
           "linear_linked": ("weights", "hyperparameters"),
           "warped": ("regressors", "noise_variance")}


def outputs(kind, model):
    return [np.array(getattr(model, name), copy=True) for name in OUTPUTS[kind]]


def fit_outputs(kind, seed):
    model = MODELS[kind]()
    model.fit(*problem(kind, seed))
    return outputs(kind, model)


def assert_bitwise_equal(first, second):
    for a, b in zip(first, second):
        assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("kind", MODELS)
def test_separate_fits_in_threads_equal_serial_fits(kind):
    seeds = list(range(2 * THREADS))
    serial = [fit_outputs(kind, seed) for seed in seeds]
    with ThreadPoolExecutor(THREADS) as pool:
        parallel = list(pool.map(lambda seed: fit_outputs(kind, seed), seeds))
    for one, other in zip(serial, parallel):
        assert_bitwise_equal(one, other)


def predict_large(kind, model, X):
    if kind == "logistic":
        return model.predict_proba(X)
    return model.predict(X)


@pytest.mark.parametrize("kind", MODELS)
def test_a_model_refitted_while_other_threads_predict(kind):
    # Large enough for predictions to run without the interpreter lock.
    X_test = problem(kind, 99, n=20000)[0]
    seeds = [1, 2, 3]
    datasets = [problem(kind, seed) for seed in seeds]
    expected_predictions, expected_outputs = [], []
    for X, y in datasets:
        model = MODELS[kind]()
        model.fit(X, y)
        expected_predictions.append(predict_large(kind, model, X_test))
        expected_outputs.append(outputs(kind, model))

    model = MODELS[kind]()
    model.fit(*datasets[0])
    stop = threading.Event()
    failures = []

    # Refits for a while, so that many of them replace the model while a
    # prediction is under way.
    deadline = time.monotonic() + 0.5

    def refit(offset):
        round_ = 0
        while round_ < 3 or time.monotonic() < deadline:
            model.fit(*datasets[(offset + round_) % len(datasets)])
            round_ += 1

    def predict():
        while not stop.is_set():
            predicted = predict_large(kind, model, X_test)
            if not any(np.array_equal(predicted, e) for e in expected_predictions):
                failures.append("a prediction of no complete fit")
            seen = outputs(kind, model)
            # The attributes are read one by one, and a refit stored between
            # two reads mixes two complete fits; a second read shows it.
            if not all(np.array_equal(a, b) for a, b in zip(seen, outputs(kind, model))):
                continue
            if not any(all(np.array_equal(a, b) for a, b in zip(seen, e))
                       for e in expected_outputs):
                failures.append("attributes of no complete fit")

    readers = [threading.Thread(target=predict) for _ in range(2)]
    for reader in readers:
        reader.start()
    try:
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(refit, range(2)))
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert failures == []
    final = predict_large(kind, model, X_test)
    assert any(np.array_equal(final, e) for e in expected_predictions)


def test_a_heartbeat_thread_keeps_running_during_a_fit():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(2000, 200))
    y = X @ rng.normal(size=200) + rng.normal(size=2000)
    period = 0.002
    beats = []
    stop = threading.Event()

    def heartbeat():
        while not stop.is_set():
            beats.append(time.monotonic())
            time.sleep(period)

    thread = threading.Thread(target=heartbeat)
    thread.start()
    try:
        time.sleep(0.3)
        idle_start = time.monotonic()
        idle_beats = sum(1 for beat in beats if beat >= idle_start - 0.2)
        idle_rate = idle_beats / 0.2
        start = time.monotonic()
        veltra_impl.RidgeRegressionModel(grouping_mode="none").fit(X, y)
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    assert end - start > 0.2, "the fit is too short to show anything"
    fit_rate = sum(1 for beat in beats if start <= beat <= end) / (end - start)
    # Holding the lock through the fit leaves the heartbeat a beat per switch
    # interval at best; without it the heartbeat keeps most of its rate.
    assert fit_rate > 0.3 * idle_rate, (fit_rate, idle_rate)


def large_logistic_fit(seed):
    # Enough rows that the fit spreads its work over the module's own threads.
    X, y = problem("logistic", seed, n=12000, p=12)
    model = veltra_impl.LogisticRegressionModel()
    model.fit(X, y)
    return outputs("logistic", model)


def test_large_fits_in_threads_equal_serial_fits():
    # Fits that meet in the module's thread pool: one runs on the pool, the
    # others on their own threads, with the same numbers either way.
    seeds = list(range(THREADS))
    serial = [large_logistic_fit(seed) for seed in seeds]
    with ThreadPoolExecutor(THREADS) as pool:
        parallel = list(pool.map(large_logistic_fit, seeds))
    for one, other in zip(serial, parallel):
        assert_bitwise_equal(one, other)


def test_a_forked_child_fits_after_its_parent_used_the_threads():
    expected = large_logistic_fit(0)  # the pool and its threads exist now
    child = os.fork()
    if child == 0:  # pragma: no cover - the child reports by its exit status
        try:
            os._exit(0 if all(np.array_equal(a, b)
                              for a, b in zip(large_logistic_fit(0), expected)) else 1)
        finally:
            os._exit(2)
    deadline = time.monotonic() + 120
    while True:
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid == child:
            break
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            pytest.fail("the forked child's fit never ended")
        time.sleep(0.05)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
