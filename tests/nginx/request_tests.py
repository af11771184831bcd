#!/usr/bin/env python3
"""The client's side of a request through real nginx: a loopback stand-in for the platform
checks every request that reaches it (the exact body, its length and type, Authorization, no
client key), the table of accepted requests over HTTP/1.1 (plain, chunked, spilled to a file)
and HTTP/2, the table of refused ones (the exact answer, and the stand-in saw nothing), a
location with the conversion off, and what the logs and counters say. `run` keeps the
gateway up while the official openai client's test runs against it.

usage: request_tests.py --nginx NGINX --module MODULE --plugin PLUGIN requests | valgrind
       request_tests.py --nginx NGINX --module MODULE --plugin PLUGIN run -- COMMAND...
"""
import argparse
import collections
import http.client
import http.server
import json
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from gateway import (ADDRESS, API_KEY, FAMILY, HOST, IMAGE, PROVIDER, TEST_CLOCK, Gateway,
                     converted, free_port, listening_socket)
from nginx_tests import VALGRIND, Results, valgrind_verdict

HERE = pathlib.Path(__file__).resolve().parent
PLATFORM_PATH = "/api/v1/services/aigc/multimodal-generation/generation"
PLATFORM_ANSWER = (HERE.parents[1] / "examples" / "upstream_answer.json").read_bytes()
CLIENT_KEY = "sk-client-test"
CLIENT_AUTHORIZATION = "Bearer " + CLIENT_KEY
TARGET_MODEL = json.loads(PROVIDER)["target_model_name"]
# A provider of the platform's endpoint without an api_key or a target_model_name.
KEYLESS_PROVIDER = json.dumps({"name": "keyless", "weight": 1,
                               "api_url": json.loads(PROVIDER)["api_url"]},
                              separators=(",", ":"))


class LoopbackServer(http.server.ThreadingHTTPServer):
    """A threading HTTP server on the tests' address, IPv4 or IPv6, on a port of
    CORVANE_TEST_PORTS when it is set."""

    address_family = FAMILY

    def __init__(self, handler):
        super().__init__((ADDRESS, 0), handler, bind_and_activate=False)
        self.socket.close()
        self.socket = listening_socket()
        self.server_address = self.socket.getsockname()


class StandIn:
    """The platform on a loopback port: answers every POST with the platform's answer and keeps
    (path, headers lower-cased, body) of each request it received."""

    def __init__(self):
        self.received = []
        self.lock = threading.Lock()
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = self.headers.get("Content-Length")
                # what nginx sends has a length: reading to the end needs none
                body = self.rfile.read(int(length)) if length is not None else b""
                with stand_in.lock:
                    stand_in.received.append(
                        (self.path, {k.lower(): v for k, v in self.headers.items()}, body,
                         [k.lower() for k in self.headers.keys()]))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(PLATFORM_ANSWER)))
                self.end_headers()
                self.wfile.write(PLATFORM_ANSWER)

            def log_message(self, *arguments):
                pass

        self.server = LoopbackServer(Handler)
        self.port = self.server.server_address[1]

    def __enter__(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *failure):
        self.server.shutdown()
        self.server.server_close()
        return False

    def count(self):
        with self.lock:
            return len(self.received)

    def since(self, count):
        with self.lock:
            return self.received[count:]


def platform_body(prompt, model=TARGET_MODEL, parameters=None):
    """The platform's request exactly as the converter writes it."""
    text = ('{"model":%s,"input":{"messages":[{"role":"user","content":[{"text":%s}]}]}'
            % (json.dumps(model, ensure_ascii=False), json.dumps(prompt, ensure_ascii=False)))
    if parameters:
        text += ',"parameters":{%s}' % ",".join(
            "%s:%s" % (json.dumps(k), json.dumps(v, separators=(",", ":")))
            for k, v in parameters)
    return (text + "}").encode()


