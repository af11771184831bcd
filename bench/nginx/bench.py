#!/usr/bin/env python3
"""nginx with the Corvane module under wrk, on loopback, bounded in time.

(a) nginx proxying the 0.5 KB example answer unchanged, (b) the same answer converted, both
from the same upstream (nginx serving the file) and interleaved over several rounds, and (c)
small converted requests alone and while 40 MB conversions run on the thread pool. Prints a
Markdown table of ratios from this one run and writes it to RESULTS.md beside this file.

usage: bench.py --module MODULE --plugin PLUGIN [--nginx NGINX] [--seconds S] [--rounds N]
"""
import argparse
import datetime
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "nginx"))
from gateway import PROVIDER, Gateway  # noqa: E402

# 40 MB conversions as on /large/, but gathered straight from the proxy's buffers instead of
# through a temporary file
IN_MEMORY = """
        location /large-in-memory/ {
            corvane_provider '%s';
            corvane_max_body_size 64m;
            proxy_max_temp_file_size 0;
            proxy_pass http://files/;
        }""" % PROVIDER


# Each part on CPUs of its own (the gateway's workers, the upstream's, wrk, and wrk's large
# load), so that the scheduler's placement, which otherwise changes from run to run, does not.
# CPUS="a,b c,d e,f g" chooses them; a machine with fewer than 15 CPUs runs unpinned.
CPUS = os.environ.get("CPUS", "8,9 10,11 12,13 14" if os.cpu_count() >= 15 else "").split()


def pinned(command, part):
    return ["taskset", "-c", CPUS[part]] + command if len(CPUS) == 4 else command


def wrk(gateway, path, seconds, connections, threads=2):
    cpu = gateway.cpu_seconds()
    done = subprocess.run(pinned(
        ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--timeout", "10s",
         "-s", str(HERE / "report.lua"), "http://127.0.0.1:%d%s" % (gateway.port, path)], 2),
        capture_output=True, text=True, check=True, timeout=seconds + 60)
    report = json.loads(done.stdout.strip().splitlines()[-1])
    if report["socket_errors"] or report["status_errors"]:
        raise RuntimeError("wrk saw errors on %s: %r" % (path, report))
    report["rps"] = report["requests"] / (report["duration_us"] / 1e6)
    report["cpu_us"] = (gateway.cpu_seconds() - cpu) * 1e6 / max(report["requests"], 1)
    return report


def start_wrk(gateway, path, seconds, connections):
    """A paced load of large answers beside the measured one."""
    return subprocess.Popen(pinned(
        ["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "30s",
         "-s", str(HERE / "paced.lua"), "http://127.0.0.1:%d%s" % (gateway.port, path)], 3),
        stdout=subprocess.PIPE, text=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--seconds", type=int, default=5, help="length of each wrk run")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of (a) and (b)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--connections", type=int, default=32)
    args = parser.parse_args()

    # the upstream is an nginx of its own, so that the gateway's CPU time is the gateway's
    with Gateway(args.nginx, args.module, args.plugin, workers=args.workers, with_large=True,
                 wrapper=pinned([], 1)) as upstream, \
            Gateway(args.nginx, args.module, args.plugin, workers=args.workers,
                    files_port=upstream.upstream_port, extra=IN_MEMORY,
                    wrapper=pinned([], 0)) as gateway:
        wrk(gateway, "/convert/answer.json", 1, args.connections)  # warm-up
        plain, converted = [], []
        for _ in range(args.rounds):
            plain.append(wrk(gateway, "/plain/answer.json", args.seconds, args.connections))
            converted.append(wrk(gateway, "/convert/answer.json", args.seconds,
                                 args.connections))
        ratios = [b["rps"] / a["rps"] for a, b in zip(plain, converted)]
        cpu_ratios = [a["cpu_us"] / b["cpu_us"] for a, b in zip(plain, converted)]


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
    lines = [
        "| Measure | (a) proxied unchanged | (b) converted | Ratio | Target | Verdict |",
        "|---|---|---|---|---|---|",
        "| Throughput on the 0.5 KB answer, median of %d rounds (req/s) | %.0f | %.0f | %.3f "
        "(rounds: %s) | (b) ÷ (a) ≥ 0.97 | %s |" % (
            args.rounds, statistics.median(r["rps"] for r in plain),
            statistics.median(r["rps"] for r in converted), median_ratio,
            ", ".join("%.3f" % r for r in ratios), verdict(median_ratio >= 0.97)),
        "| The gateway's CPU time per request (µs; the ratio is (a) ÷ (b), the throughput "
        "that CPU allows) | %.1f | %.1f | %.3f (rounds: %s) | ≥ 0.97 | %s |" % (
            statistics.median(r["cpu_us"] for r in plain),
            statistics.median(r["cpu_us"] for r in converted), cpu_ratio,
            ", ".join("%.3f" % r for r in cpu_ratios), verdict(cpu_ratio >= 0.97)),
        "| p99 latency on the 0.5 KB answer (ms) | %.2f | %.2f | %.2f | | |" % (
            statistics.median(r["p99_us"] for r in plain) / 1000,
            statistics.median(r["p99_us"] for r in converted) / 1000,
            statistics.median(r["p99_us"] for r in converted)
            / statistics.median(r["p99_us"] for r in plain)),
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
        "| (b) ÷ (a) throughput ≥ 0.97 on the 0.5 KB answer | %.3f (by the gateway's CPU time "
        "per request: %.3f) | %s |" % (median_ratio, cpu_ratio, verdict(median_ratio >= 0.97)),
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
              "connections, %d s per run; %s, %d CPUs"
              % (subprocess.run([args.nginx, "-v"], capture_output=True, text=True)
                 .stderr.strip().split("/")[-1], args.workers, args.workers, args.connections,
                 args.seconds,
                 datetime.date.today().isoformat(), os.cpu_count()))
    table = "\n".join(lines)
    print(header + "\n\n" + table)
    (HERE / "RESULTS.md").write_text(
        "# nginx gateway benchmark\n\nMade by `scripts/run-nginx-bench.sh`: " + header
        + ".\n\n" + table + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
