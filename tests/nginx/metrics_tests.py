#!/usr/bin/env python3
"""The module's counters with real nginx and a real Prometheus. A traffic mix (converted and
broken answers, refusals, the platform's 400/429/500 and an HTML 503, a stalled upstream, one
that breaks off, one that is down, clients that leave during a pool conversion) over three
routes, one of them with a name that needs escaping. The metrics location's text is accepted
by `promtool check metrics` and counts exactly what was sent, its histogram agrees with the
access log's $corvane_time, the counts survive a reload; a Prometheus on loopback that scraped
it all along answers the on-call queries (failure ratio per route, failures by reason,
platform errors by class, p50 and p99 conversion time, the clients' traffic) within a few per
cent of what was sent; and across a binary upgrade, while two masters answer the scrapes in
turn, no series goes backwards and resets() sees none.

usage: metrics_tests.py --nginx NGINX --module MODULE --plugin PLUGIN --version VERSION
       [--prometheus PROMETHEUS --promtool PROMTOOL]
"""
import argparse
import bisect
import contextlib
import http.client
import json
import math
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from gateway import (ADDRESS, EXAMPLES, FAMILY, HOST, OTHER_PROVIDER, PROVIDER, FaultyUpstream,
                     Gateway, client_address, free_port)
from nginx_tests import Results

PROVIDER_ROUTE = json.loads(PROVIDER)["name"]
OTHER_ROUTE = json.loads(OTHER_PROVIDER)["name"]
VISION = "vision"
# as nginx reads the directive below: a quote, a backslash and a newline
ODD_ROUTE = 'odd "route" \\ with\nnewline'

LOG_FORMAT = """
    log_format metrics escape=json
        '{"uri":"$uri","status":"$status","corvane_status":"$corvane_status",'
        '"corvane_reason":"$corvane_reason","corvane_time":"$corvane_time"}';
"""

# A second listener of the gateway's with reuseport, where the kernel spreads the connections
# over the workers (on the first, one worker tends to take them all); its answers name their
# worker. The locations below count on routes of their own, or come to the upstream's
# failures.
LOCATIONS = """
        listen {host}:{spread_port} reuseport;
        add_header x-worker $pid always;
        access_log {prefix}/metrics.log metrics;
        location = /metrics {{
            corvane_metrics;
            allow {client};
            deny all;
        }}
        location /vision/ {{
            corvane_provider '{provider}';
            corvane_route vision;
            proxy_pass http://files/;
        }}
        location /odd/ {{
            corvane_provider '{provider}';
            corvane_route "odd \\"route\\" \\\\ with\\nnewline";
            proxy_pass http://files/;
        }}
        location /passes/ {{
            corvane_provider '{provider}';
            corvane_upstream_errors pass;
            proxy_pass http://files/;
        }}
        location /stalled/ {{
            corvane_provider '{provider}';
            proxy_read_timeout 1s;
            proxy_pass http://{host}:{faulty_port}/;
        }}
        # a listener that never answers: nginx times out before the headers and answers 504
        location /silent/ {{
            corvane_provider '{provider}';
            proxy_read_timeout 1s;
            proxy_pass http://{host}:{silent_port}/;
        }}
        # nothing listens there: nginx answers 502 itself
        location /down/ {{
            corvane_provider '{provider}';
            proxy_pass http://{host}:{closed_port}/;
        }}
"""

ANSWER_SIZE = (EXAMPLES / "upstream_answer.json").stat().st_size
BROKEN_SIZE = (EXAMPLES / "broken_answer.json").stat().st_size
# the upstream bytes counted of one answer, the least and the most: of an upstream that fails
# after its headers, the module gathers what reached it
WHOLE = (ANSWER_SIZE, ANSWER_SIZE)
BROKEN = (BROKEN_SIZE, BROKEN_SIZE)
NONE = (0, 0)
PART = (0, len(FaultyUpstream.PART))

