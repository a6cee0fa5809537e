# SPDX-License-Identifier: MIT
"""progress() over C++ calls: what the target is shown, and when."""
import io
import signal
import threading
import time

import pytest
from tqdm import tqdm

import ostd_progress
import ostd_progress_probe as probe
from ostd_progress import _native
from recorders import FakeBar, Recorder, monotone


def test_values_arrive_while_a_call_of_known_length_runs():
    shown = Recorder()
    with ostd_progress.progress(shown, interval=0.01):
        started = time.monotonic()
        assert probe.steps(60, 5.0) == 60  # 0.3 s in 60 reports
        returned = time.monotonic()
    during = [v for v, t in zip(shown.values, shown.times) if t < returned]
    # The drawing thread looks every 10 ms: on a loaded machine a few looks are enough.
    assert len(set(during)) >= 3, shown.values
    assert all(0.0 <= v < 1.0 for v in during)
    assert monotone(shown.values)
    assert shown.values[-1] == 1.0
    assert returned - started >= 0.25
    # Drawn by the package's thread while the call ran; only the last look, at the block's end, is the caller's.
    assert threading.get_ident() not in shown.threads_during(returned)


def test_a_tqdm_bar_is_moved_to_its_total_and_refreshed():
    out = io.StringIO()
    bar = tqdm(total=40, file=out, mininterval=0)
    with ostd_progress.progress(bar, interval=0.01):
        probe.steps(40, 3.0, "counting")
    assert bar.n == 40 and bar.total == 40
    assert bar.desc.startswith("counting")
    assert "100%" in out.getvalue()
    bar.close()


def test_a_bar_with_no_total_counts_in_percent_and_labels_join_outermost_first():
    bar = FakeBar()
    with ostd_progress.progress(bar, interval=0.005):
        probe.labelled(40, 3.0)
    assert bar.total == 100 and bar.n == 100
    assert monotone(bar.shown)
    # The operation's label and one of the bound module's own, inside it.
    assert "outer / inner" in bar.descriptions, bar.descriptions


def test_a_roll_up_over_fifteen_threads_gives_one_monotone_sequence():
    shown = Recorder()
    with ostd_progress.progress(shown, interval=0.002):
        assert probe.rolled_up(15, 40, 2.0) == 600
    assert len(shown.values) >= 3
    assert monotone(shown.values), shown.values
    assert shown.values[-1] == 1.0
    assert probe.running() == 0


def test_the_gil_is_released_during_a_reporting_call_and_kept_by_a_bare_one():
    counts = {"n": 0}
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counts["n"] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.05)
        before = counts["n"]
        probe.steps(20, 10.0)  # 0.2 s with the GIL released
        released = counts["n"] - before
        shown = Recorder()
        with ostd_progress.progress(shown, interval=0.005):
            probe.steps_keeping_gil(20, 10.0)
    finally:
        stop.set()
        counter.join(timeout=10)
    assert released > 1000
    # Kept: the drawing thread could not run during the call, so it never saw a value in between.
    assert shown.values == [1.0]


def test_a_lambda_bound_with_reporting_reports_too():
    shown = Recorder()
    with ostd_progress.progress(shown):
        assert probe.twice(5) == 10
    assert shown.values[-1] == 1.0


def test_a_reporting_call_outside_progress_just_runs():
    assert probe.steps(3, 1.0) == 3


def test_reports_reach_progress_only_on_its_own_thread():
    shown = Recorder()
    results = []
    with ostd_progress.progress(shown):
        other = threading.Thread(target=lambda: results.append(probe.steps(5, 1.0)))
        other.start()
        other.join(timeout=10)
    assert results == [5]
    assert shown.values == []


class TestExceptions:
    def test_the_callables_exception_stops_the_work_and_propagates_unchanged(self):
        raised = ValueError("from the bar")
        shown_values = []

        def target(value):
            shown_values.append(value)
            if value > 0.05:
                raise raised

        started = time.monotonic()
        with pytest.raises(ValueError) as caught:
            with ostd_progress.progress(target, interval=0.005):
                probe.steps(1000, 5.0)  # 5 s unless stopped
        assert caught.value is raised
        assert time.monotonic() - started < 3.0
        assert probe.running() == 0
        assert max(shown_values) < 1.0
        assert shown_values[-1] > 0.05 and sum(v > 0.05 for v in shown_values) == 1  # not called again

    def test_the_callables_exception_after_the_call_comes_out_of_the_block(self):
        def target(value):
            if value == 1.0:
                raise LookupError("at the end")

        with pytest.raises(LookupError, match="at the end"):
            with ostd_progress.progress(target):
                probe.steps(3, 1.0)

    def test_a_cpp_exception_arrives_with_its_message(self):
        shown = Recorder()
        block = ostd_progress.progress(shown, interval=0.002)
        with pytest.raises(RuntimeError, match="^disk full: é$"):
            with block:
                probe.failing(5, "disk full: é")
        # The end is sent as 1.0 however the work ends: a failure is not drawn as done.
        assert block.state == "failed"
        assert 1.0 not in shown.values


    def test_the_librarys_error_is_ostd_progress_error(self):
        with pytest.raises(ostd_progress.Error, match="^refused here$") as caught:
            probe.refusing(-5)
        assert isinstance(caught.value, RuntimeError)


