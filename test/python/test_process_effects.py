"""What fits leave to the rest of the process: the BLAS thread count as
others set it, the threads that exist, and an exit that ends as Python's own
does while other threads fit."""

import ast
import ctypes
import os
import select
import signal
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import veltra_impl

OPENBLAS_OPENMP = 2


def linked_openblas():
    """The OpenBLAS the module links, found among the libraries loaded."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "libopenblas" in line}
    # numpy may bring its own, under another name; the module's is the kit's.
    kit = [path for path in paths if os.path.basename(path).startswith("libopenblas")]
    assert len(kit) == 1, paths
    return ctypes.CDLL(kit[0])


BLAS = linked_openblas()
OPENMP = BLAS.openblas_get_parallel() == OPENBLAS_OPENMP


def blas_count():
    """The count a BLAS call from this thread would use: per thread with the
    OpenMP build, the process's otherwise."""
    return BLAS.omp_get_max_threads() if OPENMP else BLAS.openblas_get_num_threads()


def set_blas_count(count):
    BLAS.openblas_set_num_threads(count)


@pytest.fixture
def four_blas_threads():
    saved = blas_count()
    set_blas_count(4)
    yield
    set_blas_count(saved)


def held_logistic_problem():
    # Few features and many rows: the fit holds the BLAS at one thread for
    # its whole search.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(3000, 8))
    return X, (X @ rng.normal(size=8) + rng.logistic(size=3000) > 0).astype(float)


def fit_in_thread(make, X, y, during):
    """Fits make(init0) in another thread; during() runs in this one while
    the fit waits in its init0, inside the fit."""
    inside, resume = threading.Event(), threading.Event()
    failure = []

    def init0(n):
        inside.set()
        resume.wait(60)
        return [0.5] * n

    def fit():
        try:
            make(init0).fit(X, y)
        except BaseException as error:  # reported by the caller
            failure.append(error)
            inside.set()

    thread = threading.Thread(target=fit)
    thread.start()
    assert inside.wait(60)
    try:
        during()
    finally:
        resume.set()
        thread.join()
    assert not failure, failure


def logistic_with(init0):
    return veltra_impl.LogisticRegressionModel(init0=init0)


@pytest.mark.usefixtures("four_blas_threads")
def test_a_count_set_during_a_fit_stands_after_it():
    fit_in_thread(logistic_with, *held_logistic_problem(), lambda: set_blas_count(3))
    assert blas_count() == 3


@pytest.mark.usefixtures("four_blas_threads")
def test_a_limit_entered_during_a_fit_keeps_its_count_after_it():
    # A scoped limit (as threadpoolctl sets one): it reads the count on entry
    # and sets it again on exit.
    entered = []

    def enter():
        entered.append(blas_count())
        set_blas_count(2)

    fit_in_thread(logistic_with, *held_logistic_problem(), enter)
    assert blas_count() == 2  # inside the user's block, after the fit
    set_blas_count(entered[0])


@pytest.mark.usefixtures("four_blas_threads")
def test_a_limit_left_during_a_fit_is_not_undone_by_it():
    set_blas_count(2)  # entered before the fit
    fit_in_thread(logistic_with, *held_logistic_problem(), lambda: set_blas_count(4))
    assert blas_count() == 4


def ridge_problem(seed, p=20):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(500, p))
    return X, X @ rng.normal(size=p) + rng.normal(size=500)


@pytest.mark.usefixtures("four_blas_threads")
def test_a_fit_of_few_features_runs_the_blas_on_one_thread_and_gives_its_count_back():
    counts = {}

    def counting(n):
        counts["during"] = blas_count()
        return [1.0] * n

    veltra_impl.RidgeRegressionModel(init0=counting).fit(*ridge_problem(1))
    assert counts["during"] == 1
    assert blas_count() == 4


# Wider than the fits held at one thread for their numbers' sake.
WIDE = 300


@pytest.mark.usefixtures("four_blas_threads")
def test_fits_side_by_side_run_the_blas_on_one_thread_and_alone_keep_its_count():
    counts = {}

    def ridge_counting(name):
        def make(init0):
            def counting(n):
                counts[name] = blas_count()
                return init0(n)
            return veltra_impl.RidgeRegressionModel(init0=counting, grouping_mode="all")
        return make

    def second_fit():
        fit_in_thread(ridge_counting("second"), *ridge_problem(2, WIDE),
                      lambda: counts.setdefault("main", blas_count()))

    fit_in_thread(ridge_counting("first"), *ridge_problem(1, WIDE), second_fit)
    assert counts["first"] == 4  # a fit alone keeps the count
    assert counts["second"] == 1  # a fit that starts beside another
    # The pthreads build's count is the process's; the OpenMP build's is the
    # thread's, and this one runs no fit.
    assert counts["main"] == (4 if OPENMP else 1)
    assert blas_count() == 4


