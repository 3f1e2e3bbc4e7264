"""mixprior_phi's worker pool and the BLAS threads: while a call with a pool
does its matrix work, each BLAS library runs its thread count divided among
the workers (through threadpoolctl when it can be imported), and the caller's
setting is back after the call, however it ends. One worker leaves BLAS
alone."""
import sys
import threading
import types

import pytest

np = pytest.importorskip("numpy")

try:
    import threadpoolctl
except ImportError:  # cases marked needs("threadpoolctl") skip; those with a stand-in still run
    threadpoolctl = None


def blas_threads():
    return sorted({lib["num_threads"] for lib in threadpoolctl.threadpool_info() if lib["user_api"] == "blas"})


@pytest.fixture
def six_blas_threads():
    """Every BLAS library at 6 threads for the test, then as it was."""
    with threadpoolctl.threadpool_limits(limits=6, user_api="blas"):
        if blas_threads() != [6]:
            pytest.skip("no BLAS library here that runs 6 threads")
        yield


def recorded(mp, monkeypatch, name):
    """Replaces mp.<name> by a spy that records the BLAS thread counts each
    call ran under, as (on a pool thread, counts)."""
    real = getattr(mp, name)
    out = []
    lock = threading.Lock()

    def spy(*args, **kwargs):
        counts = blas_threads()
        with lock:
            out.append((threading.current_thread() is not threading.main_thread(), counts))
        return real(*args, **kwargs)

    monkeypatch.setattr(mp, name, spy)
    return out


@pytest.fixture
def seen(mp, monkeypatch):
    """The BLAS thread counts each determinant of mixprior_phi ran under."""
    return recorded(mp, monkeypatch, "sparse_det_bym")


def failing_in_the_pool(mp, monkeypatch):
    """Every determinant on a pool thread fails with ValueError "no
    determinant here"; returns the BLAS thread counts they saw."""
    real = mp.sparse_det_bym
    inside = []

    def det(M, **kwargs):
        if threading.current_thread() is not threading.main_thread():
            inside.append(blas_threads() if threadpoolctl is not None else None)
            raise ValueError("no determinant here")
        return real(M, **kwargs)

    monkeypatch.setattr(mp, "sparse_det_bym", det)
    return inside


def table(mp, graphs, **kwargs):
    t = mp.mixprior_phi(graph=graphs.lattice(3, 4), alpha=0.1, return_as_table=True, **kwargs)
    return t["theta"], t["logprior"]


def same_prior(got, expected):
    """Tables of one call under other BLAS thread counts: the same grid, and
    log-priors the same to rounding, not bit for bit: BLAS may add in another
    order with another thread count (without scipy, where numpy's routines
    stand in, numpy 1.24.0's gave log-priors 1.4e-11 apart, relative, with 2
    threads and with 8)."""
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_allclose(got[1], expected[1], rtol=1e-9, atol=0)


@pytest.mark.needs("threadpoolctl")
@pytest.mark.parametrize("workers, share", [("2", 3), ("3", 2), ("4", 1), ("8", 1), ("64", 1)])
def test_the_pool_runs_blas_at_its_share_and_the_setting_comes_back(mp, graphs, monkeypatch, six_blas_threads,
                                                                    seen, workers, share):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", workers)
    table(mp, graphs)
    assert len(seen) == 53
    # The scaled matrix's own determinant on this thread, then the pool's.
    assert seen[0] == (False, [share])
    assert {(pooled, tuple(counts)) for pooled, counts in seen[1:]} == {(True, (share,))}
    assert blas_threads() == [6]


@pytest.mark.needs("threadpoolctl")
def test_the_scaling_runs_under_the_limit_too(mp, graphs, monkeypatch, six_blas_threads):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "3")
    during = recorded(mp, monkeypatch, "varnorm_bym_internal")
    table(mp, graphs)
    assert during == [(False, [2])] and blas_threads() == [6]


