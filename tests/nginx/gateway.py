#!/usr/bin/env python3
"""Real nginx with the Corvane module on free loopback ports, for tests, demo and benchmark.

One nginx instance runs two servers: the gateway, whose locations proxy with or without a
provider, and the upstream, which serves the answers from files in the scratch prefix (as they
are, chunked through sub_filter, gzip-compressed, or a 400). Gateway() is a context manager that
stops nginx on every path, exceptions and signals included.
"""
import contextlib
import http.client
import ipaddress
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

TEST_CLOCK = 1715944800
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
IMAGE = json.loads((EXAMPLES / "upstream_answer.json").read_text())[
    "output"]["choices"][0]["message"]["content"][0]["image"]
LARGE_IMAGE = "https://images.example.com/generated/large.png"
LARGE_SIZE = 40 * 1024 * 1024


# The upstream's x-request-id of the answers under /retrying/, which the module's own 502 keeps.
RETRYING_REQUEST_ID = "req-7f3a91c2-retrying"

def _test_address():
    """CORVANE_TEST_ADDRESS: the loopback address every test server listens on."""
    text = os.environ.get("CORVANE_TEST_ADDRESS") or "127.0.0.1"
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        raise SystemExit("CORVANE_TEST_ADDRESS=%r is not an IP address" % text) from None
    if not address.is_loopback:
        raise SystemExit("CORVANE_TEST_ADDRESS=%s is not a loopback address (127.0.0.0/8 or ::1): "
                         "the test servers listen on this machine alone" % text)
    return str(address)


def _test_ports():
    """CORVANE_TEST_PORTS=LOW-HIGH: the ports test servers take, or None for the kernel's pick."""
    text = os.environ.get("CORVANE_TEST_PORTS")
    if not text:
        return None
    low, _, high = text.partition("-")
    try:
        low, high = int(low), int(high)
    except ValueError:
        low = high = 0
    if not 1024 <= low <= high <= 65535:
        raise SystemExit("CORVANE_TEST_PORTS=%r is not a range LOW-HIGH within 1024-65535" % text)
    return range(low, high + 1)


# Every server of the tests (nginx, the upstreams, Prometheus) listens on ADDRESS; HOST is the
# address as a URL and nginx's listen write it ([::1] for ::1).
ADDRESS = _test_address()
HOST = "[%s]" % ADDRESS if ":" in ADDRESS else ADDRESS
FAMILY = socket.AF_INET6 if ":" in ADDRESS else socket.AF_INET
PORTS = _test_ports()
_ports_given = set()  # within PORTS, the ports handed out already


def client_address():
    """The address nginx sees a test's client connect from (on Linux, 127.0.0.1 for every
    address of 127.0.0.0/8)."""
    with socket.socket(FAMILY) as listener:
        listener.bind((ADDRESS, 0))
        listener.listen(1)
        with socket.create_connection(listener.getsockname()[:2], timeout=5) as client:
            return client.getsockname()[0]


def listening_socket(backlog=64):
    """A socket listening on ADDRESS, on a port the kernel picks or one of PORTS."""
    if PORTS is None:
        candidates = [0]
    else:
        candidates = [port for port in PORTS if port not in _ports_given]
        random.shuffle(candidates)
    for port in candidates:
        listener = socket.socket(FAMILY)
        try:
            listener.bind((ADDRESS, port))
            listener.listen(backlog)
        except OSError:
            listener.close()
            continue
        if PORTS is not None:
            _ports_given.add(port)
        return listener
    raise RuntimeError("no free port left in CORVANE_TEST_PORTS=%s on %s"
                       % (os.environ.get("CORVANE_TEST_PORTS"), ADDRESS))


def provider_text(name):
    """A provider file of examples/ as one line for the configuration."""
    return json.dumps(json.loads((EXAMPLES / name).read_text()), separators=(",", ":"))


PROVIDER = provider_text("provider.json")
API_KEY = json.loads(PROVIDER)["api_key"]
OTHER_PROVIDER = provider_text("provider_other_endpoint.json")


# The platform's own error answers that the upstream gives, by status: the code, the message
# and the request's id.
PLATFORM_ERRORS = {
    400: ("InvalidParameter", "size must be 1024*1024", "7f3c0e6a-400"),
    429: ("Throttling.RateQuota", "Requests rate limit exceeded, please try again later.",
          "7f3c0e6a-429"),
    500: ("InternalError", "An internal error has occured, please try again later.",
          "7f3c0e6a-500"),
}


