#!/usr/bin/env python3
"""Tests of the nginx module with real nginx: the answers' table, `nginx -t` on bad
configurations, a reload while requests run, the module under valgrind, and `run`, which keeps
the gateway up while a command (the official client's test) runs against it.

usage: nginx_tests.py --nginx NGINX --module MODULE --plugin PLUGIN SUITE [-- COMMAND...]
SUITE: answers | configurations | reload | valgrind | run
"""
import argparse
import contextlib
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

from gateway import (ADDRESS, API_KEY, HOST, IMAGE, LARGE_IMAGE, OTHER_PROVIDER, PLATFORM_ERRORS,
                     TEST_CLOCK, FaultyUpstream, Gateway, converted, error_answer, free_port,
                     read_answers, EXAMPLES, RETRYING_REQUEST_ID)

UPSTREAM_ANSWER = (EXAMPLES / "upstream_answer.json").read_bytes()
BROKEN_TEXT = "trailing comma at line 4 column 93"
OVERSIZE_TEXT = "the upstream answer is larger than corvane_max_body_size"
ENCODED_TEXT = ("the upstream answer is content-encoded; the gateway converts identity-encoded"
                " answers only")
PARTIAL_TEXT = ("the upstream answered with a part of its answer (206); the gateway converts"
                " whole answers only")
SUBREQUESTS_TEXT = ("the upstream answer is made of subrequests (as slice makes it); the gateway"
                    " converts whole answers only")
ENDED_TEXT = "the upstream answer ended before its end"
TIMED_OUT_TEXT = "the upstream timed out before its answer's end"
HERE = pathlib.Path(__file__).resolve().parent
STALE = ("etag", "last-modified", "accept-ranges", "content-range")
# what an upstream says of its own answer, which the module's own errors never carry
UPSTREAM_ONLY = ("set-cookie", "retry-after", "expires", "etag", "last-modified",
                 "accept-ranges", "content-range", "content-encoding")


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


def own_error(fields, body):
    """An error of the module's own: JSON with its exact length, not to be stored, and nothing
    of the upstream's headers."""
    problems = json_answer(fields, body)
    if fields.get("cache-control") != ["no-store"]:
        problems.append("cache-control %r" % fields.get("cache-control"))
    problems += ["the upstream's %s kept" % name for name in UPSTREAM_ONLY if name in fields]
    return problems


def refused(fields, body):
    """A 502 of the module's own: one x-should-retry: false."""
    problems = own_error(fields, body)
    if fields.get("x-should-retry") != ["false"]:
        problems.append("x-should-retry %r" % fields.get("x-should-retry"))
    return problems


def timed_out(fields, body):
    """A 504 of the module's own: a retry may succeed, so the client's own rule holds."""
    problems = own_error(fields, body)
    if "x-should-retry" in fields:
        problems.append("x-should-retry %r" % fields.get("x-should-retry"))
    return problems


def whole(check):
    """An answer to a Range request: whole, without a range's headers."""
    def whole_check(fields, body):
        return check(fields, body) + ["%s %r" % (name, fields[name]) for name in
                                      ("accept-ranges", "content-range") if name in fields]
    return whole_check


