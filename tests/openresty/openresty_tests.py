#!/usr/bin/env python3
"""Tests of resty.corvane with real nginx: Debian's nginx with its Lua module
(libnginx-mod-http-lua, lua-resty-core), serving through resty.corvane's `serve` on free
loopback ports, the same answers as the nginx module's; a refused provider and a C library of
another major version at start;
the Lua path under valgrind; and `run`, which keeps the gateway up while a command (the
official client's test) runs against it.

usage: openresty_tests.py --nginx NGINX --c-library LIBCORVANE_C --plugin PLUGIN
                          [--other-c-library LIBRARY] SUITE [-- COMMAND...]
SUITE: answers | valgrind | run
"""
import argparse
import os
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "nginx"))
from gateway import (HOST, IMAGE, LARGE_IMAGE, OTHER_PROVIDER, PREAMBLE, PROVIDER,  # noqa: E402
                     Gateway, converted, error_answer)
# the nginx module's texts, checks of an answer, results and valgrind settings
from nginx_tests import (BROKEN_TEXT, UPSTREAM_ANSWER, VALGRIND, Results,  # noqa: E402
                         failures_logged_without_secrets, fatal_failure, json_answer, passed_on,
                         refused, run_answers, run_beside, unchanged,
                         valgrind_verdict)

LUA_MODULES = HERE.parents[1] / "bindings" / "lua"
LUA_MODULE_DIR = "/usr/lib/nginx/modules"

CONFIG = """
load_module {lua_modules}/ndk_http_module.so;
load_module {lua_modules}/ngx_http_lua_module.so;
""" + PREAMBLE + """
    lua_package_path "{prefix}/lua/?.lua;;";
    # Read once, before the workers start: a provider the plugin refuses fails `nginx -t`.
    init_by_lua_block {{
        corvane = require "resty.corvane"
        local plugin = assert(corvane.load("{plugin}"))
        routes = {{
            convert = assert(plugin:route([=[{provider}]=])),
            other = assert(plugin:route([=[{other_provider}]=])),
        }}
        -- the upstream's path for a request under `prefix`
        function upstream(prefix)
            return "/upstream/" .. ngx.var.uri:sub(#prefix + 1)
        end
    }}

    upstream files {{
        server {host}:{upstream_port};
        keepalive 32;
        # A single-process nginx (the valgrind run) stops at QUIT only once its cached upstream
        # connections have timed out: 60 s by default.
        keepalive_timeout 2s;
    }}

    server {{
        listen {host}:{upstream_port};
        root {prefix}/html;
        location = /bad-request {{
            return 400 '{{"code":"InvalidParameter","message":"size must be 1024*1024"}}';
        }}
        # a broken answer that asks to be retried and cached, which our 502 must not repeat
        location /retrying/ {{
            alias {prefix}/html/;
            add_header x-should-retry true;
            add_header Cache-Control "max-age=60";
            add_header Retry-After 30;
            add_header Set-Cookie "session=upstream";
            expires 60s;
        }}
    }}

    server {{
        listen {host}:{port};

        # The upstream's answer, fetched by the Lua locations below.
        location /upstream/ {{
            internal;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Accept-Encoding "";
            # the upstream serves files, which take GET only
            proxy_method GET;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
            proxy_pass http://files/;
        }}
        location /convert/ {{
            content_by_lua_block {{ corvane.serve(routes.convert, upstream("/convert/")) }}
        }}
        location /other/ {{
            content_by_lua_block {{ corvane.serve(routes.other, upstream("/other/")) }}
        }}
        location /large/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, upstream("/large/"),
                              {{ max_body_size = 64 * 1024 * 1024 }})
            }}
        }}
        location = /v1/images/generations {{
            content_by_lua_block {{ corvane.serve(routes.convert, "/upstream/answer.json") }}
        }}
        location = /broken/v1/images/generations {{
            content_by_lua_block {{ corvane.serve(routes.convert, "/upstream/broken.json") }}
        }}
        location = /retrying/v1/images/generations {{
            content_by_lua_block {{ corvane.serve(routes.convert, "/upstream/retrying/broken.json") }}
        }}
    }}
}}
"""


class OpenResty(Gateway):
    """Debian's nginx with its Lua module and resty.corvane over the C API, in a scratch
    prefix: the nginx module's Gateway with a configuration of its own."""

    def __init__(self, nginx, c_library, plugin, provider=PROVIDER, **options):
        super().__init__(nginx, module="", plugin=plugin, **options)
        self.provider = provider
        # Copies in the prefix, readable by nginx's workers wherever the build lies; the C API
        # is loaded by the path in CORVANE_C_LIBRARY.
        lib = self.prefix / "lib"
        self.c_library = str(lib / os.path.basename(c_library))
        shutil.copy(c_library, self.c_library)
        shutil.copytree(LUA_MODULES, self.prefix / "lua")
        self.env["CORVANE_C_LIBRARY"] = self.c_library

    def listening_ports(self):
        # its configuration has no HTTP/2 listener
        return (self.port, self.upstream_port)

    def config_text(self, **overrides):
        values = dict(host=HOST, lua_modules=LUA_MODULE_DIR, plugin=self.plugin, workers=self.workers,
                      prefix=self.prefix, port=self.port, upstream_port=self.upstream_port,
                      log_level=self.log_level, provider=self.provider,
                      other_provider=OTHER_PROVIDER)
        values.update(overrides)
        return CONFIG.format(**values)


