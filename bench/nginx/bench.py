#!/usr/bin/env python3
"""nginx with the Corvane module under wrk, on loopback, bounded in time.

(a) nginx proxying the 0.5 KB example answer unchanged, (b) the same answer converted, beside
them the same answer under another endpoint's provider (passed on unchanged) and a broken one
(the plugin's 502), all from the same upstream (nginx serving the files) and interleaved over
many short rounds, (d) the latency a single client sees through the gateway (proxied and
converted) against the same client calling the upstream directly, and (c) small converted
requests alone and while 40 MB conversions run on the thread pool. Prints a Markdown table of
ratios from this one run and writes it to RESULTS.md beside this file (or to --results).

usage: bench.py --module MODULE --plugin PLUGIN [--nginx NGINX] [--seconds S] [--rounds N]
                [--small-seconds S] [--small-rounds N] [--results FILE]
"""
import argparse
import datetime
import http.client
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "nginx"))
from gateway import ADDRESS, HOST, PROVIDER, Gateway  # noqa: E402

MAP_HEADING = "\n## Where a converted request's instructions go"

# 40 MB conversions as on /large/, but gathered straight from the proxy's buffers instead of
# through a temporary file
IN_MEMORY = """
        location /large-in-memory/ {
            corvane_provider '%s';
            corvane_max_body_size 64m;
            proxy_max_temp_file_size 0;
            proxy_pass http://files/;
        }
        location = /corvane-metrics {
            corvane_metrics;
        }""" % PROVIDER

# The kinds of 0.5 KB answer of (a) and (b), interleaved in every round: their label, the path
# and whether wrk is to see them fail (the broken answer's 502).
KINDS = [
    ("plain", "proxied unchanged, no provider", "/plain/answer.json", False),
    ("converted", "converted", "/convert/answer.json", False),
    ("unchanged", "another endpoint's provider: passed on unchanged", "/other/answer.json",
     False),
    ("failed", "the plugin's error: 502", "/broken/v1/images/generations", True),
]


# Each part on CPUs of its own (the gateway's workers, the upstream's, wrk, and wrk's large
# load), so that the scheduler's placement, which otherwise changes from run to run, does not.
# CPUS="a,b c,d e,f g" chooses them; a machine with fewer than 15 CPUs runs unpinned.
CPUS = os.environ.get("CPUS", "8,9 10,11 12,13 14" if os.cpu_count() >= 15 else "").split()


def pinned(command, part):
    return ["taskset", "-c", CPUS[part]] + command if len(CPUS) == 4 else command


def cpu_ticks(gateway):
    """The user and system CPU time of nginx's processes so far, in clock ticks."""
    fields = gateway.processes().values()
    return sum(int(f[11]) for f in fields), sum(int(f[12]) for f in fields)


def conversions(gateway):
    """The count and the sum in seconds of corvane_conversion_seconds, summed over workers."""
    connection = http.client.HTTPConnection(ADDRESS, gateway.port, timeout=30)
    try:
        connection.request("GET", "/corvane-metrics")
        text = connection.getresponse().read().decode()
    finally:
        connection.close()
    # every series of the two, whatever its labels (route, master_pid), summed
    totals = {"count": 0.0, "sum": 0.0}
    for line in text.splitlines():
        for part in totals:
            if line.startswith("corvane_conversion_seconds_%s" % part):
                totals[part] += float(line.rsplit(" ", 1)[1])
    return int(totals["count"]), totals["sum"]


def wrk(gateway, path, seconds, connections, threads=2, failing=False, port=None):
    """One wrk run; with `failing`, every answer is to be an error status. With `port` the
    requests go to that port on loopback instead of the gateway's (the CPU time and the
    conversions counted are still the gateway's)."""
    user, system = cpu_ticks(gateway)
    count, total = conversions(gateway)
    done = subprocess.run(pinned(
        ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--timeout", "10s",
         "-s", str(HERE / "report.lua"),
         "http://%s:%d%s" % (HOST, port or gateway.port, path)], 2),
        capture_output=True, text=True, check=True, timeout=seconds + 60)
    after_user, after_system = cpu_ticks(gateway)
    after_count, after_total = conversions(gateway)
    report = json.loads(done.stdout.strip().splitlines()[-1])
    wrong = report["requests"] - report["status_errors"] if failing else report["status_errors"]
    if report["socket_errors"] or wrong:
        raise RuntimeError("wrk saw errors on %s: %r" % (path, report))
    requests = max(report["requests"], 1)
    tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
    report["rps"] = report["requests"] / (report["duration_us"] / 1e6)
    report["user_us"] = (after_user - user) * tick_us / requests
    report["cpu_us"] = report["user_us"] + (after_system - system) * tick_us / requests
    # the plugin's whole request (bridge included) as the module times it, per conversion
    report["conversion_us"] = ((after_total - total) * 1e6 / (after_count - count)
                               if after_count > count else 0.0)
    return report


