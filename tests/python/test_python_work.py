# SPDX-License-Identifier: MIT
"""Python code as an operation (track, two_pass) around C++ calls, and exits Python may make out of order."""
import os
import subprocess
import sys
import textwrap

import pytest

import ostd_progress
import ostd_progress_probe as probe
from recorders import Recorder, monotone


def test_track_over_items_that_call_cpp_work_is_one_bar():
    shown = Recorder()
    done = []
    with ostd_progress.progress(shown, interval=0.002):
        for item in ostd_progress.track(range(4), "items"):
            probe.steps(25, 4.0)  # each item's C++ work moves the bar inside that item's quarter
            done.append((item, shown.values[-1] if shown.values else 0.0))
    assert [item for item, _ in done] == [0, 1, 2, 3]
    assert monotone(shown.values), shown.values
    assert shown.values[-1] == 1.0
    # Some value strictly inside a quarter: the C++ work's own steps came through.
    assert any(round(v * 4, 6) != round(v * 4) for v in shown.values[:-1]), shown.values


@pytest.mark.parametrize("iterable,total,expected", [
    (range(5), None, 5),
    (iter([1, 2, 3]), 3, 3),
    (iter([1, 2, 3]), None, 3),  # no size known: items still yielded, the end still sent
])
def test_track_yields_every_item(iterable, total, expected):
    shown = Recorder()
    with ostd_progress.progress(shown):
        assert len(list(ostd_progress.track(iterable, total=total))) == expected
    assert shown.values[-1] == 1.0


def test_track_outside_progress_yields_its_items():
    assert list(ostd_progress.track("abc")) == ["a", "b", "c"]


def test_two_pass_runs_estimate_then_work_and_cpp_calls_join_both():
    shown = Recorder()
    passes = []

    def operation(block):
        passes.append(block.estimate_only)
        if block.estimate_only:
            block.report_estimate(50)  # Python's own 50 units
        else:
            block.report_work(50)
        probe.steps(50, 2.0)  # 50 more: estimated in the first pass, done in the second
        return "result"

    with ostd_progress.progress(shown, interval=0.002):
        assert ostd_progress.two_pass(operation, "both") == "result"
    assert passes == [True, False]
    assert monotone(shown.values)
    # Python's half first, then the C++ steps: a value at one half, then above.
    assert any(0.49 <= v <= 0.51 for v in shown.values), shown.values
    assert shown.values[-1] == 1.0


def test_a_two_pass_block_kept_past_its_pass_is_refused():
    kept = []
    ostd_progress.two_pass(kept.append)
    with pytest.raises(RuntimeError, match="after its pass"):
        kept[0].report_work(1)


def test_the_stop_comes_out_of_a_python_loop_as_the_exception_behind_it():
    raised = KeyError("stop here")

    def target(value):
        if value > 0.2:
            raise raised

    ran = []
    with pytest.raises(KeyError) as caught:
        with ostd_progress.progress(target, interval=0.002):
            for item in ostd_progress.track(range(1000)):
                probe.steps(1, 1.0)
                ran.append(item)
    assert caught.value is raised
    assert len(ran) < 1000


def test_leaving_progress_with_a_loop_still_open_is_refused_not_fatal():
    block = ostd_progress.progress(Recorder())
    block.__enter__()
    loop = ostd_progress.track(range(3))
    next(loop)
    with pytest.raises(RuntimeError, match="still open"):
        block.__exit__(None, None, None)
    loop.close()
    block.__exit__(None, None, None)  # now in order
    with ostd_progress.progress(Recorder()):  # and the thread is free again
        probe.steps(2, 1.0)


def test_a_loop_closed_on_another_thread_is_refused_not_fatal():
    import threading
    loop = ostd_progress.track(range(3))
    next(loop)
    errors = []

    def close_elsewhere():
        try:
            loop.close()
        except RuntimeError as error:
            errors.append(str(error))
    other = threading.Thread(target=close_elsewhere)
    other.start()
    other.join(timeout=10)
    assert errors and "another thread" in errors[0]
    loop.close()


def test_use_once_the_interpreter_finalizes_is_a_clear_error():
    # An object dropped while the interpreter finalizes tries to show progress.
    script = textwrap.dedent("""
        import sys
        import ostd_progress
        import ostd_progress_probe as probe

        class Late:
            def __del__(self):
                for attempt in (lambda: ostd_progress.progress(print).__enter__(), lambda: probe.steps(2, 1.0)):
                    try:
                        attempt()
                        sys.stdout.write("no error\\n")
                    except RuntimeError as error:
                        sys.stdout.write(f"RuntimeError: {error}\\n")

        late = Late()
    """)
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=os.environ)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.count("RuntimeError:") == 2 and "finalizing" in ran.stdout, ran.stdout + ran.stderr