def check_sent(sent, path, body, authorization):
    """The problems of one request the stand-in received, against what should have come."""
    got_path, fields, got_body, names = sent
    problems = []
    if got_path != path:
        problems.append("path %r, not %r" % (got_path, path))
    if got_body != body:
        problems.append("body %r, not %r" % (got_body, body))
    if fields.get("content-length") != str(len(body)):
        problems.append("Content-Length %r for %d bytes" % (fields.get("content-length"),
                                                             len(body)))
    if fields.get("content-type") != "application/json":
        problems.append("Content-Type %r" % fields.get("content-type"))
    if "transfer-encoding" in fields:
        problems.append("Transfer-Encoding %r" % fields["transfer-encoding"])
    if fields.get("authorization") != authorization:
        problems.append("Authorization %r, not %r" % (fields.get("authorization"),
                                                      authorization))
    for name in ("authorization", "content-length", "content-type"):
        if names.count(name) != 1:
            problems.append("%s sent %d times" % (name, names.count(name)))
    if authorization != CLIENT_AUTHORIZATION and any(CLIENT_KEY in v for v in fields.values()):
        problems.append("the client's key went upstream")
    return problems


CONFIG = """
    log_format requests escape=json
        '{{"status":$status,"authorization":"$http_authorization",'
        '"corvane_status":"$corvane_status","corvane_reason":"$corvane_reason",'
        '"corvane_error":"$corvane_error"}}';

    server {{
        listen {host}:{requests_port};
        listen {host}:{requests_h2_port} http2;
        access_log {prefix}/requests.log requests;
        proxy_http_version 1.1;
        proxy_set_header Connection "";

        location = /v1/images/generations {{
            corvane_provider '{provider}';
            proxy_pass http://{host}:{stand_in}/key{platform_path};
        }}
        location = /keyless/v1/images/generations {{
            corvane_provider '{keyless}';
            proxy_pass http://{host}:{stand_in}/keyless{platform_path};
        }}
        location = /off/v1/images/generations {{
            corvane_provider '{provider}';
            corvane_request_conversion off;
            proxy_pass http://{host}:{stand_in}/off{platform_path};
        }}
        location = /in-file/v1/images/generations {{
            corvane_provider '{provider}';
            client_body_in_file_only clean;
            proxy_pass http://{host}:{stand_in}/key{platform_path};
        }}
        location = /small/v1/images/generations {{
            corvane_provider '{provider}';
            client_max_body_size 64;
            proxy_pass http://{host}:{stand_in}/key{platform_path};
        }}
        # the platform unreachable: nginx's 502 goes to a location that converts too, which
        # sends the body converted once
        location = /retry/v1/images/generations {{
            corvane_provider '{provider}';
            proxy_pass http://{host}:{unreachable}/key{platform_path};
            error_page 502 = @platform;
        }}
        location @platform {{
            corvane_provider '{provider}';
            proxy_pass http://{host}:{stand_in};
        }}
        location = /metrics {{
            corvane_metrics;
        }}
    }}
"""


class RequestClient:
    """A client of a gateway's server for the client's requests, on the tests' address at
    `requests_port` (HTTP/1.1) and `requests_h2_port` (HTTP/2 without TLS): the locations of
    ACCEPTED and REFUSED, which proxy to the stand-in."""

    def post(self, path, body, chunked=False):
        """One POST on a connection of its own, the whole request written at once (a chunked
        body in two chunks): (status, headers lower-cased, body)."""
        head = ("POST %s HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nAuthorization: %s\r\n"
                % (path, CLIENT_AUTHORIZATION)).encode()
        if chunked:
            cut = len(body) // 2
            framed = b"".join(b"%x\r\n%s\r\n" % (len(part), part)
                              for part in (body[:cut], body[cut:]) if part) + b"0\r\n\r\n"
            data = head + b"Transfer-Encoding: chunked\r\n\r\n" + framed
        else:
            data = head + b"Content-Length: %d\r\n\r\n" % len(body) + body
        with socket.create_connection((ADDRESS, self.requests_port), timeout=30) as client:
            client.sendall(data)
            answer = http.client.HTTPResponse(client)
            answer.begin()
            got = answer.read()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, got

    def post_h2(self, path, body):
        """One POST over HTTP/2 without TLS (curl --http2-prior-knowledge): (status, body).
        nginx answers a body over client_max_body_size before it reads it, and resets the
        stream after the answer; under load curl now and then takes the reset first and fails
        with 92 ("Stream error in the HTTP/2 framing layer"), with nginx's module and its Lua
        module alike (about 1 in 100 such requests): that request is made once more, and counted
        in `h2_retries`, since nginx logged and counted the answer curl did not read."""
        with tempfile.TemporaryDirectory() as scratch:
            data, out = pathlib.Path(scratch, "data"), pathlib.Path(scratch, "out")
            data.write_bytes(body)
            for _ in range(2):
                done = subprocess.run(
                    ["curl", "-s", "--http2-prior-knowledge", "-m", "30", "-o", str(out),
                     "-w", "%{http_code} %{http_version}", "-H", "Content-Type: application/json",
                     "-H", "Authorization: " + CLIENT_AUTHORIZATION, "--data-binary",
                     "@%s" % data, "http://%s:%d%s" % (HOST, self.requests_h2_port, path)],
                    capture_output=True, text=True, timeout=60)
                if done.returncode != 92:
                    break
                self.h2_retries = getattr(self, "h2_retries", 0) + 1
            status, _, version = done.stdout.partition(" ")
            return int(status or 0), version, out.read_bytes() if out.exists() else b""