# The hardware counters read on the gateway's workers while wrk runs, per request. A virtual
# machine often gives none of them: the table then says which, and callgrind's cache model
# (callgrind_map.py --cache, CACHE=1) stands in for them.
PERF_EVENTS = ["instructions", "cycles", "L1-icache-load-misses", "L1-dcache-load-misses",
               "LLC-load-misses", "iTLB-load-misses", "branch-misses"]


def counted(gateway, path, seconds, connections):
    """{event: count per request or None where the machine does not count it} of the gateway's
    workers under one wrk run; None when perf is not there. perf counts a little longer than
    wrk runs, and the idle workers' share of that is left in."""
    workers = [pid for pid in gateway.processes() if pid != gateway.process.pid]
    try:
        perf = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", ",".join(e + ":u" for e in PERF_EVENTS),
             "-p", ",".join(map(str, workers)), "--", "sleep", str(seconds + 0.5)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        return None
    report = wrk(gateway, path, seconds, connections)
    output = perf.communicate(timeout=seconds + 60)[1]
    counts = dict.fromkeys(PERF_EVENTS)
    for line in output.splitlines():
        fields = line.split(",")
        event = fields[2].split(":")[0] if len(fields) > 2 else ""
        if event in counts and fields[0].replace(".", "", 1).isdigit():
            counts[event] = float(fields[0]) / max(report["requests"], 1)
    return counts


def start_wrk(gateway, path, seconds, connections):
    """A paced load of large answers beside the measured one."""
    return subprocess.Popen(pinned(
        ["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "30s",
         "-s", str(HERE / "paced.lua"), "http://%s:%d%s" % (HOST, gateway.port, path)], 3),
        stdout=subprocess.PIPE, text=True)