def platform_error(status):
    code, message, request_id = PLATFORM_ERRORS[status]
    return json.dumps({"code": code, "message": message, "request_id": request_id},
                      separators=(",", ":"))


# The platform's own error sent with status 200, which the plugin fails on.
PLATFORM_ERROR_IN_200 = json.dumps({"code": "DataInspectionFailed",
                                    "message": "Input data may contain inappropriate content.",
                                    "request_id": "7f3c0e6a-200"}, separators=(",", ":"))


def platform_locations():
    """The upstream's locations that answer as the platform does when it fails; the 429 asks
    the client to wait 10 ms before it retries."""
    return "".join(
        "        location /platform-%d {\n%s            return %d '%s';\n        }\n"
        % (status, "            add_header retry-after-ms 10 always;\n" if status == 429 else "",
           status, platform_error(status))
        for status in sorted(PLATFORM_ERRORS))


def converted(url, created=TEST_CLOCK):
    """The bytes the plugin writes for an image address."""
    return ('{"created":%d,"data":[{"url":%s}]}' % (created, json.dumps(url))).encode()


def error_answer(message):
    return json.dumps({"error": {"message": message, "type": "response_conversion_error"}},
                      separators=(",", ":")).encode()


def free_port():
    """A port on ADDRESS that nothing listens on now, for a server about to start."""
    with listening_socket(1) as s:
        return s.getsockname()[1]


def large_answer():
    """An answer of LARGE_SIZE bytes: the image, then a long array of strings."""
    head = ('{"output":{"choices":[{"message":{"content":[{"image":%s}]}}]},"padding":['
            % json.dumps(LARGE_IMAGE)).encode()
    item = b'"' + b"x" * 1022 + b'",'
    count = (LARGE_SIZE - len(head) - 3) // len(item)
    body = head + item * count
    body += b'"' + b"y" * (LARGE_SIZE - len(body) - 4) + b'"]}'
    assert len(body) == LARGE_SIZE
    return body


# What every test nginx says before its own modules' directives: one process's files in the
# scratch prefix, and the http block opened.
PREAMBLE = """\
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log {log_level};
env CORVANE_TEST_CLOCK_SECONDS;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/temp/body;
    proxy_temp_path {prefix}/temp/proxy;
    fastcgi_temp_path {prefix}/temp/fastcgi;
    uwsgi_temp_path {prefix}/temp/uwsgi;
    scgi_temp_path {prefix}/temp/scgi;
    types {{ application/json json; }}
    default_type application/json;
"""

# The upstream server's locations, which every test gateway (the module's, resty.corvane's)
# proxies to: the files of the scratch prefix as they are, chunked through sub_filter,
# gzip-compressed, with the headers of an answer that asks to be retried and cached, and the
# platform's errors.
UPSTREAM_LOCATIONS = """\
        location = /bad-request {{
            return 400 '{{"code":"InvalidParameter","message":"size must be 1024*1024"}}';
        }}
        location = /not-platform {{
            return 503 '<html><body>service unavailable</body></html>';
        }}
        location = /chunked-error {{
            # a long error of the upstream's whose length is dropped: it comes chunked
            sub_filter_types *;
            sub_filter 'x' 'x';
            return 400 '{{"code":"TooLong","message":"{long_message}"}}';
        }}
{platform_locations}
        location /chunked/ {{
            alias {prefix}/html/;
            # a replacement that changes nothing, but drops the length: the answer is chunked
            sub_filter_types application/json;
            sub_filter '"output"' '"output"';
        }}
        location /retrying/ {{
            alias {prefix}/html/;
            add_header x-request-id {retrying_id};
            add_header x-should-retry true;
            add_header Retry-After 30;
            add_header Set-Cookie "session=upstream";
            # Expires and Cache-Control: max-age=60, once each
            expires 60s;
        }}
        location /gzip/ {{
            alias {prefix}/html/;
            gzip on;
            gzip_types application/json;
            gzip_min_length 0;
            gzip_http_version 1.0;
        }}
"""

