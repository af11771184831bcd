#!/usr/bin/env python3
"""resty.corvane's counters and variables with real nginx (Debian's Lua module) and a real
Prometheus: the nginx module's traffic mix, as far as resty.corvane.serve meets it, over the
module's four routes. resty.corvane.metrics' text is accepted by `promtool check metrics`,
has the module's names, labels and buckets and counts exactly what was sent, its histogram
agrees with the access log's $corvane_time and each access log line's $corvane_status and
$corvane_reason are what the request came to; the counts survive a reload; a Prometheus on
loopback that scraped it all along answers the module's on-call queries.

With the nginx module (--module), the two count side by side in one nginx: the module's zone
holds the name corvane_metrics, so resty.corvane.metrics counts into a dictionary named by
use_dictionary.

usage: openresty_metrics_tests.py --nginx NGINX --c-library LIBCORVANE_C --plugin PLUGIN --version VERSION
       [--prometheus PROMETHEUS --promtool PROMTOOL] [--module NGX_HTTP_CORVANE_MODULE]
"""
import argparse
import collections
import contextlib
import http.client
import pathlib
import signal
import socket
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "nginx"))
from gateway import (ADDRESS, FAMILY, HOST, OTHER_PROVIDER, FaultyUpstream, client_address,  # noqa: E402
                     free_port, platform_locations)
# the module's harness: its traffic's bookkeeping, the text's parser and checks, Prometheus
from metrics_tests import (BROKEN, NONE, ODD_ROUTE, OTHER_ROUTE, PART, PROVIDER_ROUTE,  # noqa: E402
                           VISION, WHOLE, Expected, access_log, check_counts,
                           histogram_problems, logged_times, oncall_queries, parse,
                           prometheus_server, promtool_problems, scrape, wait_for_workers)
from nginx_tests import Results  # noqa: E402
from openresty_tests import LUA_MODULE_DIR, OpenResty  # noqa: E402

# The Lua host's own part of the configuration: the variables declared at server level, the
# counters' dictionary, a location per case of the module's mix.
SERVER = """
load_module {lua_modules}/ndk_http_module.so;
load_module {lua_modules}/ngx_http_lua_module.so;
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
env CORVANE_TEST_CLOCK_SECONDS;
env CORVANE_C_LIBRARY;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/temp/body;
    types {{ application/json json; }}
    default_type application/json;
    lua_package_path "{prefix}/lua/?.lua;;";
    lua_shared_dict corvane_metrics 1m;
    log_format metrics escape=json
        '{{"uri":"$uri","status":"$status","corvane_status":"$corvane_status",'
        '"corvane_reason":"$corvane_reason","corvane_time":"$corvane_time",'
        '"corvane_error":"$corvane_error"}}';
    init_by_lua_block {{
        corvane = require "resty.corvane"
        serve = require("resty.corvane.serve").serve
        local metrics = require "resty.corvane.metrics"
        local plugin = assert(corvane.load("{plugin}"))
        routes = {{
            convert = assert(plugin:route([=[{provider}]=])),
            other = assert(plugin:route([=[{other_provider}]=])),
        }}
        for _, name in ipairs({{ routes.convert.name, routes.other.name, "vision",
                                [=[{odd_route}]=] }}) do
            metrics.register(name)
        end
        function upstream(prefix, port)
            return "http://{host}:" .. (port or {upstream_port}) .. "/"
                .. ngx.var.uri:sub(#prefix + 1)
        end
    }}

    server {{
        listen {host}:{upstream_port};
        root {prefix}/html;
        error_page 405 =200 $uri;
        location = /not-platform {{
            return 503 '<html><body>service unavailable</body></html>';
        }}
{platform_locations}
        location /chunked/ {{
            alias {prefix}/html/;
            sub_filter_types application/json;
            sub_filter '"output"' '"output"';
        }}
        location /gzip/ {{
            alias {prefix}/html/;
            gzip on;
            gzip_types application/json;
            gzip_min_length 0;
            gzip_http_version 1.0;
        }}
    }}

    server {{
        listen {host}:{port};
        listen {host}:{spread_port} reuseport;
        add_header x-worker $pid always;
        access_log {prefix}/metrics.log metrics;
        set $corvane_status "";
        set $corvane_reason "";
        set $corvane_error "";
        set $corvane_time "";
        location = /metrics {{
            content_by_lua_block {{ require("resty.corvane.metrics").serve() }}
            allow {client};
            deny all;
        }}
        location /convert/ {{
            content_by_lua_block {{ serve(routes.convert, upstream("/convert/")) }}
        }}
        location /other/ {{
            content_by_lua_block {{ serve(routes.other, upstream("/other/")) }}
        }}
        location /small/ {{
            content_by_lua_block {{
                serve(routes.convert, upstream("/small/"), {{ max_body_size = 256 }})
            }}
        }}
        location /asks-gzip/ {{
            content_by_lua_block {{
                serve(routes.convert, upstream("/asks-gzip/"),
                      {{ headers = {{ ["Accept-Encoding"] = "gzip" }} }})
            }}
        }}
        location /passes/ {{
            content_by_lua_block {{
                serve(routes.convert, upstream("/passes/"), {{ upstream_errors = "pass" }})
            }}
        }}
        location /vision/ {{
            content_by_lua_block {{
                serve(routes.convert, upstream("/vision/"), {{ route = "vision" }})
            }}
        }}
        location /odd/ {{
            content_by_lua_block {{
                serve(routes.convert, upstream("/odd/"), {{ route = [=[{odd_route}]=] }})
            }}
        }}
        location /stalled/ {{
            content_by_lua_block {{
                serve(routes.convert, upstream("/stalled/", {faulty_port}),
                      {{ read_timeout = 1000 }})
            }}
        }}
        location /silent/ {{
            content_by_lua_block {{
                serve(routes.convert, upstream("/silent/", {silent_port}),
                      {{ read_timeout = 1000 }})
            }}
        }}
        location /down/ {{
            content_by_lua_block {{ serve(routes.convert, upstream("/down/", {closed_port})) }}
        }}
        # a body over client_max_body_size: nginx's 413 replaced and counted by too_large
        location /limited/ {{
            client_max_body_size 1k;
            error_page 413 = @too_large;
            content_by_lua_block {{ serve(routes.convert, upstream("/limited/")) }}
        }}
        location @too_large {{
            content_by_lua_block {{ require("resty.corvane.serve").too_large(routes.convert) }}
        }}
        location /plain/ {{
            alias {prefix}/html/;
        }}
    }}
}}
"""

