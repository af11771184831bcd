#!/usr/bin/env python3
"""Tests of the nginx module with real nginx: the answers' table, `nginx -t` on bad
configurations, a reload while requests run, the module under valgrind, and `run`, which keeps
the gateway up while a command (the official client's test) runs against it.

usage: nginx_tests.py --nginx NGINX --module MODULE --plugin PLUGIN SUITE [-- COMMAND...]
SUITE: answers | configurations | reload | valgrind | run
"""
import argparse
import json
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from gateway import (API_KEY, IMAGE, LARGE_IMAGE, OTHER_PROVIDER, PLATFORM_ERRORS, TEST_CLOCK,
                     Gateway, converted, error_answer, free_port, EXAMPLES)

UPSTREAM_ANSWER = (EXAMPLES / "upstream_answer.json").read_bytes()
BROKEN_TEXT = "trailing comma at line 4 column 93"
OVERSIZE_TEXT = "the upstream answer is larger than corvane_max_body_size"
ENCODED_TEXT = ("the upstream answer is content-encoded; the gateway converts identity-encoded"
                " answers only")
HERE = pathlib.Path(__file__).resolve().parent
STALE = ("etag", "last-modified", "accept-ranges")


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            print("FAIL %s:\n  %s" % (name, "\n  ".join(problems)), flush=True)
        else:
            self.passed += 1
            print("ok   %s" % name, flush=True)

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed), flush=True)
        return 0 if self.failed == 0 and self.passed > 0 else 1


def header(fields, name):
    values = fields.get(name)
    return values[0] if values else None


def json_answer(fields, body):
    """What every answer that the module made carries."""
    problems = []
    if header(fields, "content-type") != "application/json":
        problems.append("content-type %r" % header(fields, "content-type"))
    if header(fields, "content-length") != str(len(body)):
        problems.append("content-length %r for %d bytes" % (header(fields, "content-length"),
                                                            len(body)))
    problems += ["stale %s kept" % name for name in STALE if name in fields]
    if "content-encoding" in fields:
        problems.append("content-encoding kept")
    return problems


def refused(fields, body):
    problems = json_answer(fields, body)
    if header(fields, "x-should-retry") != "false":
        problems.append("x-should-retry %r" % header(fields, "x-should-retry"))
    return problems


def unchanged(fields, body):
    """The upstream's answer as it came: its validators stay, its length is exact."""
    problems = []
    if "etag" not in fields:
        problems.append("the upstream's etag was dropped")
    if header(fields, "content-length") != str(len(body)):
        problems.append("content-length %r" % header(fields, "content-length"))
    return problems


def no_body_headers(fields, body):
    problems = []
    if header(fields, "content-type") != "application/json":
        problems.append("content-type %r" % header(fields, "content-type"))
    problems += ["stale %s kept" % name for name in STALE if name in fields]
    if "content-length" in fields:
        problems.append("the upstream's content-length was kept")
    return problems


def passed_on(fields, body):
    return [] if "x-should-retry" not in fields else ["x-should-retry on a passed answer"]


# name, method, path, status, exact body, check of the headers
ANSWERS = [
    ("the example answer is converted", "GET", "/convert/answer.json", 200,
     converted(IMAGE), json_answer),
    ("a chunked upstream answer is converted", "GET", "/convert/chunked/answer.json", 200,
     converted(IMAGE), json_answer),
    ("the client's request is a POST", "POST", "/v1/images/generations", 200,
     converted(IMAGE), json_answer),
    ("another endpoint's provider leaves the body unchanged", "GET", "/other/answer.json", 200,
     UPSTREAM_ANSWER, unchanged),
    ("a location without a provider passes the answer untouched", "GET", "/plain/answer.json",
     200, UPSTREAM_ANSWER, unchanged),
    ("a broken upstream answer is a 502 with the plugin's text", "GET", "/convert/broken.json",
     502, error_answer(BROKEN_TEXT), refused),
    ("an answer without the image is a 502", "GET", "/convert/no-image.json", 502,
     error_answer("image field is not found"), refused),
    ("an upstream 400 in the platform's shape is an OpenAI error", "GET",
     "/convert/bad-request", 400,
     b'{"error":{"message":"size must be 1024*1024","type":"invalid_request_error",'
     b'"code":"InvalidParameter"}}', lambda fields, body: json_answer(fields, body)
     + passed_on(fields, body)),
    ("an upstream 404 passes through", "GET", "/convert/missing.json", 404, None, passed_on),
    ("an answer over the limit is a 502", "GET", "/small/answer.json", 502,
     error_answer(OVERSIZE_TEXT), refused),
    ("a chunked answer over the limit is a 502", "GET", "/small/chunked/answer.json", 502,
     error_answer(OVERSIZE_TEXT), refused),
    ("a compressed upstream answer is a 502", "GET", "/asks-gzip/gzip/answer.json", 502,
     error_answer(ENCODED_TEXT), refused),
    ("HEAD gets the converted answer's headers", "HEAD", "/convert/answer.json", 200, b"",
     no_body_headers),
    ("a small answer converted on the thread pool", "GET", "/threaded/answer.json", 200,
     converted(IMAGE), json_answer),
    ("a chunked answer converted on the thread pool", "GET", "/threaded/chunked/answer.json",
     200, converted(IMAGE), json_answer),
]

