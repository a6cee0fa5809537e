#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README's install, offline: a venv of /usr/bin/python3 with the system's packages,
`pip install --no-build-isolation` of the package, then the demo as a user runs it: the bar drawn
to the end, and Ctrl-C that stops it.

    pip_install_test.py SOURCE_DIR WORK_DIR
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

SKIPPED = 77


def main():
    source, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    venv = os.path.join(work, "venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True, timeout=120)
    python = os.path.join(venv, "bin", "python")
    # A copy of the package's folder, so that the build leaves the source tree alone.
    package = os.path.join(work, "python")
    shutil.copytree(os.path.join(source, "python"), package, ignore=shutil.ignore_patterns("build", "*.egg-info"))
    env = dict(os.environ, OSTD_SOURCE_DIR=source, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    for name in ("PYTHONPATH", "LD_PRELOAD"):
        env.pop(name, None)
    installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", package], env=env,
                               capture_output=True, text=True, timeout=600)
    if installed.returncode != 0:
        print(installed.stdout, installed.stderr)
        return 1
    demo = os.path.join(source, "examples", "python", "demo.py")

    # To the end: the bar reaches 100 % and the result is printed.
    ran = subprocess.run([python, demo, "--rounds", "30", "--pause-ms", "5"], env=env, capture_output=True,
                         text=True, timeout=120, cwd=work)
    if ran.returncode != 0 or "kept" not in ran.stdout or "100%" not in ran.stderr:
        print("demo to the end:", ran.returncode, ran.stdout, ran.stderr)
        return 1

    # Ctrl-C once the bar moves: the demo says so and ends with 130, long before its 30 s, and
    # the bar stays where the work stopped.
    child = subprocess.Popen([python, demo, "--rounds", "3000", "--pause-ms", "10"], env=env, cwd=work,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        started = time.monotonic()
        seen = b""
        while not any(0 < int(p) < 100 for p in re.findall(rb"(\d+)%\|", seen)):
            if time.monotonic() - started > 60 or child.poll() is not None:
                print("the bar never moved:", seen.decode(errors="replace"))
                return 1
            if select.select([child.stderr], [], [], 1.0)[0]:
                seen += os.read(child.stderr.fileno(), 65536)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    err = (seen + err).decode(errors="replace")
    if child.returncode != 130 or "stopped by Ctrl-C" not in err or time.monotonic() - started > 25:
        print("demo stopped:", child.returncode, out, err)
        return 1
    if "100%|" in err:
        print("the bar was drawn at 100 % after the stop:", err)
        return 1
    print("installed offline; the demo ran to its end, and stopped on SIGINT")
    return 0


if __name__ == "__main__":
    sys.exit(main())