def unchanged(fields, body):
    """The upstream's answer as it came: its validators stay, its length is exact; it goes out
    whole, so it offers no ranges."""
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
     UPSTREAM_ANSWER, whole(unchanged)),
    ("a location without a provider passes the answer untouched", "GET", "/plain/answer.json",
     200, UPSTREAM_ANSWER, unchanged),
    ("a broken upstream answer is a 502 with the plugin's text", "GET", "/convert/broken.json",
     502, error_answer(BROKEN_TEXT), refused),
    ("an answer without the image is a 502", "GET", "/convert/no-image.json", 502,
     error_answer("image field is not found"), refused),
    ("the platform's error in a 200 is a 502 with the platform's message and id", "GET",
     "/convert/platform-error.json", 502,
     b'{"error":{"message":"Input data may contain inappropriate content.",'
     b'"type":"server_error","code":"DataInspectionFailed"}}',
     lambda fields, body: refused(fields, body)
     + ([] if fields.get("x-request-id") == ["7f3c0e6a-200"]
        else ["x-request-id %r" % fields.get("x-request-id")])),
    ("an upstream 400 in the platform's shape is an OpenAI error", "GET",
     "/convert/bad-request", 400,
     b'{"error":{"message":"size must be 1024*1024","type":"invalid_request_error",'
     b'"code":"InvalidParameter"}}', lambda fields, body: json_answer(fields, body)
     + passed_on(fields, body)),
    ("an upstream 404 passes through", "GET", "/convert/missing.json", 404, None, passed_on),
    ("a chunked upstream error over the limit passes whole, not translated", "GET",
     "/small/chunked-error", 400, b'{"code":"TooLong","message":"' + b"y" * 600 + b'"}',
     passed_on),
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
    ("Range on a converted answer: whole", "GET", "/whole/answer.json", 200,
     converted(IMAGE), whole(json_answer), {"Range": "bytes=0-9"}),
    ("Range on an unchanged answer (proxy_force_ranges): whole", "GET",
     "/other-whole/answer.json", 200, UPSTREAM_ANSWER, whole(unchanged), {"Range": "bytes=0-9"}),
    ("Range on a failing answer: the whole 502", "GET", "/whole/broken.json", 502,
     error_answer(BROKEN_TEXT), refused, {"Range": "bytes=0-9"}),
    ("Range that the upstream honours: a 502, not its part", "GET", "/convert/answer.json", 502,
     error_answer(PARTIAL_TEXT), refused, {"Range": "bytes=0-9"}),
    ("Range in a location without a provider: nginx's own 206", "GET", "/plain/answer.json",
     206, UPSTREAM_ANSWER[:10], passed_on, {"Range": "bytes=0-9"}),
    ("slice: a 502, no raw slice", "GET", "/slice/answer.json", 502,
     error_answer(SUBREQUESTS_TEXT), refused),
    ("the upstream's retry, caching and cookie headers stay off the 502", "GET",
     "/retrying/broken.json", 502, error_answer(BROKEN_TEXT), refused),
    ("the upstream's headers stay on a converted answer", "GET", "/retrying/answer.json", 200,
     converted(IMAGE), lambda fields, body: json_answer(fields, body) + (
         [] if fields.get("set-cookie") == ["session=upstream"] else ["set-cookie dropped"])),
    ("an upstream reset after its headers", "GET", "/faulty/reset", 502,
     error_answer(ENDED_TEXT), refused),
    ("an upstream closing inside its chunked encoding", "GET", "/faulty/truncated-chunked", 502,
     error_answer(ENDED_TEXT), refused),
    ("an upstream closing before its Content-Length", "GET", "/faulty/short", 502,
     error_answer(ENDED_TEXT), refused),
    ("an upstream timing out after its headers", "GET", "/faulty/stall", 504,
     error_answer(TIMED_OUT_TEXT), timed_out),
    ("unbuffered: an upstream closing before its Content-Length", "GET",
     "/faulty-unbuffered/short", 502, error_answer(ENDED_TEXT), refused),
    ("unbuffered: an upstream timing out after its headers", "GET", "/faulty-unbuffered/stall",
     504, error_answer(TIMED_OUT_TEXT), timed_out),
    ("an upstream 200 with an invalid chunk size", "GET", "/faulty/bad-chunk", 502,
     error_answer(ENDED_TEXT), refused),
    ("an invalid chunk size after a valid chunk", "GET", "/faulty/bad-chunk-later", 502,
     error_answer(ENDED_TEXT), refused),
    ("an upstream 400 with an invalid chunk size", "GET", "/faulty/bad-chunk-error", 502,
     error_answer(ENDED_TEXT), refused),
    ("unbuffered: an invalid chunk size", "GET", "/faulty-unbuffered/bad-chunk", 502,
     error_answer(ENDED_TEXT), refused),
    ("unbuffered: an invalid chunk size after a valid chunk", "GET",
     "/faulty-unbuffered/bad-chunk-later", 502, error_answer(ENDED_TEXT), refused),
]

def openai_error(status):
    """The platform's error of `status` (PLATFORM_ERRORS) in OpenAI's shape."""
    code, message, _ = PLATFORM_ERRORS[status]
    types = {400: "invalid_request_error", 429: "rate_limit_error", 500: "server_error"}
    return json.dumps({"error": {"message": message, "type": types[status], "code": code}},
                      separators=(",", ":")).encode()


