"""Runs checksum_tree as a user would and checks what it prints.

usage: demo_test.py CASE PROGRAM WORK_DIR
"""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time

HASH_LINE = re.compile(r"^\\?[0-9a-f]{64}  .+$")
PROGRESS_LINE = re.compile(r"^progress +(\d+)%: ")


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def make_tree(root, big_files=0, big_size=0):
    """A small tree with the awkward cases: nested and empty folders, an empty
    file, names with spaces, a backslash and a newline, links to a file, to a
    folder and to nothing. Returns the paths sha256sum gets."""
    os.makedirs(os.path.join(root, "nested", "deeper"))
    os.makedirs(os.path.join(root, "empty folder"))
    contents = {
        "top.txt": b"top\n",
        "empty": b"",
        "nested/with space.bin": os.urandom(300_000),
        "nested/deeper/back\\slash": b"backslash",
        "nested/deeper/new\nline": b"newline",
        "nested/three-mib.bin": os.urandom(3 << 20),
    }
    for index in range(big_files):
        contents[f"big/part-{index}.bin"] = os.urandom(big_size)
    for name, data in contents.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(data)
    os.symlink("top.txt", os.path.join(root, "link-to-file"))
    os.symlink("nested", os.path.join(root, "link-to-folder"))
    os.symlink("missing", os.path.join(root, "dangling"))
    files = [os.path.join(root, name) for name in contents] + [os.path.join(root, "link-to-file")]
    return sorted(files)


def sha256sum_lines(paths, cwd):
    result = subprocess.run(["sha256sum", "--", *paths], cwd=cwd, capture_output=True, check=True)
    return sorted(result.stdout.decode().splitlines(keepends=True))