# path, times asked, route, outcome, reason, upstream bytes, the class of a platform error
TRAFFIC = [
    ("/convert/answer.json", 4, PROVIDER_ROUTE, "converted", "", WHOLE, None),
    ("/convert/chunked/answer.json", 1, PROVIDER_ROUTE, "converted", "", WHOLE, None),
    ("/convert/broken.json", 2, PROVIDER_ROUTE, "failed", "plugin_error", BROKEN, None),
    # refused at its headers (its length is over the limit): the upstream is read no further
    ("/small/answer.json", 1, PROVIDER_ROUTE, "refused", "too_large", NONE, None),
    ("/asks-gzip/gzip/answer.json", 1, PROVIDER_ROUTE, "refused", "encoded", NONE, None),
    ("/convert/platform-400", 2, PROVIDER_ROUTE, "platform_error", "translated", NONE, "4xx"),
    ("/convert/platform-429", 1, PROVIDER_ROUTE, "platform_error", "translated", NONE, "4xx"),
    ("/convert/platform-500", 1, PROVIDER_ROUTE, "platform_error", "translated", NONE, "5xx"),
    ("/passes/platform-429", 1, PROVIDER_ROUTE, "platform_error", "passed", NONE, "4xx"),
    ("/convert/not-platform", 1, PROVIDER_ROUTE, "platform_error", "passed", NONE, "5xx"),
    ("/stalled/stall", 1, PROVIDER_ROUTE, "upstream_failed", "upstream_timed_out", PART, None),
    ("/stalled/short", 1, PROVIDER_ROUTE, "upstream_failed", "upstream_broke_off", PART, None),
    ("/silent/answer.json", 1, PROVIDER_ROUTE, "upstream_failed", "upstream_timed_out", NONE,
     None),
    ("/down/answer.json", 1, PROVIDER_ROUTE, "upstream_failed", "upstream_unavailable", NONE,
     None),
    # an invalid chunk size after a valid chunk: the upstream module's body filter failed
    ("/faulty-unbuffered/bad-chunk-later", 1, PROVIDER_ROUTE, "upstream_failed",
     "upstream_broke_off", PART, None),
    ("/other/answer.json", 2, OTHER_ROUTE, "unchanged", "", WHOLE, None),
    ("/vision/answer.json", 1, VISION, "converted", "", WHOLE, None),
    ("/vision/broken.json", 1, VISION, "failed", "plugin_error", BROKEN, None),
    ("/odd/answer.json", 1, ODD_ROUTE, "converted", "", WHOLE, None),
    # not counted: a location without a provider
    ("/plain/answer.json", 1, None, None, None, NONE, None),
]
ROUTES = (PROVIDER_ROUTE, OTHER_ROUTE, VISION, ODD_ROUTE)
SUCCESS = ("converted", "unchanged")
# every pair that the counters show, as docs/nginx-module.md lists them
PAIRS = [("converted", ""), ("unchanged", ""), ("failed", "plugin_error"), ("fatal", "fatal")] + [
    ("refused", reason) for reason in ("too_large", "encoded", "partial", "subrequests",
                                       "no_memory")] + [
    ("upstream_failed", reason) for reason in ("upstream_broke_off", "upstream_timed_out",
                                               "upstream_unavailable")] + [
    ("platform_error", "translated"), ("platform_error", "passed"),
    ("client_left", "client_left"), ("gateway_error", "gateway_error"),
    ("invalid_request", "invalid_body"), ("invalid_request", "body_too_large")]

# the histogram's bounds in seconds: 1, 1.5, 2, 3, 5 and 7 in each decade from 1 us to 10 s
BOUNDS = [float("%se%d" % (m, e)) for e in range(-6, 1)
          for m in ("1", "1.5", "2", "3", "5", "7")] + [10.0]


class Expected:
    """What the test sent: answers by (route, outcome, reason), upstream bytes and platform
    errors by route."""

    def __init__(self):
        self.answers = {(route, outcome, reason): 0 for route in ROUTES
                        for outcome, reason in PAIRS}
        self.upstream_bytes = {route: [0, 0] for route in ROUTES}
        self.upstream_errors = {(route, kind): 0 for route in ROUTES for kind in ("4xx", "5xx")}

    def add(self, route, outcome, reason, size=(0, 0), kind=None, times=1):
        self.answers[(route, outcome, reason)] += times
        self.upstream_bytes[route][0] += size[0] * times
        self.upstream_bytes[route][1] += size[1] * times
        if kind:
            self.upstream_errors[(route, kind)] += times

    def add_traffic(self):
        for _, times, route, outcome, reason, size, kind in TRAFFIC:
            if route:
                self.add(route, outcome, reason, size, kind, times)


def ask(port, path, timeout=60):
    """One GET on a connection of its own: the status and the worker that answered."""
    connection = http.client.HTTPConnection(ADDRESS, port, timeout=timeout)
    try:
        connection.request("GET", path, headers={"Connection": "close"})
        answer = connection.getresponse()
        answer.read()
        return answer.status, answer.getheader("x-worker")
    finally:
        connection.close()


