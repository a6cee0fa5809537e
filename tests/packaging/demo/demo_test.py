# SPDX-License-Identifier: MIT
"""Runs checksum_tree as a user would and checks what it prints.

usage: demo_test.py CASE PROGRAM WORK_DIR
"""
import atexit
import hashlib
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HASH_LINE = re.compile(r"^\\?[0-9a-f]{64}  .+$")
PROGRESS_LINE = re.compile(r"^progress +(\d+)%(?::|$)")


# The program's latest run, shown with any failure: a message alone does not
# say whether the program crashed, was stopped by a sanitizer, or printed
# something else.
LATEST = {}


def note_run(args, returncode, stderr):
    LATEST.clear()
    LATEST.update(args=args, returncode=returncode, stderr=stderr)


def describe_latest():
    process = LATEST.get("process")
    if process is not None:  # failed while it ran: end it to learn how it ends
        try:
            _, rest = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            _, rest = process.communicate()
        note_run(process.args, process.returncode, LATEST["seen"] + (rest or b""))
    if not LATEST:
        return ""
    stderr = LATEST["stderr"]
    if isinstance(stderr, bytes):
        stderr = stderr.decode(errors="replace")
    return (f"the program's latest run: {' '.join(map(str, LATEST['args']))}\n"
            f"exit status: {LATEST['returncode']}\nstandard error:\n{stderr}")


def fail(message):
    print("FAIL:", message)
    latest = describe_latest()
    if latest:
        print(latest)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def make_tree(root, big_files=0, big_size=0):
    """A small tree with the awkward cases: nested and empty folders, an empty
    file, names with spaces, a backslash and a newline, links to a file, to a
    folder, to nothing and to /dev/null (as a masked service is), and a named
    pipe. Returns the paths sha256sum gets."""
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
    os.symlink("/dev/null", os.path.join(root, "masked"))
    os.mkfifo(os.path.join(root, "pipe"))  # read, it would wait for a writer for ever
    files = [os.path.join(root, name) for name in contents] + [os.path.join(root, "link-to-file"),
                                                               os.path.join(root, "masked")]
    return sorted(files)


def sha256sum_lines(paths, cwd):
    result = subprocess.run(["sha256sum", "--", *paths], cwd=cwd, capture_output=True, check=True)
    return sorted(result.stdout.decode().splitlines(keepends=True))


