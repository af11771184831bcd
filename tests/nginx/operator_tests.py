#!/usr/bin/env python3
"""The module as operators run it, with real nginx: what is converted under a provider set at
the server level (static files, `return` and `off` are not), the access log's variables for
every outcome, the error log's levels and its lines for a text with control bytes, the platform's errors in the OpenAI shape, and
`nginx -t` on the new directives' bad values and on a plugin of another major version.

usage: operator_tests.py --nginx NGINX --module MODULE --plugin PLUGIN
                         --misbehaving-plugin PLUGIN --other-major-plugin PLUGIN
"""
import argparse
import json
import re
import sys
import time

from gateway import (HOST, IMAGE, PLATFORM_ERRORS, PROVIDER, FaultyUpstream, Gateway,
                     client_address, converted, error_answer, free_port, platform_error)
from nginx_tests import (BROKEN_TEXT, ENCODED_TEXT, ENDED_TEXT, OVERSIZE_TEXT,
                         PLATFORM_ANSWERS, UPSTREAM_ANSWER, Results, run_answers)

LOG_FORMAT = """
    log_format corvane escape=json
        '{{"uri":"$request_uri","status":"$status","corvane_status":"$corvane_status",'
        '"corvane_reason":"$corvane_reason","corvane_error":"$corvane_error",'
        '"corvane_time":"$corvane_time"}}';
"""

# A server whose provider is set for all it serves: its static files, its `return` and its
# `off` location are not converted.
STEERED_SERVER = """
    server {{
        listen {host}:{port};
        server_name steered;
        access_log {prefix}/access.log corvane;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header Accept-Encoding "";
        proxy_method GET;
        corvane_provider '{provider}';

        location /static/ {{
            alias {prefix}/html/;
        }}
        location = /returns {{
            return 200 '{answer}';
        }}
        # the platform's error whose message holds a newline and an escape
        location = /control-message {{
            return 400 '{{"code":"Forged","message":"line\\\\nforged [error] line\\\\u001b[31m"}}';
        }}
        location /proxied/ {{
            proxy_pass http://{host}:{upstream_port}/;
            location /proxied/off/ {{
                corvane_provider off;
                proxy_pass http://{host}:{upstream_port}/;
            }}
        }}
    }}
"""

LEVELS = ("info", "notice", "warn", "error")

GATEWAY_LOCATIONS = """
        access_log {prefix}/access.log corvane;
        location /passes/ {{
            corvane_provider '{provider}';
            corvane_upstream_errors pass;
            proxy_pass http://files/;
        }}
        location = /convert/control-message {{
            corvane_provider '{provider}';
            proxy_set_header Host steered;
            proxy_pass http://{host}:{port}/control-message;
        }}
        # nothing listens there: nginx answers 502 itself
        location /unreachable/ {{
            corvane_provider '{provider}';
            proxy_pass http://{host}:{closed_port}/;
        }}
""" + "".join("""
        location /level-%s/ {{
            corvane_provider '{provider}';
            corvane_log_level %s;
            # the upstream's /gzip/ then answers compressed, which is refused
            proxy_set_header Connection "";
            proxy_set_header Content-Length "";
            proxy_set_header Accept-Encoding gzip;
            proxy_pass http://files/;
        }}""" % (level, level) for level in LEVELS)


def gateway(args, plugin=None, **settings):
    answer = UPSTREAM_ANSWER.decode().replace("\n", "")
    probe = Gateway(args.nginx, args.module, plugin or args.plugin, **settings)
    values = dict(host=HOST, port=probe.port, prefix=probe.prefix, provider=PROVIDER,
                  upstream_port=probe.upstream_port, answer=answer, closed_port=free_port())
    probe.http_extra = LOG_FORMAT.format() + STEERED_SERVER.format(**values)
    probe.extra = GATEWAY_LOCATIONS.format(**values)
    return probe