def cause_traffic(gateway):
    """Asks for TRAFFIC on the spreading listener; the workers that answered, by their pids."""
    workers = set()
    for path, times, *_ in TRAFFIC:
        for _ in range(times):
            workers.add(ask(gateway.spread_port, path)[1])
    return workers


def unescape(value):
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def parse(text):
    """{(name, labels): value} of a text exposition; labels as a sorted tuple of pairs, their
    values unescaped."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r'([a-z_]+)(?:\{(.*)\})? (\S+)', line)
        if not match:
            raise AssertionError("not a sample line: %r" % line)
        labels = tuple(sorted((key, unescape(value)) for key, value in re.findall(
            r'([a-z_]+)="((?:[^"\\]|\\.)*)"', match.group(2) or "")))
        samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def without(labels, *names):
    return tuple(pair for pair in labels if pair[0] not in names)


def by_route(samples, name, *keys):
    """{(route, key values...): value} of one metric, its master_pid left out."""
    found = {}
    for (sample_name, labels), value in samples.items():
        if sample_name == name:
            found[tuple(dict(labels).get(key, "") for key in ("route",) + keys)] = value
    return found


def check_counts(samples, expected):
    problems = []
    got = by_route(samples, "corvane_answers_total", "outcome", "reason")
    if got != {key: float(value) for key, value in expected.answers.items()}:
        problems += ["corvane_answers_total%r: %r, expected %r" % (key, got.get(key), value)
                     for key, value in sorted(expected.answers.items()) if got.get(key) != value]
        problems += ["corvane_answers_total%r is not expected" % (key,)
                     for key in sorted(set(got) - set(expected.answers))]
    got = by_route(samples, "corvane_upstream_bytes_total")
    if set(got) != {(route,) for route in ROUTES} or not all(
            low <= got[(route,)] <= high for route, (low, high)
            in expected.upstream_bytes.items()):
        problems.append("corvane_upstream_bytes_total %r, expected %r"
                        % (got, expected.upstream_bytes))
    got = by_route(samples, "corvane_upstream_errors_total", "class")
    if got != {key: float(value) for key, value in expected.upstream_errors.items()}:
        problems.append("corvane_upstream_errors_total %r, expected %r"
                        % (got, expected.upstream_errors))
    for route in ROUTES:
        buckets = sorted((float(le), value) for (r, le), value in by_route(
            samples, "corvane_conversion_seconds_bucket", "le").items() if r == route)
        if [bound for bound, _ in buckets] != BOUNDS + [math.inf]:
            problems.append("%r: the buckets' bounds are %r" % (route, buckets))
        if [value for _, value in buckets] != sorted(value for _, value in buckets):
            problems.append("%r: the buckets do not grow: %r" % (route, buckets))
        count = by_route(samples, "corvane_conversion_seconds_count").get((route,))
        if not buckets or count != buckets[-1][1]:
            problems.append("%r: _count %r, +Inf bucket %r" % (route, count, buckets[-1:]))
    return problems


def scrape(port, path="/metrics"):
    connection = http.client.HTTPConnection(ADDRESS, port, timeout=30)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        body = answer.read()
        if answer.status != 200:
            raise AssertionError("the metrics location answered %d: %r"
                                 % (answer.status, body[:200]))
        return answer.getheader("content-type"), body.decode()
    finally:
        connection.close()


def promtool_problems(promtool, text):
    if promtool is None:
        return []
    done = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=60)
    return [] if done.returncode == 0 else ["promtool check metrics: %s%s"
                                            % (done.stdout, done.stderr)]


def access_log(gateway, count):
    """The metrics log's entries but the scrapes', once there are `count` of them (nginx writes
    a line once its request ends, which may be just after the client has the answer)."""
    path = gateway.prefix / "metrics.log"
    deadline = time.monotonic() + 10
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        entries = [entry for entry in map(json.loads, lines) if entry["uri"] != "/metrics"]
        if len(entries) >= count or time.monotonic() > deadline:
            return entries
        time.sleep(0.01)


def logged_times(entries):
    """The conversion times that the log shows, in microseconds."""
    return [round(float(entry["corvane_time"]) * 1e6) for entry in entries
            if entry["corvane_time"]]


def histogram_problems(samples, times):
    """The histogram, summed over the routes, against the logged times: $corvane_time is the
    time rounded up to the microsecond, so a time t logged counts in a bucket of bound B when
    t <= B for sure, and perhaps when t - 1 < B."""
    problems = []
    buckets = {}
    for (route, le), value in by_route(samples, "corvane_conversion_seconds_bucket",
                                       "le").items():
        buckets[float(le)] = buckets.get(float(le), 0) + value
    for bound in BOUNDS:
        bound_us = round(bound * 1e6, 3)
        least = sum(1 for t in times if t <= bound_us)
        most = sum(1 for t in times if t - 1 < bound_us)
        if not least <= buckets.get(bound, -1) <= most:
            problems.append("bucket le=%g holds %r, the log %d to %d"
                            % (bound, buckets.get(bound), least, most))
    total = sum(value for (route,), value in by_route(
        samples, "corvane_conversion_seconds_sum").items())
    if not sum(times) - len(times) <= total * 1e6 <= sum(times):
        problems.append("the sum %r s, the log %d us over %d" % (total, sum(times), len(times)))
    if len(times) != buckets.get(math.inf):
        problems.append("%d times logged, %r counted" % (len(times), buckets.get(math.inf)))
    return problems


def wait_for_workers(gateway, starts, count):
    deadline = time.monotonic() + 20
    while gateway.log().count("start worker process") < starts + count:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    time.sleep(0.5)
    return True


def notice_problems(gateway, version):
    """One notice per worker that names the versions: the worker pids the master started,
    against the pids of the notices."""
    log = gateway.log()
    started = set(re.findall(r"start worker process (\d+)", log))
    noticed = re.findall(r"\[notice\] (\d+)#\d+: corvane: module (\S+), plugin (\S+) from", log)
    problems = []
    if sorted(pid for pid, _, _ in noticed) != sorted(started):
        problems.append("workers %r, notices from %r" % (sorted(started), noticed))
    if any((module, plugin) != (version, version) for _, module, plugin in noticed):
        problems.append("notices %r, expected the versions %s" % (noticed, version))
    return problems


def suite_counts(args, results, gateway, expected):
    content_type, text = scrape(gateway.port)
    samples = parse(text)
    problems = promtool_problems(args.promtool, text)
    if content_type != "text/plain; version=0.0.4; charset=utf-8":
        problems.append("content-type %r" % content_type)
    problems += check_counts(samples, expected)
    results.check("before any answer every series of every route is 0 and promtool accepts "
                  "the text", problems)

    pid = str(gateway.process.pid)
    info = {labels: value for (name, labels), value in samples.items()
            if name == "corvane_build_info"}
    start = [value for (name, labels), value in samples.items()
             if name == "corvane_start_time_seconds" and dict(labels) == {"master_pid": pid}]
    masters = {dict(labels).get("master_pid") for (name, labels) in samples
               if name.startswith("corvane_")}
    problems = [] if info == {(("master_pid", pid), ("module_version", args.version),
                               ("plugin_version", args.version)): 1.0} else [
        "corvane_build_info %r" % info]
    if len(start) != 1 or not time.time() - 600 < start[0] <= time.time():
        problems.append("corvane_start_time_seconds %r" % start)
    if masters != {pid}:
        problems.append("master_pid %r, the master is %s" % (masters, pid))
    problems += notice_problems(gateway, args.version)
    results.check("corvane_build_info, the start time and the master on every series; a "
                  "notice with the versions from each worker", problems)

    line = 'route="odd \\"route\\" \\\\ with\\nnewline"'
    results.check("a route's name is escaped as the text format has it", [] if (
        'corvane_answers_total{%s,master_pid="%s",outcome="converted"} 0' % (line, pid)
        in text) else ["no series with %s in:\n%s" % (line, text[:3000])])

    # the location's access rules are nginx's: a client of another loopback address is denied
    # (IPv6 has one loopback address, ::1, the one the location allows)
    denied_status, denied_body = 403, b""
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
    status, _, _ = gateway.request("POST", "/metrics")
    status_head, _, body_head = gateway.request("HEAD", "/metrics")
    results.check("the location answers GET and HEAD to the clients it allows", [] if (
        denied_status, status, status_head, body_head) == (403, 405, 200, b"") and (
        b"corvane_" not in denied_body) else [
        "denied %d %r, POST %d, HEAD %d with %d bytes" % (
            denied_status, denied_body[:100], status, status_head, len(body_head))])

    workers = cause_traffic(gateway)
    expected.add_traffic()
    _, text = scrape(gateway.port)
    samples = parse(text)
    problems = promtool_problems(args.promtool, text) + check_counts(samples, expected)
    if len(workers) < 2:
        problems.append("the answers came from %d worker(s) only: %r" % (len(workers), workers))
    results.check("every answer counted under its route, outcome and reason, summed over "
                  "both workers", problems)

    sent = sum(times for _, times, *_ in TRAFFIC)
    entries = access_log(gateway, sent)
    problems = histogram_problems(samples, logged_times(entries))
    if len(entries) != sent:
        problems.append("%d log lines for %d requests" % (len(entries), sent))
    results.check("the histogram holds the conversion times that $corvane_time logs",
                  problems)

    # a reload: the new workers count on from the old counts
    starts = gateway.log().count("start worker process")
    gateway.signal(signal.SIGHUP)
    problems = [] if wait_for_workers(gateway, starts, 2) else ["no new workers after the reload"]
    _, text = scrape(gateway.port)
    problems += check_counts(parse(text), expected)
    cause_traffic(gateway)
    expected.add_traffic()
    _, text = scrape(gateway.port)
    problems += check_counts(parse(text), expected)
    problems += notice_problems(gateway, args.version)
    results.check("the counts survive a reload and grow on; the new workers give notice",
                  problems)


def leave_during_conversion(gateway, results, expected):
    """Clients that ask for the 40 MB answer, which is converted on the pool, and leave before
    it comes: each is counted, as client_left (with the time of the conversion that it waited
    for, when it left during it) or, when the answer went out before nginx saw the client go,
    as converted. A round times one whole request, then has 12 clients leave at spread moments
    of its conversion; a busy machine may need another round (three at most) for one to leave
    right then."""
    path = "/large/large.json"
    problems, outcomes = [], []
    for _ in range(3):
        before = len(access_log(gateway, 0))
        started = time.monotonic()
        status, _ = ask(gateway.port, path)
        whole = time.monotonic() - started
        calibration = access_log(gateway, before + 1)[-1]
        if status != 200 or calibration["corvane_status"] != "converted":
            problems.append("the large answer: %d %r" % (status, calibration))
        expected.add(PROVIDER_ROUTE, "converted", "")
        conversion = float(calibration["corvane_time"] or 0)

        # the conversion ends the request's time: leave within it
        clients = 12
        for number in range(clients):
            delay = max(0.0, whole - conversion * (0.2 + 0.7 * number / clients))
            with socket.create_connection((ADDRESS, gateway.port), timeout=30) as client:
                client.sendall(b"GET %s HTTP/1.1\r\nHost: gateway\r\n\r\n" % path.encode())
                time.sleep(delay)
        entries = access_log(gateway, before + 1 + clients)[before + 1:]
        if len(entries) != clients:
            problems.append("%d log lines for %d clients" % (len(entries), clients))
        for entry in entries:
            outcome = (entry["corvane_status"], entry["corvane_reason"])
            if outcome not in (("client_left", "client_left"), ("converted", "")):
                problems.append("a client that left: %r" % (outcome,))
                continue
            expected.add(PROVIDER_ROUTE, *outcome)
            outcomes.append(outcome + (bool(entry["corvane_time"]),))
        if problems or ("client_left", "client_left", True) in outcomes:
            break
    if ("client_left", "client_left", True) not in outcomes:
        problems.append("no client left during a conversion: %r" % outcomes)
    results.check("clients that leave during a pool conversion are counted", problems)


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
    path. Yields its base address once it has scraped the target once."""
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
            with contextlib.suppress(OSError, AssertionError):
                if query(address, 'up{job="corvane"}') == [({"__name__": "up",
                                                             "instance": "%s:%d"
                                                             % (HOST, target_port),
                                                             "job": "corvane"}, 1.0)]:
                    break
            if time.monotonic() > deadline:
                raise RuntimeError("prometheus did not scrape in time")
            time.sleep(0.2)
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


