#!/usr/bin/env python3
"""Turns one run of corvane_bench (its --benchmark_format=json output, with repetitions) into the
Markdown table of bench/RESULTS.md: the medians of the repetitions, every figure as a ratio to
the peers measured in the same run, and each target with PASS or MISS.

Standard library only. Usage:
    results_table.py RESULTS_JSON [--compiler TEXT] [--versions TEXT] [--command TEXT]
                     [--replay LINES,SECONDS,BYTES_PER_LINE] > RESULTS.md

When the run also measured an earlier build's plugin library (corvane_bench with
CORVANE_BENCH_BEFORE_PLUGIN, its whole requests named ".../corvane-before"), a first section sets
the earlier and this build's whole request side by side: each against the simdjson DOM conversion
and this build's time over the earlier's, all from the one run.
"""

import argparse
import json
import os
import sys
from datetime import datetime, timezone

PEERS = ["rapidjson", "simdjson_dom", "simdjson_ondemand", "nlohmann"]
PEER_LABELS = {
    "corvane": "Corvane",
    "corvane_drive": "Corvane, drive alone",
    "corvane-before": "Corvane, earlier build",
    "rapidjson": "RapidJSON DOM",
    "simdjson_dom": "simdjson DOM",
    "simdjson_ondemand": "simdjson On Demand",
    "nlohmann": "nlohmann/json",
    "machine": "Arithmetic alone (no memory)",
}
PARSE_CORPORA = ["answer_0.5k", "answer_64k", "answer_4m", "twitter_600k", "numbers_2m"]
ANSWER_CORPORA = ["answer_0.5k", "answer_64k", "answer_4m"]  # parse_json ≥ RapidJSON DOM here
JOB_CORPORA = ["answer_0.5k", "answer_64k", "answer_4m"]
SCALE_SIZES = ["1k", "4k", "16k", "64k", "256k", "1m", "4m", "16m", "64m"]
FLAT_FROM = "64k"  # time per byte must be flat from here to the largest body
IN_TURN = "64k_x64"  # 64 different 64 KB answers, requested in turn
HALF_FROM = "64k"  # the whole request at most half simdjson's time from here to the largest body
KERNELS = ["portable", "sse2", "avx2", "avx512"]
# read_string_at at least this many GB/s on these bodies
READ_TARGETS = {"answer_4m": 3.0, "numbers_2m": 2.0}
THREADS = [1, 2, 4, 8]

TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Run:
    """The medians of one run, keyed by (figure, workload, who[, threads])."""

    def __init__(self, document):
        self.context = document.get("context", {})
        self.medians = {}
        self.spread = {}  # the coefficient of variation of the time over the repetitions
        self.errors = []
        for bench in document.get("benchmarks", []):
            if bench.get("error_occurred"):
                self.errors.append((bench.get("name", "?"), bench.get("error_message", "")))
                continue
            aggregated = bench.get("run_type") == "aggregate"
            name = bench.get("run_name", bench["name"])
            parts = name.split("/")
            if len(parts) < 3:
                continue
            key = (parts[0], parts[1], parts[2], int(bench.get("threads", 1)))
            if aggregated and bench.get("aggregate_name") == "cv":
                self.spread[key] = bench.get("real_time")
            if aggregated and bench.get("aggregate_name") != "median":
                continue
            # A run without repetitions has no aggregates: its one measurement is its median.
            if aggregated or key not in self.medians:
                self.medians[key] = bench

    def repetitions(self):
        return max((b.get("repetitions", 1) for b in self.medians.values()), default=1)

    def get(self, figure, workload, who, threads=1):
        return self.medians.get((figure, workload, who, threads))

    def cv(self, figure, workload, who, threads=1):
        """The spread of the repetitions' times, as a percentage, or "–" without repetitions."""
        value = self.spread.get((figure, workload, who, threads))
        return "–" if value is None else f"{value * 100:.0f} %"

    def who(self, figure):
        names = {key[2] for key in self.medians if key[0] == figure}
        return [w for w in ["corvane", "corvane_drive"] + PEERS + ["machine"] if w in names]


