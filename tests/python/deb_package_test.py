#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""python3-ostd-progress as the deb preset makes it: a build for /usr packaged by cpack, then the
package's control fields and files, lintian where it is installed, and the package imported and used from the unpacked runtime
and Python packages (the module finds the library as the system's dynamic linker would).

    deb_package_test.py SOURCE_DIR WORK_DIR CMAKE CPACK
"""
import glob
import os
import shutil
import subprocess
import sys

PACKAGE = "python3-ostd-progress"


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True).stdout.strip()


def main():
    source, work, cmake, cpack = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    build = os.path.join(work, "build")
    subprocess.run([cmake, "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DCMAKE_INSTALL_PREFIX=/usr", "-DOSTD_BUILD_TESTS=OFF", "-DOSTD_BUILD_EXAMPLES=OFF",
                    "-DOSTD_REFERENCE_MAN=OFF"], check=True, stdout=subprocess.DEVNULL, timeout=300)
    subprocess.run([cmake, "--build", build, "--parallel", "4"], check=True, stdout=subprocess.DEVNULL, timeout=600)
    subprocess.run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work],
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    problems = []
    debs = {os.path.basename(path).split("_")[0]: path for path in glob.glob(os.path.join(work, "*.deb"))}
    if PACKAGE not in debs:
        print(f"no {PACKAGE} among {sorted(debs)}")
        return 1
    deb = debs[PACKAGE]
    version = field(deb, "Version")
    runtime = next(name for name in debs if name.startswith("libostd-progress") and not name.endswith("-dev"))
    depends = field(deb, "Depends")
    minor = sys.version_info.minor
    for wanted in (f"{runtime} (= {version})", f"python3 (>= 3.{minor}~)", f"python3 (<< 3.{minor + 1})", "libc6 (>= "):
        if wanted not in depends:
            problems.append(f"Depends lacks {wanted!r}: {depends}")
    if field(deb, "Section") != "python":
        problems.append(f"Section {field(deb, 'Section')}")
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    files = sorted(line.split()[-1].lstrip(".") for line in listing.splitlines() if not line.startswith("d"))
    soabi = subprocess.run([sys.executable, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                           capture_output=True, text=True, check=True).stdout.strip()
    expected = sorted(["/usr/lib/python3/dist-packages/ostd_progress/__init__.py",
                       f"/usr/lib/python3/dist-packages/ostd_progress/_native{soabi}",
                       f"/usr/share/doc/{PACKAGE}/changelog.gz", f"/usr/share/doc/{PACKAGE}/copyright"])
    if files != expected:
        problems.append(f"files {files}, expected {expected}")

    root = os.path.join(work, "root")
    for name in (PACKAGE, runtime):
        subprocess.run(["dpkg-deb", "-x", debs[name], root], check=True)
    module = os.path.join(root, "usr/lib/python3/dist-packages/ostd_progress", f"_native{soabi}")
    dynamic = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
    if "RPATH" in dynamic or "RUNPATH" in dynamic:
        problems.append("the module carries an rpath")
    libdir = os.path.dirname(glob.glob(os.path.join(root, "usr/lib/*/libostd_progress.so.*"))[0])
    use = ("import ostd_progress\n"
           "values = []\n"
           "def operation(block):\n"
           "    block.report_estimate(4) if block.estimate_only else [block.report_work(1) for _ in range(4)]\n"
           "with ostd_progress.progress(values.append) as shown:\n"
           "    ostd_progress.two_pass(operation)\n"
           "assert values[-1] == 1.0 and shown.state == 'completed', values\n"
           "assert ostd_progress.__file__.startswith(sys.argv[1]), ostd_progress.__file__\n")
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_PRELOAD")}
    env.update(PYTHONPATH=os.path.join(root, "usr/lib/python3/dist-packages"), LD_LIBRARY_PATH=libdir)
    ran = subprocess.run(["/usr/bin/python3", "-c", "import sys\n" + use, root], env=env, capture_output=True,
                         text=True, timeout=60)
    if ran.returncode != 0:
        problems.append(f"the unpacked package does not work: {ran.stdout}{ran.stderr}")
    lintian = shutil.which("lintian")
    if lintian:
        checked = subprocess.run([lintian, "--fail-on", "error,warning", "--info", deb], capture_output=True, text=True,
                                 timeout=300)
        if checked.returncode != 0:
            problems.append(f"lintian: {checked.stdout}{checked.stderr}")
    for problem in problems:
        print(problem)
    if not problems:
        print(f"{PACKAGE} {version}: fields, files and the unpacked package as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
