#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compiles and runs every C and C++ program written in a Markdown file.

Each ```c block is built as C11 and each ```cpp block as C++17, with
-Wall -Wextra -Wpedantic -Werror, against the library; each program must
exit with status 0. A block that needs an optional library is preceded,
on the line just above its fence, by `<!-- needs: NAME ... -->`; it is
built only when every library it names was found (--library=NAME:FLAG).
A block preceded there by `<!-- built with: FLAG ... -->` is compiled with
those flags as well, from a short list (-fno-exceptions: code built without
exceptions).
Each ```python block is run by the interpreter given with --python, with
--python-path on its PYTHONPATH (the package as built) and --python-env
in its environment; without --python it is left out, as for a library not
found.
A block that does not build, or a program that fails, fails the whole run
with the compiler's or the program's output. Exit status: 0 when every
block ran, 77 (skipped) when some were left out for a missing library and the
rest ran, 1 otherwise.
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

SKIPPED = 77
LANGUAGES = {"c": ("c", ["-std=c11"]), "cpp": ("cpp", ["-std=c++17"]), "python": ("py", [])}
KNOWN_LIBRARIES = ("gdal", "curl", "sqlite3", "mpi", "tbb", "openmp", "qt")
# Tags a C or C++ program might be given by mistake: such a block would never be built.
MISTAKEN_TAGS = ("c++", "cxx", "cc", "h", "hpp", "c11", "c++17", "objc", "py", "python3", "pycon")
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]
FENCE = re.compile(r"^(\s*)```\s*([A-Za-z0-9+_-]*)\s*$")
NEEDS = re.compile(r"^\s*<!--\s*needs:\s*(.*?)\s*-->\s*$")
BUILT_WITH = re.compile(r"^\s*<!--\s*built with:\s*(.*?)\s*-->\s*$")
KNOWN_FLAGS = ("-fno-exceptions",)
COMPILE_SECONDS = 180
RUN_SECONDS = 20


@dataclass
class Block:
    line: int  # of the opening fence, 1-based
    language: str
    source: str
    needs: list = field(default_factory=list)
    flags: list = field(default_factory=list)

    def name(self):
        return f"block at line {self.line} ({self.language})"


class ReadmeError(Exception):
    pass


def extract_blocks(text):
    """The c and cpp blocks of a Markdown text; other blocks are passed over."""
    blocks = []
    lines = text.split("\n")
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        indent, tag = opening.group(1), opening.group(2)
        start = index
        body = []
        index += 1
        while index < len(lines) and not re.match(r"^\s*```\s*$", lines[index]):
            line = lines[index]
            body.append(line[len(indent):] if line.startswith(indent) else line)
            index += 1
        if index == len(lines):
            raise ReadmeError(f"line {start + 1}: the block opened here is never closed")
        index += 1
        if tag.lower() in MISTAKEN_TAGS or (tag not in LANGUAGES and tag.lower() in LANGUAGES):
            raise ReadmeError(f"line {start + 1}: a block tagged {tag!r} is not built; tag programs c, cpp or python")
        if tag not in LANGUAGES:
            continue
        needs = []
        above = NEEDS.match(lines[start - 1]) if start > 0 else None
        if above:
            needs = above.group(1).split()
            unknown = [name for name in needs if name not in KNOWN_LIBRARIES]
            if not needs or unknown:
                raise ReadmeError(f"line {start}: needs {unknown or 'nothing'}; known: {', '.join(KNOWN_LIBRARIES)}")
        flags = []
        built_with = BUILT_WITH.match(lines[start - 1]) if start > 0 else None
        if built_with:
            flags = built_with.group(1).split()
            unknown = [flag for flag in flags if flag not in KNOWN_FLAGS]
            if not flags or unknown:
                raise ReadmeError(f"line {start}: built with {unknown or 'nothing'}; known: {', '.join(KNOWN_FLAGS)}")
        if tag == "python":
            needs = needs + ["python"]  # the interpreter with the package, given or not
        blocks.append(Block(start + 1, tag, "\n".join(body) + "\n", needs, flags))
    return blocks


