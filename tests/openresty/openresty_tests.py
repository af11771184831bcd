#!/usr/bin/env python3
"""Tests of resty.corvane with real nginx: Debian's nginx with its Lua module
(libnginx-mod-http-lua, lua-resty-core), serving through resty.corvane's `serve` on free
loopback ports: the nginx module's answers table but for the rows EXCEPTIONS names with the
reason, and rows of serve's own; a refused provider and a C library of another major version at
start;
the Lua path under valgrind; and `run`, which keeps the gateway up while a command (the
official client's test) runs against it.

usage: openresty_tests.py --nginx NGINX --c-library LIBCORVANE_C --plugin PLUGIN
                          [--other-c-library LIBRARY] SUITE [-- COMMAND...]
SUITE: answers | valgrind | run
"""
import argparse
import contextlib
import hashlib
import http.client
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "nginx"))
from gateway import (ADDRESS, HOST, IMAGE, LARGE_IMAGE, LARGE_SIZE, OTHER_PROVIDER,  # noqa: E402
                     PREAMBLE, PLATFORM_ERRORS, PROVIDER, RETRYING_REQUEST_ID,
                     UPSTREAM_LOCATIONS, platform_locations, FaultyUpstream, Gateway, converted,
                     error_answer, free_port, read_answers)
# the nginx module's answers table, texts, checks of an answer, results and valgrind settings
from nginx_tests import (ANSWERS as MODULE_ANSWERS, BROKEN_TEXT,  # noqa: E402
                         ENDED_TEXT, LARGE_ANSWERS as MODULE_LARGE_ANSWERS, PLATFORM_ANSWERS,
                         UPSTREAM_ANSWER, VALGRIND, Results, failures_logged_without_secrets,
                         fatal_failure, json_answer, refused, run_answers_except, run_beside,
                         valgrind_verdict, with_size_setting)

OVERSIZE_TEXT = "the upstream answer is larger than max_body_size"

LUA_MODULES = HERE.parents[1] / "bindings" / "lua"
LUA_MODULE_DIR = "/usr/lib/nginx/modules"

