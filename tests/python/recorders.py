# SPDX-License-Identifier: MIT
"""Targets for progress() that keep what they were shown, with when and on which thread."""
import threading
import time


class Recorder:
    """A callable target: every value with the time and thread it was drawn at."""

    def __init__(self):
        self.values = []
        self.times = []
        self.threads = []

    def __call__(self, value):
        self.values.append(value)
        self.times.append(time.monotonic())
        self.threads.append(threading.get_ident())

    def threads_during(self, until):
        """The threads that drew before `until` (a time.monotonic() value)."""
        return {thread for thread, at in zip(self.threads, self.times) if at < until}


class FakeBar:
    """Looks like a tqdm bar to progress(): records n, total and every description it is given."""

    def __init__(self, total=None):
        self.n = 0
        self.total = total
        self.disable = False
        self.descriptions = []
        self.refreshes = 0
        self.shown = []

    def set_description_str(self, text, refresh=True):
        self.descriptions.append(text)

    def refresh(self):
        self.refreshes += 1
        self.shown.append(self.n)


def monotone(values):
    return all(a <= b for a, b in zip(values, values[1:]))