# method, path, times asked, route, outcome, reason, upstream bytes, a platform error's class
TRAFFIC = [
    ("GET", "/convert/answer.json", 4, PROVIDER_ROUTE, "converted", "", WHOLE, None),
    ("GET", "/convert/chunked/answer.json", 1, PROVIDER_ROUTE, "converted", "", WHOLE, None),
    ("GET", "/convert/broken.json", 2, PROVIDER_ROUTE, "failed", "plugin_error", BROKEN, None),
    ("GET", "/small/answer.json", 1, PROVIDER_ROUTE, "refused", "too_large", NONE, None),
    ("GET", "/asks-gzip/gzip/answer.json", 1, PROVIDER_ROUTE, "refused", "encoded", NONE, None),
    # the platform's own errors in OpenAI's shape; with upstream_errors = "pass", and any other
    # body, as they came
    ("GET", "/convert/platform-400", 2, PROVIDER_ROUTE, "platform_error", "translated", NONE, "4xx"),
    ("GET", "/convert/platform-429", 1, PROVIDER_ROUTE, "platform_error", "translated", NONE, "4xx"),
    ("GET", "/convert/platform-500", 1, PROVIDER_ROUTE, "platform_error", "translated", NONE, "5xx"),
    ("GET", "/passes/platform-429", 1, PROVIDER_ROUTE, "platform_error", "passed", NONE, "4xx"),
    ("GET", "/convert/not-platform", 1, PROVIDER_ROUTE, "platform_error", "passed", NONE, "5xx"),
    ("GET", "/stalled/stall", 1, PROVIDER_ROUTE, "upstream_failed", "upstream_timed_out", PART,
     None),
    ("GET", "/stalled/short", 1, PROVIDER_ROUTE, "upstream_failed", "upstream_broke_off", PART,
     None),
    ("GET", "/silent/answer.json", 1, PROVIDER_ROUTE, "upstream_failed", "upstream_timed_out",
     NONE, None),
    ("GET", "/down/answer.json", 1, PROVIDER_ROUTE, "upstream_failed", "upstream_unavailable",
     NONE, None),
    # a client's request that the route cannot convert: nothing goes upstream
    ("POST", "/convert/answer.json", 1, PROVIDER_ROUTE, "invalid_request", "invalid_body", NONE,
     None),
    ("POST", "/limited/answer.json", 1, PROVIDER_ROUTE, "invalid_request", "body_too_large",
     NONE, None),
    ("GET", "/other/answer.json", 2, OTHER_ROUTE, "unchanged", "", WHOLE, None),
    ("GET", "/vision/answer.json", 1, VISION, "converted", "", WHOLE, None),
    ("GET", "/vision/broken.json", 1, VISION, "failed", "plugin_error", BROKEN, None),
    ("GET", "/odd/answer.json", 1, ODD_ROUTE, "converted", "", WHOLE, None),
    # not counted: a location without serve
    ("GET", "/plain/answer.json", 1, None, None, None, NONE, None),
]