def query(address, expression, at=None):
    """The instant vector of a PromQL query through the HTTP API, now or at the time `at`:
    [(labels, value)]."""
    parameters = {"query": expression}
    if at is not None:
        parameters["time"] = "%.3f" % at
    url = "%s/api/v1/query?%s" % (address, urllib.parse.urlencode(parameters))
    with urllib.request.urlopen(url, timeout=10) as answer:
        document = json.load(answer)
    if document.get("status") != "success":
        raise AssertionError("query %s: %r" % (expression, document))
    return [(sample["metric"], float(sample["value"][1]))
            for sample in document["data"]["result"]]


def wait_for_scrape(address, expression, value):
    """Waits (up to 30 s) until Prometheus has scraped the counts that give `value`."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        got = query(address, expression)
        if got and got[0][1] == value:
            return True
        time.sleep(0.5)
    return False


def close(got, wanted, tolerance=0.05):
    return abs(got - wanted) <= tolerance * max(abs(wanted), 1e-12)


def compare(got, wanted, tolerance=0.05):
    """Problems of a query's vector {labels: value} against the wanted {labels: value}."""
    problems = ["%r: %r, wanted %r" % (key, got.get(key), value)
                for key, value in sorted(wanted.items())
                if key not in got or not close(got[key], value, tolerance)]
    return problems + ["%r: %r is not wanted" % (key, value)
                       for key, value in sorted(got.items()) if key not in wanted]