# name, method, path, status, exact body, check of the headers: the nginx module's answers
ANSWERS = [
    ("the example answer is converted", "GET", "/convert/answer.json", 200,
     converted(IMAGE), json_answer),
    ("the client's request is a POST", "POST", "/v1/images/generations", 200,
     converted(IMAGE), json_answer),
    ("another endpoint's provider leaves the body unchanged", "GET", "/other/answer.json", 200,
     UPSTREAM_ANSWER, unchanged),
    ("a broken upstream answer is a 502 with the plugin's text", "GET", "/convert/broken.json",
     502, error_answer(BROKEN_TEXT), refused),
    ("an answer without the image is a 502", "GET", "/convert/no-image.json", 502,
     error_answer("image field is not found"), refused),
    ("an upstream 400 passes through", "GET", "/convert/bad-request", 400,
     b'{"code":"InvalidParameter","message":"size must be 1024*1024"}', passed_on),
    ("an upstream 404 passes through", "GET", "/convert/missing.json", 404, None, passed_on),
    ("an answer over max_body_size is a 502", "GET", "/convert/large.json", 502,
     error_answer("the upstream answer is larger than max_body_size"), refused),
]

LARGE_ANSWERS = [
    ("a 40 MB answer is converted", "GET", "/large/large.json", 200, converted(LARGE_IMAGE),
     json_answer),
]


def suite_answers(args, results):
    with OpenResty(args.nginx, args.c_library, args.plugin, with_large=True) as gateway:
        bodies = run_answers(gateway, results, ANSWERS + LARGE_ANSWERS)
        failures_logged_without_secrets(results, gateway.log(), bodies)

    fatal_failure(results,
                  lambda env: OpenResty(args.nginx, args.c_library, args.plugin, env=env))

    # What init_by_lua refuses stops nginx at start with its text (the Lua module runs
    # init_by_lua when nginx starts, not for `nginx -t`): a provider the plugin refuses, and a C
    # library of another major version than resty.corvane's (whose corvane_version() gives
    # CORVANE_FAKE_VERSION).
    refusals = [
        ("a provider the plugin refuses",
         dict(c_library=args.c_library, provider='{"name":"a","api_url":"b"}'),
         "Failed to deserialize model provider value: "
         "Error(\"missing field `weight`\", line: 0, column: 0)"),
        ("a C library of another major version",
         dict(c_library=args.other_c_library, env={"CORVANE_FAKE_VERSION": "1.0.0"}),
         "resty.corvane 0.1.0 cannot use the C library {c_library} of version 1.0.0: "
         "it understands 0.1.x only"),
    ]
    for name, options, expected in refusals:
        gateway = OpenResty(args.nginx, plugin=args.plugin, **options)
        expected = expected.format(c_library=gateway.c_library)
        try:
            gateway.start()
            output = None
        except RuntimeError:
            output = gateway.startup_output()
        finally:
            gateway.stop()
            shutil.rmtree(gateway.prefix, ignore_errors=True)
        if output is None:
            problems = ["nginx started"]
        else:
            problems = [] if expected in output else ["no text %r in:\n%s" % (expected, output)]
        results.check("nginx does not start with %s; its text says why" % name, problems)


def suite_valgrind(args, results):
    gateway = OpenResty(args.nginx, args.c_library, args.plugin, workers=1, master=False,
                        with_large=True, start_timeout=120.0)
    log_file = gateway.prefix / "valgrind.log"
    gateway.wrapper = VALGRIND + ["--log-file=%s" % log_file,
                                  "--suppressions=%s" % (HERE.parent / "nginx" / "valgrind.supp"),
                                  "--suppressions=%s" % (HERE / "valgrind.supp")]
    try:
        gateway.start()
        run_answers(gateway, results, ANSWERS + LARGE_ANSWERS)
    finally:
        gateway.stop(timeout=120.0)  # valgrind's leak check takes its time at exit
    valgrind_verdict(gateway, log_file, results)


def suite_run(args):
    return run_beside(OpenResty(args.nginx, args.c_library, args.plugin), args.command)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--c-library", required=True)
    parser.add_argument("--other-c-library",
                        help="a library whose corvane_version() gives CORVANE_FAKE_VERSION")
    parser.add_argument("--plugin", required=True)
    parser.add_argument("suite", choices=["answers", "valgrind", "run"])
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    if args.suite == "run":
        return suite_run(args)
    results = Results()
    globals()["suite_" + args.suite](args, results)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