@pytest.mark.needs("threadpoolctl")
def test_threadpoolctl_finds_the_blas_numpy_runs_on():
    # The limit rests on threadpoolctl recognising the library. A release
    # older than numpy's build (before 3.5, numpy's and scipy's
    # scipy-openblas) finds none, and every worker's BLAS then runs at its
    # full thread count: mixprior_phi is tens of times slower, silently.
    try:
        blas = np.show_config(mode="dicts")["Build Dependencies"]["blas"]
    except (TypeError, KeyError):
        pytest.skip("this numpy does not describe the BLAS it was built with")
    if not (blas.get("found") and "openblas" in str(blas.get("name", "")).lower()):
        pytest.skip("numpy runs on no OpenBLAS")
    assert blas_threads(), f"threadpoolctl {threadpoolctl.__version__} finds no BLAS library ({blas['name']})"


@pytest.mark.needs("threadpoolctl")
def test_one_scan_of_the_loaded_libraries_per_call(mp, graphs, monkeypatch, six_blas_threads):
    if not hasattr(threadpoolctl, "ThreadpoolController"):
        pytest.skip("this threadpoolctl has no controller: its info and its limiter scan once each")
    scans = []

    class Counted(threadpoolctl.ThreadpoolController):
        def __init__(self):
            scans.append(threading.current_thread().name)
            super().__init__()

    monkeypatch.setenv("QUORVAL_NUM_THREADS", "3")
    with monkeypatch.context() as m:
        m.setattr(threadpoolctl, "ThreadpoolController", Counted)
        table(mp, graphs)
    assert scans == ["MainThread"]
    assert blas_threads() == [6]


@pytest.mark.needs("threadpoolctl")
def test_one_worker_leaves_blas_alone(mp, graphs, monkeypatch, six_blas_threads, seen):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    table(mp, graphs)
    assert seen == [(False, [6])] * 53


@pytest.mark.needs("threadpoolctl")
def test_a_lower_setting_of_the_caller_is_kept(mp, graphs, monkeypatch, seen):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "4")
    with threadpoolctl.threadpool_limits(limits=1, user_api="blas"):
        table(mp, graphs)
        assert blas_threads() == [1]
    assert {tuple(counts) for _, counts in seen} == {(1,)}


@pytest.mark.needs("threadpoolctl")
def test_without_threadpoolctl_blas_is_left_alone(mp, graphs, monkeypatch, six_blas_threads, seen):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "3")
    monkeypatch.setitem(sys.modules, "threadpoolctl", None)
    table(mp, graphs)
    assert {tuple(counts) for _, counts in seen} == {(6,)}
    assert {pooled for pooled, _ in seen[1:]} == {True}


def test_the_same_prior_whatever_the_blas_threads(mp, graphs, monkeypatch):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "4")
    limited = table(mp, graphs)
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "threadpoolctl", None)
        unlimited = table(mp, graphs)
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "1")
    serial = table(mp, graphs)
    for other in (unlimited, serial):
        same_prior(other, limited)


@pytest.mark.needs("threadpoolctl")
def test_the_setting_comes_back_after_an_error_in_the_pool(mp, graphs, monkeypatch, six_blas_threads):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "4")
    inside = failing_in_the_pool(mp, monkeypatch)
    with pytest.raises(ValueError) as info:
        table(mp, graphs)
    assert str(info.value) == "no determinant here"
    assert inside and all(counts == [1] for counts in inside)
    assert blas_threads() == [6]


@pytest.mark.needs("threadpoolctl")
def test_the_setting_comes_back_when_the_pool_cannot_be_made(mp, graphs, monkeypatch, six_blas_threads):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "4")
    during = []

    def no_pool(max_workers):
        during.append(blas_threads())
        raise RuntimeError("no threads today")

    monkeypatch.setattr(mp, "ThreadPoolExecutor", no_pool)
    with pytest.raises(RuntimeError) as info:
        table(mp, graphs)
    assert str(info.value) == "no threads today"
    assert during == [[1]] and blas_threads() == [6]


