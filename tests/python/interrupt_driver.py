# SPDX-License-Identifier: MIT
"""A process that test_interrupt.py sends SIGINT to: runs one case, prints 'ready' once the work
reports, then one JSON line saying what it saw."""
import json
import signal
import sys
import threading
import time

import ostd_progress
from ostd_progress import _native
import ostd_progress_probe as probe


class Custom(Exception):
    pass


def report(**what):
    what.update(running=probe.running(), threads=threading.active_count(),
                handler=signal.getsignal(signal.SIGINT) is signal.default_int_handler,
                ours=_native._handles_sigint_now())
    print(json.dumps(what), flush=True)


def ready_when_moving(value):
    if value > 0 and not ready_when_moving.said:
        ready_when_moving.said = True
        print("ready", flush=True)


ready_when_moving.said = False


def work(seconds=20.0):
    return probe.steps(int(seconds * 100), 10.0)  # reports and polls every 10 ms


def main(case):
    if case == "default":
        block = ostd_progress.progress(ready_when_moving, interval=0.01)
        try:
            with block:
                work()
            report(outcome="returned")
        except KeyboardInterrupt:
            report(outcome="KeyboardInterrupt", state=block.state, value=block.value)
    elif case == "custom_handler":
        def raise_custom(signum, frame):
            raise Custom("mine")
        signal.signal(signal.SIGINT, raise_custom)
        try:
            with ostd_progress.progress(ready_when_moving, interval=0.01):
                work()
            report(outcome="returned")
        except Custom:
            report(outcome="Custom", kept=signal.getsignal(signal.SIGINT) is raise_custom)
    elif case == "ignored":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        with ostd_progress.progress(ready_when_moving, interval=0.01):
            done = probe.steps(100, 10.0)  # 1 s: SIGINT is sent in between and ignored
        report(outcome="returned" if done == 100 else "stopped")
    elif case == "python_loop":
        try:
            with ostd_progress.progress(ready_when_moving, interval=0.01):
                for _ in ostd_progress.track(range(2000)):
                    time.sleep(0.01)
            report(outcome="returned")
        except KeyboardInterrupt:
            report(outcome="KeyboardInterrupt")
    elif case == "other_thread":
        outcome = {}
        finished = threading.Event()  # not join(): an interrupted join() may leave the thread looking ended

        def worker():
            block = ostd_progress.progress(ready_when_moving, interval=0.01)
            with block:
                outcome["installed"] = _native._handles_sigint_now()
                outcome["done"] = probe.steps(150, 10.0)  # 1.5 s: not stopped by the SIGINT
            finished.set()
        thread = threading.Thread(target=worker)
        thread.start()
        try:
            while not finished.wait(0.05):
                pass
            report(outcome="returned", **outcome)
        except KeyboardInterrupt:
            finished.wait(30)
            thread.join(timeout=30)
            report(outcome="KeyboardInterrupt in main", **outcome)
    else:
        raise SystemExit(f"unknown case {case}")


if __name__ == "__main__":
    main(sys.argv[1])