def counter_table(counters):
    """The hardware counters' paragraph: a table per request, or what this machine lacks."""
    if counters["plain"] is None:
        return "Hardware counters: perf is not installed, so none were read."
    missing = [e for e in PERF_EVENTS
               if counters["plain"][e] is None or counters["converted"][e] is None]
    if len(missing) == len(PERF_EVENTS):
        return ("Hardware counters: this machine counts none of %s for its user space (perf "
                "stat on the gateway's workers says <not supported>, as a virtual machine "
                "without a virtual PMU does); callgrind's cache model below stands in for them."
                % ", ".join("`%s`" % e for e in PERF_EVENTS))
    rows = ["Hardware counters of the gateway's workers (user space, `perf stat` during one "
            "wrk run of each) per request, and what converting adds:", "",
            "| Counter | plain | converted | converted − plain |", "|---|---:|---:|---:|"]
    for event in PERF_EVENTS:
        if event in missing:
            rows.append("| %s | not counted here | | |" % event)
            continue
        a, b = counters["plain"][event], counters["converted"][event]
        rows.append("| %s | %.1f | %.1f | %.1f |" % (event, a, b, b - a))
    return "\n".join(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--seconds", type=int, default=5, help="length of each wrk run of (c)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of (c)")
    parser.add_argument("--small-seconds", type=int, default=1,
                        help="length of each wrk run of (a) and (b)")
    parser.add_argument("--small-rounds", type=int, default=25,
                        help="rounds of (a) and (b), each kind once per round")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--results", default=str(HERE / "RESULTS.md"),
                        help="the Markdown file to write (its callgrind section is kept)")
    args = parser.parse_args()

    # the upstream is an nginx of its own, so that the gateway's CPU time is the gateway's
    with Gateway(args.nginx, args.module, args.plugin, workers=args.workers, with_large=True,
                 wrapper=pinned([], 1)) as upstream, \
            Gateway(args.nginx, args.module, args.plugin, workers=args.workers,
                    files_port=upstream.upstream_port, extra=IN_MEMORY, log_level="error",
                    wrapper=pinned([], 0)) as gateway:
        for _, _, path, failing in KINDS:  # warm-up
            wrk(gateway, path, 1, args.connections, failing=failing)
        runs = {kind: [] for kind, _, _, _ in KINDS}
        for index in range(args.small_rounds):
            # each round starts with another kind, so that no kind always follows the same one
            for kind, _, path, failing in KINDS[index % len(KINDS):] + KINDS[:index % len(KINDS)]:
                runs[kind].append(wrk(gateway, path, args.small_seconds, args.connections,
                                      failing=failing))
        plain, converted = runs["plain"], runs["converted"]
        # the counters, plain and converted, on runs of their own after the timed rounds
        counters = {kind: counted(gateway, path, args.small_seconds * 2, args.connections)
                    for kind, _, path, _ in KINDS[:2]}
        ratios = [b["rps"] / a["rps"] for a, b in zip(plain, converted)]
        cpu_ratios = [a["cpu_us"] / b["cpu_us"] for a, b in zip(plain, converted)]

        # (d): one client, one connection, one request at a time: the upstream called directly,
        # then through the gateway proxied and converted, interleaved like (a) and (b), so that
        # what the gateway adds is the difference of latencies taken within each round
        paths = [("direct", "/answer.json", upstream.upstream_port),
                 ("plain", "/plain/answer.json", None),
                 ("converted", "/convert/answer.json", None)]
        single = {name: [] for name, _, _ in paths}
        for index in range(args.small_rounds):
            for name, path, port in paths[index % 3:] + paths[:index % 3]:
                single[name].append(wrk(gateway, path, args.small_seconds, 1, threads=1,
                                        port=port))
        # (c): a light load of small requests alone, then beside 40 MB answers: proxied
        # unchanged (what nginx itself costs), converted on the thread pool, converted inline;
        # interleaved over the rounds like (a) and (b)
        cases = [("alone", None), ("plain", "/plain/large.json"), ("pool", "/large/large.json"),
                 ("in-memory", "/large-in-memory/large.json"), ("inline", "/inline/large.json")]
        beside = {name: [] for name, _ in cases}
        for _ in range(args.rounds):
            for name, path in cases:
                large = start_wrk(gateway, path, args.seconds + 2, 4) if path else None
                try:
                    small = wrk(gateway, "/convert/answer.json", args.seconds, 4, threads=1)
                finally:
                    report = (json.loads(large.communicate(timeout=120)[0].strip()
                                         .splitlines()[-1]) if large else {"requests": 0})
                beside[name].append((small, report))

    median_ratio = statistics.median(ratios)
    cpu_ratio = statistics.median(cpu_ratios)

    def median_of(name, key):
        return statistics.median(small[key] for small, _ in beside[name]) / 1000

    def p99_over(name, base):
        pairs = zip(beside[name], beside[base])
        return statistics.median(small["p99_us"] / reference["p99_us"]
                                 for (small, _), (reference, _) in pairs)

    p99_ratio = p99_over("pool", "alone")
    p99_over_plain = p99_over("pool", "plain")
    verdict = lambda ok: "PASS" if ok else "MISS"  # noqa: E731
    def interval(values):
        """The median with its 95 % interval from order statistics (no assumed distribution):
        the ranks n/2 ± 0.98 √n of the sorted values."""
        ordered = sorted(values)
        n = len(ordered)
        half = 0.98 * n ** 0.5
        low, high = max(int(n / 2 - half), 0), min(int(n / 2 + half + 1), n - 1)
        return statistics.median(ordered), ordered[low], ordered[high]

    def ratio_text(values):
        middle, low, high = interval(values)
        return "%.3f (%.3f–%.3f)" % (middle, low, high)

    lines = [
        "(a) and (b): the 0.5 KB answer on %d connections, each kind of answer %d s in each of "
        "%d rounds, interleaved; medians of the rounds, the ratios taken within each round "
        "(the 95 %% interval of their median in brackets). CPU is the gateway workers' user "
        "and system time per request; the conversion is the plugin's whole request (bridge "
        "included) as the module times it, from `corvane_conversion_seconds`. The plugin's "
        "error is logged as a deployment logs it: a line at `error` (the module's default "
        "`corvane_log_level`) in an `error_log` at `error`, one per request."
        % (args.connections, args.small_seconds, args.small_rounds),
        "",
        "| Answer | req/s | p99 (ms) | CPU per request (µs) | of which user (µs) "
        "| conversion (µs) | plain ÷ this, CPU per request | this ÷ plain, throughput |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for kind, label, _, _ in KINDS:
        mine = runs[kind]
        lines.append("| %s | %.0f | %.2f | %.2f | %.2f | %s | %s | %s |" % (
            label, statistics.median(r["rps"] for r in mine),
            statistics.median(r["p99_us"] for r in mine) / 1000,
            statistics.median(r["cpu_us"] for r in mine),
            statistics.median(r["user_us"] for r in mine),
            "%.2f" % statistics.median(r["conversion_us"] for r in mine)
            if kind != "plain" else "",
            ratio_text(a["cpu_us"] / b["cpu_us"] for a, b in zip(plain, mine))
            if kind != "plain" else "",
            ratio_text(b["rps"] / a["rps"] for a, b in zip(plain, mine))
            if kind != "plain" else ""))
    # what the module adds beyond the plugin's request: converted minus plain, minus the
    # conversion's own time, within each round, in user time (converting makes no system call
    # of its own: both make the same recvfrom, writev and epoll_wait per request)
    module_share = interval(b["user_us"] - a["user_us"] - b["conversion_us"]
                            for a, b in zip(plain, converted))

    lines += ["", counter_table(counters)]

    def added(name, key):
        """What the gateway adds to the direct call's latency `key`, in µs, within each round."""
        middle, low, high = interval(b[key] - a[key]
                                     for a, b in zip(single["direct"], single[name]))
        return "%.0f (%.0f to %.0f)" % (middle, low, high)

    lines += [
        "",
        "(d) added latency: one client on one connection, one request at a time, each way %d s "
        "in each of %d rounds, interleaved; medians of the rounds, the differences taken within "
        "each round (the 95 %% interval of their median in brackets), in µs:"
        % (args.small_seconds, args.small_rounds),
        "",
        "| The 0.5 KB answer | req/s | p50 (µs) | p99 (µs) | added p50 (µs) | added p99 (µs) |",
        "|---|---|---|---|---|---|",
    ]
    for name, label in [("direct", "the upstream called directly"),
                        ("plain", "through the gateway, proxied unchanged"),
                        ("converted", "through the gateway, converted")]:
        mine = single[name]
        lines.append("| %s | %.0f | %.0f | %.0f | %s | %s |" % (
            label, statistics.median(r["rps"] for r in mine),
            statistics.median(r["p50_us"] for r in mine),
            statistics.median(r["p99_us"] for r in mine),
            added(name, "p50_us") if name != "direct" else "",
            added(name, "p99_us") if name != "direct" else ""))
    lines += [
        "",
        "(c) small converted requests on 4 connections, alone and beside 40 MB answers on 4 "
        "more, each of which waits 300 ms between its requests; medians of %d rounds, the "
        "ratio taken within each round:" % args.rounds,
        "",
        "| Small requests | p50 (ms) | p99 (ms) | p99 ÷ alone | 40 MB answers done in all |",
        "|---|---|---|---|---|",
    ]
    for name, label in [("alone", "alone"),
                        ("plain", "beside 40 MB answers proxied unchanged"),
                        ("pool", "beside 40 MB conversions on the thread pool"),
                        ("in-memory", "the same with `proxy_max_temp_file_size 0`"),
                        ("inline", "beside 40 MB conversions inline (`corvane_thread_pool off`)")]:
        lines.append("| %s | %.2f | %.2f | %.2f | %s |" % (
            label, median_of(name, "p50_us"), median_of(name, "p99_us"),
            p99_over(name, "alone"),
            "" if name == "alone" else sum(report["requests"] for _, report in beside[name])))
    lines += [
        "",
        "| Target | Measured | Verdict |",
        "|---|---|---|",
        "| (b) ÷ (a) throughput ≥ 0.97 on the 0.5 KB answer | %s | %s |" % (
            ratio_text(ratios), verdict(median_ratio >= 0.97)),
        "| (a) ÷ (b) CPU per request ≥ 0.97 on the 0.5 KB answer | %s | %s |" % (
            ratio_text(cpu_ratios), verdict(cpu_ratio >= 0.97)),
        "| The module's share, (b) − (a) in user CPU − the conversion, ≤ 0.5 µs per request "
        "| %.2f µs (%.2f to %.2f) | %s |" % (module_share + (verdict(module_share[0] <= 0.5),)),
        "| p99 of small requests beside 40 MB conversions ≤ 2 × their p99 alone | %.1f× "
        "(%.2f× the p99 beside 40 MB answers proxied unchanged) | %s |" % (
            p99_ratio, p99_over_plain, verdict(p99_ratio <= 2)),
        "| p99 of small requests beside 40 MB conversions ≤ 1.3 × their p99 beside 40 MB "
        "answers proxied unchanged (what nginx itself costs) | %.2f× (rounds: %s) | %s |" % (
            p99_over_plain, ", ".join(
                "%.2f" % (small["p99_us"] / reference["p99_us"])
                for (small, _), (reference, _) in zip(beside["pool"], beside["plain"])),
            verdict(p99_over_plain <= 1.3)),
    ]
    header = ("nginx %s, %d workers for the gateway and %d for the upstream, wrk with %d "
              "connections, %d s per run of (c); %s, %d CPUs"
              % (subprocess.run([args.nginx, "-v"], capture_output=True, text=True)
                 .stderr.strip().split("/")[-1], args.workers, args.workers, args.connections,
                 args.seconds,
                 datetime.date.today().isoformat(), os.cpu_count()))
    table = "\n".join(lines)
    print(header + "\n\n" + table)
    results = pathlib.Path(args.results)
    # the instruction counts of callgrind_map.py, which has a section of its own, stay
    kept = (results.read_text() if results.exists() else "").partition(MAP_HEADING)
    results.write_text(
        "# nginx gateway benchmark\n\nMade by `scripts/run-nginx-bench.sh`: " + header
        + ".\n\n" + table + "\n" + (kept[1] + kept[2] if kept[1] else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