def vector(address, expression, *keys, at=None):
    return {tuple(labels.get(key, "") for key in keys): value
            for labels, value in query(address, expression, at)
            if not math.isnan(value)}


def last_scrape(address):
    """The time of Prometheus' last scrape. A query at that moment reads increase() and rate()
    without extrapolating past the last sample, which in a run of seconds (rather than the
    window's minutes) would add up to a scrape interval's share: 10 % and more."""
    return max(value for _, value in query(address, "timestamp(corvane_build_info)"))


def quantile(times, q):
    """The q-quantile of the measured times, as the nearest rank gives it."""
    ordered = sorted(times)
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


def bucket_of(seconds):
    at = bisect.bisect_left(BOUNDS, seconds)
    return (BOUNDS[at - 1] if at else 0.0, BOUNDS[at] if at < len(BOUNDS) else math.inf)


def oncall_queries(address, results, expected, times):
    answers = expected.answers
    total = sum(answers.values())
    problems = [] if wait_for_scrape(address, "sum(corvane_answers_total)", total) else [
        "Prometheus did not scrape the %d answers" % total]
    window = "[5m]"
    at = last_scrape(address)

    # the clients' traffic, and no reset across the reload
    problems += compare(vector(address, "sum(increase(corvane_answers_total%s))" % window,
                               at=at), {(): total})
    problems += compare(vector(address, "sum(resets(corvane_answers_total%s))" % window,
                               at=at), {(): 0})
    results.check("Prometheus: the answers' increase is the traffic sent, without a reset",
                  problems)

    failing = {key: value for key, value in answers.items()
               if key[1] not in SUCCESS + ("client_left",)}
    wanted = {}
    for route in ROUTES:
        sent = sum(value for key, value in answers.items() if key[0] == route)
        failed = sum(value for key, value in failing.items() if key[0] == route)
        if sent:
            wanted[(route,)] = failed / sent
    results.check("Prometheus: the failure ratio per route", compare(vector(
        address, 'sum by (route) (rate(corvane_answers_total{outcome!~"converted|unchanged|'
        'client_left"}%s)) / sum by (route) (rate(corvane_answers_total%s))'
        % (window, window), "route", at=at), wanted))

    wanted = {}
    for (route, outcome, reason), value in answers.items():
        if reason and value:
            wanted[(reason,)] = wanted.get((reason,), 0) + value
    results.check("Prometheus: the failures by reason", compare(vector(
        address, 'sum by (reason) (increase(corvane_answers_total{reason!=""}%s)) > 0'
        % window, "reason", at=at), wanted))

    wanted = {}
    for (route, kind), value in expected.upstream_errors.items():
        wanted[(kind,)] = wanted.get((kind,), 0) + value
    results.check("Prometheus: the platform's errors by status class", compare(vector(
        address, "sum by (class) (increase(corvane_upstream_errors_total%s))" % window,
        "class", at=at), wanted))

    problems = []
    for q in (0.5, 0.99):
        measured = quantile(times, q)
        got = vector(address, "histogram_quantile(%g, sum by (le) "
                     "(rate(corvane_conversion_seconds_bucket%s)))" % (q, window), at=at)
        low, high = bucket_of(measured)
        value = got.get(())
        # the quantile is interpolated within the bucket that holds the measured one
        if value is None or not low <= value <= high:
            problems.append("p%g: %r, measured %g s, in the bucket (%g, %g]"
                            % (q * 100, value, measured, low, high))
    results.check("Prometheus: p50 and p99 conversion time within the bucket of the measured "
                  "ones (%d conversions)" % len(times), problems)