class RequestGateway(RequestClient, Gateway):
    """The test gateway with a server of its own for the client's requests, which proxies to
    the stand-in."""

    def __init__(self, nginx, module, plugin, stand_in, **options):
        self.requests_port = free_port()
        self.requests_h2_port = free_port()
        self.stand_in = stand_in
        super().__init__(nginx, module, plugin, **options)
        self.http_extra = CONFIG.format(
            host=HOST, requests_port=self.requests_port, requests_h2_port=self.requests_h2_port,
            prefix=self.prefix, provider=PROVIDER, keyless=KEYLESS_PROVIDER,
            stand_in=stand_in.port, platform_path=PLATFORM_PATH, unreachable=free_port())

    def listening_ports(self):
        return super().listening_ports() + (self.requests_port, self.requests_h2_port)


OFFICIAL = {"model": "dall-e-3", "prompt": "a lighthouse at dawn", "size": "1024x1024"}

# name, path, the client's body, how it is sent, what reaches the platform, where and with
# which Authorization
ACCEPTED = [
    ("the official client's request: the provider's model and key", "/v1/images/generations",
     json.dumps(OFFICIAL).encode(), "plain",
     platform_body("a lighthouse at dawn", parameters=[("size", "1024*1024")]),
     "/key" + PLATFORM_PATH, "Bearer " + API_KEY),
    ("a chunked body gets its length", "/v1/images/generations",
     b'{"prompt":"a fox","size":"auto","quality":"hd","user":"u-7"}', "chunked",
     platform_body("a fox"), "/key" + PLATFORM_PATH, "Bearer " + API_KEY),
    ("a body nginx kept in a file", "/in-file/v1/images/generations",
     b'{"prompt":"a fox","negative_prompt":"blur","seed":7,"watermark":false,'
     b'"prompt_extend":true,"n":1,"response_format":"url"}', "plain",
     platform_body("a fox", parameters=[("negative_prompt", "blur"), ("seed", 7),
                                        ("watermark", False), ("prompt_extend", True)]),
     "/key" + PLATFORM_PATH, "Bearer " + API_KEY),
    ("no provider key: the client's model and header", "/keyless/v1/images/generations",
     b'{"model":"qwen-image","prompt":"\\u72d0 \xe7\x8b\x90"}', "plain",
     platform_body("\u72d0 \u72d0", model="qwen-image"), "/keyless" + PLATFORM_PATH,
     CLIENT_AUTHORIZATION),
    ("conversion off: the client's body as it came", "/off/v1/images/generations",
     b'{"model":"m","input":{"messages":[]}}', "plain",
     b'{"model":"m","input":{"messages":[]}}', "/off" + PLATFORM_PATH, CLIENT_AUTHORIZATION),
    ("after error_page, converted once", "/retry/v1/images/generations",
     json.dumps(OFFICIAL).encode(), "plain",
     platform_body("a lighthouse at dawn", parameters=[("size", "1024*1024")]),
     "/retry/v1/images/generations", "Bearer " + API_KEY),
]


def refusal(message, param=None, status=400):
    return status, json.dumps({"error": {"message": message, "type": "invalid_request_error",
                                         "param": param, "code": None}},
                              separators=(",", ":")).encode()


TOO_LARGE = refusal("the request body is larger than client_max_body_size", status=413)