CONFIG = """
load_module {lua_modules}/ndk_http_module.so;
load_module {lua_modules}/ngx_http_lua_module.so;
""" + PREAMBLE + """
    lua_package_path "{prefix}/lua/?.lua;;";
    # A single-process nginx (the valgrind run) stops at QUIT only once the connections kept
    # for the upstream have timed out: 60 s by default.
    lua_socket_keepalive_timeout 2s;
    # Read once, before the workers start: a provider the plugin refuses fails `nginx -t`.
    init_by_lua_block {{
        corvane = require "resty.corvane"
        local plugin = assert(corvane.load("{plugin}"))
        routes = {{
            convert = assert(plugin:route([=[{provider}]=])),
            other = assert(plugin:route([=[{other_provider}]=])),
        }}
        -- the upstream's URL for a request under `prefix`
        function upstream(prefix, port)
            return "http://{host}:" .. (port or {upstream_port}) .. "/"
                .. ngx.var.uri:sub(#prefix + 1)
        end
    }}

    # the upstream's certificate, made for the name below by the harness
    lua_ssl_trusted_certificate {prefix}/tls/upstream.pem;

    server {{
        listen {host}:{upstream_port};
        listen {host}:{tls_port} ssl;
        ssl_certificate {prefix}/tls/upstream.pem;
        ssl_certificate_key {prefix}/tls/upstream.key;
        root {prefix}/html;
        # the files are served to a POST too
        error_page 405 =200 $uri;
        client_body_buffer_size 1m;
""" + UPSTREAM_LOCATIONS + """\
        # the image request as the gateway passes it on: the client's method, body and headers,
        # the gateway's own Authorization, and no Accept-Encoding
        location = /generation {{
            content_by_lua_block {{
                ngx.req.read_body()
                local headers = ngx.req.get_headers()
                local body = ngx.req.get_body_data() or ""
                local wrong = {{}}
                if ngx.req.get_method() ~= "POST" then wrong[#wrong + 1] = "method" end
                if headers["authorization"] ~= "Bearer upstream-key" then
                    wrong[#wrong + 1] = "authorization"
                end
                if headers["accept-encoding"] then wrong[#wrong + 1] = "accept-encoding" end
                -- a header that the client's Connection lists is of its connection alone
                if headers["x-hop"] then wrong[#wrong + 1] = "x-hop" end
                if headers["x-body-md5"] and headers["x-body-md5"] ~= ngx.md5(body) then
                    wrong[#wrong + 1] = "body"
                end
                if #wrong > 0 then
                    ngx.status = 400
                    ngx.print("wrong: ", table.concat(wrong, ", "))
                    return
                end
                ngx.exec("/answer.json")
            }}
        }}
    }}

    server {{
        listen {host}:{port};

        location /convert/ {{
            content_by_lua_block {{ corvane.serve(routes.convert, upstream("/convert/")) }}
        }}
        # no provider: the upstream's answers as they come (the official client's errors test)
        location /plain/ {{
            proxy_pass http://{host}:{upstream_port}/;
        }}
        location /other/ {{
            content_by_lua_block {{ corvane.serve(routes.other, upstream("/other/")) }}
        }}
        location /small/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, upstream("/small/"), {{ max_body_size = 256 }})
            }}
        }}
        location /large/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, upstream("/large/"),
                              {{ max_body_size = 64 * 1024 * 1024 }})
            }}
        }}
        # The module's locations that convert on its thread pool, inline without it, or send
        # the client's Range to no upstream, are ordinary ones here: serve converts in the
        # worker, whatever the size, and passes no Range on.
        location /threaded/ {{
            content_by_lua_block {{ corvane.serve(routes.convert, upstream("/threaded/")) }}
        }}
        location /inline/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, upstream("/inline/"),
                              {{ max_body_size = 64 * 1024 * 1024 }})
            }}
        }}
        location /whole/ {{
            content_by_lua_block {{ corvane.serve(routes.convert, upstream("/whole/")) }}
        }}
        location /other-whole/ {{
            content_by_lua_block {{ corvane.serve(routes.other, upstream("/other-whole/")) }}
        }}
        location /retrying/ {{
            content_by_lua_block {{ corvane.serve(routes.convert, upstream("/")) }}
        }}
        location /asks-gzip/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, upstream("/asks-gzip/"),
                              {{ headers = {{ ["Accept-Encoding"] = "gzip" }} }})
            }}
        }}
        location /tls/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, "https://{host}:{tls_port}/"
                              .. ngx.var.uri:sub(6), {{ ssl_server_name = "upstream.test" }})
            }}
        }}
        location /tls-other-name/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, "https://{host}:{tls_port}/"
                              .. ngx.var.uri:sub(17), {{ ssl_server_name = "other.test" }})
            }}
        }}
        location /raw/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, upstream("/raw/", {raw_port}),
                              {{ read_timeout = 2000, request_conversion = false }})
            }}
        }}
        location /faulty/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, upstream("/faulty/", {faulty_port}),
                              {{ max_body_size = {faulty_limit}, read_timeout = 1000 }})
            }}
        }}
        # serve reads an upstream one way: the module's unbuffered location is /faulty/ again
        location /faulty-unbuffered/ {{
            content_by_lua_block {{
                corvane.serve(routes.convert, upstream("/faulty-unbuffered/", {faulty_port}),
                              {{ max_body_size = {faulty_limit}, read_timeout = 1000 }})
            }}
        }}
        # the client's request as it came (request_tests.py has the converted ones)
        location = /v1/images/generations {{
            content_by_lua_block {{
                corvane.serve(routes.convert, "http://{host}:{upstream_port}/generation",
                              {{ headers = {{ Authorization = "Bearer upstream-key" }},
                                 request_conversion = false }})
            }}
        }}
        # another endpoint's provider: its requests are not converted, nor its answers
        location = /other/v1/images/generations {{
            content_by_lua_block {{
                corvane.serve(routes.other, "http://{host}:{upstream_port}/generation",
                              {{ headers = {{ Authorization = "Bearer upstream-key" }} }})
            }}
        }}
        location = /broken/v1/images/generations {{
            content_by_lua_block {{
                corvane.serve(routes.convert, "http://{host}:{upstream_port}/broken.json")
            }}
        }}
        location = /retrying/v1/images/generations {{
            content_by_lua_block {{
                corvane.serve(routes.convert,
                              "http://{host}:{upstream_port}/retrying/broken.json")
            }}
        }}
    }}
}}
"""