class TestSigintHandler:
    """In this process, on the main thread: which SIGINT handler the block leaves, without a signal sent."""

    @pytest.mark.parametrize("disposition", [signal.SIG_IGN, signal.SIG_DFL])
    def test_an_ignored_or_default_sigint_gets_no_handler(self, disposition):
        previous = signal.signal(signal.SIGINT, disposition)
        try:
            with ostd_progress.progress(Recorder()):
                assert not _native._handles_sigint_now()
            assert signal.getsignal(signal.SIGINT) == disposition
        finally:
            signal.signal(signal.SIGINT, previous)

    def test_the_handler_is_there_during_the_block_and_gone_after(self):
        with ostd_progress.progress(Recorder()):
            assert _native._handles_sigint_now()
        assert not _native._handles_sigint_now()
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler

    def test_a_handler_set_inside_the_block_stays(self):
        def mine(signum, frame):
            pass
        try:
            with ostd_progress.progress(Recorder()):
                signal.signal(signal.SIGINT, mine)
            assert signal.getsignal(signal.SIGINT) is mine
            assert not _native._handles_sigint_now()
        finally:
            signal.signal(signal.SIGINT, signal.default_int_handler)


class TestBadInput:
    @pytest.mark.parametrize("target", [42, "bar", None])
    def test_a_target_that_is_not_callable(self, target):
        with pytest.raises(TypeError, match="tqdm bar or a callable"):
            ostd_progress.progress(target)

    def test_a_closed_tqdm(self):
        bar = tqdm(total=3, file=io.StringIO())
        bar.close()
        with pytest.raises(ValueError, match="closed"):
            ostd_progress.progress(bar)

    def test_a_tqdm_made_disabled_is_accepted(self):
        bar = tqdm(total=3, disable=True)
        with ostd_progress.progress(bar):
            probe.steps(3, 1.0)
        assert bar.n == 3

    def test_nested_progress_on_one_thread_is_refused_and_the_outer_goes_on(self):
        shown = Recorder()
        with ostd_progress.progress(shown):
            with pytest.raises(RuntimeError, match="already inside progress"):
                with ostd_progress.progress(Recorder()):
                    pass
            probe.steps(5, 1.0)
        assert shown.values[-1] == 1.0

    def test_leaving_on_another_thread_is_refused_and_the_block_stays(self):
        shown = Recorder()
        block = ostd_progress.progress(shown)
        block.__enter__()
        errors = []

        def leave():
            try:
                block.__exit__(None, None, None)
            except RuntimeError as error:
                errors.append(str(error))
        other = threading.Thread(target=leave)
        other.start()
        other.join(timeout=10)
        assert errors and "another thread" in errors[0]
        probe.steps(3, 1.0)  # still reporting into the block
        block.__exit__(None, None, None)
        assert shown.values[-1] == 1.0

    def test_one_progress_object_is_entered_once(self):
        block = ostd_progress.progress(Recorder())
        with block:
            pass
        with pytest.raises(RuntimeError, match="entered once"):
            with block:
                pass


def test_labels_from_outside_reach_the_bar_inert():
    bar = FakeBar(total=10)
    with ostd_progress.progress(bar, interval=0.002):
        probe.steps(10, 3.0, "evil\x1b[2J\x07\u009b name")
    assert bar.descriptions
    for text in bar.descriptions:
        assert not any(ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f for c in text), repr(text)
    assert any(text.startswith("evil") and text.endswith(" name") for text in bar.descriptions)


def test_a_child_forked_inside_the_block_reports_and_leaves_it():
    import os
    shown = Recorder()
    with ostd_progress.progress(shown) as block:
        pid = os.fork()
        if pid == 0:  # the child: no drawing thread of its own, the block still to leave
            status = 1
            try:
                probe.steps(3, 1.0)
                block.__exit__(None, None, None)
                status = 0 if block.state == "completed" else 2
            finally:
                os._exit(status)
        probe.steps(3, 1.0)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if not done:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    assert done and os.waitstatus_to_exitcode(status) == 0
    assert shown.values[-1] == 1.0