def in_forked_child(body):
    """What body() returns (a literal) when run in a child made by os.fork()
    from this thread; the child then ends at once."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        # Newer Pythons warn of a fork beside other threads.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read)
            os.write(write, repr(body()).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write)
    try:
        if not select.select([read], [], [], 60)[0]:
            os.kill(pid, signal.SIGKILL)
        answer = os.read(read, 4096).decode()
    finally:
        os.close(read)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, answer
    return ast.literal_eval(answer)


@pytest.mark.usefixtures("four_blas_threads")
def test_a_child_forked_while_another_thread_fits_has_the_users_count():
    # The child has none of the fitting thread, whose hold therefore never
    # ends there: the count is the user's before the child's first fit, which
    # (a ridge fit, alone) takes no hold of its own.
    X, y = ridge_problem(3)

    def child():
        before = blas_count()
        # GNU OpenMP's teams do not survive a fork: the child of a thread that
        # has run one hangs in its next, whatever its count.
        if not OPENMP:
            veltra_impl.RidgeRegressionModel().fit(X, y)
        return before, blas_count()

    seen = {}

    def fork():
        seen["parent"] = blas_count()
        seen["child"] = in_forked_child(child)

    fit_in_thread(logistic_with, *held_logistic_problem(), fork)
    # The OpenMP build's count is per thread: the fit holds its own only.
    assert seen["parent"] == (4 if OPENMP else 1)
    assert seen["child"] == (4, 4)
    assert blas_count() == 4


# A daemon thread fits over and over while the interpreter exits.
FIT_AT_EXIT = """
import sys, threading, time
import numpy as np
import veltra_impl
kind = sys.argv[1]
def busy(answer):
    sum(range(200000))
    return answer
def endless(*arguments):
    while True:
        pass
class EndlessIndex:
    __index__ = endless
rng = np.random.default_rng(0)
n, p = {"warped": (3000, 20), "callbacks": (300, 6)}.get(kind, (3000, 200))
X = rng.normal(size=(n, p))
y = X @ rng.normal(size=p) + rng.normal(size=n)
make = {
    "ridge": lambda: veltra_impl.RidgeRegressionModel(score="gcv", init0=lambda k: [0.1] * k),
    "logistic": lambda: veltra_impl.LogisticRegressionModel(),
    "linear_linked": lambda: veltra_impl.LinearLinkedRegressionModel(penalty="l1"),
    "warped": lambda: veltra_impl.WarpedLinearRegressionModel(num_steps=2),
    # Python code called from inside the fit, with and without the lock
    # released around it.
    "callbacks": lambda: veltra_impl.RidgeRegressionModel(
        init0=lambda k: busy([0.1] * k), grouper=lambda X, y: busy([0, 1, 2] * 2)),
    # Python code that never returns, called with the lock held from a fit
    # and from a constructor: the exit always ends the threads inside it.
    "endless_grouper": lambda: veltra_impl.RidgeRegressionModel(grouper=endless),
    "endless_keyword": lambda: veltra_impl.RidgeRegressionModel(num_groups=EndlessIndex()),
}[kind]
if kind == "logistic":
    y = (y > 0).astype(float)
if kind == "warped":
    y = np.exp(0.3 * y)
def forever():
    while True:
        make().fit(X, y)
for _ in range(2):
    threading.Thread(target=forever, daemon=True).start()
time.sleep(0.4)
if sys.argv[2] == "interrupt":
    import os, signal
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
"""


def assert_no_fault_reported(stderr):
    """Neither std::terminate's message nor a sanitizer's report (in the
    sanitized run). A report from a thread that the exit ends need not change
    the exit status: the process may end before the report halts it."""
    for sign in ("terminate", "runtime error:", "ERROR: AddressSanitizer"):
        assert sign not in stderr, stderr


def run_child(*arguments, threads):
    search_path = os.pathsep.join([os.path.dirname(veltra_impl.__file__),
                                   os.environ.get("PYTHONPATH", "")])
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               PYTHONPATH=search_path)
    return subprocess.run([sys.executable, "-c", *arguments], env=env, capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("kind", ["ridge", "logistic", "linear_linked", "warped", "callbacks",
                                  "endless_grouper", "endless_keyword"])
def test_the_interpreter_exits_cleanly_while_daemon_threads_fit(kind, threads):
    done = run_child(FIT_AT_EXIT, kind, "exit", threads=threads)
    assert done.returncode == 0, done.stderr
    assert_no_fault_reported(done.stderr)


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_ends_the_main_thread_while_others_fit_as_in_python(threads):
    done = run_child(FIT_AT_EXIT, "ridge", "interrupt", threads=threads)
    # Python ends by the signal itself after an unhandled KeyboardInterrupt.
    assert done.returncode == -signal.SIGINT, done.stderr
    assert "KeyboardInterrupt" in done.stderr
    assert_no_fault_reported(done.stderr)


# The interpreter's table of low-level exit functions (Py_AtExit, 32 places)
# filled with a C function that does nothing harmful at exit, before the
# module is imported: the import is refused, twice alike, and the program goes
# on; were it taken, FIT_AT_EXIT would then exit while daemon threads fit.
FULL_EXIT_TABLE = """
import ctypes, sys
register = ctypes.pythonapi.Py_AtExit
register.argtypes = [ctypes.c_void_p]
harmless = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
while register(harmless) == 0:
    pass