# the limit of /faulty/, small enough that a worker's peak memory shows whether it held more
FAULTY_LIMIT = 1024 * 1024


class OpenResty(Gateway):
    """Debian's nginx with its Lua module and resty.corvane over the C API, in a scratch
    prefix: the nginx module's Gateway with a configuration of its own."""

    def __init__(self, nginx, c_library, plugin, provider=PROVIDER, raw_port=None, **options):
        super().__init__(nginx, module="", plugin=plugin, **options)
        options["raw_port"] = raw_port
        self.provider = provider
        # Copies in the prefix, readable by nginx's workers wherever the build lies; the C API
        # is loaded by the path in CORVANE_C_LIBRARY.
        lib = self.prefix / "lib"
        self.c_library = str(lib / os.path.basename(c_library))
        shutil.copy(c_library, self.c_library)
        shutil.copytree(LUA_MODULES, self.prefix / "lua")
        self.env["CORVANE_C_LIBRARY"] = self.c_library
        self.tls_port = free_port()
        # RawUpstream's port; without one, nothing listens there
        self.raw_port = options.get("raw_port") or free_port()

    def listening_ports(self):
        # its configuration has no HTTP/2 listener
        return (self.port, self.upstream_port, self.tls_port)

    def write_files(self):
        super().write_files()
        tls = self.prefix / "tls"
        if not tls.exists():
            tls.mkdir()
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                            "-subj", "/CN=upstream.test",
                            "-addext", "subjectAltName=DNS:upstream.test",
                            "-keyout", str(tls / "upstream.key"), "-out", str(tls / "upstream.pem")],
                           check=True, capture_output=True, timeout=60)

    def config_text(self, **overrides):
        values = dict(host=HOST, lua_modules=LUA_MODULE_DIR, plugin=self.plugin, workers=self.workers,
                      prefix=self.prefix, port=self.port, upstream_port=self.upstream_port,
                      log_level=self.log_level, provider=self.provider,
                      other_provider=OTHER_PROVIDER, faulty_port=self.faulty_port,
                      faulty_limit=FAULTY_LIMIT, tls_port=self.tls_port,
                      raw_port=self.raw_port, long_message="y" * 600,
                      retrying_id=RETRYING_REQUEST_ID,
                      platform_locations=platform_locations())
        values.update(overrides)
        return CONFIG.format(**values)


class RawUpstream:
    """An upstream on a free loopback port that answers each path of RAW_ANSWERS with its bytes
    as they are, then closes the connection; /kept answers and keeps the connection, but closes
    it unanswered when a second request comes on it (as an upstream does that closes an idle
    connection just as it is used again). A context manager: its thread stops on every path."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind((ADDRESS, 0))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.accept, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *failure):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()
        return False

    def accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            with client, contextlib.suppress(OSError):
                client.settimeout(5)
                served = 0
                while True:
                    request = b""
                    while b"\r\n\r\n" not in request:
                        piece = client.recv(4096)
                        if not piece:
                            break
                        request += piece
                    if not request or served:
                        break
                    path = request.split(b" ", 2)[1].decode()[1:]
                    client.sendall(KEPT_ANSWER if path == "kept" else RAW_ANSWERS[path][0])
                    served += 1
                    if path != "kept":
                        break
                    client.settimeout(1)


def nginx_502(fields, body):
    """nginx's own 502 page: the upstream gave no answer that HTTP/1.1 reads."""
    return [] if b"<title>502 Bad Gateway</title>" in body else ["body %r" % body[:200]]


_ANSWER = UPSTREAM_ANSWER
_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"