def access_log_entry(gw, uri, count):
    """The access log's line of the `count`-th request for `uri`, as a JSON object; nginx
    writes it once the request ends, which may be just after the client has the answer."""
    path = gw.prefix / "access.log"
    deadline = time.monotonic() + 10
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        entries = [entry for entry in map(json.loads, lines) if entry["uri"] == uri]
        if len(entries) >= count or time.monotonic() > deadline:
            return entries[count - 1] if len(entries) >= count else None
        time.sleep(0.01)


def wait_for_log(gw, pattern):
    """The error log's matches of `pattern`, once there is one (or after 10 s)."""
    deadline = time.monotonic() + 10
    while True:
        found = re.findall(pattern, gw.log())
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.01)


# seconds with microseconds
TIME = re.compile(r"\d+\.\d{6}")

# host, path, status, body (None: any), $corvane_status, $corvane_reason, $corvane_error,
# whether a time shows
OUTCOMES = [
    ("gateway", "/convert/answer.json", 200, converted(IMAGE), "converted", "", "", True),
    ("gateway", "/other/answer.json", 200, UPSTREAM_ANSWER, "unchanged", "", "", True),
    ("gateway", "/convert/broken.json", 502, error_answer(BROKEN_TEXT), "failed",
     "plugin_error", BROKEN_TEXT, True),
    ("gateway", "/small/answer.json", 502, error_answer(OVERSIZE_TEXT), "refused", "too_large",
     OVERSIZE_TEXT, False),
    ("gateway", "/asks-gzip/gzip/answer.json", 502, error_answer(ENCODED_TEXT), "refused",
     "encoded", ENCODED_TEXT, False),
    # the upstream module's body filter failed on an invalid chunk size: the answer broke off
    ("gateway", "/faulty-unbuffered/bad-chunk", 502, error_answer(ENDED_TEXT), "upstream_failed",
     "upstream_broke_off", ENDED_TEXT, False),
    ("gateway", "/plain/answer.json", 200, UPSTREAM_ANSWER, "", "", "", False),
    ("gateway", "/convert/platform-400", 400, None, "platform_error", "translated",
     PLATFORM_ERRORS[400][1], False),
    ("gateway", "/passes/platform-429", 429, None, "platform_error", "passed", "", False),
    ("gateway", "/convert/not-platform", 503, None, "platform_error", "passed", "", False),
    # a control byte of the upstream's message reaches no log raw
    ("gateway", "/convert/control-message", 400, None, "platform_error", "translated",
     "line\\x0Aforged [error] line\\x1B[31m", False),
    ("gateway", "/unreachable/answer.json", 502, None, "upstream_failed", "upstream_unavailable",
     "", False),
    ("steered", "/static/answer.json", 200, UPSTREAM_ANSWER, "", "", "", False),
    ("steered", "/returns", 200, UPSTREAM_ANSWER.decode().replace("\n", "").encode(), "", "",
     "", False),
    ("steered", "/proxied/answer.json", 200, converted(IMAGE), "converted", "", "", True),
    ("steered", "/proxied/off/answer.json", 200, UPSTREAM_ANSWER, "", "", "", False),
]


def check_outcomes(gw, results, table):
    for host, path, status, body, corvane_status, reason, error, timed in table:
        got_status, _, got_body = gw.request("GET", path, {"Host": host})
        problems = [] if got_status == status else ["status %d, expected %d" % (got_status, status)]
        if body is not None and got_body != body:
            problems.append("body %r, expected %r" % (got_body[:200], body[:200]))
        entry = access_log_entry(gw, path, 1)
        if entry is None:
            problems.append("no access log line")
        else:
            logged = (entry["corvane_status"], entry["corvane_reason"], entry["corvane_error"])
            if logged != (corvane_status, reason, error):
                problems.append("logged $corvane_status, $corvane_reason, $corvane_error %r; "
                                "expected %r" % (logged, (corvane_status, reason, error)))
            if bool(TIME.fullmatch(entry["corvane_time"])) != timed or (
                    not timed and entry["corvane_time"]):
                problems.append("logged $corvane_time %r" % entry["corvane_time"])
        results.check("%s %s: %s" % (host, path, corvane_status or "not converted"), problems)