def translated(status):
    """The platform's error translated: the upstream's x-request-id, no x-should-retry of ours
    (the client retries as it would), and the upstream's retry-after-ms on the 429."""
    request_id = PLATFORM_ERRORS[status][2]

    def translated_check(fields, body):
        problems = json_answer(fields, body)
        if header(fields, "x-request-id") != request_id:
            problems.append("x-request-id %r" % header(fields, "x-request-id"))
        if "x-should-retry" in fields:
            problems.append("x-should-retry added: the client must retry as it would")
        if status == 429 and header(fields, "retry-after-ms") != "10":
            problems.append("the upstream's retry-after-ms was dropped")
        return problems
    return translated_check


# the platform's own errors (the upstream's /platform-STATUS locations), in the ANSWERS' shape
PLATFORM_ANSWERS = [
    ("the platform's %d is an OpenAI error with its request id" % status, "GET",
     "/convert/platform-%d" % status, status, openai_error(status), translated(status))
    for status in sorted(PLATFORM_ERRORS)]

LARGE_ANSWERS = [
    ("a 40 MB answer is converted on the thread pool", "GET", "/large/large.json", 200,
     converted(LARGE_IMAGE), json_answer),
    ("a 40 MB answer is converted inline without a pool", "GET", "/inline/large.json", 200,
     converted(LARGE_IMAGE), json_answer),
]


def failures_logged_without_secrets(results, log, bodies, level="warn"):
    """The plugin's failures reach the error log at `level` (the module's default is error)
    with its text, and the provider's api_key reaches neither the log nor any answer."""
    results.check("plugin errors are logged at %s with their text" % level, [] if re.search(
        r"\[%s\].*corvane: the answer was not converted: " % level + re.escape(BROKEN_TEXT),
        log) else ["no %s with the plugin's text in the log" % level])
    results.check("the api_key reaches no log and no answer", [
        where for where, text in [("log", log.encode())] + [("answer", b) for b in bodies]
        if API_KEY.encode() in text])


def fatal_failure(results, make_gateway, logged=True):
    """A fatal failure of the execution (the test plugin's clock setting that is not a number)
    is a 500 with the plugin's text, logged at error (`logged`: the gateway has an error log);
    make_gateway(env) makes the gateway."""
    with make_gateway({"CORVANE_TEST_CLOCK_SECONDS": "soon"}) as gateway:
        status, fields, body = gateway.request("GET", "/convert/answer.json")
        text = "CORVANE_TEST_CLOCK_SECONDS is not a whole number"
        problems = [] if status == 500 else ["status %d" % status]
        problems += [] if body == error_answer(text) else ["body %r" % body]
        problems += json_answer(fields, body)
        if logged and not re.search(r"\[error\].*corvane: the conversion failed fatally: "
                                    + text, gateway.log()):
            problems.append("the fatal failure was not logged at error")
        results.check("a fatal failure is a 500" + (", logged at error" if logged else ""),
                      problems)


# The fields an answer carries once at most: every one the host library's answer sets, those
# of its framing, and those the host writes itself. A field sent twice leaves the client to pick
# one of its values (a proxy before it may refuse the answer): a host that adds the answer's
# field over the upstream's, or its length beside the one it kept, sends it twice.
ONCE = ("content-type", "cache-control", "x-should-retry", "x-request-id", "content-length",
        "transfer-encoding", "content-encoding", "connection", "date", "server")


def sent_twice(fields):
    """What is wrong with an answer's framing fields: one of ONCE sent more than once, or a
    length beside a chunked encoding."""
    problems = ["%s sent %d times: %r" % (name, len(fields[name]), fields[name])
                for name in ONCE if len(fields.get(name, ())) > 1]
    if "content-length" in fields and "transfer-encoding" in fields:
        problems.append("content-length %r beside transfer-encoding %r"
                        % (fields["content-length"], fields["transfer-encoding"]))
    return problems