CONFIG = """
load_module {module};
""" + PREAMBLE + """
    corvane_plugin {plugin};
{http_extra}

    upstream files {{
        server {host}:{files_port};
        keepalive 32;
    }}

    server {{
        listen {host}:{upstream_port};
        root {prefix}/html;
""" + UPSTREAM_LOCATIONS + """    }}

    server {{
        listen {host}:{port} default_server;
        listen {host}:{h2_port} http2 default_server;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header Accept-Encoding "";
        # the upstream serves files, which take GET only
        proxy_method GET;
        proxy_pass_request_body off;
        proxy_set_header Content-Length "";
        # these locations test the answers; the client's requests are converted on the
        # platform's stand-in (request_tests.py)
        corvane_request_conversion off;

        location /convert/ {{
            corvane_provider '{provider}';
            proxy_pass http://files/;
        }}
        location /other/ {{
            corvane_provider '{other_provider}';
            proxy_pass http://files/;
        }}
        location /plain/ {{
            proxy_pass http://files/;
        }}
        location /small/ {{
            corvane_provider '{provider}';
            corvane_max_body_size 256;
            proxy_pass http://files/;
        }}
        location /threaded/ {{
            corvane_provider '{provider}';
            corvane_thread_threshold 1;
            proxy_pass http://files/;
        }}
        location /inline/ {{
            corvane_provider '{provider}';
            corvane_thread_pool off;
            corvane_max_body_size 64m;
            proxy_pass http://files/;
        }}
        location /large/ {{
            corvane_provider '{provider}';
            corvane_max_body_size 64m;
            proxy_pass http://files/;
        }}
        location /asks-gzip/ {{
            corvane_provider '{provider}';
            proxy_set_header Accept-Encoding gzip;
            proxy_pass http://files/;
        }}
        location = /v1/images/generations {{
            corvane_provider '{provider}';
            proxy_pass http://files/answer.json;
        }}
        location = /broken/v1/images/generations {{
            corvane_provider '{provider}';
            proxy_pass http://files/broken.json;
        }}
        location = /retrying/v1/images/generations {{
            corvane_provider '{provider}';
            proxy_pass http://files/retrying/broken.json;
        }}
        location /retrying/ {{
            corvane_provider '{provider}';
            proxy_pass http://files/retrying/;
        }}
        # the client's Range is kept from the upstream, which answers whole; nginx would make
        # a 206 of it (proxy_force_ranges), the module sends it whole
        location /whole/ {{
            corvane_provider '{provider}';
            proxy_force_ranges on;
            proxy_set_header Range "";
            proxy_set_header Connection "";
            proxy_set_header Accept-Encoding "";
            proxy_set_header Content-Length "";
            proxy_pass http://files/;
        }}
        location /other-whole/ {{
            corvane_provider '{other_provider}';
            proxy_force_ranges on;
            proxy_set_header Range "";
            proxy_set_header Connection "";
            proxy_set_header Accept-Encoding "";
            proxy_set_header Content-Length "";
            proxy_pass http://files/;
        }}
        location /slice/ {{
            corvane_provider '{provider}';
            slice 128;
            proxy_set_header Range $slice_range;
            proxy_set_header Connection "";
            proxy_set_header Accept-Encoding "";
            proxy_set_header Content-Length "";
            proxy_pass http://files/;
        }}
        location /faulty/ {{
            corvane_provider '{provider}';
            proxy_read_timeout 1s;
            access_log {prefix}/access.log;
            proxy_pass http://{host}:{faulty_port}/;
        }}
        location /faulty-unbuffered/ {{
            corvane_provider '{provider}';
            proxy_buffering off;
            proxy_read_timeout 1s;
            proxy_pass http://{host}:{faulty_port}/;
        }}
{extra}
    }}
}}
"""