# name, path, the client's body, chunked, (status, exact answer)
REFUSED = [
    ("no prompt", "/v1/images/generations", b'{"model":"dall-e-3"}', False,
     refusal("prompt is required", "prompt")),
    ("an empty prompt", "/v1/images/generations", b'{"prompt":""}', False,
     refusal("prompt must be a non-empty string", "prompt")),
    ("a prompt that is not a string", "/v1/images/generations", b'{"prompt":42}', False,
     refusal("prompt must be a non-empty string", "prompt")),
    ("a bad size", "/v1/images/generations", b'{"prompt":"a","size":"big"}', False,
     refusal('size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024"',
             "size")),
    ("n: 2", "/v1/images/generations", b'{"prompt":"a","n":2}', False,
     refusal("n must be 1: the gateway answers with one image, so more would be generated and "
             "lost", "n")),
    ("b64_json", "/v1/images/generations", b'{"prompt":"a","response_format":"b64_json"}', False,
     refusal('response_format must be "url": the platform answers with image addresses only',
             "response_format")),
    ("invalid JSON", "/v1/images/generations", b'{"prompt":"a",}', False,
     refusal("the request body is not valid JSON: trailing comma at line 1 column 15")),
    ("an extra of the wrong type", "/v1/images/generations", b'{"prompt":"a","seed":"7"}', False,
     refusal("seed must be an integer from 0 to 2147483647", "seed")),
    ("no model anywhere", "/keyless/v1/images/generations", b'{"prompt":"a"}', False,
     refusal("model is required: the request names none and the gateway's provider sets none",
             "model")),
    ("a body over client_max_body_size", "/small/v1/images/generations",
     b'{"prompt":"' + b"x" * 100 + b'"}', False, TOO_LARGE),
    ("a chunked body over client_max_body_size", "/small/v1/images/generations",
     b'{"prompt":"' + b"x" * 100 + b'"}', True, TOO_LARGE),
]


def run_accepted(gateway, stand_in, results):
    for name, path, body, how, sent, upstream_path, authorization in ACCEPTED:
        before = stand_in.count()
        status, fields, answer = gateway.post(path, body, chunked=how == "chunked")
        problems = [] if (status, answer) == (200, converted(IMAGE)) else [
            "answered %d %r" % (status, answer)]
        got = stand_in.since(before)
        if len(got) != 1:
            problems.append("the stand-in saw %d requests" % len(got))
        else:
            problems += check_sent(got[0], upstream_path, sent, authorization)
        results.check("accepted: " + name, problems)


def run_refused(gateway, stand_in, results):
    for name, path, body, chunked, (status, answer) in REFUSED:
        before = stand_in.count()
        got_status, fields, got = gateway.post(path, body, chunked=chunked)
        problems = []
        if (got_status, got) != (status, answer):
            problems.append("answered %d %r, not %d %r" % (got_status, got, status, answer))
        if fields.get("content-type") != "application/json" or \
                fields.get("content-length") != str(len(got)) or \
                fields.get("cache-control") != "no-store":
            problems.append("headers %r" % fields)
        if stand_in.count() != before:
            problems.append("the stand-in saw the request")
        results.check("refused: " + name, problems)


def run_h2(gateway, stand_in, results):
    before = stand_in.count()
    status, version, answer = gateway.post_h2("/v1/images/generations",
                                              json.dumps(OFFICIAL).encode())
    problems = [] if (status, version, answer) == (200, "2", converted(IMAGE)) else [
        "answered %d over %r: %r" % (status, version, answer)]
    got = stand_in.since(before)
    problems += check_sent(got[0], "/key" + PLATFORM_PATH,
                           platform_body("a lighthouse at dawn",
                                         parameters=[("size", "1024*1024")]),
                           "Bearer " + API_KEY) if len(got) == 1 else [
        "the stand-in saw %d requests" % len(got)]
    results.check("HTTP/2: the request converted", problems)

    before = stand_in.count()
    expected = refusal("n must be 1: the gateway answers with one image, so more would be "
                       "generated and lost", "n")
    status, version, answer = gateway.post_h2("/v1/images/generations",
                                              b'{"prompt":"a","n":3}')
    problems = [] if (status, answer) == expected and version == "2" else [
        "answered %d over %r: %r" % (status, version, answer)]
    if stand_in.count() != before:
        problems.append("the stand-in saw the request")
    results.check("HTTP/2: the request refused", problems)

    before = stand_in.count()
    status, version, answer = gateway.post_h2("/small/v1/images/generations",
                                              b'{"prompt":"' + b"x" * 100 + b'"}')
    problems = [] if (status, answer) == TOO_LARGE and version == "2" else [
        "answered %d over %r: %r" % (status, version, answer)]
    if stand_in.count() != before:
        problems.append("the stand-in saw the request")
    results.check("HTTP/2: a body over client_max_body_size refused", problems)


REFUSAL_REASONS = {400: "invalid_body", 413: "body_too_large"}