# Binary upgrade


def master_pids(gateway):
    """The pids in the prefix's pid files: the new master's, and the old one's (.oldbin)."""
    found = {}
    for name in ("nginx.pid", "nginx.pid.oldbin"):
        with contextlib.suppress(OSError, ValueError):
            found[name] = int((gateway.prefix / name).read_text())
    return found


def alive(pid):
    """Whether the process runs (a zombie that nobody reaps yet does not)."""
    try:
        return pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0] \
            != "Z"
    except (OSError, IndexError):
        return False


def end_process(pid, timeout=30.0):
    """QUIT, and KILL when it has not ended in `timeout` seconds."""
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGQUIT)
    deadline = time.monotonic() + timeout
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if alive(pid):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


class DaemonGateway(Gateway):
    """The gateway as a daemon: nginx ignores USR2 in a master whose parent is still the
    process that started it, so a binary upgrade needs a master that has left its parent.
    Every master of the prefix is stopped on every path."""

    def start(self):
        self.write_files()
        self.masters = set()
        subprocess.run([self.nginx, "-p", str(self.prefix), "-c", str(self.config),
                        "-g", "daemon on; master_process on;"],
                       env=self.env, capture_output=True, timeout=60, check=True)
        deadline = time.monotonic() + self.start_timeout
        while "nginx.pid" not in master_pids(self):
            if time.monotonic() > deadline:
                raise RuntimeError("nginx wrote no pid:\n" + self.startup_output())
            time.sleep(0.05)
        self.master_pid = master_pids(self)["nginx.pid"]
        self.masters.add(self.master_pid)
        for port in self.listening_ports():
            while True:
                with contextlib.suppress(OSError):
                    socket.create_connection((ADDRESS, port), timeout=1).close()
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx did not listen in time:\n" + self.startup_output())
                time.sleep(0.05)
        return self

    def signal(self, number):
        os.kill(self.master_pid, number)

    def stop(self, timeout=60.0):
        for pid in getattr(self, "masters", set()) | set(master_pids(self).values()):
            end_process(pid, timeout)