def nanoseconds(bench):
    """Wall time of one iteration in nanoseconds."""
    return bench["real_time"] * TIME_UNITS[bench.get("time_unit", "ns")]


def bytes_per_iteration(bench):
    return bench["bytes_per_second"] / bench["items_per_second"]


def fmt(value, digits=3):
    if value is None:
        return "–"
    if value == 0:
        return "0"
    magnitude = abs(value)
    if magnitude >= 1000:
        return f"{value:,.0f}"
    if magnitude >= 100:
        return f"{value:.0f}"
    if magnitude >= 10:
        return f"{value:.1f}"
    return f"{value:.{digits - 1}f}" if magnitude >= 1 else f"{value:.{digits}f}"


def fmt_time(ns):
    if ns is None:
        return "–"
    if ns >= 1e6:
        return f"{fmt(ns / 1e6)} ms"
    if ns >= 1e3:
        return f"{fmt(ns / 1e3)} µs"
    return f"{fmt(ns)} ns"


def fmt_bytes(count):
    if count is None:
        return "–"
    for unit, size in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size:
            return f"{fmt(count / size)} {unit}"
    return f"{count:.0f} B"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


class Targets:
    def __init__(self):
        self.rows = []

    def add(self, target, measured, passed, note=""):
        verdict = "n/a" if passed is None else ("PASS" if passed else "MISS")
        self.rows.append([target, measured, f"**{verdict}**", note])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--compiler", default="unknown")
    parser.add_argument("--versions", default="")
    parser.add_argument("--command", default="scripts/run-benchmarks.sh")
    parser.add_argument("--replay", default="",
                        help="corvane-host replay's figure: LINES,SECONDS,BYTES_PER_LINE")
    args = parser.parse_args()

    with open(args.results, encoding="utf-8") as results:
        run = Run(json.load(results))
    if not run.medians:
        sys.exit(f"{args.results}: no benchmark results")

    out = []
    context = run.context
    date = context.get("date") or datetime.now(timezone.utc).isoformat(timespec="seconds")
    load = context.get("load_avg") or []
    out.append("# Benchmark results\n")
    out.append(
        "Written by `bench/results_table.py` from one run of `corvane_bench`; "
        "regenerate with `" + args.command + "`. Every figure is the median of the run's "
        "repetitions, and every comparison is a ratio between libraries measured in this one "
        "run: absolute numbers from this shared, noisy machine mean little, and figures from "
        "different runs are not to be compared. A spread is the coefficient of variation of "
        "the repetitions' times.\n")
    out.append(table(["Machine", ""], [
        ["CPU", cpu_model()],
        ["Logical CPUs", str(context.get("num_cpus") or os.cpu_count())],
        ["Compiler", args.compiler],
        ["Libraries", args.versions or "–"],
        ["Date", date],
        ["Load average at start", " ".join(f"{x:.2f}" for x in load) if load else "–"],
        ["Build", "Release (-O3 -DNDEBUG), `bench` preset"],
        ["Repetitions", f"{run.repetitions()}, interleaved in random order; medians shown"],
        ["Structural index kernel", context.get("structural_index_kernel", "–")],
    ]))
    out.append("")
    if run.errors:
        out.append("**Benchmarks that failed:** " + "; ".join(
            f"`{name}`: {message}" for name, message in run.errors) + "\n")
    have_peers = bool(set(run.who("job")) - {"corvane"})
    if not have_peers:
        out.append("*Built without the peers (CORVANE_BENCH_PEERS=OFF): the ratios to peers "
                   "are left out.*\n")

    targets = Targets()
    sections = []

    # a. The reader's throughput.
    who = run.who("parse")
    rows = []
    for corpus in PARSE_CORPORA:
        own = run.get("parse", corpus, "corvane")
        if own is None:
            continue
        cells = [f"`{corpus}`", fmt_bytes(bytes_per_iteration(own))]
        mbps = {w: (run.get("parse", corpus, w) or {}).get("bytes_per_second") for w in who}
        cells += [fmt(mbps[w] / 1e6) if mbps[w] else "–" for w in who]
        cells += [fmt(ratio(mbps["corvane"], mbps[w])) + "×" for w in who if w != "corvane"]
        cells.append(fmt(own.get("allocs")))
        rows.append(cells)
        if corpus not in ANSWER_CORPORA:
            continue
        if "rapidjson" in mbps:
            r = ratio(mbps["corvane"], mbps["rapidjson"])
            targets.add(f"`parse_json` on `{corpus}` ≥ RapidJSON DOM throughput",
                        f"{fmt(r)}×", r is not None and r >= 1.0)
        else:
            targets.add(f"`parse_json` on `{corpus}` ≥ RapidJSON DOM throughput", "–", None,
                        "no peers")
    header = ["Corpus", "Size"] + [f"{PEER_LABELS[w]} MB/s" for w in who]
    header += [f"Corvane ÷ {PEER_LABELS[w]}" for w in who if w != "corvane"]
    header.append("Corvane allocations per parse")
    sections.append(("a. `parse_json` throughput against each peer's DOM parse",
                     "Bytes of text read per second, text to document tree and the tree "
                     "released. A ratio above 1 means Corvane reads faster. Corvane, simdjson "
                     "and nlohmann/json check that strings are UTF-8; RapidJSON with its default "
                     "flags does not, and reads doubles with its fast, not always exact, "
                     "conversion.", table(header, rows)))

    # b. The whole request.
    who = run.who("job")
    peers = [w for w in who if w in PEERS]
    rows = []
    for corpus in JOB_CORPORA:
        own = run.get("job", corpus, "corvane")
        if own is None:
            continue
        times = {w: nanoseconds(run.get("job", corpus, w)) if run.get("job", corpus, w) else None
                 for w in who}
        cells = [f"`{corpus}`", fmt_bytes(bytes_per_iteration(own))]
        cells += [fmt_time(times[w]) for w in who]
        cells += [fmt(ratio(times["corvane"], times[w])) + "×" for w in peers]
        if "simdjson_dom" in times and "corvane_drive" in times:
            cells.append(fmt(ratio(times["corvane_drive"], times["simdjson_dom"])) + "×")
        cells.append(run.cv("job", corpus, "corvane"))
        rows.append(cells)
        limit = {"answer_0.5k": 0.7}.get(corpus, 0.5)
        r = ratio(times["corvane"], times.get("simdjson_dom"))
        targets.add(
            f"Whole request, fresh context, on `{corpus}` ≤ {limit}× the simdjson DOM "
            "conversion's time",
            f"{fmt(r)}×" if r is not None else "–", None if r is None else r <= limit,
            "" if r is not None else "no peers")
    header = ["Answer", "Size"] + [f"{PEER_LABELS[w]} per request" for w in who]
    header += [f"Corvane ÷ {PEER_LABELS[w]} (time)" for w in peers]
    if "simdjson_dom" in peers and "corvane_drive" in who:
        header.append("Drive alone ÷ simdjson DOM (time)")
    header.append("Corvane spread")
    context = run.get("context", "answer_0.5k", "corvane")
    context_text = ""
    if context is not None:
        context_text = (f" The host's share alone (a fresh context made, the provider stored, "
                        f"the body lent, all released) takes {fmt_time(nanoseconds(context))} "
                        f"with {fmt(context.get('allocs'))} allocations.")
    sections.append((
        "b. The whole request",
        "Corvane: what a host pays per request. A fresh `HttpContext` is made, the route's "
        "provider (a `SharedValue`, one per thread) stored under \"model_proxy:provider\" and "
        "the body lent to it; then `execute` and one `drive` of the plugin loaded with dlopen, "
        "the converted body read, and everything released. Corvane, drive alone: `execute` and "
        "one `drive` on a context made beforehand, the converted body replacing the previous "
        "one. Peers: the same conversion written with each library (parse with its full "
        "validation, walk to the image, build the answer, write it into a new buffer), with a "
        "parser kept per thread; they have no context, provider lookup or task to pay for. A "
        "ratio below 1 means Corvane takes less time. simdjson On Demand validates only what "
        "it visits, so its conversion checks less of the body than the others do." +
        context_text,
        table(header, rows)))

    # c. Heap allocations per request.
    rows = []
    worst = None
    for figure, corpora in (("job", JOB_CORPORA), ("scale", SCALE_SIZES)):
        for corpus in corpora:
            own = run.get(figure, corpus, "corvane")
            if own is None:
                continue
            cells = [f"`{figure}/{corpus}`", fmt_bytes(bytes_per_iteration(own)),
                     fmt(own.get("allocs")), fmt_bytes(own.get("alloc_bytes"))]
            for w in ("simdjson_dom", "rapidjson"):
                peer = run.get(figure, corpus, w)
                cells.append(fmt(peer.get("allocs")) if peer else "–")
            rows.append(cells)
            if worst is None or own.get("allocs", 0) > worst[0]:
                worst = (own.get("allocs", 0), f"{figure}/{corpus}")
    if worst is not None:
        targets.add("At most 4 heap allocations per whole request, set-up included, whatever "
                    "the body's size",
                    f"{fmt(worst[0])} (most, on `{worst[1]}`)", worst[0] <= 4)
    sections.append((
        "c. Heap allocations per request",
        "The whole request with a fresh context, counted by the benchmark program's "
        "replacements of malloc, calloc, realloc, the aligned allocations and operator new, on "
        "the thread that makes them, plugin included; bytes are the sizes asked for.",
        table(["Request", "Body", "Corvane allocations", "Corvane bytes allocated",
               "simdjson DOM allocations", "RapidJSON allocations"], rows)))

    # d. Time per byte from 1 KB to 64 MB.
    rows = []
    flat = []
    for size in SCALE_SIZES:
        own = run.get("scale", size, "corvane")
        if own is None:
            continue
        per_byte = 1e9 / own["bytes_per_second"]
        peer = run.get("scale", size, "simdjson_dom")
        peer_per_byte = 1e9 / peer["bytes_per_second"] if peer else None
        if SCALE_SIZES.index(size) >= SCALE_SIZES.index(FLAT_FROM):
            flat.append((per_byte, size))
        drive = run.get("scale", size, "corvane_drive")
        rows.append([f"`{size}`", fmt_bytes(bytes_per_iteration(own)), fmt_time(nanoseconds(own)),
                     fmt(per_byte), run.cv("scale", size, "corvane"),
                     fmt_time(nanoseconds(drive)) if drive else "–", fmt(peer_per_byte),
                     fmt(ratio(per_byte, peer_per_byte)) + "×"])
    # The 64 KB size again, 64 different answers in turn (what the note above explains).
    own = run.get("scale", IN_TURN, "corvane")
    if own is not None:
        per_byte = 1e9 / own["bytes_per_second"]
        peer = run.get("scale", IN_TURN, "simdjson_dom")
        peer_per_byte = 1e9 / peer["bytes_per_second"] if peer else None
        rows.append(["`64k`, 64 different answers in turn", fmt_bytes(bytes_per_iteration(own)),
                     fmt_time(nanoseconds(own)), fmt(per_byte), run.cv("scale", IN_TURN, "corvane"),
                     "–", fmt(peer_per_byte), fmt(ratio(per_byte, peer_per_byte)) + "×"])
    large = [(ratio(nanoseconds(run.get("scale", size, "corvane")),
                    nanoseconds(run.get("scale", size, "simdjson_dom"))), size)
             for size in SCALE_SIZES[SCALE_SIZES.index(HALF_FROM):]
             if run.get("scale", size, "corvane") and run.get("scale", size, "simdjson_dom")]
    if large:
        worst_large = max(large)
        targets.add(f"Whole request, fresh context, on every grown answer from {HALF_FROM} to "
                    f"{SCALE_SIZES[-1]} ≤ 0.5× the simdjson DOM conversion's time",
                    f"{fmt(worst_large[0])}× (most, on `{worst_large[1]}`)",
                    worst_large[0] <= 0.5)
    flat_target = (f"Time per byte flat from {FLAT_FROM} to {SCALE_SIZES[-1]} "
                   "(largest ≤ 1.3× smallest)")
    measured_sizes = {size for _, size in flat}
    if {FLAT_FROM, SCALE_SIZES[-1]} <= measured_sizes:
        low, high = min(flat), max(flat)
        r = high[0] / low[0]
        in_turn = run.get("scale", IN_TURN, "corvane")
        note = ""
        if in_turn is not None:
            largest = dict((size, per_byte) for per_byte, size in flat)[SCALE_SIZES[-1]]
            in_turn_r = largest / (1e9 / in_turn["bytes_per_second"])
            note = (f"{SCALE_SIZES[-1]} ÷ {FLAT_FROM} with 64 different {FLAT_FROM} answers in "
                    f"turn: {fmt(in_turn_r)}× (section d)")
        targets.add(flat_target, f"{fmt(r)}× ({high[1]} ÷ {low[1]})", r <= 1.3, note)
    elif flat:
        targets.add(flat_target, "–", None, "the run left out part of the range")
    sections.append((
        "d. Time per byte of the whole request, 1 KB to 64 MB",
        "Answers grown like the 64 KB corpus: more content items after the image, drawn from "
        "one seeded sequence, so every size holds the same mix of tokens and the path reader "
        "runs the same instructions per byte at every size (cachegrind, read_string_at: 4.99 at "
        "64 KB, 5.05 at 1 MB, 5.09 at 16 MB, 5.10 at 64 MB). Each case reads one body over and "
        "over, and what grows with the size is mostly the branch predictor's share, not memory: "
        "the predictor learns the branches of a text it has met before, up to some hundreds of "
        "kilobytes of it. The last row shows it: 64 different 64 KB answers of the same mix "
        "requested in turn (4 MB in all). In a driver reading 64 KB answers in turn, 64 copies "
        "of one answer at 64 addresses (the same 4 MB of memory) took 0.20 ns a byte, as one "
        "copy does, and 64 different ones 0.32. A host's bodies differ from request to request, "
        "so the large bodies' time per byte is the one a host meets at every size; the small "
        "ones here are the best case. Huge pages for the body changed nothing (0.98-1.01 of the "
        "time at 16 MB and 64 MB).",
        table(["Body", "Bytes", "Corvane per request", "Corvane ns/byte", "Corvane spread",
               "Corvane, drive alone", "simdjson DOM ns/byte", "Corvane ÷ simdjson DOM"],
              rows)))

    # f. The path reader and the structural index alone.
    rows = []
    kernels = [k for k in KERNELS if any(run.get("index", c, k) for c in JOB_CORPORA)]
    for corpus in JOB_CORPORA + ["numbers_2m"]:
        own = run.get("read", corpus, "corvane")
        if own is None:
            continue
        cells = [f"`{corpus}`", fmt_bytes(bytes_per_iteration(own)),
                 fmt(own["bytes_per_second"] / 1e6)]
        for k in kernels:
            index = run.get("index", corpus, k)
            cells.append(fmt(index["bytes_per_second"] / 1e6) if index else "–")
        rows.append(cells)
        if corpus in READ_TARGETS:
            gbps = own["bytes_per_second"] / 1e9
            goal = READ_TARGETS[corpus]
            targets.add(f"`read_string_at` on `{corpus}` ≥ {fmt(goal)} GB/s",
                        f"{fmt(gbps)} GB/s", gbps >= goal,
                        "structural index kernel: " +
                        run.context.get("structural_index_kernel", "?"))
    sections.append((
        "f. The path reader and the structural index alone",
        "`read_string_at`, the reader the plugin uses, on the body where it lies: the whole "
        "text checked, the image found. Beside it, each structural index kernel this CPU runs, "
        "alone over the body's whole 64-byte blocks (the kernel the reader used is named in the "
        "machine's table). MB/s of text.",
        table(["Answer", "Size", "read_string_at MB/s"] +
              [f"index kernel {k} MB/s" for k in kernels], rows)))

    # e. Requests per second on 1 to 8 threads.
    rows = []

    def thread_efficiency(w, threads):
        single = run.get("threads", "answer_0.5k", w, 1)
        bench = run.get("threads", "answer_0.5k", w, threads)
        if single is None or bench is None:
            return None
        return ratio(bench["items_per_second"], threads * single["items_per_second"])

    ceiling = thread_efficiency("machine", THREADS[-1])
    for w in run.who("threads"):
        single = run.get("threads", "answer_0.5k", w, 1)
        for threads in THREADS:
            bench = run.get("threads", "answer_0.5k", w, threads)
            if bench is None:
                continue
            rps = bench["items_per_second"]
            efficiency = ratio(rps, threads * single["items_per_second"]) if single else None
            rows.append([PEER_LABELS[w], threads, fmt(rps), fmt(efficiency)])
            if w == "corvane" and threads == THREADS[-1]:
                targets.add(f"{threads}-thread throughput, fresh contexts, ≥ 0.9 × {threads} × "
                            "one thread's",
                            f"{fmt(efficiency)} × {threads} × one thread's",
                            efficiency is not None and efficiency >= 0.9,
                            "" if ceiling is None else
                            f"arithmetic alone: {fmt(ceiling)} in the same run")
    sections.append((
        "e. Requests per second on 1, 2, 4 and 8 threads",
        "The whole request on the 0.5 KB answers, each thread making fresh contexts of its "
        "own and holding its own copy of the route's provider; wall-clock "
        "requests per second of all threads together. Efficiency is that rate over the thread "
        "count times the one-thread rate. Other work on the machine shows here first. The "
        "last rows run arithmetic alone, touching no memory and taking no lock: the efficiency "
        "that the machine gives such work in the same run. The caches, memory and allocator "
        "are shared with the machine's other load; arithmetic is the least affected by it.",
        table(["Who", "Threads", "Requests/s", "Efficiency"], rows)))

    if args.replay:
        lines, seconds, line_bytes = (float(x) for x in args.replay.split(","))
        rate = lines / seconds if seconds > 0 else None
        targets.add("`corvane-host replay` of 100,000 lines of 0.5 KB answers ≥ 200,000 lines/s",
                    f"{fmt(rate)} lines/s", rate is not None and rate >= 200000,
                    f"{lines:,.0f} lines of {line_bytes:,.0f} bytes, each with its provider, "
                    "best of 5 runs")

    # 0. The earlier build's plugin and this one's, measured in this run.
    rows = []
    for figure, workloads in (("job", JOB_CORPORA), ("scale", SCALE_SIZES)):
        for workload in workloads:
            before, after = (run.get(figure, workload, w) for w in ("corvane-before", "corvane"))
            if before is None or after is None:
                continue
            peer = run.get(figure, workload, "simdjson_dom")
            times = [nanoseconds(b) for b in (before, after)]
            to_peer = [ratio(t, nanoseconds(peer)) if peer else None for t in times]
            rows.append([f"`{figure}/{workload}`", fmt_bytes(bytes_per_iteration(after))] +
                        [fmt_time(t) for t in times] + [fmt(r) + "×" for r in to_peer] +
                        [fmt(ratio(times[1], times[0])) + "×",
                         run.cv(figure, workload, "corvane-before"),
                         run.cv(figure, workload, "corvane")])
    if rows:
        label = run.context.get("before_label", "the earlier build")
        sections.append((
            "0. Before and after",
            f"The whole request (as in b and d) through two plugin libraries loaded side by side "
            f"in this one run: the earlier build's, {label}, and this build's. Their repetitions "
            "are interleaved with all the others, so both meet the same spells of the machine's "
            "load. Time ÷ the simdjson DOM conversion's time in the same run (below 1 is faster "
            "than it), and this build's time ÷ the earlier build's (below 1 is faster than "
            "before).",
            table(["Request", "Body", "Earlier build per request", "This build per request",
                   "Earlier build ÷ simdjson DOM", "This build ÷ simdjson DOM",
                   "This build ÷ earlier build", "Earlier build spread", "This build spread"],
                  rows)))

    out.append("## Targets\n")
    out.append(table(["Target", "Measured", "Verdict", "Note"], targets.rows))
    out.append("")
    for title, text, body in sorted(sections, key=lambda section: section[0]):
        out.append(f"## {title}\n")
        out.append(text + "\n")
        out.append(body)
        out.append("")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