def run_python(block, args, work_dir):
    """Returns None when the block ran and exited with 0, else what went wrong."""
    path = os.path.join(work_dir, f"line{block.line}.py")
    with open(path, "w", encoding="utf-8") as source:
        source.write(block.source)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [args.python_path, env.get("PYTHONPATH")]))
    for name_value in args.python_env:
        name, value = name_value.split("=", 1)
        env[name] = value
    try:
        ran = subprocess.run([args.python, path], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=RUN_SECONDS, cwd=work_dir, env=env)
    except subprocess.TimeoutExpired:
        return f"still running after {RUN_SECONDS} s"
    if ran.returncode != 0:
        return f"exited with status {ran.returncode}:\n{ran.stdout}{ran.stderr}"
    return None


def build_and_run(block, args, libraries, work_dir):
    """Returns None when the program built and exited with 0, else what went wrong."""
    if block.language == "python":
        return run_python(block, args, work_dir)
    suffix, standard = LANGUAGES[block.language]
    stem = os.path.join(work_dir, f"line{block.line}")
    with open(f"{stem}.{suffix}", "w", encoding="utf-8") as source:
        source.write(block.source)
    compiler = args.cc if block.language == "c" else args.cxx
    extra = [flag for name in block.needs for flag in libraries[name]]
    command = (shlex.split(compiler) + standard + block.flags + WARNINGS + args.flag + [f"-I{args.include}", f"{stem}.{suffix}",
               "-o", stem] + extra + args.link + ["-pthread"])
    try:
        built = subprocess.run(command, capture_output=True, text=True, timeout=COMPILE_SECONDS)
    except subprocess.TimeoutExpired:
        return f"the compiler took more than {COMPILE_SECONDS} s"
    if built.returncode != 0:
        return f"does not build:\n$ {shlex.join(command)}\n{built.stdout}{built.stderr}"
    env = dict(os.environ)
    if "mpi" in block.needs:
        # Open MPI run as a single process keeps what its plug-ins allocated
        # past MPI_Finalize, in modules it has unloaded, where no suppression
        # can name them. The layer's own leaks are looked for in its tests
        # under mpirun, which run with leak detection on.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    try:
        ran = subprocess.run([stem], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_SECONDS,
                             cwd=work_dir, env=env)
    except subprocess.TimeoutExpired:
        return f"still running after {RUN_SECONDS} s"
    if ran.returncode != 0:
        return f"exited with status {ran.returncode}:\n{ran.stdout}{ran.stderr}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("readme")
    parser.add_argument("work_dir")
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--include", required=True, help="the library's include folder")
    parser.add_argument("--link", action="append", default=[], help="a library file or linker flag")
    parser.add_argument("--flag", action="append", default=[], help="a flag for every compile and link")
    parser.add_argument("--library", action="append", default=[], metavar="NAME:FLAG",
                        help="an optional library that was found, one flag at a time (--library=gdal:-lgdal)")
    parser.add_argument("--python", help="the interpreter for the python blocks (none: they are left out)")
    parser.add_argument("--python-path", default="", help="put on the python blocks' PYTHONPATH")
    parser.add_argument("--python-env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in the python blocks' environment")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--allow-none", action="store_true",
                        help="a file with no program passes (a page of the docs that shows none)")
    args = parser.parse_args()

    libraries = {}
    for name_flag in args.library:
        name, flag = name_flag.split(":", 1)
        libraries.setdefault(name, []).append(flag)
    if args.python:
        libraries["python"] = []

    with open(args.readme, encoding="utf-8") as readme:
        try:
            blocks = extract_blocks(readme.read())
        except ReadmeError as error:
            print(f"{args.readme}: {error}")
            return 1
    if not blocks:
        print(f"{args.readme}: no ```c, ```cpp or ```python block found")
        return 0 if args.allow_none else 1

    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    runnable = [block for block in blocks if all(name in libraries for name in block.needs)]
    skipped = [block for block in blocks if block not in runnable]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        outcomes = list(pool.map(lambda block: build_and_run(block, args, libraries, args.work_dir), runnable))

    failed = 0
    for block, problem in zip(runnable, outcomes):
        if problem is None:
            print(f"built and ran: {block.name()}")
        else:
            failed += 1
            print(f"FAILED: {block.name()} {problem}")
    for block in skipped:
        missing = [name for name in block.needs if name not in libraries]
        print(f"not built: {block.name()}, needs {' '.join(missing)}, not found")
    print(f"{len(runnable) - failed} of {len(blocks)} blocks built and ran, {failed} failed, {len(skipped)} not built")
    if failed:
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