class Gateway:
    """nginx with the module in a scratch prefix; start() waits for both ports."""

    def __init__(self, nginx, module, plugin, workers=2, master=True, wrapper=(), env=None,
                 extra="", with_large=False, start_timeout=30.0, files_port=None,
                 log_level="info", faulty_port=None, http_extra=""):
        self.nginx = nginx
        self.module = os.path.abspath(module)
        self.workers = workers
        self.master = master
        self.wrapper = list(wrapper)
        self.env = dict(os.environ, CORVANE_TEST_CLOCK_SECONDS=str(TEST_CLOCK))
        self.env.update(env or {})
        self.extra = extra
        self.http_extra = http_extra
        self.with_large = with_large
        self.start_timeout = start_timeout
        self.prefix = pathlib.Path(tempfile.mkdtemp(prefix="corvane-nginx-"))
        # run as root, nginx's workers are another user, who reads the files served and loads
        # the plugin: a copy in the prefix is readable wherever the build lies
        self.prefix.chmod(0o755)
        (self.prefix / "lib").mkdir()
        self.plugin = str(self.prefix / "lib" / os.path.basename(plugin))
        shutil.copy(plugin, self.plugin)
        self.log_level = log_level
        self.port = free_port()
        self.h2_port = free_port()
        self.upstream_port = free_port()
        # a misbehaving upstream's port (FaultyUpstream); without one, nothing listens there
        self.faulty_port = faulty_port or free_port()
        # where the gateway's locations proxy to: its own upstream server, or another's
        self.files_port = files_port or self.upstream_port
        self.process = None
        self.returncode = None

    # configuration and files

    def config_text(self, **overrides):
        values = dict(host=HOST, module=self.module, plugin=self.plugin, workers=self.workers,
                      prefix=self.prefix, port=self.port, upstream_port=self.upstream_port,
                      files_port=self.files_port, h2_port=self.h2_port,
                      faulty_port=self.faulty_port, log_level=self.log_level,
                      provider=PROVIDER, other_provider=OTHER_PROVIDER, extra=self.extra,
                      http_extra=self.http_extra, platform_locations=platform_locations(),
                      long_message="y" * 600, retrying_id=RETRYING_REQUEST_ID)
        values.update(overrides)
        return CONFIG.format(**values)

    def write_files(self):
        html = self.prefix / "html"
        html.mkdir(parents=True, exist_ok=True)
        (self.prefix / "temp").mkdir(exist_ok=True)
        shutil.copy(EXAMPLES / "upstream_answer.json", html / "answer.json")
        shutil.copy(EXAMPLES / "broken_answer.json", html / "broken.json")
        (html / "no-image.json").write_text('{"output":{"choices":[]}}')
        (html / "platform-error.json").write_text(PLATFORM_ERROR_IN_200)
        if self.with_large:
            (html / "large.json").write_bytes(large_answer())
        self.config = self.prefix / "nginx.conf"
        self.config.write_text(self.config_text())

    def check(self, config_text):
        """`nginx -t` on a configuration of this prefix: (exit status, its output)."""
        path = self.prefix / "check.conf"
        path.write_text(config_text)
        done = subprocess.run([self.nginx, "-t", "-p", str(self.prefix), "-c", str(path),
                               "-g", "error_log stderr;"],
                              capture_output=True, text=True, env=self.env, timeout=60)
        return done.returncode, done.stdout + done.stderr

    # the process

    def start(self):
        self.write_files()
        directives = "daemon off; master_process %s;" % ("on" if self.master else "off")
        self.output = open(self.prefix / "nginx.out", "wb")
        self.process = subprocess.Popen(
            self.wrapper + [self.nginx, "-p", str(self.prefix), "-c", str(self.config),
                            "-g", directives],
            stdout=self.output, stderr=subprocess.STDOUT, env=self.env)
        deadline = time.monotonic() + self.start_timeout
        for port in self.listening_ports():
            while True:
                if self.process.poll() is not None:
                    raise RuntimeError("nginx exited at start:\n" + self.startup_output())
                with contextlib.suppress(OSError):
                    socket.create_connection((ADDRESS, port), timeout=1).close()
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx did not listen in time:\n" + self.startup_output())
                time.sleep(0.05)
        return self

    def listening_ports(self):
        """The ports the configuration listens on, which start() waits for."""
        return (self.port, self.h2_port, self.upstream_port)

    def startup_output(self):
        """nginx's output and every log in the prefix (the wrapper's too)."""
        return "".join(path.read_text(errors="replace")
                       for path in [self.prefix / "nginx.out"] + sorted(self.prefix.glob("*.log")))

    def signal(self, number):
        os.kill(self.process.pid, number)

    def processes(self):
        """/proc's fields (after the name) of nginx's master and workers, by pid."""
        found = {}
        for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.process.pid or stat.parent.name == str(self.process.pid):
                found[int(stat.parent.name)] = fields
        return found

    def cpu_seconds(self):
        """The CPU time (user and system) that nginx's processes have used so far."""
        ticks = sum(int(fields[11]) + int(fields[12]) for fields in self.processes().values())
        return ticks / os.sysconf("SC_CLK_TCK")

    def stop(self, timeout=60.0):
        """Stops nginx gracefully (QUIT) and waits for it; kills it when it takes too long."""
        if self.process is None or self.process.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            self.signal(signal.SIGQUIT)
        try:
            self.returncode = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.returncode = self.process.wait()
            raise RuntimeError("nginx did not stop after QUIT; killed")
        finally:
            self.output.close()

    def __enter__(self):
        # a signal that ends the harness still stops nginx, by the exception it raises here
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, _raise_interrupt)
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *failure):
        self.stop()
        if failure[0] is None and os.environ.get("CORVANE_KEEP_PREFIX") is None:
            shutil.rmtree(self.prefix, ignore_errors=True)
        return False

    def log(self):
        path = self.prefix / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    # requests

    def exchange(self, data, timeout=60.0):
        """Sends raw bytes on one connection and reads until the gateway closes it."""
        with socket.create_connection((ADDRESS, self.port), timeout=timeout) as client:
            client.sendall(data)
            received = b""
            while True:
                piece = client.recv(1 << 16)
                if not piece:
                    return received
                received += piece

    def h2(self, path, headers=()):
        """One request over HTTP/2 without TLS (curl --http2-prior-knowledge): (curl's exit
        status, status, headers lower-cased, body)."""
        with tempfile.TemporaryDirectory() as scratch:
            head, body = pathlib.Path(scratch, "head"), pathlib.Path(scratch, "body")
            command = ["curl", "-s", "--http2-prior-knowledge", "-m", "60", "-D", str(head),
                       "-o", str(body)]
            for header in headers:
                command += ["-H", header]
            done = subprocess.run(command + ["http://%s:%d%s" % (HOST, self.h2_port, path)],
                                  capture_output=True, timeout=90)
            lines = head.read_text(errors="replace").splitlines() if head.exists() else []
            fields = {}
            for line in lines[1:]:
                key, _, value = line.partition(":")
                if key:
                    fields.setdefault(key.strip().lower(), []).append(value.strip())
            status = int(lines[0].split()[1]) if lines else 0
            return done.returncode, status, fields, body.read_bytes() if body.exists() else b""

    def request(self, method, path, headers=None, timeout=60.0):
        """One request on a connection of its own: (status, headers lower-cased, body)."""
        connection = http.client.HTTPConnection(ADDRESS, self.port, timeout=timeout)
        try:
            connection.request(method, path, headers=dict({"Connection": "close"},
                                                          **(headers or {})))
            answer = connection.getresponse()
            body = answer.read()
            fields = {}
            for key, value in answer.getheaders():
                fields.setdefault(key.lower(), []).append(value)
            return answer.status, fields, body
        finally:
            connection.close()