LARGE_ANSWERS = [
    ("a 40 MB answer is converted on the thread pool", "GET", "/large/large.json", 200,
     converted(LARGE_IMAGE), json_answer),
    ("a 40 MB answer is converted inline without a pool", "GET", "/inline/large.json", 200,
     converted(LARGE_IMAGE), json_answer),
]


def run_answers(gateway, results, table):
    bodies = []
    for name, method, path, status, body, check in table:
        try:
            got_status, fields, got_body = gateway.request(method, path)
        except OSError as failure:
            results.check(name, ["request failed: %s" % failure])
            continue
        bodies.append(got_body)
        problems = []
        if got_status != status:
            problems.append("status %d, expected %d" % (got_status, status))
        if body is not None and got_body != body:
            problems.append("body %r, expected %r" % (got_body[:300], body[:300]))
        problems += check(fields, got_body)
        results.check(name, problems)
    return bodies


def client_goes_away(gateway, results):
    """A client that leaves while its 40 MB answer converts on the pool: the request ends when
    the conversion does, and the worker goes on serving."""
    on_pool = gateway.log().count("goes to the thread pool")
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=60) as client:
        client.sendall(b"GET /large/large.json HTTP/1.1\r\nHost: gateway\r\n\r\n")
        deadline = time.monotonic() + 120
        while (gateway.log().count("goes to the thread pool") == on_pool
               and time.monotonic() < deadline):
            time.sleep(0.002)
    problems = [] if gateway.log().count("goes to the thread pool") > on_pool else [
        "the answer never went to the pool"]
    status, _, body = gateway.request("GET", "/convert/answer.json")
    if (status, body) != (200, converted(IMAGE)):
        problems.append("the next request got %d %r" % (status, body[:200]))
    problems += [line for line in gateway.log().splitlines()
                 if "[alert]" in line or "[crit]" in line or "[emerg]" in line]
    results.check("a client that leaves while its answer converts on the pool", problems)


def suite_answers(args, results):
    with Gateway(args.nginx, args.module, args.plugin, with_large=True) as gateway:
        bodies = run_answers(gateway, results, ANSWERS + LARGE_ANSWERS)
        client_goes_away(gateway, results)
        log = gateway.log()
        results.check("large answers go to the thread pool, small ones stay inline", [
            problem for problem in [
                None if re.search(r"corvane: a 41943040-byte answer goes to the thread pool",
                                  log) else "no thread pool line for the 40 MB answer",
                None if len(re.findall(r"goes to the thread pool", log)) == 4
                else "expected exactly 4 conversions on the pool, found %d"
                     % len(re.findall(r"goes to the thread pool", log)),
            ] if problem])
        results.check("plugin errors are logged with their text", [] if re.search(
            r"\[warn\].*corvane: the answer was not converted: " + re.escape(BROKEN_TEXT), log)
            else ["no warning with the plugin's text in the log"])
        results.check("the api_key reaches no log and no answer", [
            where for where, text in [("log", log.encode())] + [("answer", b) for b in bodies]
            if API_KEY.encode() in text])

    # a fatal failure of the execution: the test plugin's clock setting that is not a number
    with Gateway(args.nginx, args.module, args.plugin,
                 env={"CORVANE_TEST_CLOCK_SECONDS": "soon"}) as gateway:
        status, fields, body = gateway.request("GET", "/convert/answer.json")
        text = "CORVANE_TEST_CLOCK_SECONDS is not a whole number"
        problems = [] if status == 500 else ["status %d" % status]
        problems += [] if body == error_answer(text) else ["body %r" % body]
        problems += json_answer(fields, body)
        if not re.search(r"\[error\].*corvane: the conversion failed fatally: " + text,
                         gateway.log()):
            problems.append("the fatal failure was not logged at error")
        results.check("a fatal failure is a 500, logged at error", problems)
    with Gateway(args.nginx, args.module, args.plugin,
                 env={"CORVANE_TEST_CLOCK_SECONDS": "-1"}) as gateway:
        status, fields, body = gateway.request("GET", "/convert/answer.json")
        results.check("the plugin's clock error is a 502 with its text", (
            [] if (status, body) == (502, error_answer("second time provided was later than self"))
            else ["status %d body %r" % (status, body)]) + refused(fields, body))


