#!/usr/bin/env python3
"""The client's side of a request through resty.corvane's `serve` in Debian's nginx with its Lua
module: the nginx module's tables of accepted and refused requests (tests/nginx/request_tests.py)
on locations of the same paths, over HTTP/1.1 (plain, chunked, kept in nginx's file) and HTTP/2,
against the same loopback stand-in for the platform, which checks every request it receives;
the same answers as the module's, and the stand-in saw no refused request. Then what the logs
say. `run` keeps the gateway up while the official openai client's test runs against it.

usage: openresty_request_tests.py --nginx NGINX --c-library LIBCORVANE_C --plugin PLUGIN
                                  requests | valgrind | run -- COMMAND...
"""
import argparse
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "nginx"))
from gateway import API_KEY, HOST, PREAMBLE, PROVIDER, free_port  # noqa: E402
from nginx_tests import Results  # noqa: E402
from openresty_tests import LUA_MODULE_DIR, OpenResty  # noqa: E402
from request_tests import (CLIENT_AUTHORIZATION, KEYLESS_PROVIDER, PLATFORM_PATH,  # noqa: E402
                           REFUSED, RequestClient, StandIn, run_accepted, run_client, run_h2,
                           run_refused, under_valgrind)

# The locations of the module's request tests, each serving as its namesake does there.
CONFIG = """
load_module {lua_modules}/ndk_http_module.so;
load_module {lua_modules}/ngx_http_lua_module.so;
""" + PREAMBLE + """
    lua_package_path "{prefix}/lua/?.lua;;";
    lua_socket_keepalive_timeout 2s;
    log_format requests escape=json
        '{{"uri":"$uri","status":$status,"authorization":"$http_authorization"}}';
    init_by_lua_block {{
        corvane = require "resty.corvane"
        local plugin = assert(corvane.load("{plugin}"))
        routes = {{
            key = assert(plugin:route([=[{provider}]=])),
            keyless = assert(plugin:route([=[{keyless}]=])),
            -- a key no header carries: the module's nginx -t refuses it, a route here is made
            unsendable = assert(plugin:route([=[{unsendable}]=])),
        }}
        platform = "http://{host}:{stand_in}"
    }}

    server {{
        listen {host}:{requests_port};
        listen {host}:{requests_h2_port} http2;
        access_log {prefix}/requests.log requests;
        # nginx refuses a body over client_max_body_size before Lua runs: the module's answer
        error_page 413 = @too_large;

        location = /v1/images/generations {{
            content_by_lua_block {{ corvane.serve(routes.key, platform .. "/key{platform_path}") }}
        }}
        location = /keyless/v1/images/generations {{
            content_by_lua_block {{
                corvane.serve(routes.keyless, platform .. "/keyless{platform_path}")
            }}
        }}
        location = /off/v1/images/generations {{
            content_by_lua_block {{
                corvane.serve(routes.key, platform .. "/off{platform_path}",
                              {{ request_conversion = false }})
            }}
        }}
        location = /unsendable/v1/images/generations {{
            content_by_lua_block {{
                corvane.serve(routes.unsendable, platform .. "/key{platform_path}")
            }}
        }}
        location = /in-file/v1/images/generations {{
            client_body_in_file_only clean;
            content_by_lua_block {{ corvane.serve(routes.key, platform .. "/key{platform_path}") }}
        }}
        location = /small/v1/images/generations {{
            client_max_body_size 64;
            content_by_lua_block {{ corvane.serve(routes.key, platform .. "/key{platform_path}") }}
        }}
        # the platform unreachable: serve's 502 goes to a location that serves again, which
        # sends the client's body converted once
        location = /retry/v1/images/generations {{
            error_page 502 = @platform;
            content_by_lua_block {{
                corvane.serve(routes.key, "http://{host}:{unreachable}/key{platform_path}")
            }}
        }}
        location @platform {{
            content_by_lua_block {{ corvane.serve(routes.key, platform .. ngx.var.uri) }}
        }}
        location @too_large {{
            content_by_lua_block {{ corvane.too_large() }}
        }}
    }}
}}
"""


UNSENDABLE_KEY = "sk-broken key"
UNSENDABLE_PROVIDER = json.dumps(dict(json.loads(PROVIDER), api_key=UNSENDABLE_KEY),
                                 separators=(",", ":"))
UNSENDABLE_ANSWER = (500, json.dumps({"error": {
    "message": "the provider's api_key cannot be sent in a header: it must be printable ASCII "
               "without spaces", "type": "server_error", "param": None, "code": None}},
    separators=(",", ":")).encode())


