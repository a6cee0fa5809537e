# SPDX-License-Identifier: MIT
"""Builds the package's modules with the project's CMake and ships the shared libraries beside them."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
# The project, whose CMake builds the modules: this folder's parent, or
# OSTD_SOURCE_DIR for a copy of this folder made elsewhere (the tests build one).
SOURCE = Path(os.environ.get("OSTD_SOURCE_DIR", HERE.parent)).resolve()


def version():
    header = (SOURCE / "include" / "ostd_progress.h").read_text(encoding="utf-8")
    parts = [re.search(rf"#define OSTD_PROGRESS_VERSION_{part} (\d+)", header).group(1) for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class CMakeBuild(build_ext):
    """One CMake build makes every module; each Extension below names one of its outputs."""

    def run(self):
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DOSTD_BUILD_TESTS=OFF", "-DOSTD_BUILD_EXAMPLES=OFF", "-DOSTD_PYTHON_EXAMPLE=ON",
                     "-DOSTD_PYTHON_WHEEL=ON", f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "ostd_progress_native", "ostd_progress_example",
                        "--parallel", str(os.cpu_count() or 2)], check=True)
        out = Path(self.build_lib).resolve()
        package = out / "ostd_progress"
        package.mkdir(parents=True, exist_ok=True)
        modules = build / "python"
        for module in modules.glob("ostd_progress/_native*.so"):
            shutil.copy2(module, package / module.name)
        for module in modules.glob("ostd_progress_example*.so"):
            shutil.copy2(module, out / module.name)
        # The shared libraries, under the names the modules ask for (their sonames).
        for library in ("src/libostd_progress.so", "src/orbsys/liborbsys.so"):
            linked = build / library
            real = linked.resolve()
            soname = re.search(r"SONAME\s+(\S+)", subprocess.run(["objdump", "-p", str(real)], capture_output=True,
                                                                 text=True, check=True).stdout).group(1)
            shutil.copy2(real, package / soname)


setup(
    version=version(),
    ext_modules=[Extension("ostd_progress._native", sources=[]), Extension("ostd_progress_example", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