def run_logs_and_counts(gateway, results):
    """The access log's variables for each request, and no key in any log."""
    gateway.stop()
    lines = [json.loads(line) for line in
             (gateway.prefix / "requests.log").read_text().splitlines()]
    problems = []
    for log in (gateway.prefix / "requests.log", gateway.prefix / "error.log"):
        if API_KEY in log.read_text(errors="replace"):
            problems.append("the provider's key is in %s" % log.name)
    refused = [line for line in lines if line["status"] in (400, 413)
               and line["corvane_status"] != "gateway_error"]
    unread = [(line["status"], line["corvane_reason"]) for line in lines
              if line["corvane_status"] == "gateway_error"]
    if unread != [(400, "gateway_error")]:
        problems.append("nginx's own answers logged as %r" % unread)
    if len(refused) != len(REFUSED) + 2 + getattr(gateway, "h2_retries", 0) or any(
            line["corvane_status"] != "invalid_request" or not line["corvane_error"]
            or line["corvane_reason"] != REFUSAL_REASONS[line["status"]] for line in refused):
        problems.append("the refusals' lines: %r" % refused)
    sent_with_key = [line for line in lines
                     if line["status"] == 200 and line["corvane_status"] == "converted"]
    if any(line["authorization"] not in ("", CLIENT_AUTHORIZATION) for line in lines):
        problems.append("$http_authorization showed %r" % [line["authorization"]
                                                          for line in lines])
    if not sent_with_key:
        problems.append("no converted answer logged")
    if "corvane: the request was refused: prompt is required" not in gateway.log():
        problems.append("the error log has no line for a refusal")
    results.check("the logs: each refusal with its text, never the provider's key", problems)


def counted_answers(text):
    """corvane_answers_total summed over the routes and masters: {(outcome, reason): count}."""
    counts = collections.Counter()
    for labels, value in re.findall(r"^corvane_answers_total\{(.*)\} (\d+)$", text, re.MULTILINE):
        fields = dict(re.findall(r'(outcome|reason)="([a-z_]*)"', labels))
        counts[(fields["outcome"], fields.get("reason", ""))] += int(value)
    return +counts


def run_metrics(gateway, results, refused):
    """Every answer of the converting locations counted under the outcome and reason that its
    access log line shows, each refusal of the client's request under invalid_request."""
    deadline = time.monotonic() + 10
    while True:
        _, _, body = http_get(gateway, "/metrics")
        counted = counted_answers(body.decode())
        lines = [json.loads(line) for line in
                 (gateway.prefix / "requests.log").read_text().splitlines()]
        logged = collections.Counter((line["corvane_status"], line["corvane_reason"])
                                     for line in lines if line["corvane_status"])
        if counted == logged or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    statuses = collections.Counter(line["status"] for line in lines
                                   if line["corvane_status"] == "invalid_request")
    problems = [] if counted == logged else ["counted %r, logged %r" % (counted, logged)]
    if (logged[("invalid_request", "invalid_body")], logged[("invalid_request", "body_too_large")],
            sum(statuses.values())) != (statuses[400], statuses[413], refused):
        problems.append("the refusals logged by status: %r" % statuses)
    if "corvane_requests_total" in body.decode():
        problems.append("a series of requests beside the answers")
    results.check("the counters: each refusal an answer of invalid_request by its reason, "
                  "and every answer as logged", problems)


def http_get(gateway, path):
    connection = http.client.HTTPConnection(ADDRESS, gateway.requests_port, timeout=30)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        return answer.status, None, answer.read()
    finally:
        connection.close()


def run_configurations(gateway, results):
    """nginx -t on a converting location whose provider's api_key no header can carry: refused
    without showing the key, and accepted once the location converts nothing."""
    key = "sk-broken key"
    provider = json.dumps(dict(json.loads(PROVIDER), api_key=key), separators=(",", ":"))
    for conversion, passes in (("on", False), ("off", True)):
        location = ("    server {\n        listen %s:%d;\n"
                    "        location = /v1/images/generations {\n"
                    "            corvane_provider '%s';\n"
                    "            corvane_request_conversion %s;\n"
                    "            proxy_pass http://%s:%d%s;\n        }\n    }\n"
                    % (HOST, free_port(), provider, conversion, HOST, gateway.stand_in.port,
                       PLATFORM_PATH))
        status, output = gateway.check(gateway.config_text(http_extra=location))
        problems = []
        if (status == 0) != passes:
            problems.append("nginx -t exited %d:\n%s" % (status, output))
        if not passes and "corvane_provider: the provider's api_key cannot be sent in a header: " \
                          "it must be printable ASCII without spaces" not in output:
            problems.append("no reason given:\n" + output)
        if key in output:
            problems.append("the key is shown:\n" + output)
        results.check("nginx -t, an api_key no header carries, conversion %s" % conversion,
                      problems)


