#!/usr/bin/env python3
"""resty.corvane gives the texts of tests/text_cases.json as every host does: Debian's nginx with
its Lua module makes a route of each case's provider when it starts, as a site's init_by_lua
does, and a request converts each case's answer on its route; the refusals and the plugin's
failures must be the table's texts, byte for byte.

usage: text_cases_tests.py --nginx NGINX --c-library LIBCORVANE_C --plugin PLUGIN
"""
import argparse
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "nginx"))
from gateway import HOST, PREAMBLE  # noqa: E402
from nginx_tests import Results  # noqa: E402
from openresty_tests import LUA_MODULE_DIR, OpenResty  # noqa: E402

TEXT_CASES = json.loads((HERE.parent / "text_cases.json").read_text())["cases"]

CONFIG = """
load_module {lua_modules}/ndk_http_module.so;
load_module {lua_modules}/ngx_http_lua_module.so;
""" + PREAMBLE + """
    lua_package_path "{prefix}/lua/?.lua;;";
    # Every case's route, made before the workers start: the route, or nil and its refusal.
    init_by_lua_block {{
        local corvane = require "resty.corvane"
        local plugin = assert(corvane.load("{plugin}"))
        cases = dofile("{prefix}/cases.lua")
        for _, case in ipairs(cases) do
            case.route, case.refusal = plugin:route(case.provider)
        end
    }}

    server {{
        listen {host}:{port};
        # Each case's outcome and text: "<outcome> <length>\\n<text>\\n", in the table's order.
        location = /texts {{
            content_by_lua_block {{
                for _, case in ipairs(cases) do
                    local outcome, text = "refused", case.refusal
                    if case.route then
                        outcome, text = case.route:convert(case.body)
                    end
                    text = text or ""
                    ngx.print(outcome, " ", #text, "\\n", text, "\\n")
                end
            }}
        }}
    }}
}}
"""


def lua_string(text):
    """A Lua string literal of `text`'s UTF-8 bytes, each written as a decimal escape."""
    return '"' + "".join("\\%03d" % byte for byte in text.encode()) + '"'


class TextsGateway(OpenResty):
    """resty.corvane's test nginx with a configuration of one location, for the table."""

    def __init__(self, nginx, c_library, plugin):
        super().__init__(nginx, c_library, plugin, workers=1)
        (self.prefix / "cases.lua").write_text("return {\n" + "".join(
            "  { provider = %s, body = %s },\n"
            % (lua_string(case["provider"]), lua_string(case.get("body", "")))
            for case in TEXT_CASES) + "}\n")

    def listening_ports(self):
        return (self.port,)

    def config_text(self, **overrides):
        values = dict(lua_modules=LUA_MODULE_DIR, plugin=self.plugin, workers=self.workers,
                      prefix=self.prefix, host=HOST, port=self.port, log_level=self.log_level)
        values.update(overrides)
        return CONFIG.format(**values)


def answers_of(body):
    """The (outcome, text) pairs of the /texts answer."""
    answers = []
    while body:
        head, body = body.split(b"\n", 1)
        outcome, length = head.split(b" ")
        text, body = body[:int(length)], body[int(length) + 1:]
        answers.append((outcome.decode(), text.decode("utf-8", "replace")))
    return answers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--c-library", required=True)
    parser.add_argument("--plugin", required=True)
    args = parser.parse_args()
    results = Results()
    with TextsGateway(args.nginx, args.c_library, args.plugin) as gateway:
        status, _, body = gateway.request("GET", "/texts")
    answers = answers_of(body) if status == 200 else []
    if len(answers) != len(TEXT_CASES):
        results.check("every case is answered", ["status %d, %d answers of %d: %r"
                                                 % (status, len(answers), len(TEXT_CASES), body)])
    for case, got in zip(TEXT_CASES, answers):
        expected = (case["outcome"], case["text"])
        results.check(case["name"], [] if got == expected else ["%r, not %r" % (got, expected)])
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