@contextlib.contextmanager
def new_binary(gateway):
    """nginx's binary upgrade (USR2): a second master, the old one's child, which serves on
    the same sockets. Yields its pid; it is stopped (QUIT, then KILL) on every path."""
    gateway.signal(signal.SIGUSR2)
    pid = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        pids = master_pids(gateway)
        if "nginx.pid.oldbin" in pids and pids.get("nginx.pid") not in (None, pids[
                "nginx.pid.oldbin"]):
            pid = pids["nginx.pid"]
            break
        time.sleep(0.05)
    try:
        if pid is None:
            raise AssertionError("no new master after USR2: %r" % master_pids(gateway))
        gateway.masters.add(pid)
        yield pid
    finally:
        if pid:
            end_process(pid)


def scraper(port, stop, scrapes):
    """Scrapes the metrics location until `stop` is set, keeping each sample set."""
    while not stop.is_set():
        with contextlib.suppress(OSError, AssertionError, http.client.HTTPException):
            scrapes.append(parse(scrape(port)[1]))
        time.sleep(0.02)


def backward_steps(scrapes):
    """The series (with their master_pid) that went down from one scrape to a later one."""
    last, steps = {}, []
    for samples in scrapes:
        for key, value in samples.items():
            if key[0].endswith(("_total", "_bucket", "_count", "_sum")):
                if value < last.get(key, 0):
                    steps.append((key, last[key], value))
                last[key] = value
    return steps


def masters_seen(scrapes):
    return {dict(labels).get("master_pid") for samples in scrapes
            for name, labels in samples if name == "corvane_build_info"}


def paced_traffic(gateway, count, seconds):
    """`count` answers spread over `seconds`, so that Prometheus' scrapes fall among them: the
    number answered with 200."""
    sent = 0
    for _ in range(count):
        sent += ask(gateway.port, "/convert/answer.json")[0] == 200
        time.sleep(seconds / count)
    return sent


