#!/usr/bin/env python3
"""The module's counters with real nginx and a real Prometheus: the metrics location's text
(accepted by `promtool check metrics`), its counts of the answers the test caused, the counts
after a reload, and a Prometheus server on loopback that scrapes the location and answers a
query with the same counts.

usage: metrics_tests.py --nginx NGINX --module MODULE --plugin PLUGIN
       [--prometheus PROMETHEUS --promtool PROMTOOL]
"""
import argparse
import contextlib
import http.client
import json
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from gateway import (ADDRESS, EXAMPLES, FAMILY, HOST, FaultyUpstream, Gateway, client_address,
                     free_port)
from nginx_tests import Results

# A second listener of the gateway's with reuseport, where the kernel spreads the connections
# over the workers (on the first, one worker tends to take them all); its answers name their
# worker.
METRICS_LOCATION = """
        listen {host}:{spread_port} reuseport;
        add_header x-worker $pid always;
        location = /metrics {{
            corvane_metrics;
            allow {client};
            deny all;
        }}
"""
ANSWER_SIZE = (EXAMPLES / "upstream_answer.json").stat().st_size
BROKEN_SIZE = (EXAMPLES / "broken_answer.json").stat().st_size
BAD_REQUEST_SIZE = len(b'{"code":"InvalidParameter","message":"size must be 1024*1024"}')

# path, times asked, the outcome it counts, the upstream bytes of one answer
TRAFFIC = [
    ("/convert/answer.json", 3, "converted", ANSWER_SIZE),
    ("/convert/chunked/answer.json", 1, "converted", ANSWER_SIZE),
    ("/other/answer.json", 2, "unchanged", ANSWER_SIZE),
    ("/convert/broken.json", 2, "failed", BROKEN_SIZE),
    # refused at its headers (its length is over the limit): the upstream is read no further
    ("/small/answer.json", 1, "refused", 0),
    # an invalid chunk size after a valid chunk: refused, with the chunk's bytes counted
    ("/faulty/bad-chunk-later", 1, "refused", len(FaultyUpstream.PART)),
    # not counted as answers: a location without a provider and the upstream's errors (three
    # of class 4xx: two 400 and a 404)
    ("/plain/answer.json", 1, None, 0),
    ("/convert/bad-request", 2, None, 0),
    ("/convert/missing.json", 1, None, 0),
]
OUTCOMES = ("converted", "unchanged", "failed", "fatal", "refused")


def expected_counts(rounds=1):
    counts = {outcome: 0 for outcome in OUTCOMES}
    upstream_bytes = 0
    for _, times, outcome, size in TRAFFIC:
        if outcome:
            counts[outcome] += times * rounds
            upstream_bytes += times * rounds * size
    return counts, upstream_bytes


def cause_traffic(gateway):
    """Asks for TRAFFIC on the spreading listener; the workers that answered, by their pids."""
    workers = set()
    for path, times, _, _ in TRAFFIC:
        for _ in range(times):
            connection = http.client.HTTPConnection(ADDRESS, gateway.spread_port,
                                                    timeout=60)
            try:
                connection.request("GET", path, headers={"Connection": "close"})
                answer = connection.getresponse()
                answer.read()
                workers.update(value for key, value in answer.getheaders()
                               if key.lower() == "x-worker")
            finally:
                connection.close()
    return workers