# path: (the upstream's bytes, status, exact body or None, check of the answer)
RAW_ANSWERS = {
    "interim": (b"HTTP/1.1 100 Continue\r\n\r\n" + _HEAD + b"Content-Length: %d\r\n\r\n"
                % len(_ANSWER) + _ANSWER, 200, converted(IMAGE), json_answer),
    "close-delimited": (_HEAD + b"\r\n" + _ANSWER, 200, converted(IMAGE), json_answer),
    "chunks-with-extensions-and-trailers": (
        _HEAD + b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(
            b"%x;name=value\r\n%s\r\n" % (len(part), part)
            for part in (_ANSWER[:100], _ANSWER[100:])) + b"0\r\nX-Trailer: t\r\n\r\n",
        200, converted(IMAGE), json_answer),
    "invalid-chunk-size": (_HEAD + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n" + _ANSWER,
                           502, error_answer(ENDED_TEXT), refused),
    "chunk-without-its-end": (_HEAD + b"Transfer-Encoding: chunked\r\n\r\n5\r\n{}{}{xx\r\n",
                              502, error_answer(ENDED_TEXT), refused),
    "folded-field": (_HEAD + b"X-Long: a\r\n  b\r\nContent-Length: 2\r\n\r\n{}", 502, None,
                     nginx_502),
    "carriage-return-in-a-value": (_HEAD + b"X-Split: a\rSet-Cookie: b\r\nContent-Length: 2"
                                   b"\r\n\r\n{}", 502, None, nginx_502),
    "nul-in-a-value": (_HEAD + b"X-Cut: a\x00b\r\nContent-Length: 2\r\n\r\n{}", 502, None,
                       nginx_502),
    "space-in-a-name": (_HEAD + b"X Name: a\r\nContent-Length: 2\r\n\r\n{}", 502, None,
                        nginx_502),
    "gzip-transfer-coding": (_HEAD + b"Transfer-Encoding: gzip\r\n\r\n{}", 502, None,
                             nginx_502),
    "length-beside-chunked": (_HEAD + b"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n"
                              b"\r\n2\r\n{}\r\n0\r\n\r\n", 502, None, nginx_502),
    "two-lengths": (_HEAD + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} ", 502, None,
                    nginx_502),
    "signed-length": (_HEAD + b"Content-Length: +2\r\n\r\n{}", 502, None, nginx_502),
    "a-70-KB-head": (_HEAD + b"X-Big: " + b"b" * 70000 + b"\r\nContent-Length: 2\r\n\r\n{}",
                     502, None, nginx_502),
    "not-http": (b"SSH-2.0-OpenSSH\r\n\r\n", 502, None, nginx_502),
    # the status line read by its bytes: three digits, HTTP/1.0 or 1.1, a reason or none
    "a-status-of-four-digits": (b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}", 502, None,
                                nginx_502),
    "http-1.2": (b"HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\n{}", 502, None, nginx_502),
    "a-status-without-a-reason": (b"HTTP/1.0 200\r\nContent-Type: application/json\r\n\r\n"
                                  + _ANSWER, 200, converted(IMAGE), json_answer),
    "a-404-relayed-chunked-without-its-connection-headers": (
        b"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nConnection: close, X-Hop"
        b"\r\nX-Hop: h\r\nKeep-Alive: timeout=5\r\nX-Kept: k\r\nX-Kept: l\r\n\r\n"
        b"5\r\nhello\r\n0\r\n\r\n", 404, b"hello",
        lambda fields, body: ["%s %r" % (name, fields.get(name)) for name, want in [
            ("x-hop", None), ("keep-alive", None), ("x-kept", ["k", "l"])]
            if fields.get(name) != want]),
}


KEPT_ANSWER = _HEAD + b"Content-Length: %d\r\n\r\n" % len(_ANSWER) + _ANSWER


