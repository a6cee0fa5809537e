#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README extractor on small Markdown texts: each case gives the text,
the libraries taken as found, the exit status it must end with and lines
its report must hold.

usage: extractor_test.py readme_examples.py WORK_DIR BUILD_ARGS...
"""

import os
import subprocess
import sys

C_OK = "#include <stdint.h>\n#include \"ostd_progress.h\"\nint main(void) { return ostd_progressResetThread() != 0; }\n"

CASES = [
    ("no program block, only a shell and an untagged one",
     "# Title\n\n```sh\necho hi\n```\n\n```\nint main(void) { return 1; }\n```\n",
     1, ["no ```c, ```cpp or ```python block found"]),
    ("a C and a C++ program against the library",
     f"```c\n{C_OK}```\n\ntext\n\n```cpp\n#include \"ostd/progress/core.hpp\"\n#include <optional>\n"
     "int main() { std::optional<int> none; return none.value_or(0); }\n```\n",
     0, ["built and ran: block at line 1 (c)", "built and ran: block at line 9 (cpp)", "2 of 2 blocks built and ran"]),
    ("a warning is an error, shown with the compiler's message",
     "```c\nint main(void) { int unused; return 0; }\n```\n",
     1, ["FAILED: block at line 1 (c) does not build", "unused variable", "-Werror"]),
    ("a C block is compiled as C, not C++",
     "```c\nint main(void) { bool yes = true; return !yes; }\n```\n",
     1, ["FAILED: block at line 1 (c) does not build", "bool"]),
    ("a program's nonzero exit fails, with its output",
     "```cpp\n#include <cstdio>\nint main() { std::puts(\"went wrong\"); return 3; }\n```\n",
     1, ["FAILED: block at line 1 (cpp) exited with status 3", "went wrong"]),
    ("a block needing a library not found is left out, the rest run",
     f"```c\n{C_OK}```\n\n<!-- needs: sqlite3 -->\n```c\n#include <sqlite3.h>\nint main(void) {{ return 0; }}\n```\n",
     77, ["built and ran: block at line 1 (c)", "not built: block at line 8 (c), needs sqlite3, not found"]),
    ("a library found gives its flags to the blocks that need it, to no other",
     "<!-- needs: curl sqlite3 -->\n```c\n#if !defined(CURL_FOUND) || !defined(SQLITE3_FOUND)\n#error flags\n#endif\n"
     "int main(void) { return 0; }\n```\n\n```c\n#ifdef CURL_FOUND\n#error flags\n#endif\nint main(void) { return 0; }\n```\n",
     0, ["built and ran: block at line 2 (c)", "built and ran: block at line 9 (c)"],
     ["--library=curl:-DCURL_FOUND", "--library=sqlite3:-DSQLITE3_FOUND"]),
    ("a needs line applies only right above the fence",
     "<!-- needs: sqlite3 -->\n\n```c\nint main(void) { return 0; }\n```\n",
     0, ["built and ran: block at line 3 (c)"]),
    ("a misspelt library name is refused",
     "<!-- needs: sqlite -->\n```c\nint main(void) { return 0; }\n```\n",
     1, ["line 1: needs ['sqlite']"]),
    ("a block built with -fno-exceptions is compiled without them, the others with",
     "<!-- built with: -fno-exceptions -->\n```cpp\n#if defined(__cpp_exceptions)\n#error exceptions\n#endif\n"
     "int main() { return 0; }\n```\n\n```cpp\n#if !defined(__cpp_exceptions)\n#error no exceptions\n#endif\n"
     "int main() { return 0; }\n```\n",
     0, ["built and ran: block at line 2 (cpp)", "built and ran: block at line 9 (cpp)"]),
    ("a flag not in the list is refused",
     "<!-- built with: -O0 -->\n```c\nint main(void) { return 0; }\n```\n",
     1, ["line 1: built with ['-O0']"]),
    ("a program tagged other than c or cpp is refused, not passed over",
     "```C++\nint main() { return 0; }\n```\n",
     1, ["line 1: a block tagged 'C++' is not built; tag programs c, cpp or python"]),
    ("a Python block is run by the interpreter given, with its path and environment",
     "```python\nimport os, sys\nsys.path.index(os.environ['WANTED'])\n```\n\n"
     "```python\nraise SystemExit(3)\n```\n",
     1, ["built and ran: block at line 1 (python)", "FAILED: block at line 6 (python) exited with status 3"],
     [f"--python={sys.executable}", "--python-path=/nowhere/package", "--python-env=WANTED=/nowhere/package"]),
    ("a Python block is left out without an interpreter",
     f"```c\n{C_OK}```\n\n```python\nraise SystemExit(1)\n```\n",
     77, ["built and ran: block at line 1 (c)", "not built: block at line 7 (python), needs python, not found"]),
    ("a program tagged py is refused, not passed over",
     "```py\nprint(1)\n```\n",
     1, ["line 1: a block tagged 'py' is not built"]),
    ("a block left open is refused",
     "```c\nint main(void) { return 0; }\n",
     1, ["the block opened here is never closed"]),
    ("an indented block in a list item is built",
     "- item:\n\n  ```c\n  int main(void) { return 0; }\n  ```\n",
     0, ["built and ran: block at line 3 (c)"]),
]


def main():
    script, work_dir, build_args = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(work_dir, exist_ok=True)
    # The optional libraries are never passed here: the cases name what is found.
    build_args = [arg for arg in build_args if not arg.startswith("--library")]
    failures = 0
    for number, (title, text, status, expected, *found) in enumerate(CASES):
        readme = os.path.join(work_dir, f"case{number}.md")
        with open(readme, "w", encoding="utf-8") as file:
            file.write(text)
        ran = subprocess.run([sys.executable, script, readme, os.path.join(work_dir, f"case{number}")] + build_args
                             + (found[0] if found else []),
                             capture_output=True, text=True)
        report = ran.stdout + ran.stderr
        missing = [line for line in expected if line not in report]
        if ran.returncode != status or missing:
            failures += 1
            print(f"FAILED: {title}: exit {ran.returncode} (expected {status}), missing {missing}\n{report}")
        else:
            print(f"ok: {title}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