def suite_upgrade(args, results):
    """A binary upgrade under load with scrapes, as docs/nginx-module.md tells it: while both
    masters serve, each answers with its own counters under its own master_pid and every
    series only grows, so Prometheus sees no reset; the masters' counts sum to the traffic,
    and increase() misses only what the new master served before its first scrape (which
    Prometheus, keeping its connection to an old worker, makes once the old master is gone)."""
    with contextlib.ExitStack() as stack:
        gateway = stack.enter_context(DaemonGateway(args.nginx, args.module, args.plugin,
                                                    workers=2, extra=UPGRADE_LOCATION))
        address = (stack.enter_context(prometheus_server(args.prometheus, gateway.port))
                   if args.prometheus else None)
        stop, scrapes = threading.Event(), []
        thread = threading.Thread(target=scraper, args=(gateway.port, stop, scrapes),
                                  daemon=True)
        thread.start()
        stack.callback(thread.join, 30)
        stack.callback(stop.set)

        def settle(masters):
            """Waits until the scraper has each master's last counts, and for two of
            Prometheus' scrapes."""
            settled = len(scrapes)
            deadline = time.monotonic() + 30
            while masters_seen(scrapes[settled:]) < masters:
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.05)
            time.sleep(2.0)
            return True

        sent = paced_traffic(gateway, 20, 2.0)
        old = gateway.master_pid
        problems = []
        with new_binary(gateway) as new:
            masters = {str(old), str(new)}
            sent += paced_traffic(gateway, 120, 8.0)
            if not settle(masters):
                problems.append("the scrapes did not come from both masters %r" % masters)
            # the old master goes: its workers finish and its series end
            end_process(old)
            sent += paced_traffic(gateway, 20, 2.0)
            settle({str(new)})
            stop.set()
            thread.join(30)

            steps = backward_steps(scrapes)
            problems += [] if not steps else ["%d backward steps: %r" % (len(steps), steps[:5])]
            if masters_seen(scrapes) != masters:
                problems.append("the scrapes came from the masters %r, not %r"
                                % (masters_seen(scrapes), masters))
            final = {}
            for samples in scrapes:
                for (name, labels), value in samples.items():
                    if name == "corvane_answers_total":
                        final[labels] = value
            if sum(final.values()) != sent:
                problems.append("%d answers counted over both masters, %d sent"
                                % (sum(final.values()), sent))
            results.check("binary upgrade: two masters' series under their master_pid, none "
                          "going backwards, summing to the %d answers" % sent, problems)

            if address:
                at = last_scrape(address)
                problems = compare(vector(address, "sum(resets(corvane_answers_total[5m]))",
                                          at=at), {(): 0})
                problems += compare(vector(address, 'count(count by (master_pid) '
                                           '(last_over_time(corvane_build_info[5m])))', at=at),
                                    {(): 2})
                problems += compare(vector(address, "sum(max_over_time("
                                           "corvane_answers_total[5m]))", at=at), {(): sent}, 0)
                unseen = sum(vector(address, 'sum(min_over_time(corvane_answers_total'
                                    '{master_pid="%d"}[5m]))' % new, at=at).values())
                problems += compare(vector(address, "sum(increase(corvane_answers_total[5m]))",
                                           at=at), {(): sent - unseen}, 0.1)
                results.check("binary upgrade: Prometheus sees no reset, both masters, their "
                              "counts summing to the traffic and an increase short of the new "
                              "master's first scrape (%d of %d)" % (unseen, sent), problems)


UPGRADE_LOCATION = """
        location = /metrics {
            corvane_metrics;
        }
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--prometheus")
    parser.add_argument("--promtool")
    args = parser.parse_args()
    results = Results()
    spread_port = free_port()
    with contextlib.ExitStack() as stack:
        faulty = stack.enter_context(FaultyUpstream(stall_seconds=3.0))
        # the kernel takes its connections, but nobody reads them
        silent = stack.enter_context(socket.socket(FAMILY))
        silent.bind((ADDRESS, 0))
        silent.listen(16)
        gateway = Gateway(args.nginx, args.module, args.plugin, workers=2, with_large=True,
                          faulty_port=faulty.port, http_extra=LOG_FORMAT)
        gateway.extra = LOCATIONS.format(host=HOST, client=client_address(),
                                         spread_port=spread_port, prefix=gateway.prefix,
                                         provider=PROVIDER, faulty_port=faulty.port,
                                         silent_port=silent.getsockname()[1],
                                         closed_port=free_port())
        gateway.spread_port = spread_port
        stack.enter_context(gateway)
        address = (stack.enter_context(prometheus_server(args.prometheus, gateway.port))
                   if args.prometheus else None)
        expected = Expected()
        suite_counts(args, results, gateway, expected)
        # the clients that left stopped the large answers' upstream somewhere: the byte counts
        # are checked before them only
        leave_during_conversion(gateway, results, expected)
        times = logged_times(access_log(gateway, 0))
        if address:
            oncall_queries(address, results, expected, [t / 1e6 for t in times])
        else:
            print("skip the on-call queries: no Prometheus was given")
    suite_upgrade(args, results)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