def kept_connection_closed(gateway, results):
    """A kept connection that the upstream closes as it is used again: a GET goes once more on a
    new connection and is answered; a POST, which the upstream may have acted on, is not sent
    again and gets nginx's 502. Two requests on one client connection, so that one worker, with
    its pool, serves both."""
    for method, second in [("POST", 502), ("GET", 200)]:
        data = (b"%s /raw/kept HTTP/1.1\r\nHost: gateway\r\nContent-Length: 0\r\n\r\n"
                % method.encode()) * 2
        try:
            answers, _ = read_answers(gateway.exchange(data + b"GET /nothing HTTP/1.1\r\n"
                                                       b"Host: gateway\r\nConnection: close"
                                                       b"\r\n\r\n"), 2)
            got = [(status, body) for status, _, body in answers]
            problems = [] if got[0] == (200, converted(IMAGE)) and got[1][0] == second else [
                "%d %r" % (status, body[:100]) for status, body in got]
        except (OSError, ValueError, KeyError) as failure:
            problems = ["the answers could not be read: %r" % failure]
        results.check("a %s on a kept connection that the upstream closes: %d" % (method, second),
                      problems)


def raw_answers(gateway, results):
    """Answers from an upstream that writes its bytes by hand: HTTP/1.1's framings (interim
    answers, close-delimited, chunk extensions and trailers) read exactly; a broken body is the
    module's 502; a head that HTTP/1.1 does not read is nginx's own 502, none of its fields
    passed on; a relayed answer loses its connection's fields only."""
    for path, (_, status, body, check) in RAW_ANSWERS.items():
        try:
            got_status, fields, got_body = gateway.request("GET", "/raw/" + path, timeout=30)
        except OSError as failure:
            results.check(path, ["request failed: %s" % failure])
            continue
        problems = [] if got_status == status else ["status %d, expected %d" % (got_status,
                                                                                 status)]
        if body is not None and got_body != body:
            problems.append("body %r, expected %r" % (got_body[:200], body[:200]))
        problems += ["the upstream's %s passed on" % name for name in
                     ("x-split", "x-cut", "x-long", "x-big", "set-cookie") if name in fields]
        results.check("an upstream's answer by hand: " + path.replace("-", " "),
                      problems + check(fields, got_body))


# The rows of the nginx module's answers table (tests/nginx/nginx_tests.py) that serve cannot
# give as the module does, with the reason. The module's thread pool and its unbuffered
# locations have their rows served by serve's one way of reading and converting, whose answers
# are the same.
EXCEPTIONS = {
    "Range that the upstream honours: a 502, not its part":
        "serve passes no Range on, so the upstream answers whole and its answer is converted",
    "slice: a 502, no raw slice":
        "nginx's slice module makes an answer of subrequests; serve makes none",
}

# serve's own rows, beside the module's: an answer over its default limit (16 MB), an https
# upstream whose certificate is checked, and a 40 MB chunked answer whose block grows as it
# comes
OWN_ANSWERS = [
    ("an answer over serve's default max_body_size is a 502", "GET", "/convert/large.json", 502,
     error_answer(OVERSIZE_TEXT), refused),
    ("an https upstream, its certificate verified", "GET", "/tls/answer.json", 200,
     converted(IMAGE), json_answer),
    ("an https upstream again, on the connection kept", "GET", "/tls/chunked/answer.json", 200,
     converted(IMAGE), json_answer),
    ("an https upstream whose certificate is not for the name: nginx's 502", "GET",
     "/tls-other-name/answer.json", 502, None,
     lambda fields, body: [] if b"502 Bad Gateway" in body else ["body %r" % body[:200]]),
    ("a 40 MB chunked answer is converted, its block grown as it comes", "GET",
     "/large/chunked/large.json", 200, converted(LARGE_IMAGE), json_answer),
]

# the module's table, its refusal over the limit in serve's text, and serve's own rows
TABLE = with_size_setting(MODULE_ANSWERS + PLATFORM_ANSWERS + MODULE_LARGE_ANSWERS,
                          OVERSIZE_TEXT) + OWN_ANSWERS