class MetricsOpenResty(OpenResty):
    """OpenResty with the counters' configuration above."""

    def config_text(self, **overrides):
        return SERVER.format(lua_modules=LUA_MODULE_DIR, prefix=self.prefix, host=HOST,
                             plugin=self.plugin, provider=self.provider,
                             other_provider=self.other_provider, odd_route=ODD_ROUTE,
                             port=self.port, upstream_port=self.upstream_port,
                             spread_port=self.spread_port, client=client_address(),
                             faulty_port=self.faulty_port, silent_port=self.silent_port,
                             closed_port=self.closed_port,
                             platform_locations=platform_locations())

    def listening_ports(self):
        return (self.port, self.upstream_port, self.spread_port)


class BesideTheModule(MetricsOpenResty):
    """The same OpenResty with the nginx module loaded and its counters served: resty.corvane's
    counters in corvane_lua_metrics, named by use_dictionary."""

    def __init__(self, module, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.module = module

    def config_text(self, **overrides):
        text = super().config_text(**overrides)
        for old, new in [
                ("worker_processes", "load_module %s;\nworker_processes" % self.module),
                ("lua_shared_dict corvane_metrics 1m;", "lua_shared_dict corvane_lua_metrics 1m;"),
                ('local metrics = require "resty.corvane.metrics"\n',
                 'local metrics = require "resty.corvane.metrics"\n'
                 '        metrics.use_dictionary("corvane_lua_metrics")\n'),
                # the module's own $corvane_* variables, which a set cannot declare again
                ('        set $corvane_status "";\n        set $corvane_reason "";\n'
                 '        set $corvane_error "";\n        set $corvane_time "";\n', ""),
                ("        location = /metrics {",
                 "        location = /module-metrics {\n            corvane_metrics;\n"
                 "        }\n        location = /metrics {")]:
            if text.count(old) != 1:
                raise AssertionError("the configuration has no single %r" % old)
            text = text.replace(old, new)
        return text


def beside_the_module(results, gateway):
    """One converted answer: counted in resty.corvane's dictionary, while the module's own
    counters, which saw no answer of theirs, answer beside it."""
    problems = []
    status, _ = ask(gateway.port, "GET", "/convert/answer.json")
    if status != 200:
        problems.append("the answer's status %d" % status)
    samples = parse(scrape(gateway.port)[1])
    counted = {labels: value for (name, labels), value in samples.items()
               if name == "corvane_answers_total" and dict(labels).get("outcome") == "converted"
               and value}
    if list(counted.values()) != [1.0] or dict(next(iter(counted))).get("route") != PROVIDER_ROUTE:
        problems.append("resty.corvane counted %r" % counted)
    module = parse(scrape(gateway.port, "/module-metrics")[1])
    if any(value for (name, _), value in module.items() if name == "corvane_answers_total"):
        problems.append("the module counted an answer it did not give")
    results.check("beside the nginx module, resty.corvane counts into the dictionary "
                  "use_dictionary names", problems)


def ask(port, method, path):
    """One request on a connection of its own: the status and the worker that answered."""
    connection = http.client.HTTPConnection(ADDRESS, port, timeout=60)
    try:
        body = None if method != "POST" else "x" * 4096 if path.startswith("/limited/") else "{"
        connection.request(method, path, body=body, headers={"Connection": "close"})
        answer = connection.getresponse()
        answer.read()
        return answer.status, answer.getheader("x-worker")
    finally:
        connection.close()


def cause_traffic(gateway, expected):
    workers = set()
    for method, path, times, route, outcome, reason, size, kind in TRAFFIC:
        for _ in range(times):
            workers.add(ask(gateway.spread_port, method, path)[1])
        if route:
            expected.add(route, outcome, reason, size, kind, times)
    return workers


def logged_outcomes(entries):
    """{(uri, status, reason): lines} of the access log's entries."""
    return collections.Counter((entry["uri"], entry["corvane_status"], entry["corvane_reason"])
                               for entry in entries)


def suite(args, results, gateway, address):
    expected = Expected()
    content_type, text = scrape(gateway.port)
    samples = parse(text)
    problems = promtool_problems(args.promtool, text) + check_counts(samples, expected)
    if content_type != "text/plain; version=0.0.4; charset=utf-8":
        problems.append("content-type %r" % content_type)
    pid = str(gateway.process.pid)
    info = {labels: value for (name, labels), value in samples.items()
            if name == "corvane_build_info"}
    if info != {(("master_pid", pid), ("module_version", args.version),
                 ("plugin_version", args.version)): 1.0}:
        problems.append("corvane_build_info %r" % info)
    masters = {dict(labels).get("master_pid") for (name, labels) in samples}
    if masters != {pid}:
        problems.append("master_pid %r, the master is %s" % (masters, pid))
    results.check("before any answer every series of the registered routes is 0, with the "
                  "module's names, labels and buckets, and promtool accepts the text", problems)

    status, _, _ = gateway.request("POST", "/metrics")
    head_status, _, head_body = gateway.request("HEAD", "/metrics")
    denied = 403
    if FAMILY == socket.AF_INET:
        other = "127.0.0.3" if client_address() == "127.0.0.2" else "127.0.0.2"
        connection = http.client.HTTPConnection(ADDRESS, gateway.port, timeout=10,
                                                source_address=(other, 0))
        try:
            connection.request("GET", "/metrics")
            denied = connection.getresponse().status
        finally:
            connection.close()
    results.check("the handler answers GET and HEAD, 405 else; nginx's access rules hold", [] if (
        status, head_status, head_body, denied) == (405, 200, b"", 403) else [
        "POST %d, HEAD %d %r, another address %d" % (status, head_status, head_body, denied)])

    workers = cause_traffic(gateway, expected)
    _, text = scrape(gateway.port)
    samples = parse(text)
    problems = promtool_problems(args.promtool, text) + check_counts(samples, expected)
    if len(workers) < 2:
        problems.append("the answers came from %d worker(s) only: %r" % (len(workers), workers))
    results.check("every answer counted under its route, outcome and reason, summed over both "
                  "workers", problems)

    sent = sum(times for _, _, times, *_ in TRAFFIC)
    entries = access_log(gateway, sent)
    problems = histogram_problems(samples, logged_times(entries))
    wanted = collections.Counter()
    for _, path, times, route, outcome, reason, *_ in TRAFFIC:
        wanted[(path, outcome or "", reason or "")] += times
    got = logged_outcomes(entries)
    if got != wanted:
        problems.append("the log's outcomes %r, wanted %r" % (sorted(got.items()),
                                                              sorted(wanted.items())))
    errors = {entry["corvane_error"] for entry in entries if entry["uri"] == "/small/answer.json"}
    if errors != {"the upstream answer is larger than max_body_size"}:
        problems.append("$corvane_error of a refused answer: %r" % errors)
    results.check("the access log's $corvane_status, $corvane_reason and $corvane_error tell "
                  "each request's outcome; the histogram holds the times $corvane_time logs",
                  problems)

    starts = gateway.log().count("start worker process")
    gateway.signal(signal.SIGHUP)
    problems = [] if wait_for_workers(gateway, starts, 2) else ["no new workers after the reload"]
    _, text = scrape(gateway.port)
    problems += check_counts(parse(text), expected)
    cause_traffic(gateway, expected)
    _, text = scrape(gateway.port)
    problems += check_counts(parse(text), expected)
    results.check("the counts survive a reload and grow on", problems)

    if address:
        times = logged_times(access_log(gateway, 0))
        oncall_queries(address, results, expected, [t / 1e6 for t in times])
    else:
        print("skip the on-call queries: no Prometheus was given")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--c-library", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--prometheus")
    parser.add_argument("--promtool")
    parser.add_argument("--module")
    args = parser.parse_args()
    results = Results()
    with contextlib.ExitStack() as stack:
        faulty = stack.enter_context(FaultyUpstream(stall_seconds=3.0))
        silent = stack.enter_context(socket.socket(FAMILY))
        silent.bind((ADDRESS, 0))
        silent.listen(16)
        gateway = MetricsOpenResty(args.nginx, args.c_library, args.plugin,
                                   faulty_port=faulty.port)
        gateway.other_provider = OTHER_PROVIDER
        gateway.spread_port = free_port()
        gateway.silent_port = silent.getsockname()[1]
        gateway.closed_port = free_port()
        stack.enter_context(gateway)
        address = (stack.enter_context(prometheus_server(args.prometheus, gateway.port))
                   if args.prometheus else None)
        suite(args, results, gateway, address)
    if args.module:
        with contextlib.ExitStack() as stack:
            faulty = stack.enter_context(FaultyUpstream(stall_seconds=3.0))
            gateway = BesideTheModule(args.module, args.nginx, args.c_library, args.plugin,
                                      faulty_port=faulty.port)
            gateway.other_provider = OTHER_PROVIDER
            gateway.spread_port = free_port()
            gateway.silent_port = gateway.closed_port = free_port()
            stack.enter_context(gateway)
            beside_the_module(results, gateway)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
