#!/usr/bin/env python3
"""The nginx module's answers table (tests/nginx/nginx_tests.py) run against a small gateway in
Python on the corvane module: http.server on the tests' loopback address, whose locations
fetch from the same upstreams the nginx tests use (nginx's upstream server and FaultyUpstream)
and answer with the host library's Answers -- Route.answer for a 200, error_answer for the
upstream's errors, refusal_answer for what the gateway refuses, head_answer for a HEAD.

usage: answers_gateway.py --nginx NGINX --module MODULE --plugin PLUGIN
Run by CTest with CORVANE_C_LIBRARY.
"""
import argparse
import contextlib
import http.client
import http.server
import os
import pathlib
import socket
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bindings" / "python"))
sys.path.insert(0, str(ROOT / "tests" / "nginx"))
import corvane  # noqa: E402
from gateway import (ADDRESS, OTHER_PROVIDER, PROVIDER, TEST_CLOCK,  # noqa: E402
                     FaultyUpstream, Gateway)
from nginx_tests import (ANSWERS, LARGE_ANSWERS, PLATFORM_ANSWERS, Results,  # noqa: E402
                         fatal_failure, run_answers_except)
from request_tests import LoopbackServer  # noqa: E402

# The rows of the table a Python host cannot answer as the module does, with the reason. The
# gateway keeps no error log, so what the module's tests read in nginx's log (the fatal
# failure's line) is not looked for here; the answers are.
EXCEPTIONS = {
    "slice: a 502, no raw slice":
        "nginx's slice module makes an answer of subrequests; this gateway makes none",
}

# The name of the gateway's setting for the largest upstream answer it holds, which the
# too_large refusal's text ends with; the gateway's routes take the module's name for it.
SIZE_SETTING = "corvane_max_body_size"
DEFAULT_LIMIT = 16 * 1024 * 1024
# the most of an upstream's error over the limit that the gateway holds to pass it on
PASSED_LIMIT = 64 * 1024 * 1024
# the headers of one connection, which never pass from the upstream to the client
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "date",
              "server", "proxy-connection", "te", "trailer", "upgrade"}
# the gateway sends a provider's answer whole, ranges asked or not: it offers none
WHOLE = {"accept-ranges"}


class Location:
    """Where a path prefix goes: the upstream's port, the provider's route (None: the answer
    passes untouched), the limit, the read timeout, whether the client's Range goes on, the
    Accept-Encoding sent, and the upstream's path in place of the prefix."""

    def __init__(self, port, route=None, limit=DEFAULT_LIMIT, timeout=60.0, keep_range=True,
                 accept_encoding=None, target=None):
        self.port = port
        self.route = route
        self.limit = limit
        self.timeout = timeout
        self.keep_range = keep_range
        self.accept_encoding = accept_encoding
        self.target = target


def locations(plugin, files_port, faulty_port):
    """The gateway's locations, as the nginx tests' configuration has them."""
    convert = corvane.Route(PROVIDER, plugin)
    other = corvane.Route(OTHER_PROVIDER, plugin)
    large = 64 * 1024 * 1024
    return {
        "/convert/": Location(files_port, convert),
        "/other/": Location(files_port, other),
        "/plain/": Location(files_port),
        "/small/": Location(files_port, convert, limit=256),
        "/threaded/": Location(files_port, convert),
        "/inline/": Location(files_port, convert, limit=large),
        "/large/": Location(files_port, convert, limit=large),
        "/asks-gzip/": Location(files_port, convert, accept_encoding="gzip"),
        "/v1/images/generations": Location(files_port, convert, target="/answer.json"),
        "/retrying/": Location(files_port, convert, target="/retrying/"),
        "/whole/": Location(files_port, convert, keep_range=False),
        "/other-whole/": Location(files_port, other, keep_range=False),
        "/faulty/": Location(faulty_port, convert, timeout=1.0),
        "/faulty-unbuffered/": Location(faulty_port, convert, timeout=1.0),
    }


class UpstreamFailed(Exception):
    """The upstream failed after its headers (`fields`), for `reason`."""

    def __init__(self, reason, fields):
        super().__init__(reason)
        self.reason = reason
        self.fields = fields


def fetch(location, path, client_headers):
    """The upstream's answer: (status, [(name, value)], body, whether it is over the limit --
    a 200's body then is cut there);
    UpstreamFailed("upstream_broke_off" | "upstream_timed_out") when it fails after its
    headers."""
    headers = {}
    if location.accept_encoding:
        headers["Accept-Encoding"] = location.accept_encoding
    else:
        headers["Accept-Encoding"] = "identity"
    if location.keep_range and client_headers.get("Range"):
        headers["Range"] = client_headers["Range"]
    connection = http.client.HTTPConnection(ADDRESS, location.port, timeout=location.timeout)
    try:
        connection.request("GET", path, headers=headers)
        answer = connection.getresponse()
        fields = answer.getheaders()
        try:
            # one byte over the limit tells an answer over it, which is not held whole; an
            # error over it passes on as it came, read on to the bound of what passes
            body = answer.read(location.limit + 1)
            over = len(body) > location.limit
            if over and answer.status != 200:
                body += answer.read(PASSED_LIMIT - len(body))
        except socket.timeout:
            raise UpstreamFailed("upstream_timed_out", fields)
        except (http.client.HTTPException, OSError, ValueError):
            raise UpstreamFailed("upstream_broke_off", fields)
        # http.client returns what came of a Content-Length the upstream closed inside; an
        # error longer than PASSED_LIMIT is not passed cut either
        if answer.length and not (over and answer.status == 200):
            raise UpstreamFailed("upstream_broke_off", fields)
        return answer.status, fields, body, over
    finally:
        connection.close()


