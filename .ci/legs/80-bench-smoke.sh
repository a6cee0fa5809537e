#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmarks and the instruction-count loops build and run, briefly and
# without the peers. Figures are not judged here: bench/run measures them.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
leg "benchmark smoke run"
ensure_packages cmake ninja-build g++ libbenchmark-dev

build=build/bench-smoke
cmake --preset bench -B "$build" -DOSTD_BENCH_GDAL=OFF -DOSTD_BENCH_OCCT=OFF -DOSTD_BENCH_QT=OFF >/dev/null
cmake --build "$build"
"$build/bench/ostd_bench" --benchmark_min_time=0.01
for case in empty limit called report enter_exit enter_exit_outermost construct_enter_destruct; do
    "$build/bench/ostd_bench_loops" "$case" 1000
done
# Labels and adapters; the GDAL cases are not built here (no peers).
for case in label_report label_around curl_bare curl_adapter; do
    "$build/bench/ostd_bench_label_adapter_loops" "$case" 1000
done
echo "benchmarks and loops ran"
