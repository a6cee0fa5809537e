#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The children example as a user runs it: it completes with every child's
output in order, and a SIGINT stops every child, which exit on their own,
with the parent's status 130 and no child left running.

usage: children_example_test.py PROGRAM"""
import os
import signal
import subprocess
import sys
import time

program = sys.argv[1]


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


done = subprocess.run([program, "3"], capture_output=True, timeout=60)
if done.returncode != 0 or done.stdout.decode() != "child 1: done\nchild 2: done\nchild 3: done\n":
    fail(f"exit {done.returncode}, output {done.stdout!r}, errors {done.stderr[-400:]!r}")

process = subprocess.Popen([program, "4"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
time.sleep(0.5)
process.send_signal(signal.SIGINT)
stdout, stderr = process.communicate(timeout=30)
errors = stderr.decode()
if process.returncode != 130:
    fail(f"after SIGINT: exit {process.returncode}\n{errors[-600:]}")
if "children: stopped (-125)" not in errors:
    fail(f"no stop message:\n{errors[-600:]}")
# Every child was waited for: none is left in the parent's name.
left = subprocess.run(["pgrep", "-f", f"{program} --child"], capture_output=True).stdout.decode().split()
if left:
    fail(f"children left running: {left}")
print("children example: complete run and stop as expected")