def suite_outcomes(args, results):
    with FaultyUpstream() as faulty, gateway(args, faulty_port=faulty.port) as gw:
        check_outcomes(gw, results, OUTCOMES)
        problems = []
        client = client_address()
        for level in LEVELS:
            for path, text in [("broken.json", BROKEN_TEXT), ("gzip/answer.json", ENCODED_TEXT)]:
                gw.request("GET", "/level-%s/%s" % (level, path))
                # the line names the request as nginx's own errors do
                line = (re.escape("corvane: the answer was not converted: " + text)
                        + r"(?: while [^,]+)?"
                        + re.escape(", client: %s, server: , request: \"GET /level-%s/"
                                    "%s HTTP/1.1\", upstream: \"http://%s:%d/%s\""
                                    % (client, level, path, HOST, gw.upstream_port, path)))
                found = wait_for_log(gw, r"\[(\w+)\] \d+#\d+: \*\d+ " + line)
                if found != [level]:
                    problems.append("corvane_log_level %s: %s logged at %r"
                                    % (level, path, found))
        results.check("corvane_log_level sets the level of failures and refusals, each line "
                      "names its request", problems)

    # a fatal failure: logged at error whatever corvane_log_level says
    with gateway(args, env={"CORVANE_TEST_CLOCK_SECONDS": "soon"}) as gw:
        text = "CORVANE_TEST_CLOCK_SECONDS is not a whole number"
        check_outcomes(gw, results, [
            ("gateway", "/level-info/answer.json", 500, error_answer(text), "fatal", "fatal", text,
             True)])
        found = wait_for_log(gw, r"\[(\w+)\] .*corvane: the conversion failed fatally: " + text)
        results.check("a fatal failure is logged at error under corvane_log_level info",
                      [] if found == ["error"] else ["logged at %r" % found])


def suite_upstream_errors(args, results):
    with gateway(args) as gw:
        run_answers(gw, results, PLATFORM_ANSWERS)

        # what is not the platform's error, or is not to be translated, goes on as it came
        for name, path, status, body in [
                ("an error that is not the platform's passes unchanged", "/convert/not-platform",
                 503, b"<html><body>service unavailable</body></html>"),
                ("corvane_upstream_errors pass leaves the platform's error alone",
                 "/passes/platform-400", 400, platform_error(400).encode()),
                ("no provider: the platform's error passes", "/plain/platform-429", 429,
                 platform_error(429).encode()),
                ("a chunked error over corvane_max_body_size passes whole", "/small/chunked-error",
                 400, b'{"code":"TooLong","message":"' + b"y" * 600 + b'"}'),
        ]:
            got_status, fields, got_body = gw.request("GET", path)
            problems = [] if (got_status, got_body) == (status, body) else [
                "status %d body %r" % (got_status, got_body[:200])]
            if "x-request-id" in fields or "x-should-retry" in fields:
                problems.append("headers added: %r" % fields)
            results.check(name, problems)


# A plugin text with what would forge a line of the error log and steer a terminal: the
# misbehaving plugin fails with the bytes after "fail:" of the upstream's answer.
ECHOED_TEXT = "bad\r\n2027/01/01 00:00:00 [crit] 1#1: forged\x1b[2J\x7f\x00tail"
ESCAPED_TEXT = "bad\\x0D\\x0A2027/01/01 00:00:00 [crit] 1#1: forged\\x1B[2J\\x7F"