for attempt in range(2):
    try:
        import veltra_impl
    except ImportError as error:
        print(error)
if "veltra_impl" not in sys.modules:
    sys.exit(0)
"""


def test_an_import_that_cannot_register_its_wait_at_exit_is_refused():
    done = run_child(FULL_EXIT_TABLE + FIT_AT_EXIT, "ridge", "exit", threads=4)
    assert done.returncode == 0, done.stderr
    refusals = done.stdout.splitlines()
    assert len(refusals) == 2 and refusals[0] == refusals[1], done.stdout
    assert "exit functions" in refusals[0]


# Fits of every model type, each on data large enough that the module's own
# threads share its work at the higher counts: first one after another, then
# the same four at once from four threads; the threads the process has before
# and after the fits alone, and the bits of every result and of the model's
# predictions on its data. The data come from the file named first.
FIT_AND_COUNT_THREADS = """
import os, sys
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import veltra_impl as v
def threads():
    return len(os.listdir("/proc/self/task"))
DATA = dict(np.load(sys.argv[1]))
FITS = [
    (lambda: v.RidgeRegressionModel(grouping_mode="none"), ("weights", "regularization")),
    (lambda: v.RidgeRegressionModel(num_groups=2), ("weights", "regularization")),
    (v.LogisticRegressionModel, ("weights", "hyperparameters")),
    (lambda: v.LinearLinkedRegressionModel(penalty="l1"), ("weights", "hyperparameters")),
    (lambda: v.WarpedLinearRegressionModel(num_steps=2), ("regressors", "noise_variance")),
]
def fit(index):
    make, names = FITS[index]
    model = make()
    X, y = DATA[f"X{index}"], DATA[f"y{index}"]
    model.fit(X, y)
    outputs = [np.asarray(getattr(model, name), dtype=float) for name in names]
    outputs.append(model.predict(X))
    return " ".join(output.tobytes().hex() for output in outputs)
before = threads()
alone = [fit(i) for i in range(len(FITS))]
after = threads()
with ThreadPoolExecutor(4) as pool:
    beside = list(pool.map(fit, range(len(FITS))))
print(before, after)
print("\\n".join(alone))
print("\\n".join(beside))
"""
# The kind and shape of each fit's data, in the order of FITS above.
FIT_PROBLEMS = [("ridge", 4000, 60), ("ridge", 400, 6), ("logistic", 12000, 12),
                ("linear", 6000, 20), ("warped", 6000, 8)]


def store_fit_problems(path):
    """The fits' data, made once: numpy's own BLAS rounds X @ w differently at
    some thread counts, so data made in each child would differ between them."""
    arrays = {}
    for index, (kind, n, p) in enumerate(FIT_PROBLEMS):
        rng = np.random.default_rng(index)
        X = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, size=p)
        y = X @ rng.normal(scale=0.3, size=p) + rng.normal(size=n)
        if kind == "logistic":
            y = (y > 0).astype(float)
        elif kind == "warped":
            y = np.exp(0.3 * y)
        arrays[f"X{index}"], arrays[f"y{index}"] = X, y
    np.savez(path, **arrays)


def test_fits_give_the_same_bits_at_every_thread_count_and_beside_others(tmp_path):
    problems = tmp_path / "problems.npz"
    store_fit_problems(problems)
    results = {}
    for threads in (1, 2, 3, 4, 8):
        done = run_child(FIT_AND_COUNT_THREADS, str(problems), threads=threads)
        assert done.returncode == 0, done.stderr
        counts, *bits = done.stdout.splitlines()
        before, after = map(int, counts.split())
        # The pool's threads beside the caller, and one team of the BLAS's
        # (started by then with the pthreads build).
        assert after - before <= 2 * (threads - 1), (threads, before, after)
        alone, beside = bits[:len(bits) // 2], bits[len(bits) // 2:]
        assert beside == alone, threads
        results[threads] = alone
    for threads in (2, 3, 4, 8):
        assert results[threads] == results[1], threads