def fresh(work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    return work


def run_piped(program, args, cwd, env=None, **options):
    options.setdefault("stdout", subprocess.PIPE)
    result = subprocess.run([program, *args], cwd=cwd, stderr=subprocess.PIPE, timeout=90, env=env, **options)
    note_run(result.args, result.returncode, result.stderr)
    return result


def start(program, args, cwd, env=None, stdout=subprocess.PIPE):
    """The program running, its standard error read as the test needs."""
    process = subprocess.Popen([program, *args], cwd=cwd, stdout=stdout, stderr=subprocess.PIPE, env=env)
    LATEST.clear()
    LATEST.update(process=process, seen=b"")
    return process


def read_until(process, pattern, what):
    """Reads standard error until `pattern` appears in it; fails if the
    program ends first."""
    while not re.search(pattern, LATEST["seen"]):
        chunk = process.stderr.read1(4096)
        check(chunk, f"ended before {what}: {LATEST['seen']!r}")
        LATEST["seen"] += chunk


def finish(process, timeout=30):
    """Waits for the program's end: (standard output, all of standard error)."""
    try:
        stdout, rest = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        _, rest = process.communicate()
        note_run(process.args, f"killed after {timeout} s", LATEST["seen"] + (rest or b""))
        fail(f"no end within {timeout} s")
    stderr = LATEST["seen"] + (rest or b"")
    note_run(process.args, process.returncode, stderr)
    return stdout, stderr


def run_in_pty(program, args, cwd, env=None, on_output=None, columns=100):
    """Runs the program with a pseudo-terminal as stdin, stdout and stderr.
    on_output(text_so_far, write) may write to the terminal. Returns
    (exit status, everything it printed)."""
    import fcntl
    import struct
    import termios
    pid, master = pty.fork()
    if pid == 0:
        # The size is set here, before the program starts: set from the
        # parent it could come after the program's first look at it.
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
        os.chdir(cwd)
        os.execve(program, [program, *args], env or os.environ)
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
        os.waitpid(pid, 0)
        note_run([program, *args], "killed after 90 s", output.decode(errors="replace"))
        fail("no end within 90 s")
    _, status = os.waitpid(pid, 0)
    os.close(master)
    status = os.waitstatus_to_exitcode(status)
    note_run([program, *args], status, "(merged into the terminal's output)\n" + output.decode(errors="replace"))
    return status, output.decode(errors="replace")


def as_unprivileged(command):
    """The command as a user who is not root, so that a file without read
    permission is unreadable (root reads everything)."""
    if os.geteuid() != 0:
        return command
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", *command]


def unprivileged_copy(program, folder):
    """The program and the libraries it finds in the build tree, copied into
    `folder`, which others may enter: the build tree may lie where they may
    not (a clone under /root). Returns the copy and its environment."""
    os.chmod(folder, 0o755)
    libraries = re.findall(r"=> (/\S+)", subprocess.run(["ldd", program], capture_output=True, text=True).stdout)
    for library in libraries:
        if not library.startswith(("/lib", "/usr/")):
            shutil.copy(library, folder)
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy(program, copy)
    # A coverage build writes its counts beside the objects, where the user
    # may not: they go here instead, and are not counted.
    counts = os.path.join(folder, "coverage-counts")
    os.mkdir(counts)
    os.chmod(counts, 0o777)
    env = dict(os.environ, LD_LIBRARY_PATH=folder, GCOV_PREFIX=counts)
    env.update(readable_sanitizer_files(env, folder))
    return copy, env


SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS")


def named_suppressions(value):
    """The suppressions files an options value names (key=value pairs
    separated by colons)."""
    return [item.split("=", 1)[1] for item in value.split(":") if item.startswith("suppressions=")]


def readable_sanitizer_files(env, folder):
    """The sanitizer options of `env` with each suppressions file they name
    copied into `folder`, readable by all: the file may lie where the user
    may not go, and a sanitizer that cannot read it stops the program before
    main. Returns the options changed."""
    changed = {}
    for name in SANITIZER_OPTIONS:
        value = env.get(name, "")
        for index, path in enumerate(named_suppressions(value)):
            copy = os.path.join(folder, f"{name.lower()}-suppressions-{index}.txt")
            shutil.copy(path, copy)
            os.chmod(copy, 0o644)
            value = value.replace("suppressions=" + path, "suppressions=" + copy, 1)
        if value != env.get(name, ""):
            changed[name] = value
    return changed


def case_matches_sha256sum(program, work):
    env = None
    if os.geteuid() == 0:
        work = tempfile.mkdtemp(prefix="checksum_tree_test.")
        atexit.register(shutil.rmtree, work, ignore_errors=True)
        program, env = unprivileged_copy(program, work)
    files = make_tree(os.path.join(work, "tree"))
    unreadable = os.path.join(work, "tree", "nested", "locked")
    with open(unreadable, "w") as file:
        file.write("secret")
    os.chmod(unreadable, 0)
    command = as_unprivileged([program, "tree"])
    result = run_piped(command[0], command[1:], cwd=work, env=env)
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    relative = [os.path.relpath(path, work) for path in files]
    check(sorted(stdout.splitlines(keepends=True)) == sha256sum_lines(relative, work),
          f"output differs from sha256sum:\n{stdout}")
    check(subprocess.run(["sha256sum", "--check", "--quiet"], input=result.stdout, cwd=work).returncode == 0,
          "sha256sum --check refuses the output")
    # Skipped files make the exit status 1, as for sha256sum.
    check(result.returncode == 1, f"exit status {result.returncode}")
    check("tree/nested/locked: Permission denied, skipped" in stderr, f"unreadable file not reported:\n{stderr}")
    check("dangling" not in stderr.replace("1 dangling link", ""), f"a dangling link reported as a problem:\n{stderr}")
    summary = stderr.strip().splitlines()[-1]
    check(re.fullmatch(rf"checksum_tree: {len(files)} files, [0-9.]+ MiB hashed in [0-9.]+ s \([0-9.]+ MiB/s\); "
                       r"1 skipped \(see above\); 1 link to a folder not followed; 1 dangling link; "
                       r"1 device, pipe or socket not read", summary),
          f"result line: {summary}")


def case_matches_sha256sum_private_suppressions(program, work):
    """As above, in a sanitizer build whose suppressions file lies in a
    folder only root may enter, as in a clone under a mode-700 home."""
    named = [name for name in SANITIZER_OPTIONS if named_suppressions(os.environ.get(name, ""))]
    if os.geteuid() != 0 or not named:
        print("skipped: needs root and sanitizer options that name a suppressions file")
        sys.exit(77)
    private = tempfile.mkdtemp(prefix="checksum_tree_private.")  # mode 700
    atexit.register(shutil.rmtree, private, ignore_errors=True)
    for name in named:
        value = os.environ[name]
        for index, path in enumerate(named_suppressions(value)):
            copy = os.path.join(private, f"{name.lower()}-{index}.txt")
            shutil.copy(path, copy)
            value = value.replace("suppressions=" + path, "suppressions=" + copy, 1)
        os.environ[name] = value
    case_matches_sha256sum(program, work)


def case_jobs_same_output(program, work):
    """Hashed on many threads, the output is that of one thread, line for
    line in the same order, problems included; the bar goes up to 100% once."""
    make_tree(os.path.join(work, "tree"), big_files=24, big_size=300_000)
    runs = {jobs: run_piped(program, ["--jobs", str(jobs), "tree"], cwd=work) for jobs in (1, 2, 8, 64)}
    one = runs[1]
    check(one.returncode == 0 and len(one.stdout.splitlines()) == 32, f"--jobs 1: {one.returncode}\n{one.stderr!r}")

    def problems(result):
        return [line for line in result.stderr.decode().splitlines() if line.endswith(", skipped")]

    for jobs, result in runs.items():
        note_run(result.args, result.returncode, result.stderr)  # the run a failure below is about
        check(result.returncode == one.returncode, f"--jobs {jobs}: exit status {result.returncode}")
        check(result.stdout == one.stdout, f"--jobs {jobs}: output differs from --jobs 1:\n{result.stdout.decode()}")
        check(problems(result) == problems(one), f"--jobs {jobs}: problems {problems(result)}")
        percents = progress_percents(result.stderr.decode())
        check(percents[:1] == [0] and percents.count(100) == 1 and percents == sorted(percents),
              f"--jobs {jobs}: progress lines {percents}")


def case_jobs_cancel(program, work):
    """Ctrl-C reaches every hashing thread: the program ends at once with
    status 130 and says how far it got; what it printed is right and in order."""
    make_tree(os.path.join(work, "tree"), big_files=16, big_size=2 << 20)
    process = start(program, ["--jobs", "4", "--max-rate", "8", "tree"], cwd=work)
    read_until(process, rb"progress +[1-9]\d*%", "any progress")
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    stdout, stderr = finish(process)
    stderr = stderr.decode()
    check(time.monotonic() - sent < 2, "the cancel took more than 2 s")
    check(process.returncode == 130, f"exit status {process.returncode}\n{stderr}")
    done = re.search(r"checksum_tree: cancelled after (\d+) of (\d+) files \(([0-9.]+) MiB of [0-9.]+ MiB hashed\)$",
                     stderr.strip())
    check(done and int(done.group(1)) < int(done.group(2)), f"no cancel message:\n{stderr}")
    # The lines printed are lines of the whole run's output, in its order.
    cancelled = dict(LATEST)
    whole = run_piped(program, ["--jobs", "1", "tree"], cwd=work).stdout.splitlines()
    LATEST.update(cancelled)  # a failure below is about the cancelled run
    lines = stdout.splitlines()
    positions = [whole.index(line) if line in whole else -1 for line in lines]
    check(-1 not in positions and positions == sorted(positions), f"partial output not in order:\n{stdout.decode()}")


def make_listing_tree(tree):
    """6,000 small files in 150 folders, a MiB file in twenty of them (one
    lost or counted twice moves a summary by 1.0 MiB). Returns their bytes."""
    fresh(tree)
    total = 0
    for index in range(6000):
        path = os.path.join(tree, f"d{index % 150:03d}", f"f{index:04d}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = (1 << 20) if index % 301 == 0 else 100 + index % 3000
        with open(path, "wb") as file:
            file.write(os.urandom(size))
        total += size
    return total


def case_listing_overlap(program, work):
    """At full speed on several threads the files of the folders already
    listed are hashed while the listing goes on: the output is still that of
    --jobs 1 line for line, every file's bytes are counted once, and the bar
    holds at 0% until the total is known (the line "hashing"), then only
    moves up, to 100% once."""
    total = make_listing_tree(os.path.join(work, "tree"))
    one = run_piped(program, ["--jobs", "1", "tree"], cwd=work)
    check(one.returncode == 0 and len(one.stdout.splitlines()) == 6000, f"--jobs 1: exit status {one.returncode}")
    expected = f"checksum_tree: 6000 files, {total / (1 << 20):.1f} MiB hashed in "
    for jobs in ("2", "8", "8", "8", "32"):
        result = run_piped(program, ["--jobs", jobs, "tree"], cwd=work)
        stderr = result.stderr.decode()
        check(result.returncode == 0, f"--jobs {jobs}: exit status {result.returncode}")
        check(result.stdout == one.stdout, f"--jobs {jobs}: output differs from --jobs 1")
        lines = stderr.splitlines()
        check(lines[-1].startswith(expected), f"--jobs {jobs}: summary {lines[-1]!r}, expected {expected!r}")
        hashing = [i for i, line in enumerate(lines) if line.startswith("checksum_tree: hashing 6000 files")]
        check(len(hashing) == 1, f"--jobs {jobs}: no hashing stage:\n{stderr}")
        before = progress_percents("\n".join(lines[:hashing[0]]))
        check(all(percent == 0 for percent in before), f"--jobs {jobs}: progress before the total is known: {before}")
        percents = progress_percents(stderr)
        check(percents[:1] == [0] and percents.count(100) == 1 and percents == sorted(percents),
              f"--jobs {jobs}: progress lines {percents}")


def case_listing_cancel(program, work):
    """Ctrl-C at any moment of a run on several threads, while the tree is
    listed and its first files hashed as much as later: the program ends as
    cancelled (or finished, when the signal came after the end); the lines
    it printed are lines of the whole output, in its order, one for each
    file the cancel message counts as done."""
    make_listing_tree(os.path.join(work, "tree"))
    whole = run_piped(program, ["--jobs", "1", "tree"], cwd=work)
    check(whole.returncode == 0, f"--jobs 1: exit status {whole.returncode}")
    index = {line: position for position, line in enumerate(whole.stdout.splitlines())}
    started = time.monotonic()
    run_piped(program, ["--jobs", "8", "tree"], cwd=work)
    length = time.monotonic() - started
    cancelled = 0
    for round in range(24):
        # From the listing's start (the signals are handled from then on) to
        # past the end, its first milliseconds most densely.
        delay = length * (round / 16.0) ** 2
        process = start(program, ["--jobs", "8", "tree"], cwd=work)
        read_until(process, rb"checksum_tree: scanning", "the listing")
        time.sleep(delay)
        process.send_signal(signal.SIGINT)
        stdout, stderr = finish(process)
        text = stderr.decode(errors="replace")
        check(process.returncode in (0, 130), f"SIGINT after {delay * 1000:.1f} ms: exit status "
              f"{process.returncode}\n{text}")
        lines = stdout.splitlines()
        positions = [index.get(line, -1) for line in lines]
        check(-1 not in positions and positions == sorted(positions) and len(set(positions)) == len(positions),
              f"SIGINT after {delay * 1000:.1f} ms: partial output not lines of the whole in order:\n{stdout[-400:]!r}")
        if process.returncode == 130:
            cancelled += 1
            done = re.search(r"checksum_tree: cancelled after (\d+) of \d+ files", text)
            check(done and int(done.group(1)) == len(lines),
                  f"SIGINT after {delay * 1000:.1f} ms: {len(lines)} lines printed\n{text}")
        else:
            check(stdout == whole.stdout, f"SIGINT after {delay * 1000:.1f} ms: a finished run's output differs")
    check(cancelled >= 8, f"only {cancelled} of 24 runs were cancelled: the signals came too late")


def case_named_links(program, work):
    """Links named on the command line are followed: to a folder (as /lib
    links to usr/lib) and to a file; inside the walk links to folders are
    not, and the summary counts them."""
    files = make_tree(os.path.join(work, "real", "tree"))
    os.symlink(os.path.join("real", "tree"), os.path.join(work, "tree"))
    os.symlink(os.path.join("real", "tree", "top.txt"), os.path.join(work, "top"))
    result = run_piped(program, ["tree"], cwd=work)
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    relative = [os.path.join("tree", os.path.relpath(path, os.path.join(work, "real", "tree"))) for path in files]
    check(sorted(stdout.splitlines(keepends=True)) == sha256sum_lines(relative, work),
          f"a folder named through a link is not hashed like sha256sum does:\n{stdout}\n{stderr}")
    check(result.returncode == 0, f"exit status {result.returncode}: the tree is healthy\n{stderr}")
    check(stderr.strip().splitlines()[-1].endswith(
        "; 1 link to a folder not followed; 1 dangling link; 1 device, pipe or socket not read"),
          f"result line: {stderr}")
    # Asked not to, links to files inside the walk are not hashed either.
    result = run_piped(program, ["--no-follow", "tree"], cwd=work)
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    unfollowed = [path for path in relative if not path.endswith(("link-to-file", "masked"))]
    check(result.returncode == 0 and sorted(stdout.splitlines(keepends=True)) == sha256sum_lines(unfollowed, work),
          f"--no-follow: {result.returncode}\n{stdout}\n{stderr}")
    check(stderr.strip().splitlines()[-1].endswith("; 4 links not followed; 1 device, pipe or socket not read"),
          f"--no-follow result line: {stderr}")
    result = run_piped(program, ["top"], cwd=work)
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    check(result.returncode == 0 and stdout.splitlines(keepends=True) == sha256sum_lines(["top"], work),
          f"a file named through a link: {result.returncode}\n{stdout}\n{stderr}")
    check(stderr.strip().splitlines()[-1].startswith("checksum_tree: 1 file, "), f"result line: {stderr}")


def case_output_errors(program, work):
    """Lost results are a failure: a full device gives a message and status
    1, a closed pipe ends the program by SIGPIPE, as for sha256sum; the
    generated workload is removed either way."""
    make_tree(os.path.join(work, "tree"))
    with open("/dev/full", "wb") as full:
        result = run_piped(program, ["tree"], cwd=work, stdout=full)
    stderr = result.stderr.decode()
    check(result.returncode == 1, f"exit status {result.returncode} on a full device\n{stderr}")
    check(stderr.strip().splitlines()[-1] == "checksum_tree: write error on standard output: No space left on device",
          f"no write error reported:\n{stderr}")
    tmp = fresh(os.path.join(work, "tmp"))
    read_end, write_end = os.pipe()
    os.close(read_end)
    process = start(program, ["--workload", "4", "--max-rate", "0"], cwd=work, stdout=write_end,
                    env=dict(os.environ, TMPDIR=tmp))
    os.close(write_end)
    _, stderr = finish(process, timeout=90)
    check(process.returncode == -signal.SIGPIPE, f"exit status {process.returncode} on a closed pipe\n{stderr!r}")
    check(os.listdir(tmp) == [], f"generated workload left behind: {os.listdir(tmp)}")


def case_bad_options(program, work):
    tmp = fresh(os.path.join(work, "tmp"))
    cases = [
        (["--max-rate", "abc"], "--max-rate needs a number"),
        (["--max-rate", "-1"], "--max-rate needs a number"),
        (["--max-rate=2x"], "--max-rate needs a number"),
        (["--max-rate"], "--max-rate needs a value"),
        (["--workload", "abc"], "--workload needs a whole number"),
        (["--workload", "0"], "--workload needs a whole number"),
        (["--workload", "1.5"], "--workload needs a whole number"),
        (["--workload"], "--workload needs a value"),
        (["--jobs", "0"], "--jobs needs a whole number from 1"),
        (["--jobs", "two"], "--jobs needs a whole number from 1"),
        (["--jobs=-3"], "--jobs needs a whole number from 1"),
        (["--jobs"], "--jobs needs a value"),
        (["--bogus"], "unknown option '--bogus'"),
    ]
    for args, message in cases:
        result = run_piped(program, args, cwd=work, env=dict(os.environ, TMPDIR=tmp))
        stderr = result.stderr.decode()
        check(result.returncode == 2, f"{args}: exit status {result.returncode}\n{stderr}")
        check(stderr.startswith("checksum_tree: " + message) and "usage:" in stderr, f"{args}: message:\n{stderr}")
        check(result.stdout == b"" and os.listdir(tmp) == [], f"{args}: ran anyway")


def progress_percents(stderr):
    return [int(m.group(1)) for m in map(PROGRESS_LINE.match, stderr.splitlines()) if m]


def case_pipe_plain_lines(program, work):
    """Through a pipe: plain lines, at most one per tenth and per second,
    the stages as lines of their own; a tiny tree gives the start and the
    end alone (not 99% just before 100%)."""
    make_tree(os.path.join(work, "tiny"))
    make_tree(os.path.join(work, "tree"), big_files=4, big_size=1 << 20)
    for args, paced in ((["tiny"], False), (["--max-rate", "3", "tree"], True)):  # about 2.5 s
        result = run_piped(program, args, cwd=work)
        stderr = result.stderr.decode()
        check("\r" not in stderr and "\x1b" not in stderr, f"redraws through a pipe:\n{stderr!r}")
        percents = progress_percents(stderr)
        if paced:
            check(percents[:1] == [0] and percents[-1:] == [100] and 3 <= len(percents) <= 5,
                  f"progress lines: {percents}\n{stderr}")
            check(percents == sorted(percents) and len(set(percents)) == len(percents), f"progress lines: {percents}")
        else:
            check(percents == [0, 100], f"progress lines of a tiny tree: {percents}\n{stderr}")
        check(re.search(r"^progress 100%: [0-9.]+ \S+/s, in 0:0\d$", stderr, re.M), f"no last line:\n{stderr}")
        stages = [line for line in stderr.splitlines() if re.match(r"checksum_tree: (scanning|hashing) ", line)]
        check(len(stages) == 2 and stages[0] == "checksum_tree: scanning 1 path"
              and re.fullmatch(r"checksum_tree: hashing \d+ files, [0-9.]+ MiB", stages[1]), f"stages: {stages}")
        check(all(HASH_LINE.match(line) for line in result.stdout.decode().splitlines()), "stdout holds more than hashes")


BAR = re.compile(r"^ *(\d+)% \[([#.]+)\] +[0-9.]+ \S+/s  (.*)$")


def case_terminal_bar(program, work):
    """Under a pseudo-terminal: one line redrawn in place, as wide as the
    terminal less one column at every redraw, results whole between
    redraws, the last state left on a line of its own."""
    files = make_tree(os.path.join(work, "tree"), big_files=4, big_size=1 << 20)
    for columns in (100, 64):
        status, output = run_in_pty(program, ["--max-rate", "20", "tree"], cwd=work, columns=columns)
        check(status == 0, f"exit status {status}")
        segments = re.split(r"\r\n|\r", output)
        bars = [(segment, BAR.match(segment)) for segment in segments if BAR.match(segment)]
        check(len(bars) >= 5, f"too few redraws of the bar:\n{output!r}")
        widths = {len(segment) for segment, _ in bars}
        check(widths == {columns - 1}, f"bar widths {widths} in a terminal of {columns} columns")
        values = [int(match.group(1)) for _, match in bars]
        check(values == sorted(values) and values[-1] == 100, f"bar values: {values}")
        last = bars[-1][1]
        check(last.group(2) == "#" * len(last.group(2)), f"last bar not full: {bars[-1][0]!r}")
        check(re.fullmatch(r"in 0:0\d *", last.group(3)), f"last bar: {bars[-1][0]!r}")
        check(any(match.group(3).rstrip().endswith(" left") for _, match in bars), "no time left shown")
        check(re.search(r"\r *100% \[#+\][^\r\n]*\r\nchecksum_tree: ", output),
              f"the last bar is not on a line of its own:\n{output[-400:]!r}")
        # Results come out whole between redraws, each on a line of its own.
        hashes = [segment for segment in segments if HASH_LINE.match(segment)]
        check(len(hashes) == len(files), f"{len(hashes)} result lines:\n{output!r}")
        first_bar = output.index(bars[0][0])
        check(output.index("checksum_tree: scanning 1 path") < first_bar, "the scan is not announced first")
        check(re.search(rf"checksum_tree: hashing {len(files)} files, [0-9.]+ MiB", output), "the hash stage is not announced")
        check(output.rstrip().splitlines()[-1].startswith(f"checksum_tree: {len(files)} files"),
              "no result line at the end")


def case_cancel_sigint(program, work):
    make_tree(os.path.join(work, "tree"), big_files=6, big_size=2 << 20)
    process = start(program, ["--max-rate", "4", "tree"], cwd=work)
    read_until(process, rb"progress +[1-9]\d*%", "any progress")  # well into the work pass
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    stdout, stderr = finish(process)
    stderr = stderr.decode()
    check(time.monotonic() - sent < 5, "the cancel took more than 5 s")
    check(process.returncode == 130, f"exit status {process.returncode}\n{stderr}")
    check(re.search(r"checksum_tree: cancelled after \d+ of \d+ files \([0-9.]+ MiB of [0-9.]+ MiB hashed\)$",
                    stderr.strip()), f"no cancel message:\n{stderr}")
    check("progress 100%" not in stderr, "the bar ended at 100% after a cancel")
    check(re.search(r"^progress +[1-9]\d*%: cancelled after \d+:\d\d$", stderr, re.M), f"no cancelled line:\n{stderr}")
    # What was printed before the cancel is right.
    if stdout:
        check(subprocess.run(["sha256sum", "--check", "--quiet"], input=stdout, cwd=work).returncode == 0,
              "partial output refused by sha256sum --check")


def case_cancel_slow_pace(program, work):
    """At a slow pace the job spends its time waiting, not reporting: a
    signal still stops it at once, not at the end of the wait."""
    tree = fresh(os.path.join(work, "tree"))
    for index in range(4):
        with open(os.path.join(tree, f"part-{index}.bin"), "wb") as file:
            file.write(os.urandom(2 << 20))
    # 256 KiB reads at a quarter of a MiB/s: each read owes a 1 s wait.
    process = start(program, ["--max-rate", "0.25", "tree"], cwd=work)
    read_until(process, rb"checksum_tree: hashing", "hashing")
    time.sleep(1.5)  # inside a read's wait
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    stdout, stderr = finish(process)
    took = time.monotonic() - sent
    check(process.returncode == 130, f"exit status {process.returncode}\n{stderr.decode()}")
    check(took < 1.0, f"the cancel took {took:.2f} s")


def case_cancel_ctrl_c(program, work):
    tmp = fresh(os.path.join(work, "tmp"))
    env = dict(os.environ, TMPDIR=tmp)
    pressed = []

    def press_ctrl_c(output, write):
        if not pressed and re.search(r"\r *[1-9]\d*% \[", output):
            write(b"\x03")  # the terminal turns it into SIGINT
            pressed.append(time.monotonic())

    status, output = run_in_pty(program, ["--workload", "32", "--max-rate", "8"], cwd=work, env=env,
                                on_output=press_ctrl_c)
    check(pressed, f"no bar to interrupt:\n{output!r}")
    check(status == 130, f"exit status {status}\n{output!r}")
    check("checksum_tree: cancelled after" in output, f"no cancel message:\n{output!r}")
    check(re.search(r"\r +[1-9]\d*% \[[#.]+\] +[0-9.]+ MiB/s  cancelled *\r\n", output) and "100% [" not in output,
          f"the bar does not end as cancelled:\n{output!r}")
    check(os.listdir(tmp) == [], f"generated workload left behind: {os.listdir(tmp)}")


def case_default_workload(program, work):
    tmp = fresh(os.path.join(work, "tmp"))
    promised = re.search(r"workload of (\d+) MiB", run_piped(program, ["--help"], cwd=work).stdout.decode())
    check(promised, "the help names no workload size")
    result = run_piped(program, [], cwd=work, env=dict(os.environ, TMPDIR=tmp))
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    check(result.returncode == 0, f"exit status {result.returncode}\n{stderr}")
    generated = re.search(r"generated (\d+) files, ([0-9.]+) MiB", stderr)
    check(generated and float(generated.group(2)) == float(promised.group(1)),
          f"not the workload the help promises ({promised.group(1)} MiB):\n{stderr}")
    files = int(generated.group(1))
    lines = stdout.splitlines()
    check(len(lines) == files and all(HASH_LINE.match(line) and "  workload/" in line for line in lines),
          f"{len(lines)} result lines for {files} files")
    check(stderr.strip().splitlines()[-1].startswith(f"checksum_tree: {files} files, "), "no result line")
    check(os.listdir(tmp) == [], f"generated workload left behind: {os.listdir(tmp)}")


def case_signals_remove_workload(program, work):
    """Every catchable way out removes the generated workload: SIGTERM and
    SIGHUP cancel as Ctrl-C does; a second signal, while the job is stuck
    where it sends nothing, ends the program at once."""
    cases = [
        # name, --max-rate, signals, expected exit status
        ("SIGTERM", "8", [signal.SIGTERM], 128 + signal.SIGTERM),
        ("SIGHUP", "8", [signal.SIGHUP], 128 + signal.SIGHUP),
    ]
    for name, rate, signals, expected in cases:
        tmp = fresh(os.path.join(work, "tmp"))
        process = start(program, ["--workload", "32", "--max-rate", rate], cwd=work, stdout=subprocess.DEVNULL,
                        env=dict(os.environ, TMPDIR=tmp))
        read_until(process, rb"progress", f"{name}: any progress")  # the workload is written, the job runs
        time.sleep(0.5)
        for index, number in enumerate(signals):
            if index > 0:
                time.sleep(0.5)
                check(process.poll() is None, f"{name}: not stuck after the first signal: {process.returncode}")
            process.send_signal(number)
        _, stderr = finish(process)
        stderr = stderr.decode()
        check(process.returncode == expected, f"{name}: exit status {process.returncode}\n{stderr}")
        if expected > 0:
            check("checksum_tree: cancelled after" in stderr, f"{name}: no cancel message:\n{stderr}")
        check(os.listdir(tmp) == [], f"{name}: generated workload left behind: {os.listdir(tmp)}")
    # Stuck where no stop can reach it (writing a result to a pipe that
    # nobody reads, as sha256sum would be), the first signal cannot end the
    # job: a second one ends the program at once and removes the workload,
    # and without one the first ends it so 2 seconds after it came.
    if "thread" in os.environ.get("OSTD_DEMO_SANITIZER", ""):
        # ThreadSanitizer holds a signal back until the thread leaves the
        # call it is blocked in, so a program stuck in write() never sees it.
        print("the stuck cases are not run under ThreadSanitizer")
        return
    import fcntl
    for name, first, second in (("second Ctrl-C", signal.SIGINT, signal.SIGINT),
                                ("SIGINT, then SIGTERM", signal.SIGINT, signal.SIGTERM),
                                ("one Ctrl-C, its grace over", signal.SIGINT, None),
                                ("one SIGTERM, its grace over", signal.SIGTERM, None)):
        tmp = fresh(os.path.join(work, "tmp"))
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)  # far less than the 188 result lines
        process = start(program, ["--workload", "4", "--max-rate", "0"], cwd=work, stdout=write_end,
                        env=dict(os.environ, TMPDIR=tmp))
        os.close(write_end)
        read_until(process, rb"checksum_tree: hashing", f"{name}: hashing")
        time.sleep(0.5)
        process.send_signal(first)
        sent = time.monotonic()
        time.sleep(0.5)
        check(process.poll() is None, f"{name}: not stuck after the first signal: {process.returncode}")
        if second is not None:
            process.send_signal(second)
        finish(process)
        ended = time.monotonic() - sent
        os.close(read_end)
        by = second if second is not None else first
        check(process.returncode == -by, f"{name}: exit status {process.returncode}")
        if second is None:
            # 2 seconds of grace, and a margin for a loaded machine.
            check(1.9 <= ended <= 15, f"{name}: ended {ended:.2f} s after the signal")
        check(os.listdir(tmp) == [], f"{name}: generated workload left behind: {os.listdir(tmp)}")


def case_cancel_blocked_reads(program, work):
    """A path named on the command line that blocks a read (a named pipe
    with no writer, or one whose writer sends nothing, a terminal nobody
    types on) does not hold the first Ctrl-C: the program ends at once as
    cancelled, with one thread or several. Read to its end, the same pipe
    hashes as sha256sum hashes it."""
    folder = fresh(os.path.join(work, "blocked"))
    other = os.path.join(folder, "other.txt")
    with open(other, "wb") as file:
        file.write(b"another file\n")
    controller, terminal = os.openpty()  # the test holds the controlling side and never writes
    try:
        terminal_path = os.ttyname(terminal)
        cases = [
            # name, writer (None: nobody opens the pipe for writing), --jobs
            ("pipe with no writer", None, "1"),
            ("pipe with no writer, 4 jobs", None, "4"),
            ("pipe whose writer is silent", "silent", "1"),
            ("terminal nobody types on", "terminal", "4"),
        ]
        for name, writer, jobs in cases:
            fifo = os.path.join(folder, "pipe")
            if os.path.exists(fifo):
                os.unlink(fifo)
            os.mkfifo(fifo)
            path = terminal_path if writer == "terminal" else fifo
            held = None
            process = start(program, ["--jobs", jobs, path, other], cwd=work)
            if writer == "silent":
                held = os.open(fifo, os.O_WRONLY)  # waits for the program to open the pipe
            read_until(process, rb"checksum_tree: hashing", f"{name}: hashing")
            time.sleep(0.5)  # in the read, or in the wait for a writer
            sent = time.monotonic()
            process.send_signal(signal.SIGINT)
            _, stderr = finish(process, timeout=10)
            took = time.monotonic() - sent
            if held is not None:
                os.close(held)
            stderr = stderr.decode()
            check(process.returncode == 130, f"{name}: exit status {process.returncode}\n{stderr}")
            check(took < 2.0, f"{name}: the cancel took {took:.2f} s")
            check(re.search(r"checksum_tree: cancelled after \d+ of 2 files", stderr), f"{name}: no cancel message:\n{stderr}")
    finally:
        os.close(controller)
        os.close(terminal)
    # The same pipe, written and closed late: read to its end, as sha256sum reads it.
    data = os.urandom(3 << 20)
    for jobs in ("1", "4"):
        fifo = os.path.join(folder, "pipe")
        os.unlink(fifo)
        os.mkfifo(fifo)
        process = start(program, ["--jobs", jobs, fifo, other], cwd=work)
        read_until(process, rb"checksum_tree: hashing", f"--jobs {jobs}: hashing")
        time.sleep(0.3)
        with open(fifo, "wb") as file:
            for start_at in range(0, len(data), 1 << 16):
                file.write(data[start_at:start_at + (1 << 16)])
        stdout, stderr = finish(process)
        check(process.returncode == 0, f"--jobs {jobs}: exit status {process.returncode}\n{stderr.decode()}")
        expected = hashlib.sha256(data).hexdigest() + "  " + fifo
        check(stdout.decode().splitlines()[:1] == [expected], f"--jobs {jobs}: the pipe hashed as\n{stdout.decode()}")


def case_cancel_within_one_read(program, work):
    """A stop is heard between two reads: fed through a pipe, the program
    hashes what the pipe held when Ctrl-C came and at most one read more,
    however much is written after it."""
    import fcntl
    folder = fresh(os.path.join(work, "fed"))
    fifo = os.path.join(folder, "pipe")
    os.mkfifo(fifo)
    process = start(program, ["--jobs", "1", fifo], cwd=work, stdout=subprocess.DEVNULL)
    writer = os.open(fifo, os.O_WRONLY)  # waits for the program to open the pipe
    try:
        os.write(writer, os.urandom(1 << 20))  # taken as fast as the program reads it
        time.sleep(0.5)  # all of it read: the program waits for more
        process.send_signal(signal.SIGINT)
        time.sleep(0.2)
        fcntl.fcntl(writer, fcntl.F_SETFL, os.O_NONBLOCK)
        offered = time.monotonic() + 0.5
        while time.monotonic() < offered:  # 4 MiB more, as fast as the pipe takes it
            try:
                os.write(writer, os.urandom(1 << 16))
            except BlockingIOError:
                time.sleep(0.01)
            except BrokenPipeError:
                break
    finally:
        os.close(writer)
    _, stderr = finish(process)
    stderr = stderr.decode()
    check(process.returncode == 130, f"exit status {process.returncode}\n{stderr}")
    hashed = re.search(r"cancelled after 0 of 1 file \(([0-9.]+) MiB of", stderr)
    # 1 MiB before the signal; one read more is at most 256 KiB (a pipe gives 64 KiB).
    check(hashed and float(hashed.group(1)) <= 1.25, f"hashed on after the stop:\n{stderr}")
    check(float(hashed.group(1)) >= 1.0, f"less hashed than was read before the stop:\n{stderr}")


def paced_lines(process):
    """Reads the plain progress lines as they come: (seconds since the
    hashing began, percent, rate in MiB/s, seconds left) for each line with
    a rate and a time left, and the seconds from the hashing to the end."""
    lines = []
    begun = None
    for raw in iter(process.stderr.readline, b""):
        LATEST["seen"] += raw
        now = time.monotonic()
        line = raw.decode(errors="replace")
        if line.startswith("checksum_tree: hashing"):
            begun = now
        shown = re.match(r"^progress +(\d+)%: ([0-9.]+) (K|M)iB/s, (\d+):(\d\d) left$", line)
        if shown and begun is not None:
            rate = float(shown.group(2)) / (1024 if shown.group(3) == "K" else 1)
            lines.append((now - begun, int(shown.group(1)), rate, 60 * int(shown.group(4)) + int(shown.group(5))))
    process.wait(timeout=30)
    return lines, time.monotonic() - begun


def case_paced_rate_honest(program, work):
    """Paced, the rate shown is the bytes read a second and the time left is
    the time the run still takes, on a tree of many small files (where each
    file's notional cost, counted at full size, would run far ahead of its
    bytes) before a few large ones."""
    tree = fresh(os.path.join(work, "tree"))
    for index in range(2000):
        path = os.path.join(tree, "a-small", f"d{index % 20:02d}", f"f{index:04d}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(os.urandom(256 + index % 512))
    os.makedirs(os.path.join(tree, "b-large"))
    for index in range(2):
        with open(os.path.join(tree, "b-large", f"part-{index}.bin"), "wb") as file:
            file.write(os.urandom(3 << 19))
    pace = 1.0  # MiB/s: 4 MiB in about 4 s
    for jobs in ("1", "4"):
        process = start(program, ["--jobs", jobs, "--max-rate", str(pace), "tree"], cwd=work,
                        stdout=subprocess.DEVNULL)
        lines, took = paced_lines(process)
        note_run(process.args, process.returncode, LATEST["seen"])
        check(process.returncode == 0, f"--jobs {jobs}: exit status {process.returncode}")
        for at, percent, rate, left in lines:
            actual = took - at
            check(pace / 1.5 <= rate <= pace * 1.5, f"--jobs {jobs}: {rate} MiB/s shown at {percent}%, paced at {pace}")
            check(abs(left - actual) <= 1.0 + 0.25 * actual,
                  f"--jobs {jobs}: {left} s left shown at {percent}% ({at:.1f} s in), {actual:.1f} s taken")
        check(len(lines) >= 2, f"--jobs {jobs}: too few progress lines with a rate: {lines}")


def main():
    case, program, work = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    fresh(work)
    globals()["case_" + case](program, work)
    print("passed:", case)


if __name__ == "__main__":
    main()
