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
for case in empty limit called report enter_exit enter_exit_outermost construct_enter_destruct \
    query_need_extra_estimate query_do_estimate_only; do
    "$build/bench/ostd_bench_loops" "$case" 1000
done
for case in tracker_scope cpp_report share_enter_exit share_step; do
    "$build/bench/ostd_bench_scope_loops" "$case" 1000
done
for case in track_plain track_flat track_by_hand track_nested; do
    "$build/bench/ostd_bench_track_loops" "$case" 1000
done
# The rows of both process states: a process that runs only the no-thread
# rows starts no thread, and one that starts a thread before them fails them.
states="$build/bench/ostd_bench_states"
for state in no_thread after_thread; do
    "$states" --benchmark_filter="/$state\$" --benchmark_min_time=0.01 --benchmark_format=json >"$build/$state.json"
    if grep -q '"error_occurred": true' "$build/$state.json"; then
        echo "the $state rows reported an error" >&2
        exit 1
    fi
done
"$states" --benchmark_filter='LimitInline|ReportSilent' --benchmark_min_time=0.01 --benchmark_format=json >"$build/mixed.json"
if ! grep -q 'a thread was started before this no_thread row' "$build/mixed.json"; then
    echo "a no_thread row measured after a thread was started" >&2
    exit 1
fi
# The Python package's rows, where it was built.
if [ -d "$build/python/ostd_progress" ]; then
    PYTHONPATH="$build/python" /usr/bin/python3 bench/python_bench.py --quick
fi
# Labels and adapters; the GDAL cases are not built here (no peers).
for case in label_report label_around curl_bare curl_adapter; do
    "$build/bench/ostd_bench_label_adapter_loops" "$case" 1000
done
# The parallel loops, once each, where TBB and OpenMP are found.
if [ -x "$build/bench/ostd_bench_engines" ]; then
    "$build/bench/ostd_bench_engines" --benchmark_min_time=0.01 --benchmark_format=json >"$build/engines.json"
    python3 bench/engine_table.py "$build/engines.json"
fi
# The Qt bridge's rows, once each, where Qt 6 Widgets and Concurrent are found.
if [ -x "$build/bench/ostd_bench_qt" ]; then
    QT_QPA_PLATFORM=offscreen "$build/bench/ostd_bench_qt" --benchmark_min_time=0.01 --benchmark_format=json >"$build/qt.json"
    python3 bench/qt_table.py "$build/qt.json"
fi
echo "benchmarks and loops ran"