def parse(text):
    """{(name, labels): value} of a text exposition; labels as a sorted tuple of pairs."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r'([a-z_]+)(?:\{(.*)\})? (\S+)', line)
        if not match:
            raise AssertionError("not a sample line: %r" % line)
        labels = tuple(sorted(re.findall(r'([a-z_]+)="([^"]*)"', match.group(2) or "")))
        samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def check_counts(samples, counts, upstream_bytes, upstream_errors):
    problems = []

    def expect(name, labels, value):
        got = samples.get((name, labels))
        if got != value:
            problems.append("%s%s: %r, expected %r" % (name, dict(labels), got, value))

    for outcome in OUTCOMES:
        expect("corvane_answers_total", (("outcome", outcome),), counts[outcome])
    conversions = sum(counts.values()) - counts["refused"]
    expect("corvane_conversion_seconds_count", (), conversions)
    expect("corvane_conversion_seconds_bucket", (("le", "+Inf"),), conversions)
    expect("corvane_upstream_bytes_total", (), upstream_bytes)
    expect("corvane_upstream_errors_total", (("class", "4xx"),), upstream_errors)
    expect("corvane_upstream_errors_total", (("class", "5xx"),), 0)
    buckets = sorted((float(dict(labels)["le"]), value) for (name, labels), value
                     in samples.items() if name == "corvane_conversion_seconds_bucket")
    if [value for _, value in buckets] != sorted(value for _, value in buckets):
        problems.append("the buckets do not grow: %r" % buckets)
    if len(buckets) != 17 or buckets[0][0] != 0.0001 or buckets[-2][0] != 10:
        problems.append("the buckets are not 0.0001 s to 10 s and +Inf: %r" % buckets)
    total = samples.get(("corvane_conversion_seconds_sum", ()))
    if total is None or not (0 < total < conversions * 10 if conversions else total == 0):
        problems.append("corvane_conversion_seconds_sum %r for %d conversions"
                        % (total, conversions))
    return problems


def scrape(gateway):
    status, fields, body = gateway.request("GET", "/metrics")
    if status != 200:
        raise AssertionError("the metrics location answered %d: %r" % (status, body[:200]))
    return fields, body.decode()


def promtool_problems(promtool, text):
    if promtool is None:
        return []
    done = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=60)
    return [] if done.returncode == 0 else ["promtool check metrics: %s%s"
                                            % (done.stdout, done.stderr)]


def suite_metrics(args, results, gateway):
    fields, text = scrape(gateway)
    problems = promtool_problems(args.promtool, text)
    content_type = (fields.get("content-type") or [""])[0]
    if content_type != "text/plain; version=0.0.4; charset=utf-8":
        problems.append("content-type %r" % content_type)
    problems += check_counts(parse(text), *expected_counts(0), 0)
    results.check("before any answer every count is 0 and promtool accepts the text", problems)

    # the location's access rules are nginx's: a client of another loopback address is denied
    # (IPv6 has one loopback address, ::1, the one the location allows)
    if FAMILY == socket.AF_INET:
        other = "127.0.0.3" if client_address() == "127.0.0.2" else "127.0.0.2"
        connection = http.client.HTTPConnection(ADDRESS, gateway.port, timeout=10,
                                                source_address=(other, 0))
        try:
            connection.request("GET", "/metrics")
            denied = connection.getresponse()
            denied_status, denied_body = denied.status, denied.read()
        finally:
            connection.close()
        results.check("a client the location does not allow gets a 403, without counts", [] if (
            denied_status == 403 and b"corvane_" not in denied_body) else [
            "status %d, body %r" % (denied_status, denied_body[:200])])

    status, _, _ = gateway.request("POST", "/metrics")
    status_head, _, body_head = gateway.request("HEAD", "/metrics")
    results.check("the metrics location takes GET and HEAD only", [] if (
        status, status_head, body_head) == (405, 200, b"") else [
        "POST %d, HEAD %d with %d bytes" % (status, status_head, len(body_head))])

    workers = cause_traffic(gateway)
    _, text = scrape(gateway)
    problems = promtool_problems(args.promtool, text)
    problems += check_counts(parse(text), *expected_counts(1), 3)
    if len(workers) < 2:
        problems.append("the answers came from %d worker(s) only: %r" % (len(workers), workers))
    results.check("the counts of the answers caused, summed over both workers", problems)

    # a reload: the new workers count on from the old counts
    starts = gateway.log().count("start worker process")
    gateway.signal(signal.SIGHUP)
    deadline = time.monotonic() + 20
    while gateway.log().count("start worker process") < starts + 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    _, text = scrape(gateway)
    problems = [] if gateway.log().count("start worker process") >= starts + 2 else [
        "no new workers after the reload"]
    problems += check_counts(parse(text), *expected_counts(1), 3)
    cause_traffic(gateway)
    _, text = scrape(gateway)
    problems += check_counts(parse(text), *expected_counts(2), 6)
    results.check("the counts survive a reload and grow on", problems)


# Prometheus


PROMETHEUS_CONFIG = """
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: corvane
    metrics_path: /metrics
    static_configs:
      - targets: ["{host}:{port}"]