@pytest.mark.needs("threadpoolctl")
def test_a_call_that_overlaps_another_runs_under_its_limit_and_sets_none(mp, graphs, monkeypatch,
                                                                         six_blas_threads):
    # The first call (on this thread) sets the limit; a second call, on
    # another thread, starts its pool while that limit is in force and ends
    # after the first call has put the setting back: it saves nothing, so
    # nothing of the limit is left behind.
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "2")
    real = mp.sparse_det_bym
    first_pooled, second_pooled, first_done = threading.Event(), threading.Event(), threading.Event()
    errors, seen = [], {"first": [], "second": []}

    def det(M, **kwargs):
        who = threading.current_thread().name  # pool threads are "MainThread_0", "second_1", ...
        if who.startswith("MainThread_"):
            first_pooled.set()
            assert second_pooled.wait(30)
            seen["first"].append(blas_threads())
        elif who.startswith("second_"):
            second_pooled.set()
            assert first_done.wait(30)
            seen["second"].append(blas_threads())
        return real(M, **kwargs)

    class Named(mp.ThreadPoolExecutor):
        def __init__(self, max_workers):
            super().__init__(max_workers=max_workers, thread_name_prefix=threading.current_thread().name)

    def second_call():
        try:
            assert first_pooled.wait(30)
            table(mp, graphs)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    monkeypatch.setattr(mp, "sparse_det_bym", det)
    monkeypatch.setattr(mp, "ThreadPoolExecutor", Named)
    second = threading.Thread(target=second_call, name="second")
    second.start()
    try:
        table(mp, graphs)
        assert blas_threads() == [6]
    finally:
        first_done.set()
        second.join(60)
    assert not second.is_alive() and errors == []
    assert seen["first"] and all(counts == [3] for counts in seen["first"])
    assert seen["second"] and all(counts == [6] for counts in seen["second"])
    assert blas_threads() == [6]


@pytest.mark.needs("threadpoolctl")
def test_a_call_from_inside_a_worker_sets_no_limit_of_its_own(mp, graphs, monkeypatch, six_blas_threads):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "2")
    real = mp.sparse_det_bym
    inner = []

    def det(M, **kwargs):
        if threading.current_thread() is not threading.main_thread() and not inner:
            inner.append(None)
            monkeypatch.setattr(mp, "sparse_det_bym", real)
            inner.append(table(mp, graphs))
            inner.append(blas_threads())
        return real(M, **kwargs)

    monkeypatch.setattr(mp, "sparse_det_bym", det)
    table(mp, graphs)
    assert inner[2] == [3]  # the outer call's limit, still in force
    assert blas_threads() == [6]


# ---------------------------------------------------------------- a stand-in threadpoolctl

class StandIn(types.ModuleType):
    """threadpoolctl as a module in sys.modules that records what it is
    asked. `api` "controller" offers ThreadpoolController (threadpoolctl 3.0
    on), whose construction is the one scan of the loaded libraries; "functions"
    offers only threadpool_info and threadpool_limits (the releases before),
    each of which scans. Either way the calls recorded are ("info",),
    ("limits", kwargs), ("enter",), ("exit", exc_info), ("restore",); with a
    controller, ("scan",) comes first."""

    def __init__(self, libraries, api="controller", restore_error=None, enter_error=None):
        super().__init__("threadpoolctl")
        self.libraries, self.restore_error, self.enter_error, self.calls = libraries, restore_error, enter_error, []
        if api == "controller":
            module = self

            class ThreadpoolController:
                def __init__(self):
                    module.calls.append(("scan",))

                def info(self):
                    return module.threadpool_info()

                def limit(self, **kwargs):
                    return module.threadpool_limits(**kwargs)

            self.ThreadpoolController = ThreadpoolController

    def threadpool_info(self):
        self.calls.append(("info",))
        if isinstance(self.libraries, Exception):
            raise self.libraries
        return self.libraries

    def threadpool_limits(self, **kwargs):
        self.calls.append(("limits", kwargs))
        module = self

        class Limiter:
            def __enter__(self):
                module.calls.append(("enter",))
                if module.enter_error is not None:
                    raise module.enter_error
                return self

            def __exit__(self, *exc_info):
                module.calls.append(("exit", exc_info))
                self.restore_original_limits()

            def restore_original_limits(self):
                module.calls.append(("restore",))
                if module.restore_error is not None:
                    raise module.restore_error

        return Limiter()


def asked(api, calls):
    """The calls a stand-in of that api records: with a controller, its one
    scan before the rest (when threadpoolctl is asked anything at all)."""
    return [("scan",), *calls] if api == "controller" and calls else calls


APIS = ["controller", "functions"]
BLAS8 = [{"user_api": "blas", "num_threads": 8}, {"user_api": "openmp", "num_threads": 64},
         {"user_api": "blas", "num_threads": 12}]