def bad_configurations(gateway):
    """name, configuration text, the message nginx -t gives."""
    good = gateway.config_text()
    missing = "/nonexistent/libcorvane.so"
    return [
        ("a plugin path that does not exist", good.replace(
            "corvane_plugin %s;" % gateway.plugin, "corvane_plugin %s;" % missing),
         re.escape("corvane_plugin: ") + ".*" + re.escape(missing)),
        ("a provider that is not JSON", good.replace(
            "location /plain/ {", "location /bad/ { corvane_provider '{\"name\":'; }\n"
            "location /plain/ {"),
         re.escape("corvane_provider: EOF while parsing a value at line 1 column 8")),
        ("a provider without its weight", good.replace(
            "location /plain/ {", "location /bad/ { corvane_provider '{\"name\":\"a\","
            "\"api_url\":\"b\"}'; }\nlocation /plain/ {"),
         re.escape("corvane_provider: Failed to deserialize model provider value: "
                   "Error(\"missing field `weight`\", line: 0, column: 0)")),
        ("a provider that is a string", good.replace(
            "location /plain/ {", "location /bad/ { corvane_provider '\"p\"'; }\n"
            "location /plain/ {"),
         re.escape("corvane_provider: Failed to deserialize model provider value: Error(")
         + ".*struct Provider"),
        ("a provider that is null", good.replace(
            "location /plain/ {", "location /bad/ { corvane_provider 'null'; }\n"
            "location /plain/ {"),
         re.escape("corvane_provider: provider is not found")),
        ("an api_key that is a number is not shown", good.replace(
            "location /plain/ {", "location /bad/ { corvane_provider '{\"name\":\"a\","
            "\"api_url\":\"b\",\"weight\":1,\"api_key\":98765432123}'; }\nlocation /plain/ {"),
         re.escape("corvane_provider: Failed to deserialize model provider value: "
                   "Error(\"invalid type: integer `<redacted>`")),
        ("a provider without a plugin", good.replace(
            "corvane_plugin %s;" % gateway.plugin, ""),
         re.escape("\"corvane_provider\" in ") + r".*:\d+ " +
         re.escape("needs \"corvane_plugin\" in the http block")),
        ("a second corvane_plugin", good.replace(
            "corvane_plugin %s;" % gateway.plugin,
            "corvane_plugin %s; corvane_plugin %s;" % (gateway.plugin, gateway.plugin)),
         re.escape("\"corvane_plugin\" directive is duplicate")),
        ("a size that is not one", good.replace(
            "corvane_max_body_size 256;", "corvane_max_body_size lots;"),
         re.escape("\"corvane_max_body_size\" directive invalid value")),
        ("a thread pool that is not declared", good.replace(
            "corvane_thread_threshold 1;", "corvane_thread_threshold 1; "
            "corvane_thread_pool nowhere;"),
         re.escape("unknown thread pool \"nowhere\"")),
    ]