class RequestOpenResty(RequestClient, OpenResty):
    """resty.corvane's test nginx with the request tests' locations alone."""

    def __init__(self, nginx, c_library, plugin, stand_in, **options):
        super().__init__(nginx, c_library, plugin, **options)
        self.requests_port = free_port()
        self.requests_h2_port = free_port()
        self.stand_in = stand_in

    def listening_ports(self):
        return (self.requests_port, self.requests_h2_port)

    def config_text(self, **overrides):
        values = dict(host=HOST, lua_modules=LUA_MODULE_DIR, plugin=self.plugin,
                      workers=self.workers, prefix=self.prefix, log_level=self.log_level,
                      provider=PROVIDER,
                      keyless=KEYLESS_PROVIDER, unsendable=UNSENDABLE_PROVIDER,
                      stand_in=self.stand_in.port,
                      requests_port=self.requests_port, requests_h2_port=self.requests_h2_port,
                      platform_path=PLATFORM_PATH, unreachable=free_port())
        values.update(overrides)
        return CONFIG.format(**values)


def unsendable_key(gateway, stand_in, results):
    """A route whose api_key no header carries converts nothing: a 500 of the gateway's own for
    each request, and nothing goes upstream (nor the key into the answer)."""
    before = stand_in.count()
    status, fields, answer = gateway.post("/unsendable/v1/images/generations",
                                          b'{"prompt":"a fox"}')
    problems = [] if (status, answer) == UNSENDABLE_ANSWER else [
        "answered %d %r" % (status, answer)]
    if fields.get("cache-control") != "no-store" or \
            fields.get("content-length") != str(len(answer)):
        problems.append("headers %r" % fields)
    if stand_in.count() != before:
        problems.append("the stand-in saw the request")
    results.check("a provider's key no header carries: a 500, nothing upstream", problems)


def requests_through(gateway, stand_in, results):
    run_accepted(gateway, stand_in, results)
    run_refused(gateway, stand_in, results)
    run_h2(gateway, stand_in, results)
    unsendable_key(gateway, stand_in, results)


def logs(gateway, results):
    """Each refusal logged with its text, as the module logs it; the provider's key in no log;
    $http_authorization nothing once the provider's key took the client's place (as with the
    module), else the client's."""
    gateway.stop()
    lines = [json.loads(line) for line in
             (gateway.prefix / "requests.log").read_text().splitlines()]
    problems = []
    for log in (gateway.prefix / "requests.log", gateway.prefix / "error.log"):
        text = log.read_text(errors="replace")
        if API_KEY in text or UNSENDABLE_KEY in text:
            problems.append("a provider's key is in %s" % log.name)
    passing = ("/keyless/v1/images/generations", "/off/v1/images/generations")
    for line in lines:
        replaced = line["status"] == 200 and line["uri"] not in passing
        if line["authorization"] != ("" if replaced else CLIENT_AUTHORIZATION):
            problems.append("$http_authorization %r for %r" % (line["authorization"], line))
    if not lines:
        problems.append("the access log is empty")
    error_log = gateway.log()
    for _, _, _, _, (_, answer) in REFUSED:
        line = "corvane: the request was refused: " + json.loads(answer)["error"]["message"]
        if line not in error_log:
            problems.append("no line %r in the error log" % line)
    results.check("the logs: each refusal with its text, never the provider's key", problems)


def suite_requests(args, results):
    with StandIn() as stand_in:
        gateway = RequestOpenResty(args.nginx, args.c_library, args.plugin, stand_in)
        with gateway:
            requests_through(gateway, stand_in, results)
            logs(gateway, results)


def suite_valgrind(args, results):
    with StandIn() as stand_in:
        gateway = RequestOpenResty(args.nginx, args.c_library, args.plugin, stand_in, workers=1,
                                   master=False, start_timeout=120.0)
        under_valgrind(gateway, [HERE.parent / "nginx" / "valgrind.supp", HERE / "valgrind.supp"],
                       lambda: requests_through(gateway, stand_in, results), results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--c-library", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("suite", choices=["requests", "valgrind", "run"])
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    results = Results()
    if args.suite == "run":
        with StandIn() as stand_in:
            return run_client(RequestOpenResty(args.nginx, args.c_library, args.plugin,
                                               stand_in), stand_in, args.command, results)
    globals()["suite_" + args.suite](args, results)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