"""


@contextlib.contextmanager
def prometheus_server(binary, target_port):
    """A Prometheus on a free loopback port with a scratch storage folder; stopped on every
    path. Yields its base address."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="corvane-prometheus-"))
    port = free_port()
    (folder / "prometheus.yml").write_text(PROMETHEUS_CONFIG.format(host=HOST, port=target_port))
    log = open(folder / "prometheus.log", "wb")
    process = subprocess.Popen(
        [binary, "--config.file=%s" % (folder / "prometheus.yml"),
         "--storage.tsdb.path=%s" % (folder / "data"),
         "--web.listen-address=%s:%d" % (HOST, port), "--log.level=warn"],
        stdout=log, stderr=subprocess.STDOUT)
    address = "http://%s:%d" % (HOST, port)
    try:
        deadline = time.monotonic() + 60
        while True:
            if process.poll() is not None:
                raise RuntimeError("prometheus exited at start:\n"
                                   + (folder / "prometheus.log").read_text(errors="replace"))
            with contextlib.suppress(OSError):
                with urllib.request.urlopen(address + "/-/ready", timeout=2) as answer:
                    if answer.status == 200:
                        break
            if time.monotonic() > deadline:
                raise RuntimeError("prometheus was not ready in time")
            time.sleep(0.1)
        yield address
    finally:
        process.terminate()
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)


def query(address, expression):
    """The instant vector of a PromQL query through the HTTP API: [(labels, value)]."""
    url = "%s/api/v1/query?%s" % (address, urllib.parse.urlencode({"query": expression}))
    with urllib.request.urlopen(url, timeout=10) as answer:
        document = json.load(answer)
    if document.get("status") != "success":
        raise AssertionError("query %s: %r" % (expression, document))
    return [(sample["metric"], float(sample["value"][1]))
            for sample in document["data"]["result"]]


def suite_prometheus(args, results, gateway):
    counts, upstream_bytes = expected_counts(2)
    wanted = {
        "sum by (outcome) (corvane_answers_total)": {
            (("outcome", outcome),): float(count) for outcome, count in counts.items()},
        "corvane_upstream_bytes_total": {(): float(upstream_bytes)},
        "corvane_conversion_seconds_count": {
            (): float(sum(counts.values()) - counts["refused"])},
        'corvane_upstream_errors_total{class="4xx"}': {(("class", "4xx"),): 6.0},
    }
    with prometheus_server(args.prometheus, gateway.port) as address:
        # a scrape every second: wait for one after the traffic
        deadline = time.monotonic() + 60
        while True:
            got = {}
            for expression in wanted:
                got[expression] = {
                    tuple(sorted((key, value) for key, value in labels.items()
                                 if key not in ("__name__", "instance", "job"))): value
                    for labels, value in query(address, expression)}
            if got == wanted or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        up = query(address, 'up{job="corvane"}')
    problems = [] if got == wanted else ["Prometheus answered %r, expected %r" % (got, wanted)]
    if [value for _, value in up] != [1.0]:
        problems.append("up is %r" % up)
    results.check("Prometheus scrapes the location and its queries give the counts caused",
                  problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--prometheus")
    parser.add_argument("--promtool")
    args = parser.parse_args()
    results = Results()
    spread_port = free_port()
    with FaultyUpstream() as faulty, Gateway(
            args.nginx, args.module, args.plugin, workers=2, faulty_port=faulty.port,
            extra=METRICS_LOCATION.format(host=HOST, client=client_address(),
                                          spread_port=spread_port)) as gateway:
        gateway.spread_port = spread_port
        suite_metrics(args, results, gateway)
        if args.prometheus:
            suite_prometheus(args, results, gateway)
        else:
            print("skip the Prometheus server: none was given")
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