@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("workers, libraries, calls", [
    ("3", BLAS8, [("info",), ("limits", {"limits": 2, "user_api": "blas"}), ("enter",), ("exit", (None,) * 3),
             ("restore",)]),
    ("16", BLAS8, [("info",), ("limits", {"limits": 1, "user_api": "blas"}), ("enter",), ("exit", (None,) * 3),
             ("restore",)]),
    (str(10 ** 30), BLAS8, [("info",), ("limits", {"limits": 1, "user_api": "blas"}), ("enter",), ("exit", (None,) * 3),
             ("restore",)]),
    # Nothing above the share: nothing to limit.
    ("4", [{"user_api": "blas", "num_threads": 1}, {"user_api": "openmp", "num_threads": 8}], [("info",)]),
    ("2", [{"user_api": "openmp", "num_threads": 8}], [("info",)]),
    ("2", [], [("info",)]),
    ("1", BLAS8, []),
])
def test_what_threadpoolctl_is_asked(mp, graphs, monkeypatch, api, workers, libraries, calls):
    stand_in = StandIn(libraries, api)
    monkeypatch.setitem(sys.modules, "threadpoolctl", stand_in)
    monkeypatch.setenv("QUORVAL_NUM_THREADS", workers)
    table(mp, graphs)
    assert stand_in.calls == asked(api, calls)


@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("libraries", [
    RuntimeError("cannot read the libraries"),
    7,
    [{"user_api": "blas"}],
    [{"user_api": "blas", "num_threads": "many"}],
    [None],
])
def test_a_threadpoolctl_that_answers_wrongly_leaves_blas_alone(mp, graphs, monkeypatch, api, libraries):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "3")
    expected = table(mp, graphs)
    stand_in = StandIn(libraries, api)
    monkeypatch.setitem(sys.modules, "threadpoolctl", stand_in)
    got = table(mp, graphs)
    assert stand_in.calls == asked(api, [("info",)])
    same_prior(got, expected)


def test_a_controller_that_cannot_be_made_leaves_blas_alone(mp, graphs, monkeypatch):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "3")
    expected = table(mp, graphs)
    stand_in = StandIn(BLAS8)

    def no_controller():
        stand_in.calls.append(("scan",))
        raise OSError("cannot list the loaded libraries")

    stand_in.ThreadpoolController = no_controller
    monkeypatch.setitem(sys.modules, "threadpoolctl", stand_in)
    got = table(mp, graphs)
    assert stand_in.calls == [("scan",)]
    same_prior(got, expected)


@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("failing, message, calls", [
    ("restore_error", "cannot restore", ["info", "limits", "enter", "exit", "restore"]),
    # The limit is in force before the enter: it is put back all the same.
    ("enter_error", "cannot enter", ["info", "limits", "enter", "restore"]),
])
def test_a_failing_limiter_is_raised_after_the_limit_is_back_and_leaves_no_state(mp, graphs, monkeypatch, api,
                                                                                 failing, message, calls):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "3")
    stand_in = StandIn(BLAS8, api, **{failing: RuntimeError(message)})
    monkeypatch.setitem(sys.modules, "threadpoolctl", stand_in)
    with pytest.raises(RuntimeError) as info:
        table(mp, graphs)
    assert str(info.value) == message
    assert [call[0] for call in stand_in.calls] == [call[0] for call in asked(api, [(c,) for c in calls])]
    setattr(stand_in, failing, None)
    stand_in.calls.clear()
    table(mp, graphs)
    assert [call[0] for call in stand_in.calls] == [
        call[0] for call in asked(api, [("info",), ("limits",), ("enter",), ("exit",), ("restore",)])]


@pytest.mark.parametrize("api", APIS)
def test_an_error_of_the_pool_wins_over_a_failing_restore(mp, graphs, monkeypatch, api):
    monkeypatch.setenv("QUORVAL_NUM_THREADS", "3")
    stand_in = StandIn(BLAS8, api, restore_error=RuntimeError("cannot restore"))
    monkeypatch.setitem(sys.modules, "threadpoolctl", stand_in)
    failing_in_the_pool(mp, monkeypatch)
    with pytest.raises(ValueError) as info:
        table(mp, graphs)
    assert str(info.value) == "no determinant here"
    assert stand_in.calls[-1] == ("restore",)