def example_configuration(gateway):
    """nginx/example/corvane.conf.in inside an http block, with this build's paths, local ports
    and a local upstream (nginx -t resolves the upstream's name)."""
    example = (HERE.parents[1] / "nginx" / "example" / "corvane.conf.in").read_text()
    example = example.replace("@CORVANE_EXAMPLE_PLUGIN@", gateway.plugin)
    example = example.replace("@CORVANE_EXAMPLE_MODULE@", gateway.module)
    example = example.replace("https://models.example.com/",
                              "http://127.0.0.1:%d/" % gateway.upstream_port)
    example = example.replace("listen 127.0.0.1:8080;", "listen 127.0.0.1:%d;" % gateway.port)
    example = example.replace("listen 127.0.0.1:9145;", "listen 127.0.0.1:%d;" % free_port())
    example = example.replace("/var/log/nginx/", "%s/" % gateway.prefix)
    if "@" in example.replace("$", ""):
        raise AssertionError("the example has a placeholder left: %r" % example)
    temp = "".join("%s_temp_path %s/temp/%s;\n" % (kind, gateway.prefix, kind)
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return ("load_module %s;\npid %s/nginx.pid;\nevents {}\nhttp {\n%s%s\n}\n"
            % (gateway.module, gateway.prefix, temp, example))


def suite_configurations(args, results):
    gateway = Gateway(args.nginx, args.module, args.plugin)
    gateway.write_files()
    for name, text in [("the test configuration", gateway.config_text()),
                       ("the example configuration", example_configuration(gateway))]:
        status, output = gateway.check(text)
        results.check(name + " passes nginx -t", [] if status == 0 and
                      "test is successful" in output else ["nginx -t failed:\n" + output])
    for name, text, message in bad_configurations(gateway):
        status, output = gateway.check(text)
        problems = [] if status != 0 else ["nginx -t passed"]
        if not re.search(r"\[emerg\] \d+#\d+: " + message, output):
            problems.append("expected /%s/ in:\n%s" % (message, output))
        if "98765432123" in output:
            problems.append("the api_key is shown")
        results.check("nginx -t: " + name, problems)
    shutil.rmtree(gateway.prefix, ignore_errors=True)


def suite_reload(args, results):
    """A reload to a configuration whose provider is another endpoint's, while requests run:
    every answer is the converted one or, from the new workers on, the upstream's unchanged."""
    with Gateway(args.nginx, args.module, args.plugin, workers=2) as gateway:
        answers = {converted(IMAGE): "converted", UPSTREAM_ANSWER: "unchanged"}
        stop = threading.Event()
        outcomes = []
        lock = threading.Lock()

        def client():
            while not stop.is_set():
                try:
                    status, _, body = gateway.request("GET", "/convert/answer.json",
                                                      timeout=10)
                    outcome = answers.get(body, "status %d, body %r" % (status, body[:100]))
                except OSError as failure:
                    outcome = "failed: %s" % failure
                with lock:
                    outcomes.append((time.monotonic(), outcome))

        threads = [threading.Thread(target=client) for _ in range(4)]
        for thread in threads:
            thread.start()
        try:
            time.sleep(1.0)
            gateway.config.write_text(gateway.config_text(provider=OTHER_PROVIDER))
            gateway.signal(signal.SIGHUP)
            deadline = time.monotonic() + 20
            while gateway.log().count("start worker process") < 4 and time.monotonic() < deadline:
                time.sleep(0.05)
            settled_at = time.monotonic() + 0.5
            time.sleep(1.5)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        kinds = [outcome for _, outcome in outcomes]
        late = [outcome for at, outcome in outcomes if at > settled_at]
        log = gateway.log()
        bad = [kind for kind in kinds if kind not in answers.values()]
        problems = ["%d of %d answers were neither, first: %s" % (len(bad), len(kinds), bad[0])
                    ] if bad else []
        if log.count("start worker process") < 4:
            problems.append("no new workers after the reload")
        if "converted" not in kinds or not late or set(late) != {"unchanged"}:
            problems.append("expected converted answers before the reload and only unchanged "
                            "ones after it: %d converted, %d late of which %d unchanged"
                            % (kinds.count("converted"), len(late), late.count("unchanged")))
        if "[alert]" in log or "[emerg]" in log:
            problems.append("alerts in the log:\n" + log)
        results.check("a reload to another provider while %d requests ran" % len(outcomes),
                      problems)


VALGRIND = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
            "--num-callers=30"]


def suite_valgrind(args, results):
    gateway = Gateway(args.nginx, args.module, args.plugin, workers=1, master=False,
                      with_large=True, start_timeout=120.0)
    log_file = gateway.prefix / "valgrind.log"
    gateway.wrapper = VALGRIND + ["--log-file=%s" % log_file,
                                  "--suppressions=%s" % (HERE / "valgrind.supp")]
    try:
        gateway.start()
        # the large answers one after the other, so that the second reuses the first's block
        run_answers(gateway, results, ANSWERS + LARGE_ANSWERS + LARGE_ANSWERS)
        client_goes_away(gateway, results)
    finally:
        gateway.stop()
    report = log_file.read_text(errors="replace") if log_file.exists() else ""
    problems = [] if gateway.returncode == 0 else ["nginx under valgrind exited with %r"
                                                   % gateway.returncode]
    if report.strip():
        problems.append("valgrind reported:\n" + report[:20000])
    if not problems:
        shutil.rmtree(gateway.prefix, ignore_errors=True)
    results.check("valgrind: no error and no leak over the answers above", problems)


def suite_run(args, results):
    """Runs the command with the gateway's base address in CORVANE_GATEWAY."""
    with Gateway(args.nginx, args.module, args.plugin) as gateway:
        env = dict(gateway.env, CORVANE_GATEWAY="http://127.0.0.1:%d" % gateway.port,
                   CORVANE_TEST_CLOCK=str(TEST_CLOCK), CORVANE_IMAGE=IMAGE,
                   CORVANE_BROKEN_TEXT=BROKEN_TEXT,
                   CORVANE_PLATFORM_ERRORS=json.dumps(PLATFORM_ERRORS))
        done = subprocess.run(args.command, env=env)
    return done.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("suite", choices=["answers", "configurations", "reload", "valgrind",
                                          "run"])
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    results = Results()
    if args.suite == "run":
        return suite_run(args, results)
    globals()["suite_" + args.suite](args, results)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