def field(fields, name):
    for key, value in fields:
        if key.lower() == name:
            return value
    return None


def handler(routes):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def send(self, answer, upstream_fields, upstream_body, whole=True):
            """The Answer to the client: its status, the upstream's headers it keeps, its own
            over them, and its body (or the upstream's as it came; to a HEAD, its length
            alone, and nothing for head_answer's empty body); `whole`: the gateway sends it
            whole and offers no ranges."""
            head = self.command == "HEAD"
            body = answer.body if answer.body is not None else upstream_body or b""
            own = {name.lower() for name, _ in answer.headers} | (WHOLE if whole else set())
            kept = [] if answer.upstream_headers == "none" else [
                (name, value) for name, value in upstream_fields
                if name.lower() not in HOP_BY_HOP and name.lower() not in own
                and (answer.upstream_headers == "all"
                     or name.lower() not in corvane.BODY_HEADERS)]
            self.send_response(answer.status)
            for name, value in kept + answer.headers:
                self.send_header(name, value)
            if head and answer.body == b"":
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)

        def passed(self, status, fields, body, whole=True):
            self.send(corvane.Answer(status, "all", [], None, "", "passed", ""), fields, body,
                      whole=whole)

        def serve(self):
            if self.command == "POST":
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
            prefix = next((p for p in routes if self.path.startswith(p)), None)
            if prefix is None:
                return self.send(corvane.Answer(404, "none", [], b"", "", "passed", ""), [],
                                 b"")
            location = routes[prefix]
            # a target ending in "/" takes the rest of the path, as proxy_pass's URI does
            target = location.target or "/"
            if target.endswith("/"):
                target += self.path[len(prefix):]
            try:
                status, fields, body, over = fetch(location, target, self.headers)
            except UpstreamFailed as failure:
                return self.send(corvane.refusal_answer(
                    failure.reason, SIZE_SETTING, field(failure.fields, "x-request-id")), [],
                    None)
            except OSError:
                return self.send(corvane.Answer(502, "none", [], b"", "", "passed", ""), [],
                                 b"")
            if location.route is None:
                # no provider: the upstream's answer untouched, its ranges too
                return self.passed(status, fields, body, whole=False)
            request_id = field(fields, "x-request-id")
            if status == 200 and self.command == "HEAD":
                return self.send(corvane.head_answer(), fields, None)
            if over:
                # over the limit: a 200 is refused, an error passes whole, not translated
                if status != 200:
                    return self.passed(status, fields, body)
                return self.send(corvane.refusal_answer("too_large", SIZE_SETTING, request_id),
                                 fields, None)
            if status == 206:
                return self.send(corvane.refusal_answer("partial", SIZE_SETTING, request_id),
                                 fields, None)
            if status != 200:
                return self.send(corvane.error_answer(status, body, request_id is not None),
                                 fields, body)
            if (field(fields, "content-encoding") or "identity").lower() != "identity":
                return self.send(corvane.refusal_answer("encoded", SIZE_SETTING, request_id),
                                 fields, None)
            return self.send(location.route.answer(body, request_id), fields, body)

        def do_GET(self):
            self.serve()

        def do_POST(self):
            self.serve()

        def do_HEAD(self):
            self.serve()

        def log_message(self, *arguments):
            pass

    return Handler


class PythonGateway:
    """The gateway above on a loopback port, with the request() of the nginx tests' Gateway."""

    def __init__(self, routes):
        self.server = LoopbackServer(handler(routes))
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *failure):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)
        return False

    request = Gateway.request


@contextlib.contextmanager
def python_gateway(plugin, nginx, faulty, env=None):
    """The gateway on nginx's upstream server and the misbehaving one, with `env` set in this
    process (where the test plugin reads its clock) while it runs."""
    saved = {name: os.environ.get(name) for name in env or {}}
    os.environ.update(env or {})
    try:
        with PythonGateway(locations(plugin, nginx.upstream_port, faulty.port)) as gateway:
            yield gateway
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    args = parser.parse_args()
    # the test plugin's clock, read in this process at each conversion
    os.environ["CORVANE_TEST_CLOCK_SECONDS"] = str(TEST_CLOCK)
    plugin = corvane.Plugin(args.plugin)
    results = Results()
    # nginx here is the upstream's server alone, the one the module's tests proxy to
    with FaultyUpstream() as faulty, Gateway(args.nginx, args.module, args.plugin,
                                             with_large=True, faulty_port=faulty.port) as nginx:
        with python_gateway(plugin, nginx, faulty) as gateway:
            run_answers_except(gateway, results, ANSWERS + PLATFORM_ANSWERS + LARGE_ANSWERS,
                               EXCEPTIONS)
        # the gateway keeps no error log: the fatal failure's answer alone is checked
        fatal_failure(results, lambda env: python_gateway(plugin, nginx, faulty, env),
                      logged=False)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