def with_size_setting(rows, text):
    """The rows with the refusal of an answer over the limit in a host's own text: the text ends
    with the name of the host's setting for the limit, the one text that differs by host."""
    return [row[:4] + (error_answer(text) if row[4] == error_answer(OVERSIZE_TEXT) else row[4],)
            + row[5:] for row in rows]


def run_answers_except(gateway, results, rows, exceptions):
    """The rows run against a host, but for those named in `exceptions` (name: why the host
    cannot give that answer), each told with its reason; a name that is no row's fails, and so
    does a name two rows share, which one exception would take out together."""
    names = [row[0] for row in rows]
    results.check("every exception names one row of the table",
                  ["no row %r" % name for name in exceptions if name not in names]
                  + ["%d rows %r" % (names.count(name), name) for name in sorted(set(names))
                     if names.count(name) > 1])
    bodies = run_answers(gateway, results, [row for row in rows if row[0] not in exceptions])
    for name, reason in exceptions.items():
        print("skip %s: %s" % (name, reason), flush=True)
    return bodies


def run_answers(gateway, results, table):
    bodies = []
    for name, method, path, status, body, check, *headers in table:
        try:
            got_status, fields, got_body = gateway.request(method, path, *headers)
        except OSError as failure:
            results.check(name, ["request failed: %s" % failure])
            continue
        bodies.append(got_body)
        problems = []
        if got_status != status:
            problems.append("status %d, expected %d" % (got_status, status))
        if body is not None and got_body != body:
            problems.append("body %r, expected %r" % (got_body[:300], body[:300]))
        problems += sent_twice(fields) + check(fields, got_body)
        results.check(name, problems)
    return bodies


def client_goes_away(gateway, results):
    """A client that leaves while its 40 MB answer converts on the pool: the request ends when
    the conversion does, and the worker goes on serving."""
    on_pool = gateway.log().count("goes to the thread pool")
    with socket.create_connection((ADDRESS, gateway.port), timeout=60) as client:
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


def framing(gateway, results):
    """Answers read by their announced lengths alone: pipelined on one keepalive connection
    after a Range request, over HTTP/1.0, and over HTTP/2."""
    def get(path, extra="", version="1.1"):
        return ("GET %s HTTP/%s\r\nHost: gateway\r\n%s" % (path, version, extra)).encode()

    expected = [(200, converted(IMAGE)), (200, UPSTREAM_ANSWER), (502, error_answer(BROKEN_TEXT)),
                (502, error_answer(OVERSIZE_TEXT)), (502, error_answer(SUBREQUESTS_TEXT)),
                (200, converted(IMAGE))]
    pipelined = (get("/whole/answer.json", "Range: bytes=0-9\r\n\r\n")
                 + get("/other-whole/answer.json", "Range: bytes=0-9\r\n\r\n")
                 + get("/whole/broken.json", "Range: bytes=0-9\r\n\r\n")
                 + get("/small/answer.json", "\r\n")
                 + get("/slice/answer.json", "\r\n")
                 + get("/threaded/answer.json", "Connection: close\r\n\r\n"))
    try:
        answers, left = read_answers(gateway.exchange(pipelined), len(expected))
        problems = ["answer %d: %d %r" % (i, status, body[:100])
                    for i, ((status, _, body), want) in enumerate(zip(answers, expected))
                    if (status, body) != want]
        problems += ["%d bytes after the last answer" % len(left)] if left else []
    except (OSError, ValueError, KeyError) as failure:
        problems = ["the answers could not be read by their lengths: %r" % failure]
    results.check("six answers pipelined on one connection after a Range request, a refusal"
                  " and slice among them", problems)

    problems = []
    for path, want in [("/whole/answer.json", (200, converted(IMAGE))),
                       ("/whole/broken.json", (502, error_answer(BROKEN_TEXT)))]:
        try:
            (answer,), left = read_answers(gateway.exchange(
                get(path, "Range: bytes=0-9\r\n\r\n", "1.0")), 1)
            if (answer[0], answer[2]) != want or left:
                problems.append("%s: %d %r and %d bytes more" % (path, answer[0], answer[2][:100],
                                                                 len(left)))
        except (OSError, ValueError, KeyError) as failure:
            problems.append("%s: %r" % (path, failure))
    results.check("HTTP/1.0 with Range: answers of their announced length", problems)

    for name, path, headers, status, body, check in [
            ("converted", "/convert/answer.json", (), 200, converted(IMAGE), json_answer),
            ("failed", "/convert/broken.json", (), 502, error_answer(BROKEN_TEXT), refused),
            ("on the pool", "/threaded/answer.json", (), 200, converted(IMAGE), json_answer),
            ("a 40 MB answer on the pool", "/large/large.json", (), 200, converted(LARGE_IMAGE),
             json_answer),
            ("with Range", "/whole/answer.json", ("Range: bytes=0-9",), 200, converted(IMAGE),
             whole(json_answer)),
            ("unchanged with Range", "/other-whole/answer.json", ("Range: bytes=0-9",), 200,
             UPSTREAM_ANSWER, whole(unchanged)),
            ("an upstream ending early", "/faulty/short", (), 502, error_answer(ENDED_TEXT),
             refused),
            ("an invalid chunk size", "/faulty/bad-chunk", (), 502, error_answer(ENDED_TEXT),
             refused),
            ("refused at the headers", "/small/answer.json", (), 502,
             error_answer(OVERSIZE_TEXT), refused)]:
        code, got_status, fields, got_body = gateway.h2(path, headers)
        problems = [] if code == 0 else ["curl exited with %d" % code]
        if (got_status, got_body) != (status, body):
            problems.append("%d %r" % (got_status, got_body[:200]))
        results.check("HTTP/2: " + name, problems + check(fields, got_body))