class FaultyUpstream:
    """An upstream on a free loopback port that fails after its headers, by path: /reset (a
    reset after part of its length), /truncated-chunked (closes inside its chunked encoding),
    /short (closes before its Content-Length), /stall (stops sending after part of its answer),
    /huge (announces 1 GiB and sends for as long as it is read; `sent` counts its bytes),
    /bad-chunk (a chunk size that is not hexadecimal right after the headers), /bad-chunk-later
    (the same after a valid chunk), /bad-chunk-error (the same in a 400). A path of `answers`
    gets its bytes, whole, as a test set them. A context manager: its thread stops on every
    path."""

    HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    PART = b'{"output":{"choices":[{"message":{"content":[{"image":"https://images.example'

    def __init__(self, stall_seconds=3.0):
        self.stall_seconds = stall_seconds
        self.listener = listening_socket(64)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.sent = 0
        self.answers = {}
        self.stopping = threading.Event()
        self.threads = []

    def __enter__(self):
        thread = threading.Thread(target=self.accept, daemon=True)
        thread.start()
        self.threads.append(thread)
        return self

    def __exit__(self, *failure):
        self.stopping.set()
        for thread in list(self.threads):
            thread.join(10)
        self.listener.close()
        return False

    def accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            thread = threading.Thread(target=self.serve, args=(client,), daemon=True)
            thread.start()
            self.threads.append(thread)

    def serve(self, client):
        with client:
            client.settimeout(10)
            request = b""
            with contextlib.suppress(OSError):
                while b"\r\n\r\n" not in request:
                    piece = client.recv(4096)
                    if not piece:
                        return
                    request += piece
            path = request.split(b" ", 2)[1].decode()
            with contextlib.suppress(OSError):
                if path in self.answers:
                    client.sendall(self.answers[path])
                elif path in ("/bad-chunk", "/bad-chunk-error"):
                    head = self.HEAD if path == "/bad-chunk" else self.HEAD.replace(
                        b"200 OK", b"400 Bad Request")
                    client.sendall(head + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n")
                    time.sleep(0.1)
                elif path == "/bad-chunk-later":
                    client.sendall(self.HEAD + b"Transfer-Encoding: chunked\r\n\r\n"
                                   + b"%x\r\n" % len(self.PART) + self.PART + b"\r\n")
                    time.sleep(0.1)
                    client.sendall(b"zz\r\n")
                    time.sleep(0.1)
                elif path == "/reset":
                    client.sendall(self.HEAD + b"Content-Length: 500\r\n\r\n" + self.PART)
                    time.sleep(0.1)
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
                elif path == "/truncated-chunked":
                    client.sendall(self.HEAD + b"Transfer-Encoding: chunked\r\n\r\n"
                                   + b"%x\r\n" % len(self.PART) + self.PART + b"\r\n")
                    time.sleep(0.1)
                elif path == "/short":
                    client.sendall(self.HEAD + b"Content-Length: 1000\r\n\r\n" + self.PART)
                    time.sleep(0.1)
                elif path == "/stall":
                    client.sendall(self.HEAD + b"Content-Length: 1000\r\n\r\n" + self.PART)
                    self.stopping.wait(self.stall_seconds)
                elif path in ("/huge", "/huge-chunked"):
                    chunked = path == "/huge-chunked"
                    client.sendall(self.HEAD + (b"Transfer-Encoding: chunked\r\n\r\n" if chunked
                                                else b"Content-Length: %d\r\n\r\n" % (1 << 30)))
                    piece = b" " * 65536
                    if chunked:
                        piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
                    while self.sent < (1 << 30) and not self.stopping.is_set():
                        client.sendall(piece)
                        self.sent += len(piece)


def read_answers(data, count):
    """Splits `count` HTTP/1.1 answers off the bytes a connection gave, by their
    Content-Length: [(status, headers lower-cased, body)] and the bytes left over."""
    answers = []
    for _ in range(count):
        head, separator, data = data.partition(b"\r\n\r\n")
        if not separator:
            raise ValueError("an answer's head did not end: %r" % head[:200])
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            key, _, value = line.partition(":")
            fields.setdefault(key.strip().lower(), []).append(value.strip())
        length = int(fields["content-length"][0])
        answers.append((int(lines[0].split()[1]), fields, data[:length]))
        data = data[length:]
    return answers, data


class Interrupted(Exception):
    pass


def _raise_interrupt(number, frame):
    raise Interrupted("stopped by signal %d" % number)


def demo():
    """Starts the gateway, asks it once as a client would, prints the answer and stops."""
    import argparse
    parser = argparse.ArgumentParser(description=demo.__doc__)
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    args = parser.parse_args()
    with Gateway(args.nginx, args.module, args.plugin, workers=1) as gateway:
        print("nginx listens on %s:%d; its upstream serves examples/upstream_answer.json "
              "on %s:%d" % (HOST, gateway.port, HOST, gateway.upstream_port))
        print("> POST /v1/images/generations")
        status, fields, body = gateway.request(
            "POST", "/v1/images/generations", {"Content-Type": "application/json"})
        print("< %d" % status)
        for name in ("content-type", "content-length"):
            print("< %s: %s" % (name, ", ".join(fields.get(name, []))))
        print(body.decode(errors="replace"))
    print("nginx stopped")
    return 0 if status == 200 else 1


if __name__ == "__main__":
    raise SystemExit(demo())