def fresh(work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    return work


def run_piped(program, args, cwd, env=None):
    return subprocess.run([program, *args], cwd=cwd, capture_output=True, timeout=90, env=env)


def run_in_pty(program, args, cwd, env=None, on_output=None, columns=100):
    """Runs the program with a pseudo-terminal as stdin, stdout and stderr.
    on_output(text_so_far, write) may write to the terminal. Returns
    (exit status, everything it printed)."""
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve(program, [program, *args], env or os.environ)
    import fcntl
    import struct
    import termios
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
    output = b""
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal is gone: the program ended
                break
            if not chunk:
                break
            output += chunk
            if on_output:
                on_output(output.decode(errors="replace"), lambda data: os.write(master, data))
    else:
        os.kill(pid, signal.SIGKILL)
        fail("no end within 90 s")
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return os.waitstatus_to_exitcode(status), output.decode(errors="replace")


def case_matches_sha256sum(program, work):
    files = make_tree(os.path.join(work, "tree"))
    unreadable = None
    if os.geteuid() != 0:  # root reads everything
        unreadable = os.path.join(work, "tree", "nested", "locked")
        with open(unreadable, "w") as file:
            file.write("secret")
        os.chmod(unreadable, 0)
    result = run_piped(program, ["tree"], cwd=work)
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    relative = [os.path.relpath(path, work) for path in files]
    check(sorted(stdout.splitlines(keepends=True)) == sha256sum_lines(relative, work),
          f"output differs from sha256sum:\n{stdout}")
    check(subprocess.run(["sha256sum", "--check", "--quiet"], input=result.stdout, cwd=work).returncode == 0,
          "sha256sum --check refuses the output")
    # Skipped files make the exit status 1, as for sha256sum.
    check(result.returncode == 1, f"exit status {result.returncode}")
    check("tree/dangling: No such file or directory, skipped" in stderr, f"dangling link not reported:\n{stderr}")
    skipped = 1
    if unreadable:
        check("tree/nested/locked: Permission denied, skipped" in stderr, f"unreadable file not reported:\n{stderr}")
        skipped += 1
    summary = stderr.strip().splitlines()[-1]
    check(re.fullmatch(rf"checksum_tree: {len(files)} files, [0-9.]+ MiB hashed in [0-9.]+ s \([0-9.]+ MiB/s\); "
                       rf"{skipped} skipped \(see above\)", summary), f"result line: {summary}")


def case_pipe_plain_lines(program, work):
    make_tree(os.path.join(work, "tree"), big_files=4, big_size=1 << 20)
    result = run_piped(program, ["--max-rate", "40", "tree"], cwd=work)
    stderr = result.stderr.decode()
    check("\r" not in stderr and "\x1b" not in stderr, f"redraws through a pipe:\n{stderr!r}")
    percents = [int(m.group(1)) for m in map(PROGRESS_LINE.match, stderr.splitlines()) if m]
    check(percents[:1] == [0] and percents[-1:] == [100], f"progress lines: {percents}")
    check(percents == sorted(percents) and len(set(percents)) == len(percents) and len(percents) <= 12,
          f"progress lines: {percents}")
    check(all(HASH_LINE.match(line) for line in result.stdout.decode().splitlines()), "stdout holds more than hashes")


def case_terminal_bar(program, work):
    files = make_tree(os.path.join(work, "tree"), big_files=4, big_size=1 << 20)
    status, output = run_in_pty(program, ["--max-rate", "20", "tree"], cwd=work)
    check(status == 1, f"exit status {status} (one dangling link)")
    bars = re.findall(r"\r\x1b\[K *(\d+\.\d)% \[([#.]+)\] (\d+)/(\d+) files  [0-9.]+ MiB  [0-9.]+ MiB/s  \d+:\d\d",
                      output)
    check(len(bars) >= 5, f"too few redraws of the bar:\n{output!r}")
    values = [float(bar[0]) for bar in bars]
    check(values == sorted(values) and values[-1] == 100.0, f"bar values: {values}")
    check(bars[-1][1] == "#" * len(bars[-1][1]), f"last bar not full: {bars[-1]}")
    check(len(bars[-1][1]) + len("] 9/9 files") < 100, "bar wider than the terminal")
    check(any(" left" in segment for segment in output.split("\r")), "no time left shown")
    # Results come out whole between redraws, each on a line of its own.
    lines = [re.sub(r".*\r\x1b\[K", "", line) for line in output.replace("\r\n", "\n").split("\n")]
    hashes = [line for line in lines if HASH_LINE.match(line)]
    check(len(hashes) == len(files), f"{len(hashes)} result lines:\n{output!r}")
    check(output.rstrip().splitlines()[-1].startswith(f"checksum_tree: {len(files)} files"),
          "no result line at the end")


def case_cancel_sigint(program, work):
    make_tree(os.path.join(work, "tree"), big_files=6, big_size=2 << 20)
    process = subprocess.Popen([program, "--max-rate", "4", "tree"], cwd=work, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    seen = b""
    while not re.search(rb"progress +[1-9]\d*%", seen):  # well into the work pass
        chunk = process.stderr.read1(4096)
        check(chunk, f"ended before any progress: {seen!r}")
        seen += chunk
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=30)
    stderr = (seen + stderr).decode()
    check(time.monotonic() - sent < 5, "the cancel took more than 5 s")
    check(process.returncode == 130, f"exit status {process.returncode}\n{stderr}")
    check(re.search(r"checksum_tree: cancelled after \d+ of \d+ files \([0-9.]+ MiB of [0-9.]+ MiB hashed\)$",
                    stderr.strip()), f"no cancel message:\n{stderr}")
    check("progress 100%" not in stderr, "the bar ended at 100% after a cancel")
    # What was printed before the cancel is right.
    if stdout:
        check(subprocess.run(["sha256sum", "--check", "--quiet"], input=stdout, cwd=work).returncode == 0,
              "partial output refused by sha256sum --check")


def case_cancel_ctrl_c(program, work):
    tmp = fresh(os.path.join(work, "tmp"))
    env = dict(os.environ, TMPDIR=tmp)
    pressed = []

    def press_ctrl_c(output, write):
        if not pressed and re.search(r"\r\x1b\[K *[1-9]\d*\.\d% \[", output):
            write(b"\x03")  # the terminal turns it into SIGINT
            pressed.append(time.monotonic())

    status, output = run_in_pty(program, ["--workload", "32", "--max-rate", "8"], cwd=work, env=env,
                                on_output=press_ctrl_c)
    check(pressed, f"no bar to interrupt:\n{output!r}")
    check(status == 130, f"exit status {status}\n{output!r}")
    check("checksum_tree: cancelled after" in output, f"no cancel message:\n{output!r}")
    check(os.listdir(tmp) == [], f"generated workload left behind: {os.listdir(tmp)}")


def case_default_workload(program, work):
    tmp = fresh(os.path.join(work, "tmp"))
    result = run_piped(program, [], cwd=work, env=dict(os.environ, TMPDIR=tmp))
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    check(result.returncode == 0, f"exit status {result.returncode}\n{stderr}")
    generated = re.search(r"generated (\d+) files, ([0-9.]+) MiB", stderr)
    check(generated and float(generated.group(2)) >= 200, f"no workload of a few hundred MiB:\n{stderr}")
    files = int(generated.group(1))
    lines = stdout.splitlines()
    check(len(lines) == files and all(HASH_LINE.match(line) and "  workload/" in line for line in lines),
          f"{len(lines)} result lines for {files} files")
    check(stderr.strip().splitlines()[-1].startswith(f"checksum_tree: {files} files, "), "no result line")
    check(os.listdir(tmp) == [], f"generated workload left behind: {os.listdir(tmp)}")


def main():
    case, program, work = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    fresh(work)
    globals()["case_" + case](program, work)
    print("passed:", case)


if __name__ == "__main__":
    main()