def refused_early(gateway, faulty, results):
    """An announced 1 GiB answer is refused at once, and a chunked one at the limit (16 MB): the
    upstream is read no further, buffered or not."""
    for path, text in [("/faulty/huge", "a 1 GiB Content-Length is refused without reading it"),
                       ("/faulty-unbuffered/huge", "unbuffered: the same"),
                       ("/faulty/huge-chunked", "a chunked answer stops at the limit"),
                       ("/faulty-unbuffered/huge-chunked", "unbuffered: the same")]:
        faulty.sent = 0
        started = time.monotonic()
        status, fields, body = gateway.request("GET", path, timeout=30)
        took = time.monotonic() - started
        time.sleep(0.5)
        problems = [] if (status, body) == (502, error_answer(OVERSIZE_TEXT)) else [
            "%d %r" % (status, body[:200])]
        if faulty.sent > 64 * 1024 * 1024:
            problems.append("the upstream sent %d bytes of its 1 GiB" % faulty.sent)
        results.check("%s (%.2f s, %d KB sent by the upstream)" % (text, took, faulty.sent // 1024),
                      problems + refused(fields, body))


# The platform's request_id values that no header may carry, and one it may; each error body
# carries its id as JSON writes it (a control byte as an escape), so the module reads exactly
# these bytes.
FORGED_ANSWER = "\r\n\r\nHTTP/1.1 200 OK\r\nSet-Cookie: forged=1\r\nContent-Length: 2\r\n\r\nok"
GOOD_REQUEST_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
REQUEST_IDS = [
    ("CRLF with Set-Cookie", "abc\r\nSet-Cookie: evil=1\r\nX-Injected: yes"),
    ("a bare LF", "abc\nX-Injected: yes"),
    ("a NUL", "abc\0X-Injected: yes"),
    ("control bytes", "abc\x01\x08\x1f"),
    ("ESC and DEL", "abc\x1b[31m\x7f"),
    ("UTF-8", "r\u00e9q-\u00fc-1"),
    ("a space", "two words"),
    ("a 10 KB id", "a" * 10240),
    # within corvane_max_body_size (16m by default), so the error is still translated
    ("a 4 MB id", "a" * (4 << 20)),
    ("an id that ends the header block and carries an answer", "abc" + FORGED_ANSWER),
    ("a good id", GOOD_REQUEST_ID),
]
TRANSLATED_400 = (b'{"error":{"message":"size must be 1024*1024","type":"invalid_request_error",'
                  b'"code":"InvalidParameter"}}')
INJECTED = ("set-cookie", "x-injected")


def translated_with_id(request_id):
    """The checks of a translated 400 whose platform error carried `request_id`."""
    def check(fields, body):
        problems = json_answer(fields, body)
        problems += ["%s: %r" % (name, fields[name]) for name in INJECTED if name in fields]
        wanted = [request_id] if request_id == GOOD_REQUEST_ID else None
        if fields.get("x-request-id") != wanted:
            problems.append("x-request-id %r" % [value[:80] for value in
                                                 fields.get("x-request-id", [])])
        return problems
    return check


def hostile_request_ids(gateway, faulty, results):
    """The platform's error with each id of REQUEST_IDS: the translated 400 with its exact body
    and the x-request-id header only for the good id, over HTTP/1.1 (buffered and not, with the
    next answer on the keepalive connection the right one) and HTTP/2; nothing reaches the
    error log at crit. Then an upstream's reason phrase with ESC and DEL: the status line of an
    answer passed on is nginx's own."""
    for number, (name, request_id) in enumerate(REQUEST_IDS):
        body = json.dumps({"code": "InvalidParameter", "message": "size must be 1024*1024",
                           "request_id": request_id}, ensure_ascii=False).encode()
        path = "/hostile-%d" % number
        faulty.answers[path] = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json"
                                b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        check = translated_with_id(request_id)
        problems = []
        for location in ("/faulty", "/faulty-unbuffered"):
            pair = ("GET %s%s HTTP/1.1\r\nHost: gateway\r\n\r\n"
                    "GET /convert/answer.json HTTP/1.1\r\nHost: gateway\r\n"
                    "Connection: close\r\n\r\n" % (location, path)).encode()
            try:
                data = gateway.exchange(pair)
                (first, second), left = read_answers(data, 2)
            except (OSError, ValueError, KeyError) as failure:
                problems.append("%s: the answers could not be read by their lengths: %r"
                                % (location, failure))
                continue
            if (first[0], first[2]) != (400, TRANSLATED_400):
                problems.append("%s: %d %r" % (location, first[0], first[2][:200]))
            problems += ["%s: %s" % (location, problem) for problem in check(*first[1:])]
            if (second[0], second[2]) != (200, converted(IMAGE)) or left:
                problems.append("%s: the next answer on the connection was %d %r and %d bytes "
                                "more" % (location, second[0], second[2][:100], len(left)))
        code, status, fields, got = gateway.h2("/faulty" + path)
        if (code, status, got) != (0, 400, TRANSLATED_400):
            problems.append("HTTP/2: curl %d, %d %r" % (code, status, got[:200]))
        problems += ["HTTP/2: " + problem for problem in check(fields, got)]
        results.check("a platform error whose request_id is %s" % name, problems)
    results.check("no request_id reached the error log at crit or alert", [
        line[:300] for line in gateway.log().splitlines() if "[crit]" in line or "[alert]" in line])

    faulty.answers["/hostile-reason"] = (b"HTTP/1.1 503 Service\x1b[2JUnavailable\x7f\r\n"
                                         b"Content-Length: 5\r\n\r\nbusy!")
    data = gateway.exchange(b"GET /faulty/hostile-reason HTTP/1.1\r\nHost: gateway\r\n"
                            b"Connection: close\r\n\r\n")
    line = data.split(b"\r\n", 1)[0]
    results.check("an upstream's reason phrase is not passed on", [] if (
        line == b"HTTP/1.1 503 Service Temporarily Unavailable" and data.endswith(b"busy!"))
        else ["%r" % data[:300]])

    own_errors_keep_the_request_id(gateway, faulty, results)


# An upstream's x-request-id on an answer the module does not send, and whether its own error
# keeps it: the header rule of the platform's request_id holds for it too.
UPSTREAM_REQUEST_IDS = [
    ("a good id", GOOD_REQUEST_ID.encode(), True),
    ("a list", b"abc, def", False),
    ("a quoted string", b'"abc"', False),
    ("a space", b"two words", False),
    ("bytes beyond ASCII", "r\u00e9q".encode(), False),
    ("a 129-byte id", b"a" * 129, False),
]


def own_errors_keep_the_request_id(gateway, faulty, results):
    """The module's 502s (a failed conversion, an answer broken off at an invalid chunk size)
    carry the upstream's x-request-id when the header rule lets it, and no other of its
    headers; an id the rule refuses is left out. A failed conversion without the header has the
    platform's request_id of the answer instead, by the same rule."""
    for number, (name, request_id, kept) in enumerate(UPSTREAM_REQUEST_IDS):
        head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-request-id: %s\r\n" % (
            request_id)
        faulty.answers["/id-%d/failed" % number] = (
            head + b"Set-Cookie: upstream=1\r\nContent-Length: 7\r\n\r\nnot-ai!")
        faulty.answers["/id-%d/broken-off" % number] = (
            head + b"Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\nzz\r\n")
        problems = []
        for kind in ("failed", "broken-off"):
            status, fields, body = gateway.request("GET", "/faulty/id-%d/%s" % (number, kind))
            wanted = [request_id.decode("latin-1")] if kept else None
            if status != 502:
                problems.append("%s: status %d" % (kind, status))
            if fields.get("x-request-id") != wanted:
                problems.append("%s: x-request-id %r" % (kind, fields.get("x-request-id")))
            problems += ["%s: %s" % (kind, problem) for problem in refused(fields, body)]
        results.check("the module's own 502 and an upstream x-request-id that is %s: %s"
                      % (name, "kept" if kept else "left out"), problems)

    # without the header, the platform's request_id of the answer that failed; the header, when
    # there is one, before it
    body = b'{"output":{},"request_id":"%s"}'
    for name, head, request_id, wanted in [
            ("the platform's id", b"", GOOD_REQUEST_ID.encode(), [GOOD_REQUEST_ID]),
            ("the platform's id, which the rule refuses", b"", b"two words", None),
            ("the upstream's header before the platform's id", b"x-request-id: up-1\r\n",
             GOOD_REQUEST_ID.encode(), ["up-1"])]:
        answer = body % request_id
        faulty.answers["/id-body"] = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      + head + b"Content-Length: %d\r\n\r\n" % len(answer)
                                      + answer)
        status, fields, got = gateway.request("GET", "/faulty/id-body")
        problems = [] if status == 502 else ["status %d" % status]
        if fields.get("x-request-id") != wanted:
            problems.append("x-request-id %r" % fields.get("x-request-id"))
        results.check("a failed conversion's 502 and %s" % name, problems + refused(fields, got))