def post(gateway, path, body, headers):
    """A POST with `body` on a connection of its own: (status, body)."""
    connection = http.client.HTTPConnection(ADDRESS, gateway.port, timeout=60)
    try:
        connection.request("POST", path, body=body, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def request_passed_on(gateway, results):
    """The client's method, headers and body reach the upstream (whose location checks them,
    and answers 400 naming what is wrong), a large body by way of the file nginx keeps it in;
    the client's Accept-Encoding and Connection do not, nor a header that its Connection
    lists. The locations convert no request: one
    with request_conversion off, one whose provider is another endpoint's."""
    small = json.dumps({"prompt": "a corvid", "size": "1024*1024"}).encode()
    large = json.dumps({"prompt": "a corvid " * 30000}).encode()  # past client_body_buffer_size
    off, other = "/v1/images/generations", "/other/v1/images/generations"
    for name, path, body, digest, status, answer in [
            ("a small body", off, small, hashlib.md5(small).hexdigest(), 200, converted(IMAGE)),
            ("a 270 KB body", off, large, hashlib.md5(large).hexdigest(), 200,
             converted(IMAGE)),
            ("a body that is not the one sent", off, small, hashlib.md5(b"other").hexdigest(),
             400, b"wrong: body"),
            ("another endpoint's provider", other, small, hashlib.md5(small).hexdigest(), 200,
             UPSTREAM_ANSWER)]:
        try:
            got = post(gateway, path, body,
                       {"Content-Type": "application/json", "X-Body-MD5": digest,
                        "Accept-Encoding": "gzip", "Connection": "close, X-Hop",
                        "X-Hop": "1"})
            problems = [] if got == (status, answer) else ["%d %r" % (got[0], got[1][:200])]
        except OSError as failure:
            problems = ["request failed: %s" % failure]
        results.check("the request reaches the upstream: " + name, problems)


def pipelined(gateway, results):
    """Answers read by their announced lengths alone, pipelined on one keepalive connection:
    converted, unchanged, failed, refused by length and while chunked."""
    expected = [(200, converted(IMAGE)), (200, UPSTREAM_ANSWER), (502, error_answer(BROKEN_TEXT)),
                (502, error_answer(OVERSIZE_TEXT)), (502, error_answer(OVERSIZE_TEXT)),
                (200, converted(IMAGE))]
    paths = ["/convert/chunked/answer.json", "/other/answer.json", "/convert/broken.json",
             "/small/answer.json", "/small/chunked/answer.json", "/convert/answer.json"]
    data = b"".join(b"GET %s HTTP/1.1\r\nHost: gateway\r\n%s\r\n" % (
        path.encode(), b"Connection: close\r\n" if i == len(paths) - 1 else b"")
        for i, path in enumerate(paths))
    try:
        answers, left = read_answers(gateway.exchange(data), len(expected))
        problems = ["answer %d: %d %r" % (i, status, body[:100])
                    for i, ((status, _, body), want) in enumerate(zip(answers, expected))
                    if (status, body) != want]
        problems += ["%d bytes after the last answer" % len(left)] if left else []
    except (OSError, ValueError, KeyError) as failure:
        problems = ["the answers could not be read by their lengths: %r" % failure]
    results.check("six answers pipelined on one connection, refusals among them", problems)


def status_bytes(pid, field):
    """A field of /proc/<pid>/status in kB, in bytes."""
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def bounded_memory(args, results):
    """An announced 1 GiB answer and an endless chunked one, against a limit of 1 MB: each is
    the 502 of an answer over the limit, the upstream is read no further, the worker's peak
    resident memory stays within the limit and a few MB over what it held before, and nothing
    is written to a temporary file. Then a 40 MB answer, announced and chunked, is converted
    holding the answer once."""
    with FaultyUpstream() as faulty, OpenResty(args.nginx, args.c_library, args.plugin,
                                               workers=1, with_large=True,
                                               faulty_port=faulty.port) as gateway:
        worker, = [pid for pid in gateway.processes() if pid != gateway.process.pid]
        gateway.request("GET", "/convert/answer.json")
        before = status_bytes(worker, "VmRSS")
        for path, name in [("/faulty/huge", "an announced 1 GiB answer is refused by its length"),
                           ("/faulty/huge-chunked", "an endless chunked answer stops at the limit")]:
            faulty.sent = 0
            try:
                status, fields, body = gateway.request("GET", path, timeout=30)
            except OSError as failure:
                results.check(name, ["request failed: %s" % failure])
                continue
            time.sleep(0.5)  # what the upstream still sends once the gateway has gone
            problems = [] if (status, body) == (502, error_answer(OVERSIZE_TEXT)) else [
                "%d %r" % (status, body[:200])]
            if faulty.sent > 64 * 1024 * 1024:
                problems.append("the upstream sent %d bytes of its 1 GiB" % faulty.sent)
            results.check("%s (%d KB sent by the upstream)" % (name, faulty.sent // 1024),
                          problems + refused(fields, body))
        grown = status_bytes(worker, "VmHWM") - before
        results.check("the worker's peak memory grew by %.1f MB for a limit of %.1f MB"
                      % (grown / 1e6, FAULTY_LIMIT / 1e6),
                      [] if grown <= FAULTY_LIMIT + 4 * 1024 * 1024 else [
                          "more than the limit and 4 MB besides"])
        for path in ("/large/large.json", "/large/chunked/large.json"):
            status, _, body = gateway.request("GET", path)
            grown = status_bytes(worker, "VmHWM") - before
            problems = [] if (status, body) == (200, converted(LARGE_IMAGE)) else [
                "%d %r" % (status, body[:200])]
            results.check("%s: the worker's peak memory grew by %.1f MB" % (path, grown / 1e6),
                          problems + ([] if grown <= LARGE_SIZE + 4 * 1024 * 1024 else [
                              "more than the answer and 4 MB besides"]))
        written = [str(path) for path in (gateway.prefix / "temp").rglob("*") if path.is_file()]
        results.check("no temporary file is written", written)


def suite_answers(args, results):
    with FaultyUpstream() as faulty, RawUpstream() as raw, \
            OpenResty(args.nginx, args.c_library, args.plugin, with_large=True,
                      faulty_port=faulty.port, raw_port=raw.port) as gateway:
        bodies = run_answers_except(gateway, results, TABLE, EXCEPTIONS)
        raw_answers(gateway, results)
        kept_connection_closed(gateway, results)
        request_passed_on(gateway, results)
        pipelined(gateway, results)
        failures_logged_without_secrets(results, gateway.log(), bodies)

    bounded_memory(args, results)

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
        # CORVANE_C_LIBRARY naming a file that is not there
        ("a C library that cannot be loaded", dict(c_library=args.c_library, missing=True),
         "resty.corvane cannot load the C library {c_library}: {c_library}: cannot open shared "
         "object file: No such file or directory (install libcorvane-c0, or name the library "
         "in CORVANE_C_LIBRARY and pass it on with `env CORVANE_C_LIBRARY;`)"),
    ]
    for name, options, expected in refusals:
        missing = options.pop("missing", False)
        gateway = OpenResty(args.nginx, plugin=args.plugin, **options)
        if missing:
            gateway.c_library = str(gateway.prefix / "lib" / "missing" / "libcorvane-c.so.0")
            gateway.env["CORVANE_C_LIBRARY"] = gateway.c_library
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
    faulty, raw = FaultyUpstream(), RawUpstream()
    gateway = OpenResty(args.nginx, args.c_library, args.plugin, workers=1, master=False,
                        with_large=True, start_timeout=120.0, faulty_port=faulty.port,
                        raw_port=raw.port)
    log_file = gateway.prefix / "valgrind.log"
    gateway.wrapper = VALGRIND + ["--log-file=%s" % log_file,
                                  "--suppressions=%s" % (HERE.parent / "nginx" / "valgrind.supp"),
                                  "--suppressions=%s" % (HERE / "valgrind.supp")]
    try:
        with faulty, raw:
            gateway.start()
            run_answers_except(gateway, results, TABLE, EXCEPTIONS)
            raw_answers(gateway, results)
    finally:
        gateway.stop(timeout=120.0)  # valgrind's leak check takes its time at exit
    valgrind_verdict(gateway, log_file, results)


def suite_run(args):
    return run_beside(OpenResty(args.nginx, args.c_library, args.plugin), args.command,
                      CORVANE_PLATFORM_ERRORS=json.dumps(PLATFORM_ERRORS))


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