def run_unreadable(gateway, stand_in, results):
    """A chunked body that nginx cannot read: nginx's own 400 page, nothing upstream; the answer
    is counted all the same, as the location's gateway_error (run_metrics, run_logs_and_counts)."""
    before = stand_in.count()
    data = (b"POST /v1/images/generations HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\n"
            b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
    with socket.create_connection((ADDRESS, gateway.requests_port), timeout=30) as client:
        client.sendall(data)
        answer = http.client.HTTPResponse(client)
        answer.begin()
        body = answer.read()
    problems = [] if answer.status == 400 and body.startswith(b"<html>") else [
        "answered %d %r" % (answer.status, body[:200])]
    if stand_in.count() != before:
        problems.append("the stand-in saw the request")
    results.check("a chunked body nginx cannot read: nginx's 400, nothing upstream", problems)


def requests_through(gateway, stand_in, results):
    run_accepted(gateway, stand_in, results)
    run_refused(gateway, stand_in, results)
    run_h2(gateway, stand_in, results)
    run_unreadable(gateway, stand_in, results)
    # the refusals: REFUSED's and HTTP/2's two
    run_metrics(gateway, results, len(REFUSED) + 2 + getattr(gateway, "h2_retries", 0))


def suite_requests(args, results):
    with StandIn() as stand_in:
        gateway = RequestGateway(args.nginx, args.module, args.plugin, stand_in)
        with gateway:
            run_configurations(gateway, results)
            requests_through(gateway, stand_in, results)
            run_logs_and_counts(gateway, results)


def under_valgrind(gateway, suppressions, run, results):
    """Starts `gateway` (one process, made with workers=1, master=False) under valgrind with the
    `suppressions` files, calls `run()`, stops it on every path and adds valgrind's verdict."""
    log_file = gateway.prefix / "valgrind.log"
    gateway.wrapper = VALGRIND + ["--log-file=%s" % log_file] + [
        "--suppressions=%s" % path for path in suppressions]
    try:
        gateway.start()
        run()
    finally:
        gateway.stop(timeout=120.0)  # valgrind's leak check takes its time at exit
    valgrind_verdict(gateway, log_file, results)


def suite_valgrind(args, results):
    with StandIn() as stand_in:
        gateway = RequestGateway(args.nginx, args.module, args.plugin, stand_in, workers=1,
                                 master=False, start_timeout=120.0, log_level="debug")
        under_valgrind(gateway, [HERE / "valgrind.supp"],
                       lambda: requests_through(gateway, stand_in, results), results)


def run_client(gateway, stand_in, command, results):
    """Starts `gateway` (a RequestClient's) and runs the official client's test (`command`)
    against its requests' server; then every request that reached the stand-in is checked. The
    exit status: the command's, else the checks'."""
    with gateway:
        env = dict(gateway.env, CORVANE_GATEWAY="http://%s:%d" % (HOST, gateway.requests_port),
                   CORVANE_IMAGE=IMAGE, CORVANE_TEST_CLOCK=str(TEST_CLOCK))
        status = subprocess.run(command, env=env).returncode
    problems = []
    received = stand_in.since(0)
    if not received:
        problems.append("no request reached the stand-in")
    for sent in received:
        body = json.loads(sent[2])
        prompt = body.get("input", {}).get("messages", [{}])[0].get("content", [{}])[0].get(
            "text", "")
        problems += check_sent(sent, "/key" + PLATFORM_PATH,
                               platform_body(prompt, parameters=[("size", "1024*1024")]),
                               "Bearer " + API_KEY)
    results.check("every request of the official client reached the platform converted",
                  problems)
    return status or results.finish()


def suite_run(args, results):
    with StandIn() as stand_in:
        return run_client(RequestGateway(args.nginx, args.module, args.plugin, stand_in),
                          stand_in, args.command, results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("suite", choices=["requests", "valgrind", "run"])
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    results = Results()
    if args.suite == "run":
        return suite_run(args, results)
    globals()["suite_" + args.suite](args, results)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