def worker_memory(gateway):
    """The resident memory of nginx's workers, in bytes."""
    total = 0
    for pid in gateway.processes():
        if pid == gateway.process.pid:
            continue
        with contextlib.suppress(OSError):
            for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
    return total


def memory_after_large_answers(gateway, results):
    """After 40 MB answers the workers hold no more than the kept block's ceiling (4 MB)."""
    before = worker_memory(gateway)
    for _ in range(3):
        gateway.request("GET", "/large/large.json")
        gateway.request("GET", "/inline/large.json")
    grown = worker_memory(gateway) - before
    results.check("the workers' memory after six 40 MB answers grew by %.1f MB"
                  % (grown / 1e6), [] if grown < 16 * 1024 * 1024 else [
                      "more than the kept block's 4 MB ceiling and 12 MB besides"])


def suite_answers(args, results):
    with FaultyUpstream() as faulty, Gateway(args.nginx, args.module, args.plugin,
                                             with_large=True, log_level="debug",
                                             faulty_port=faulty.port) as gateway:
        bodies = run_answers(gateway, results, ANSWERS + LARGE_ANSWERS)
        client_goes_away(gateway, results)
        framing(gateway, results)
        refused_early(gateway, faulty, results)
        hostile_request_ids(gateway, faulty, results)
        memory_after_large_answers(gateway, results)
        log = gateway.log()
        results.check("an upstream ending early is logged at error with the request", [] if
                      re.search(r"\[error\].*corvane: the answer was not converted: "
                                + re.escape(ENDED_TEXT) + r".*request: \"GET /faulty/short",
                                log) else ["no such line"])
        access = (gateway.prefix / "access.log").read_text()
        results.check("the access log counts the failures by the status sent", [
            "no %s line with %d" % (path, status)
            for path, status in [("/faulty/reset", 502), ("/faulty/stall", 504),
                                 ("/faulty/huge", 502), ("/faulty/bad-chunk", 502)]
            if not re.search(r'"GET %s HTTP/1\.1" %d ' % (re.escape(path), status), access)])
        results.check("large answers go to the thread pool, small ones stay inline", [
            problem for problem in [
                None if re.search(r"corvane: a 41943040-byte answer goes to the thread pool",
                                  log) else "no thread pool line for the 40 MB answer",
                None if len(re.findall(r"goes to the thread pool", log)) == 10
                else "expected exactly 10 conversions on the pool, found %d"
                     % len(re.findall(r"goes to the thread pool", log)),
            ] if problem])
        failures_logged_without_secrets(results, log, bodies, "error")

    fatal_failure(results, lambda env: Gateway(args.nginx, args.module, args.plugin, env=env))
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
        ("a kept block size that is not one", good.replace(
            "corvane_plugin %s;" % gateway.plugin,
            "corvane_plugin %s; corvane_kept_block_size some;" % gateway.plugin),
         re.escape("\"corvane_kept_block_size\" directive invalid value")),
        ("a kept block size in a location", good.replace(
            "location /plain/ {", "location /plain/ { corvane_kept_block_size 1m;"),
         re.escape("\"corvane_kept_block_size\" directive is not allowed here")),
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
    example = example.replace("http://127.0.0.1:8000/",
                              "http://%s:%d/" % (HOST, gateway.upstream_port))
    example = example.replace("listen 127.0.0.1:8080;", "listen %s:%d;" % (HOST, gateway.port))
    example = example.replace("listen 127.0.0.1:9145;", "listen %s:%d;" % (HOST, free_port()))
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


