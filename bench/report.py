#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns one run of bench/run into its table and the thread-scaling data.

Arguments: the benchmark JSON, the callgrind counts (case, instructions,
calls per line), the file to write the scaling data to, and optionally the
JSON of the rows run in a process that never started a thread, that of the
same rows after one, and the CPU those two processes were pinned to."""
import json
import sys

bench_json, counts_file, scaling_file = sys.argv[1:4]
state_jsons = sys.argv[4:6]
state_cpu = sys.argv[6] if len(sys.argv) > 6 else None

with open(bench_json) as f:
    run = json.load(f)
medians = {b["run_name"]: b for b in run["benchmarks"] if b.get("aggregate_name") == "median"}
errors = [b["name"] for b in run["benchmarks"] if b.get("error_occurred")]

instructions = {}
with open(counts_file) as f:
    for line in f:
        case, total, calls = line.split()
        instructions[case] = int(total) / int(calls)


def ns(name):
    b = medians.get(name)
    if b is None:
        return None
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


# (label, benchmark, callgrind case, calls per iteration)
rows = [
    ("the limit: inline arithmetic, totals in memory", "BM_Limit_Inline", "limit", 1),
    ("the limit behind a shared-library call", "BM_Limit_Called", "called", 1),
    ("report, sends nothing", "BM_Report_Silent", "report", 1),
    ("estimate report in the work pass, sends nothing", "BM_Report_EstimateSilent", None, 1),
    ("report that notifies", "BM_Report_Notifying", None, 1),
    ("report in the estimate pass", "BM_Report_EstimatePass", None, 1),
    ("block enter + exit, outermost: start and end sent", "BM_Block_EnterExitOutermost", "enter_exit_outermost", 1),
    ("mode block + block on it, enter + exit", "BM_Block_ModeBlockPair", None, 1),
    ("two-pass operation, 1000 reports a pass (per op)", "BM_Operation_TwoPass/1000", None, 1),
    ("part of a roll-up on a fresh thread, empty operation, owner's wait", "BM_Part_FreshThread/manual_time", None, 1),
    ("part of a roll-up on a reused pool thread, same (per part)", "BM_Part_PoolThread/real_time", None, 1000),
    ("peer: GDAL, direct GDALProgressFunc", "BM_Peer_GdalDirect", "gdal_direct", 1),
    ("peer: GDAL, GDALScaledProgress x1", "BM_Peer_GdalScaled/1", "gdal_scaled_1", 1),
    ("peer: GDAL, GDALScaledProgress x2", "BM_Peer_GdalScaled/2", "gdal_scaled_2", 1),
    ("peer: GDAL, GDALScaledProgress x3", "BM_Peer_GdalScaled/3", "gdal_scaled_3", 1),
    ("peer: Open CASCADE, Message_ProgressScope::Next depth 1", "BM_Peer_OcctNext/1", "occt_1", 1),
    ("peer: Open CASCADE, Message_ProgressScope::Next depth 3", "BM_Peer_OcctNext/3", "occt_3", 1),
    ("peer: Open CASCADE, nested scope open + close", "BM_Peer_OcctOpenClose", "occt_open_close", 1),
    ("peer: Qt, QPromise::setProgressValue", "BM_Peer_QtSetProgressValue", "qt", 1),
    ("label: report under 3 labels, sends nothing", "BM_Label_ReportSilentUnderLabels", "label_report", 1),
    ("label: entered and left around each report", "BM_Label_EnterExitAroundReport", "label_around", 1),
    ("adapter: GDAL calls a bare GDALProgressFunc", "BM_Adapter_GdalBare", "gdal_bare", 1),
    ("adapter: GDAL calls gdal::BlockProgress", "BM_Adapter_Gdal", "gdal_adapter", 1),
    ("adapter: ... with a message (the label)", "BM_Adapter_GdalMessage", "gdal_message", 1),
    ("adapter: libcurl calls a bare XFERINFOFUNCTION", "BM_Adapter_CurlBare", "curl_bare", 1),
    ("adapter: libcurl calls curl::TransferProgress", "BM_Adapter_Curl", "curl_adapter", 1),
    ("share: enter + exit inside running work", "BM_Forms_ShareEnterExit", None, 1),
    ("share: a report inside it, sends nothing", "BM_Forms_ReportInShare", None, 1),
    ("share: 100 relayed steps (per step, enter + exit included)", "BM_Forms_ShareOf100Steps", None, 100),
    ("nested scope: 100 steps that notify nothing (per step, same)", "BM_Forms_NestedOf100Steps", None, 100),
    ("peer: Open CASCADE, sub-range of 100 Next() (per step, same)", "BM_Peer_OcctSubRangeOf100Steps", None, 100),
    ("track(): a loop of 1000 items (per item, the loop's block included)", "BM_Forms_TrackPerItem", None, 1000),
    ("the same loop reporting by hand (per item, same)", "BM_Forms_ByHandPerItem", None, 1000),
]

# SQLite calls its handler inside a real statement: per handler call, the
# time over the statement without a handler.
sqlite_rows = [
    ("adapter: SQLite calls a bare progress handler", "BM_Adapter_SqliteBare"),
    ("adapter: SQLite calls sqlite::StatementProgress", "BM_Adapter_Sqlite"),
]

limit = ns("BM_Limit_Inline")
width = max(len(r[0]) for r in rows)
print(f"{'case':<{width}}  {'ns/call':>9}  {'x limit':>8}  {'instr/call':>10}")
print("-" * (width + 33))
for label, name, case, calls in rows:
    t = ns(name)
    if t is None:
        continue
    t /= calls
    ratio = f"{t / limit:8.2f}" if limit else f"{'':>8}"
    instr = f"{instructions[case]:10.1f}" if case in instructions else f"{'':>10}"
    print(f"{label:<{width}}  {t:9.2f}  {ratio}  {instr}")
no_handler = ns("BM_Adapter_SqliteNoHandler")
for label, name in sqlite_rows:
    t = ns(name)
    if t is None or no_handler is None:
        continue
    per_call = (t - no_handler) / medians[name]["handler_calls"]
    ratio = f"{per_call / limit:8.2f}" if limit else f"{'':>8}"
    print(f"{label:<{width}}  {per_call:9.2f}  {ratio}  {'':>10}")
if "empty" in instructions:
    print(f"(instructions count the whole loop, the calls and all they run; the empty loop "
          f"alone takes {instructions['empty']:.1f} per iteration)")
fresh = medians.get("BM_Part_FreshThread/manual_time")
if fresh and "median_ns" in fresh:
    print(f"part of a roll-up on a fresh thread, the median part: {fresh['median_ns']:.0f} ns")
if "BM_Block_EnterExit" in medians:
    print(f"system-layer allocations during block enter/exit: "
          f"{int(medians['BM_Block_EnterExit'].get('allocs', 0))}")

# The rows run in both process states: what a user pays for a report, the
# queries and a nesting level, in the forms the README writes, against Open
# CASCADE's named scope, with the aims each is held to.
def state_medians(path):
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            errors.append(b["name"])
    return {b["run_name"].rsplit("/", 1)[0]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}


# Processor time: each of these rows runs on one thread, pinned, and time
# the process spent off its CPU (a loaded machine's other jobs) is not its.
# Rows whose iteration is a share or a sub-range of 100 steps: time per step.
steps_per_iteration = {"BM_State_ShareStep": 100, "BM_State_OcctSubRangeStep": 100}


def ns_of(table, name):
    b = table.get(name)
    if b is None:
        return None
    per_call = b["cpu_time"] / steps_per_iteration.get(name, 1)
    return per_call * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]


if len(state_jsons) == 2:
    no_thread, after_thread = (state_medians(p) for p in state_jsons)
    states = (("no thread started", no_thread), ("after one thread", after_thread))
    pinned = f"pinned to CPU {state_cpu}" if state_cpu is not None else "not pinned"
    print()
    print(f"in both process states, each in a process of its own ({pinned}, processor time, median of the")
    print("repetitions); the no-thread rows check that the process never started a thread. Instructions per")
    print("call from callgrind, in a process that started none (Open CASCADE's also after one):")

    def instr_of(*cases):
        found = [f"{instructions[c]:.0f}" for c in cases if c in instructions]
        return "/".join(found) if found else ""

    def table(title, base_label, base_name, rows):
        width = 70
        head = "".join(f"  {label + ' ns':>22}  {'x ' + base_label:>9}" for label, _ in states)
        print()
        if title:
            print(title)
        print(f"{'case':<{width}}  {'instr':>7}{head}")
        print("-" * (width + 9 + 35 * len(states)))
        results = {}
        for label, name, cases in rows:
            cells = ""
            for _, medians_of_state in states:
                t, base = ns_of(medians_of_state, name), ns_of(medians_of_state, base_name)
                ratio = t / base if t is not None and base else None
                results.setdefault(name, []).append(ratio)
                cells += f"  {t:22.2f}  {ratio:9.2f}" if ratio is not None else f"  {'':>22}  {'':>9}"
            print(f"{label:<{width}}  {instr_of(*cases):>7}{cells}")
        return results

    reports = table("a report and the thread queries, against the limit and the report:", "limit",
                    "BM_State_LimitInline",
                    [("the limit: inline arithmetic, totals in memory", "BM_State_LimitInline", ["limit"]),
                     ("report, sends nothing", "BM_State_ReportSilent", ["report"])])
    queries = table("", "report", "BM_State_ReportSilent",
                    [("query GetThreadNeedExtraEstimate", "BM_State_QueryNeedExtraEstimate",
                      ["query_need_extra_estimate"]),
                     ("query GetThreadDoEstimateOnly", "BM_State_QueryDoEstimateOnly", ["query_do_estimate_only"])])
    occt = "BM_State_NestingOcctNamed"
    nesting = table("one nesting level, as written, against Open CASCADE's named scope on its parent's Next():",
                    "Open CASCADE", occt,
                    [("Open CASCADE: Message_ProgressScope child(parent.Next(), \"step\", n)", occt,
                      ["occt_named", "occt_named_after_thread"]),
                     ("C: ostd_progressTrackerBlock_constructEnter + _destruct", "BM_State_NestingC",
                      ["construct_enter_destruct"]),
                     ("C++: progress::TrackerScope nested;", "BM_State_NestingCpp", ["tracker_scope"]),
                     ("lower bound: bare enter + exit on a block made once", "BM_State_NestingBarePair",
                      ["enter_exit"])])

    # The forms built on the core beside their peers: the C++ report against
    # the C one, a share's entry and exit against the C nesting level and
    # Open CASCADE's scope, a relayed step against a step of Open CASCADE's
    # sub-range and of GDAL's scaled chain.
    cpp_report = table("the forms: the C++ report against the C report:", "C report", "BM_State_ReportSilent",
                       [("C: ostd_progressTrackerBlock_reportWork, sends nothing", "BM_State_ReportSilent", ["report"]),
                        ("C++: TrackerScope::reportWork, sends nothing", "BM_State_CppReport", ["cpp_report"])])
    share_c = table("a share entered and left, against the C nesting level:", "C level", "BM_State_NestingC",
                    [("C: ostd_progressTrackerBlock_constructEnter + _destruct", "BM_State_NestingC",
                      ["construct_enter_destruct"]),
                     ("C++: progress::ShareScope share{block, 1.0};", "BM_State_ShareEnterExit",
                      ["share_enter_exit"])])
    share_occt = table("", "Open CASCADE", occt,
                       [("Open CASCADE: Message_ProgressScope child(parent.Next(), \"step\", n)", occt,
                         ["occt_named", "occt_named_after_thread"]),
                        ("C++: progress::ShareScope share{block, 1.0};", "BM_State_ShareEnterExit",
                         ["share_enter_exit"])])
    occt_step = "BM_State_OcctSubRangeStep"
    step_occt = table("a step of a share of 100 relayed steps (per step, entry and exit included):", "Open CASCADE",
                      occt_step,
                      [("Open CASCADE: a sub-range of 100 Next() on the parent's Next()", occt_step,
                        ["occt_sub_range", "occt_sub_range_after_thread"]),
                       ("C++: share(block, 1.0, sub) of 100 reportWork(1.0)", "BM_State_ShareStep", ["share_step"])])
    step_gdal = table("", "GDAL", "BM_State_GdalScaledStep",
                      [("GDAL: GDALScaledProgress over a scaled parent (x2)", "BM_State_GdalScaledStep",
                        ["gdal_scaled_2"]),
                       ("C++: share(block, 1.0, sub) of 100 reportWork(1.0)", "BM_State_ShareStep", ["share_step"])])

    # (what, ratio per state or None, aim per state)
    aims = [
        ("C constructEnter + destruct against Open CASCADE", nesting.get("BM_State_NestingC"), (1.2, 0.6)),
        ("C++ TrackerScope against Open CASCADE", nesting.get("BM_State_NestingCpp"), (1.4, 0.7)),
        ("query GetThreadNeedExtraEstimate against a report", queries.get("BM_State_QueryNeedExtraEstimate"),
         (1.2, 1.2)),
        ("query GetThreadDoEstimateOnly against a report", queries.get("BM_State_QueryDoEstimateOnly"), (1.2, 1.2)),
        ("report against the limit", reports.get("BM_State_ReportSilent"), (1.05, 1.05)),
        ("C++ share entry + exit against the C nesting level", share_c.get("BM_State_ShareEnterExit"), (1.1, None)),
        ("C++ share entry + exit against Open CASCADE", share_occt.get("BM_State_ShareEnterExit"), (None, 1.0)),
        ("relayed step against Open CASCADE's sub-range step", step_occt.get("BM_State_ShareStep"), (1.1, 1.0)),
        ("relayed step against GDAL's scaled chain", step_gdal.get("BM_State_ShareStep"), (2.5, 2.5)),
    ]
    print()
    print("aims (no thread started / after one thread):")
    for what, ratios, limits in aims:
        if not ratios:
            print(f"  {what}: not measured")
            continue
        cells = []
        for ratio, limit in zip(ratios, limits):
            if limit is None:
                cells.append(f"{ratio:.2f}x, no aim" if ratio is not None else "not measured")
            elif ratio is None:
                cells.append("not measured")
            else:
                cells.append(f"{ratio:.2f}x, aim <= {limit}x: {'met' if ratio <= limit else 'MISSED'}")
        print(f"  {what}: " + "; ".join(cells))
    if "report" in instructions:
        count = instructions["report"]
        print(f"  report instructions: {count:.1f}, aim <= 34: {'met' if count <= 34.05 else 'MISSED'}")
    if "report" in instructions and "cpp_report" in instructions:
        extra = instructions["cpp_report"] - instructions["report"]
        print(f"  C++ report over the C report: {extra:+.1f} instructions, aim <= +5: "
              f"{'met' if extra <= 5.05 else 'MISSED'}")

# Thread scaling: total and per-thread throughput against one thread, for
# the library's reports and for the control (the limit, no library).
def scaling_of(prefix):
    return dict(sorted(
        (int(b["threads"]), b["items_per_second"])
        for b in medians.values()
        if b["run_name"].startswith(prefix + "/")))


reports = scaling_of("BM_Scaling_ReportSilent")
controls = [scaling_of("BM_Scaling_Limit"), scaling_of("BM_Scaling_LimitCalled")]


def efficiency(rates, threads):
    if threads not in rates:
        return float("nan")
    return rates[threads] / (threads * rates[min(rates)])


if reports:
    print()
    print("thread scaling, reports that send nothing, one tracker per thread; the controls run the")
    print("limit's arithmetic on each thread's own totals, inline and behind a call, with no library:")
    print(f"{'threads':>7}  {'M reports/s':>12}  {'per thread':>10}  {'vs N x one':>10}"
          f"  {'control inline':>14}  {'control called':>14}")
    with open(scaling_file, "w") as out:
        out.write("# threads total_M_per_s per_thread_M_per_s efficiency control_inline control_called\n")
        for threads, rate in reports.items():
            own = efficiency(reports, threads)
            inline, called = (efficiency(c, threads) for c in controls)
            print(f"{threads:>7}  {rate / 1e6:12.1f}  {rate / threads / 1e6:10.1f}  {own:10.2f}"
                  f"  {inline:14.2f}  {called:14.2f}")
            out.write(f"{threads} {rate / 1e6:.3f} {rate / threads / 1e6:.3f} {own:.4f} {inline:.4f} {called:.4f}\n")

# Work on many threads: N workers reporting 10^6 times each as parts of one
# roll-up, against the same workers each under a client of its own.
def by_threads(prefix, field):
    return {int(b["run_name"].split("/")[1]): b[field]
            for b in medians.values() if b["run_name"].startswith(prefix + "/")}


rolled, independent = (by_threads(p, "items_per_second") for p in ("BM_Throughput_RollUp", "BM_Throughput_Independent"))
rolled_cpu, independent_cpu = (by_threads(p, "cpu_ns_per_report")
                               for p in ("BM_Throughput_RollUp", "BM_Throughput_Independent"))
if rolled and independent:
    print()
    print("work on many threads: each thread a two-pass operation of 10^6 reports, as parts of one")
    print("roll-up (the owner waiting) against independent threads each under its own client; reports")
    print("per second of real time, and the workers' processor time per report:")
    print(f"{'threads':>7}  {'roll-up M/s':>12}  {'independent M/s':>15}  {'ratio':>6}"
          f"  {'roll-up cpu ns':>14}  {'independent cpu ns':>18}  {'ratio':>6}")
    for threads in sorted(set(rolled) & set(independent)):
        print(f"{threads:>7}  {rolled[threads] / 1e6:12.1f}  {independent[threads] / 1e6:15.1f}"
              f"  {rolled[threads] / independent[threads]:6.2f}"
              f"  {rolled_cpu[threads]:14.2f}  {independent_cpu[threads]:18.2f}"
              f"  {independent_cpu[threads] / rolled_cpu[threads]:6.2f}")

if errors:
    print("\nbenchmarks that reported an error: " + ", ".join(errors))
    sys.exit(1)