def suite_plugin_texts(args, results):
    """The plugin's text in the error log and $corvane_error with its control bytes escaped; the
    client gets the text exactly (up to its NUL, where the module's C side ends it)."""
    with FaultyUpstream() as faulty, gateway(args, plugin=args.misbehaving_plugin,
                                             faulty_port=faulty.port) as gw:
        body = b"fail:" + ECHOED_TEXT.encode()
        faulty.answers["/echo"] = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                                   + body)
        status, _, got = gw.request("GET", "/faulty-unbuffered/echo")
        # compared as JSON: the module writes DEL as it is, Python as an escape
        problems = [] if (status, json.loads(got)) == (502, json.loads(error_answer(
            ECHOED_TEXT))) else ["%d %r" % (status, got[:200])]
        entry = access_log_entry(gw, "/faulty-unbuffered/echo", 1)
        if entry is None or entry["corvane_error"] != ESCAPED_TEXT:
            problems.append("$corvane_error %r" % (entry and entry["corvane_error"]))
        found = wait_for_log(gw, re.escape("corvane: the answer was not converted: "
                                           + ESCAPED_TEXT) + " while")
        if not found:
            problems.append("no escaped line")
        log = (gw.prefix / "error.log").read_bytes()
        problems += ["a raw byte %r in the log" % byte for byte in (b"\x1b", b"\x7f", b"\r")
                     if byte in log]
        problems += ["%r" % line for line in log.split(b"\n") if line.startswith(b"2027/01/01")]
        results.check("a plugin text with CR, LF, ESC and DEL: escaped in the error log and "
                      "$corvane_error, exact for the client", problems)


BAD_DIRECTIVES = [
    ("corvane_log_level loud;", re.escape(
        '"corvane_log_level" takes "info", "notice", "warn" or "error", not "loud"')),
    ("corvane_upstream_errors rewrite;", re.escape(
        '"corvane_upstream_errors" takes "openai" or "pass", not "rewrite"')),
    ("corvane_metrics on;",
     re.escape('invalid number of arguments in "corvane_metrics" directive')),
    ("corvane_provider off; corvane_provider off;",
     re.escape('"corvane_provider" directive is duplicate')),
    ("corvane_provider '%s'; corvane_route %s;" % (PROVIDER, "r" * 129),
     re.escape('the route "%s" is not a route name: 1 to 128 bytes of UTF-8 without control '
               'characters' % ("r" * 129))),
    ("corvane_route a; corvane_route b;", re.escape('"corvane_route" directive is duplicate')),
]


def suite_configurations(args, results):
    probe = gateway(args)
    probe.write_files()
    good = probe.config_text()
    for directive, message in BAD_DIRECTIVES:
        text = good.replace("location /plain/ {", "location /plain/ { " + directive, 1)
        status, output = probe.check(text)
        problems = [] if status != 0 else ["nginx -t passed"]
        if not re.search(r"\[emerg\] \d+#\d+: " + message + r".* in .*:\d+", output):
            problems.append("expected /%s/ in:\n%s" % (message, output))
        results.check("nginx -t: %s" % directive, problems)
    status, output = probe.check(good.replace(
        "server_name steered;", "server_name steered; corvane_metrics;", 1))
    results.check("nginx -t: corvane_metrics outside a location", [] if status != 0 and re.search(
        r'"corvane_metrics" directive is not allowed here', output) else [output])

    # a plugin of another major version is refused by the directive, naming both versions
    other = gateway(args, plugin=args.other_major_plugin)
    other.write_files()
    status, output = other.check(other.config_text())
    message = (r"\[emerg\] \d+#\d+: corvane_plugin: cannot load plugin %s: it is of version "
               r"1\.1\.0, and this host \(0\.1\.0\) understands 0\.1\.x only in .*:\d+"
               % re.escape(other.plugin))
    results.check("nginx -t: a plugin of another major version", [] if status != 0 and re.search(
        message, output) else ["expected /%s/ in:\n%s" % (message, output)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--misbehaving-plugin", required=True)
    parser.add_argument("--other-major-plugin", required=True)
    args = parser.parse_args()
    results = Results()
    suite_outcomes(args, results)
    suite_plugin_texts(args, results)
    suite_upstream_errors(args, results)
    suite_configurations(args, results)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