def valgrind_verdict(gateway, log_file, results):
    """After a gateway stopped under valgrind: its exit status and valgrind's report, both clean;
    the scratch prefix is kept for a look when they are not."""
    report = log_file.read_text(errors="replace") if log_file.exists() else ""
    problems = [] if gateway.returncode == 0 else ["nginx under valgrind exited with %r"
                                                   % gateway.returncode]
    if report.strip():
        problems.append("valgrind reported:\n" + report[:20000])
    if not problems:
        shutil.rmtree(gateway.prefix, ignore_errors=True)
    results.check("valgrind: no error and no leak over the answers above", problems)


def suite_valgrind(args, results):
    faulty = FaultyUpstream()
    gateway = Gateway(args.nginx, args.module, args.plugin, workers=1, master=False,
                      with_large=True, start_timeout=120.0, log_level="debug",
                      faulty_port=faulty.port)
    log_file = gateway.prefix / "valgrind.log"
    gateway.wrapper = VALGRIND + ["--log-file=%s" % log_file,
                                  "--suppressions=%s" % (HERE / "valgrind.supp")]
    try:
        faulty.__enter__()
        gateway.start()
        # the large answers one after the other, so that the second reuses the first's block
        run_answers(gateway, results, ANSWERS + LARGE_ANSWERS + LARGE_ANSWERS)
        client_goes_away(gateway, results)
        framing(gateway, results)
        refused_early(gateway, faulty, results)
        hostile_request_ids(gateway, faulty, results)
    finally:
        gateway.stop()
        faulty.__exit__(None, None, None)
    valgrind_verdict(gateway, log_file, results)


def run_beside(gateway, command, **env):
    """Starts the gateway and runs the command (a client's test) with the gateway's base address
    in CORVANE_GATEWAY and the answers' texts beside it; the command's exit status."""
    with gateway:
        env = dict(gateway.env, CORVANE_GATEWAY="http://%s:%d" % (HOST, gateway.port),
                   CORVANE_TEST_CLOCK=str(TEST_CLOCK), CORVANE_IMAGE=IMAGE,
                   CORVANE_BROKEN_TEXT=BROKEN_TEXT, **env)
        return subprocess.run(command, env=env).returncode


def suite_run(args, results):
    # the module's own 502 keeps the upstream's x-request-id
    return run_beside(Gateway(args.nginx, args.module, args.plugin), args.command,
                      CORVANE_PLATFORM_ERRORS=json.dumps(PLATFORM_ERRORS),
                      CORVANE_RETRYING_REQUEST_ID=RETRYING_REQUEST_ID)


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
