#!/usr/bin/env python3
"""The Lua path against the nginx module, side by side in one nginx under wrk, on loopback.

One gateway nginx loads both the Corvane module and Debian's Lua module: /convert/ converts the
answer with the module, /lua/ with resty.corvane's serve (its own HTTP client to the same
upstream, then the C API), /cjson/ with the filter a gateway team would write by hand without
Corvane (nginx's proxy, the body gathered in body_filter_by_lua and rewritten with lua-cjson),
and /capture-only/ fetches the answer with an ngx.location.capture subrequest and converts
nothing. The answers are the 0.5 KB example and the same image padded to 64 KB and 4 MB. Rounds
of the four alternate at each size; the ratio of each round is taken within it. Prints a
Markdown table and writes it to LUA_RESULTS.md beside this file (or to --results). Without
lua-cjson (Debian's lua-cjson) the filter's column is left out.

With --baseline DIR (another version's bindings/lua, e.g. `git archive main bindings/lua`
unpacked), /lua-base/ serves with that version beside this one, its modules loaded under the
names base_corvane*, and the table gains its ratios (this ÷ that) from the same rounds.

usage: lua_bench.py --module MODULE --plugin PLUGIN --c-library LIBCORVANE_C
                    [--nginx NGINX] [--seconds S] [--rounds N] [--results FILE]
                    [--baseline DIR]
"""
import argparse
import datetime
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "nginx"))
sys.path.insert(0, str(HERE))
from gateway import HOST, IMAGE, PROVIDER, Gateway  # noqa: E402
from bench import pinned, wrk  # noqa: E402

LUA_MODULES = HERE.parents[1] / "bindings" / "lua"
# Debian's lua-cjson for LuaJIT, under the machine's multiarch directory
CJSON = next(iter(sorted(pathlib.Path("/usr/lib").glob("*/lua/5.1/cjson.so"))), None)
EXAMPLE = HERE.parents[1] / "examples" / "upstream_answer.json"

# The answers' sizes: their label, their file on the upstream and their length (None: the
# example as it is).
SIZES = [("0.5 KB", "answer.json", None), ("64 KB", "answer-64k.json", 64 * 1024),
         ("4 MB", "answer-4m.json", 4 * 1024 * 1024)]


