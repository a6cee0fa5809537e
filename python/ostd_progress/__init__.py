# SPDX-License-Identifier: MIT
"""Progress of C++ work in Python: a bar that moves during the call, and Ctrl-C that stops it.

    from tqdm import tqdm
    import ostd_progress

    with ostd_progress.progress(tqdm(desc="simplify")):
        geometry.simplify(mesh)   # a C++ function bound with ostd::progress::python::reporting

Inside ``with progress(target):`` every notification of the C++ work called on this thread
(any depth, roll-ups over threads included) is kept lock-free, latest value wins, and a thread
of this package draws it: a ``tqdm`` is updated directly (``n``/``total``, ``desc`` from the
label path, ``refresh()``), any other callable is called with the value (a float from 0.0 to
1.0). The target is never called from inside the C++ work.
"""

import signal
import sys
import threading

from . import _native
from ._native import Error

__all__ = ["progress", "track", "two_pass", "Cancelled", "Error"]


class Cancelled(Exception):
    """The work was stopped and nothing else was raised for it (a SIGINT handler of your own that did not raise)."""


def _is_tqdm(target):
    return all(hasattr(target, name) for name in ("n", "total", "refresh", "set_description_str", "disable"))


def _tqdm_closed(bar):
    # tqdm marks a closed bar disabled; a bar made disabled never drew, so it has no last_print_t.
    return bool(bar.disable) and hasattr(bar, "last_print_t")


class progress:
    """Shows the progress of the C++ work called inside the ``with`` block on this thread.

    ``target`` is a ``tqdm`` instance or a callable taking the value. ``interval`` is how often
    (seconds) the drawing thread looks for a newer value.

    Ctrl-C, on the main thread, asks the work to stop; ``KeyboardInterrupt`` (or whatever your
    SIGINT handler raises) comes once the work has unwound. SIGINT handling is put back as it was
    when the block is left. From another thread no handler is installed: Ctrl-C is Python's, and
    the work runs on. An exception raised by the target stops the work and propagates unchanged.
    A nested ``progress()`` on the same thread raises RuntimeError.
    """

    def __init__(self, target, *, interval=0.05, separator=" / "):
        self._tqdm = _is_tqdm(target)
        if not self._tqdm and not callable(target):
            raise TypeError(f"ostd_progress.progress: the target must be a tqdm bar or a callable, not {type(target).__name__}")
        if self._tqdm and _tqdm_closed(target):
            raise ValueError("ostd_progress.progress: the tqdm bar is closed")
        if not interval > 0:
            raise ValueError("ostd_progress.progress: interval must be a positive number of seconds")
        self._target = target
        self._interval = float(interval)
        self._separator = separator
        self._session = None
        self._failure = None
        self._drawer = None
        self._done = threading.Event()
        self._last = None

    @property
    def value(self):
        """The last value drawn, or None."""
        return None if self._last is None else self._last[0]

    @property
    def state(self):
        """How the work the block followed stands: idle, running, completed, cancelled, failed."""
        return "idle" if self._last is None else self._last[2]

    def __enter__(self):
        if sys.is_finalizing() or _native._finalizing():
            raise RuntimeError("ostd_progress.progress: the interpreter is finalizing")
        if self._session is not None:
            raise RuntimeError("ostd_progress.progress: a progress() object is entered once")
        session = _native.Session(self._separator)
        on_main = threading.current_thread() is threading.main_thread()
        session.enter(self, on_main)
        self._session = session
        self._drawer = threading.Thread(target=self._draw_loop, name="ostd_progress drawer", daemon=True)
        self._drawer.start()
        return self

    def __exit__(self, kind, error, trace):
        session = self._session
        session.exit()
        self._done.set()
        # A target that never returns cannot hold the block: the thread is a daemon.
        self._drawer.join(timeout=10.0)
        if not self._drawer.is_alive() and self._failure is None:
            self._draw_once()
        failure, self._failure = self._failure, None
        if failure is not None and error is not failure:
            if error is None or isinstance(error, (Cancelled, Error)):
                raise failure
        return False

    def _raise_stop(self):
        """Raises the Python exception behind a stop of the work (called once it has unwound)."""
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure
        if self._session is not None and self._session.interrupted:
            _native._check_signals()  # Python's SIGINT handler runs here: KeyboardInterrupt by default
            raise Cancelled("ostd_progress: the work was stopped by SIGINT")
        raise Cancelled("ostd_progress: the work was stopped")

    def _draw_loop(self):
        while not self._done.wait(self._interval):
            if not self._draw_once():
                return

    def _draw_once(self):
        try:
            shown = self._session.poll()
            if shown is None:
                return True
            value, label, state, _generation = shown
            if state in ("cancelled", "failed"):
                # The end is sent as 1.0 however the work ended: the bar stays where the work stopped.
                self._last = (self.value or 0.0, label, state, _generation)
                if self._tqdm:
                    self._target.refresh()
                return True
            self._last = shown
            if self._tqdm:
                self._update_tqdm(value, label)
            else:
                self._target(value)
            return True
        except BaseException as failure:  # noqa: B036 - the work must stop for any of them
            self._failure = failure
            self._session.request_stop()
            return False

    def _update_tqdm(self, value, label):
        bar = self._target
        if bar.total is None or bar.total <= 0:
            bar.total = 100
        total = bar.total
        bar.n = round(value * total) if isinstance(total, int) else value * total
        if label:
            bar.set_description_str(label, refresh=False)
        bar.refresh()


def track(iterable, label="", total=None):
    """Yields the items of ``iterable``, one unit of progress each.

    C++ work called for an item moves the bar within that item's unit. Outermost under
    ``progress()``, the loop is the operation; inside ``two_pass`` it is part of it (in the
    estimate pass it yields nothing and counts its items as the estimate). ``total`` is the
    number of items when ``len()`` cannot tell. The work's stop comes out of the loop as the
    exception behind it.
    """
    if total is None:
        try:
            total = len(iterable)
        except TypeError:
            total = None
    loop = _native.Loop(None if total is None else float(total), label)
    try:
        if not loop.begin():
            return
        for item in iterable:
            loop.item_start()
            yield item
            loop.item_end()
    except Error:
        _native._raise_stop(None)
        raise
    finally:
        loop.close()


def two_pass(operation, label=""):
    """Runs ``operation(block)`` as a two-pass operation and returns what its last run returns.

    Outermost under ``progress()`` it runs twice: first with ``block.estimate_only`` true (report
    the amounts with ``block.report_estimate``, and call the C++ work, which then only estimates),
    then doing the work (``block.report_work``); nested in another operation it runs once. The
    block is valid during the call only.
    """
    try:
        return _native.two_pass(operation, label)
    except Error:
        _native._raise_stop(None)
        raise
