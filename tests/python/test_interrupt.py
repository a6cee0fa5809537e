# SPDX-License-Identifier: MIT
"""SIGINT sent to a process in the middle of a C++ call made inside progress()."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

DRIVER = os.path.join(os.path.dirname(__file__), "interrupt_driver.py")
# The aim is 0.1 s from the key to KeyboardInterrupt for work that polls every 10 ms (measured
# in bench/); a test on a loaded 2-core machine only bounds it generously.
BOUND_SECONDS = 2.0


def interrupted(case):
    child = subprocess.Popen([sys.executable, DRIVER, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        assert line.strip() == "ready", line + child.stderr.read()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        result = child.stdout.readline()
        heard = time.monotonic()
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert result, child.stderr.read()
    assert child.returncode == 0, child.stderr.read()
    return json.loads(result), heard - sent


def test_sigint_mid_call_raises_keyboard_interrupt_once_the_work_unwound():
    seen, latency = interrupted("default")
    assert seen["outcome"] == "KeyboardInterrupt"
    assert latency < BOUND_SECONDS
    assert seen["state"] == "cancelled" and 0.0 < seen["value"] < 1.0
    assert seen["running"] == 0 and seen["threads"] == 1  # no C++ work, no drawing thread left
    assert seen["handler"] and not seen["ours"]  # Python's handler is back, at the C level too


def test_a_handler_of_the_users_own_runs_and_stays():
    seen, latency = interrupted("custom_handler")
    assert seen["outcome"] == "Custom" and seen["kept"]
    assert latency < BOUND_SECONDS
    assert seen["running"] == 0 and not seen["ours"]


def test_an_ignored_sigint_stays_ignored():
    seen, _ = interrupted("ignored")
    assert seen["outcome"] == "returned"
    assert not seen["ours"]


def test_python_code_inside_the_block_is_interrupted_too():
    seen, latency = interrupted("python_loop")
    assert seen["outcome"] == "KeyboardInterrupt"
    assert latency < BOUND_SECONDS


def test_from_another_thread_no_handler_is_installed():
    seen, _ = interrupted("other_thread")
    assert seen["outcome"] == "KeyboardInterrupt in main"
    assert seen["installed"] is False
    assert seen["done"] == 150  # the worker's call was not stopped
    assert seen["running"] == 0 and not seen["ours"]