def padded_answer(size):
    """The example answer's image in an answer of `size` bytes: the example's members, then
    an array of 1 KB strings, as a platform's answer with a long usage or metadata part."""
    answer = json.loads(EXAMPLE.read_text())
    head = json.dumps(answer, separators=(",", ":"))[:-1].encode() + b',"padding":['
    item = b'"' + b"x" * 1022 + b'",'
    body = head + item * ((size - len(head) - 3) // len(item))
    body += b'"' + b"y" * (size - len(body) - 4) + b'"]}'
    assert len(body) == size
    return body

LOAD_LUA = """load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
"""

LUA_HTTP = """
    lua_package_path "%(prefix)s/lua/?.lua;;";
    # resty.corvane's counters, under another name than the module's zone (corvane_metrics),
    # so that its answers pay for their counting as a deployment's do
    lua_shared_dict corvane_lua_metrics 1m;
    init_by_lua_block {
        require("resty.corvane.metrics").use_dictionary("corvane_lua_metrics")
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
            # reads of 16 KB from the upstream rather than of a page (the default): a quarter of
            # the receives and of the Lua strings for a large answer (docs/resty-corvane.md)
            lua_socket_buffer_size 16k;
            content_by_lua_block {
                corvane.serve(route, "http://FILES_HOST:FILES_PORT/" .. ngx.var.uri:sub(6))
            }
        }"""

# The hand-written filter, as a gateway team would write it with nginx's proxy and lua-cjson
# alone: a 200's body gathered in the body filter, decoded, and its first image written in
# OpenAI's shape; any other answer, or one without an image, goes on as it came.
CJSON_LOCATION = """
        location /cjson/ {
            proxy_pass http://files/;
            header_filter_by_lua_block {
                if ngx.status == 200 then
                    ngx.ctx.gather = {}
                    ngx.header["Content-Length"] = nil
                end
            }
            body_filter_by_lua_block {
                local parts = ngx.ctx.gather
                if not parts then
                    return
                end
                local piece = ngx.arg[1]
                if piece ~= "" then
                    parts[#parts + 1] = piece
                end
                if not ngx.arg[2] then
                    ngx.arg[1] = nil
                    return
                end
                local body = table.concat(parts)
                local answer = cjson.decode(body)
                local image = type(answer) == "table" and type(answer.output) == "table"
                    and type(answer.output.choices) == "table"
                    and type(answer.output.choices[1]) == "table"
                    and type(answer.output.choices[1].message) == "table"
                    and type(answer.output.choices[1].message.content) == "table"
                    and type(answer.output.choices[1].message.content[1]) == "table"
                    and answer.output.choices[1].message.content[1].image
                if type(image) == "string" then
                    body = '{"created":' .. ngx.time() .. ',"data":[{"url":'
                        .. cjson.encode(image) .. '}]}'
                end
                ngx.arg[1] = body
            }
        }"""


# Another version of serve beside this one (--baseline), with the same settings.
BASE_LOCATION = """
        location /lua-base/ {
            lua_socket_buffer_size 16k;
            content_by_lua_block {
                base_serve.serve(route, "http://FILES_HOST:FILES_PORT/" .. ngx.var.uri:sub(11))
            }
        }"""
BASE_INIT = """
        require("base_corvane.metrics").use_dictionary("corvane_lua_metrics")
        base_serve = require "base_corvane.serve"
"""


def copy_baseline(tree, into):
    """The modules of `tree` (a bindings/lua directory) under `into` as base_corvane*: each
    require of resty.corvane* renamed, so that both versions load side by side."""
    for source in (pathlib.Path(tree) / "resty").rglob("*.lua"):
        relative = source.relative_to(pathlib.Path(tree) / "resty")
        target = into / str(relative).replace("corvane", "base_corvane", 1)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(source.read_text().replace('"resty.corvane', '"base_corvane'))


class Both(Gateway):
    """The nginx module's gateway with the Lua module and resty.corvane beside it."""

    def __init__(self, nginx, module, plugin, c_library, with_cjson, baseline=None, **options):
        self.with_cjson = with_cjson
        self.baseline = baseline
        super().__init__(nginx, module, plugin,
                         extra=LUA_LOCATIONS + (CJSON_LOCATION if with_cjson else "")
                         + (BASE_LOCATION if baseline else ""), **options)
        library = self.prefix / "lib" / os.path.basename(c_library)
        shutil.copy(c_library, library)
        shutil.copytree(LUA_MODULES, self.prefix / "lua")
        if baseline:
            copy_baseline(baseline, self.prefix / "lua")
        self.env["CORVANE_C_LIBRARY"] = str(library)

    def config_text(self, **overrides):
        text = super().config_text(**overrides).replace("FILES_PORT", str(self.files_port))
        text = text.replace("FILES_HOST", HOST)
        lua = LUA_HTTP % dict(prefix=self.prefix, plugin=self.plugin, provider=PROVIDER)
        if self.with_cjson:
            lua = lua.replace("init_by_lua_block {",
                              'init_by_lua_block {\n        cjson = require "cjson.safe"', 1)
        if self.baseline:
            lua = lua.replace("init_by_lua_block {", "init_by_lua_block {" + BASE_INIT, 1)
        return LOAD_LUA + text.replace("http {\n", "http {\n" + lua, 1)


def same_answer(body, expected):
    """Whether a converted answer says what the module's says, but for the time."""
    try:
        answer = json.loads(body)
    except ValueError:
        return False
    return isinstance(answer, dict) and answer.get("data") == expected.get("data")


def median(values):
    return statistics.median(values) if values else float("nan")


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
    parser.add_argument("--sizes", default=",".join(size for size, _, _ in SIZES),
                        help="the answers to measure, of %s" % ", ".join(s for s, _, _ in SIZES))
    parser.add_argument("--baseline", help="another version's bindings/lua to run beside")
    args = parser.parse_args()
    sizes = [s for s in SIZES if s[0] in args.sizes.split(",")]
    with_cjson = CJSON is not None
    if not with_cjson:
        print("lua-cjson is not installed: the hand-written filter is left out")

    paths = [("module", "/convert/"), ("lua", "/lua/"), ("capture", "/capture-only/")]
    if with_cjson:
        paths.insert(2, ("cjson", "/cjson/"))
    if args.baseline:
        paths.insert(2, ("base", "/lua-base/"))
    runs = {(size, name): [] for size, _, _ in sizes for name, _ in paths}
    with Gateway(args.nginx, args.module, args.plugin, workers=args.workers,
                 wrapper=pinned([], 1)) as upstream, \
            Both(args.nginx, args.module, args.plugin, args.c_library, with_cjson,
                 workers=args.workers, files_port=upstream.upstream_port,
                 baseline=args.baseline, wrapper=pinned([], 0)) as gateway:
        for _, name, length in SIZES:
            if length:
                (upstream.prefix / "html" / name).write_bytes(padded_answer(length))
        expected = {"data": [{"url": IMAGE}]}
        # every converting path answers the same image
        for _, name, _ in sizes:
            for label, prefix in paths:
                if label == "capture":
                    continue
                status, _, body = gateway.request("GET", prefix + name)
                if status != 200 or not same_answer(body, expected):
                    raise RuntimeError("%s%s answers %d %r" % (prefix, name, status, body[:200]))
                wrk(gateway, prefix + name, 1, args.connections)  # warm-up
        for _ in range(args.rounds):
            for size, name, _ in sizes:
                for label, prefix in paths:
                    runs[size, label].append(wrk(gateway, prefix + name, args.seconds,
                                                 args.connections))

    def ratios(size, top, bottom, key="rps"):
        return [a[key] / b[key] for a, b in zip(runs[size, top], runs[size, bottom])]

    def verdict(value, target):
        return "PASS" if value >= target else "MISS"

    lines = [
        "| Answer | Measure | nginx module | resty.corvane | lua-cjson filter | resty.corvane "
        "÷ module (target ≥ 0.8) | resty.corvane ÷ lua-cjson (target ≥ 1) |",
        "|---|---|---|---|---|---|---|",
    ]
    verdicts = []
    for size, _, _ in sizes:
        module_ratio = ratios(size, "lua", "module")
        cjson_ratio = ratios(size, "lua", "cjson") if with_cjson else []
        verdicts.append("%s: %s × module %s, %s × lua-cjson %s" % (
            size, "%.3f" % median(module_ratio), verdict(median(module_ratio), 0.8),
            "%.3f" % median(cjson_ratio) if with_cjson else "—",
            verdict(median(cjson_ratio), 1.0) if with_cjson else "not measured"))
        lines.append("| %s | throughput, median of %d rounds (req/s) | %.0f | %.0f | %s | "
                     "**%.3f** %s (rounds: %s) | %s |" % (
                         size, args.rounds, median(r["rps"] for r in runs[size, "module"]),
                         median(r["rps"] for r in runs[size, "lua"]),
                         "%.0f" % median(r["rps"] for r in runs[size, "cjson"])
                         if with_cjson else "—",
                         median(module_ratio), verdict(median(module_ratio), 0.8),
                         ", ".join("%.3f" % r for r in module_ratio),
                         "**%.3f** %s (rounds: %s)" % (
                             median(cjson_ratio), verdict(median(cjson_ratio), 1.0),
                             ", ".join("%.3f" % r for r in cjson_ratio))
                         if with_cjson else "—"))
        # CPU ratios: the other's time ÷ resty.corvane's, so that above 1 is resty.corvane
        # the cheaper
        lines.append("| %s | the gateway's CPU time per request (µs) | %.1f | %.1f | %s | "
                     "%.3f (module ÷ Lua) | %s |" % (
                         size, median(r["cpu_us"] for r in runs[size, "module"]),
                         median(r["cpu_us"] for r in runs[size, "lua"]),
                         "%.1f" % median(r["cpu_us"] for r in runs[size, "cjson"])
                         if with_cjson else "—",
                         median(ratios(size, "module", "lua", "cpu_us")),
                         "%.3f (lua-cjson ÷ Lua)" % median(ratios(size, "cjson", "lua",
                                                                  "cpu_us"))
                         if with_cjson else "—"))
        lines.append("| %s | p99 latency (ms) | %.2f | %.2f | %s | | |" % (
            size, median(r["p99_us"] for r in runs[size, "module"]) / 1000,
            median(r["p99_us"] for r in runs[size, "lua"]) / 1000,
            "%.2f" % (median(r["p99_us"] for r in runs[size, "cjson"]) / 1000)
            if with_cjson else "—"))
        lines.append("| %s | an ngx.location.capture subrequest alone, unconverted: CPU time "
                     "per request (µs) | | %.1f | | | |"
                     % (size, median(r["cpu_us"] for r in runs[size, "capture"])))
        if args.baseline:
            lines.append("| %s | the baseline's serve (--baseline): throughput ratio this ÷ "
                         "baseline, CPU ratio baseline ÷ this | | %.3f (rounds: %s) | | | "
                         "CPU %.3f (%.1f µs) |" % (
                             size, median(ratios(size, "lua", "base")),
                             ", ".join("%.3f" % r for r in ratios(size, "lua", "base")),
                             median(ratios(size, "base", "lua", "cpu_us")),
                             median(r["cpu_us"] for r in runs[size, "base"])))
    header = ("nginx %s, %d workers for the gateway and %d for the upstream, wrk with %d "
              "connections, %d s per run; %s, %d CPUs"
              % (subprocess.run([args.nginx, "-v"], capture_output=True, text=True)
                 .stderr.strip().split("/")[-1], args.workers, args.workers, args.connections,
                 args.seconds, datetime.date.today().isoformat(), os.cpu_count()))
    table = "\n".join(lines)
    summary = "\n".join("- " + v for v in verdicts)
    print(header + "\n\n" + table + "\n\n" + summary)
    pathlib.Path(args.results).write_text(
        "# resty.corvane against the nginx module and a hand-written lua-cjson filter\n\n"
        "Made by `scripts/run-lua-bench.sh`: " + header + ". The rounds' ratios are taken "
        "within each round, where the paths ran one after the other on the same nginx. "
        "resty.corvane's location reads the upstream with `lua_socket_buffer_size 16k` "
        "(docs/resty-corvane.md, \"Speed\") and counts every answer into "
        "`lua_shared_dict corvane_lua_metrics` (the module's zone holds the name "
        "`corvane_metrics`), as a deployment's does."
        + (" The baseline's row is another version's serve (`BASELINE`, lua_bench.py "
           "--baseline), in a location of its own in the same nginx, its rounds interleaved "
           "with this one's." if args.baseline else "") + "\n\n"
        + table + "\n\n" + summary + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
