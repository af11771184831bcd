#!/usr/bin/env python3
"""The Lua path against the nginx module, side by side in one nginx under wrk, on loopback.

One gateway nginx loads both the Corvane module and Debian's Lua module: /convert/ converts the
0.5 KB example answer with the module, /lua/ with resty.corvane's serve (its own HTTP client to
the same upstream, then the C API), /capture-only/ fetches the answer with an
ngx.location.capture subrequest, as serve did before, and converts nothing. Rounds of the three
alternate; the ratio of each round is taken within it. Prints a Markdown table and writes it to
LUA_RESULTS.md beside this file (or to --results).

usage: lua_bench.py --module MODULE --plugin PLUGIN --c-library LIBCORVANE_C
                    [--nginx NGINX] [--seconds S] [--rounds N] [--results FILE]
"""
import argparse
import datetime
import os
import pathlib
import shutil
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "nginx"))
sys.path.insert(0, str(HERE))
from gateway import HOST, PROVIDER, Gateway  # noqa: E402
from bench import pinned, wrk  # noqa: E402

LUA_MODULES = HERE.parents[1] / "bindings" / "lua"

LOAD_LUA = """load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
"""

LUA_HTTP = """
    lua_package_path "%(prefix)s/lua/?.lua;;";
    init_by_lua_block {
        corvane = require "resty.corvane"
        route = assert(assert(corvane.load("%(plugin)s")):route([=[%(provider)s]=]))
    }
"""

# In the gateway's server, whose proxy settings the subrequest's location takes. /capture-only/
# fetches the answer with a subrequest, as serve did before its own client, and sends it on
# unconverted: the subrequest's own cost.
# /corvane-metrics is where bench.py's wrk() reads the module's conversion times around each run.
LUA_LOCATIONS = """
        location = /corvane-metrics {
            corvane_metrics;
        }
        location /lua-upstream/ {
            internal;
            proxy_pass http://files/;
        }
        location /capture-only/ {
            content_by_lua_block {
                local res = ngx.location.capture("/lua-upstream/" .. ngx.var.uri:sub(15))
                ngx.header["Content-Length"] = #res.body
                ngx.print(res.body)
            }
        }
        location /lua/ {
            content_by_lua_block {
                corvane.serve(route, "http://FILES_HOST:FILES_PORT/" .. ngx.var.uri:sub(6))
            }
        }"""


class Both(Gateway):
    """The nginx module's gateway with the Lua module and resty.corvane beside it."""

    def __init__(self, nginx, module, plugin, c_library, **options):
        super().__init__(nginx, module, plugin, extra=LUA_LOCATIONS, **options)
        library = self.prefix / "lib" / os.path.basename(c_library)
        shutil.copy(c_library, library)
        shutil.copytree(LUA_MODULES, self.prefix / "lua")
        self.env["CORVANE_C_LIBRARY"] = str(library)

    def config_text(self, **overrides):
        text = super().config_text(**overrides).replace("FILES_PORT", str(self.files_port))
        text = text.replace("FILES_HOST", HOST)
        lua = LUA_HTTP % dict(prefix=self.prefix, plugin=self.plugin, provider=PROVIDER)
        return LOAD_LUA + text.replace("http {\n", "http {\n" + lua, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--c-library", required=True)
    parser.add_argument("--seconds", type=int, default=2, help="length of each wrk run")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--results", default=str(HERE / "LUA_RESULTS.md"),
                        help="the Markdown file to write")
    args = parser.parse_args()

    with Gateway(args.nginx, args.module, args.plugin, workers=args.workers,
                 wrapper=pinned([], 1)) as upstream, \
            Both(args.nginx, args.module, args.plugin, args.c_library, workers=args.workers,
                 files_port=upstream.upstream_port, wrapper=pinned([], 0)) as gateway:
        # both paths answer the same bytes but for the time
        for path in ("/convert/answer.json", "/lua/answer.json"):
            status, _, body = gateway.request("GET", path)
            if status != 200 or not body.startswith(b'{"created":'):
                raise RuntimeError("%s answers %d %r" % (path, status, body[:200]))
            wrk(gateway, path, 1, args.connections)  # warm-up
        native, lua, capture = [], [], []
        for _ in range(args.rounds):
            native.append(wrk(gateway, "/convert/answer.json", args.seconds, args.connections))
            lua.append(wrk(gateway, "/lua/answer.json", args.seconds, args.connections))
            capture.append(wrk(gateway, "/capture-only/answer.json", args.seconds,
                               args.connections))

    ratios = [b["rps"] / a["rps"] for a, b in zip(native, lua)]
    cpu_ratios = [a["cpu_us"] / b["cpu_us"] for a, b in zip(native, lua)]
    ratio = statistics.median(ratios)
    cpu_ratio = statistics.median(cpu_ratios)
    lines = [
        "| Measure | nginx module | resty.corvane | Lua ÷ module | Target | Verdict |",
        "|---|---|---|---|---|---|",
        "| Throughput on the 0.5 KB answer, median of %d rounds (req/s) | %.0f | %.0f | %.3f "
        "(rounds: %s) | ≥ 0.9 | %s |" % (
            args.rounds, statistics.median(r["rps"] for r in native),
            statistics.median(r["rps"] for r in lua), ratio,
            ", ".join("%.3f" % r for r in ratios), "PASS" if ratio >= 0.9 else "MISS"),
        "| The gateway's CPU time per request (µs; the ratio is module ÷ Lua) | %.1f | %.1f | "
        "%.3f | | |" % (statistics.median(r["cpu_us"] for r in native),
                         statistics.median(r["cpu_us"] for r in lua), cpu_ratio),
        "| The subrequest alone, unconverted: CPU time per request (µs) | | %.1f | | | |"
        % statistics.median(r["cpu_us"] for r in capture),
        "| p99 latency (ms) | %.2f | %.2f | %.2f | | |" % (
            statistics.median(r["p99_us"] for r in native) / 1000,
            statistics.median(r["p99_us"] for r in lua) / 1000,
            statistics.median(r["p99_us"] for r in lua)
            / statistics.median(r["p99_us"] for r in native)),
    ]
    header = ("nginx %s, %d workers for the gateway and %d for the upstream, wrk with %d "
              "connections, %d s per run; %s, %d CPUs"
              % (subprocess.run([args.nginx, "-v"], capture_output=True, text=True)
                 .stderr.strip().split("/")[-1], args.workers, args.workers, args.connections,
                 args.seconds, datetime.date.today().isoformat(), os.cpu_count()))
    table = "\n".join(lines)
    print(header + "\n\n" + table)
    pathlib.Path(args.results).write_text(
        "# resty.corvane against the nginx module\n\nMade by `scripts/run-lua-bench.sh`: "
        + header + ".\n\n" + table + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
