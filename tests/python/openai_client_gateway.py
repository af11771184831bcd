#!/usr/bin/env python3
"""A gateway written in Python on the corvane module, end to end: the client's request through
Route.convert_request to the platform's loopback stand-in (tests/nginx/request_tests.py, which
checks every request it receives), the platform's answer through Route.convert, while a
command (the official openai client's test) runs against it.

usage: openai_client_gateway.py [run --] COMMAND...
Run by CTest with CORVANE_C_LIBRARY, CORVANE_TEST_PLUGIN and CORVANE_EXAMPLES.
"""
import http.client
import http.server
import json
import os
import pathlib
import subprocess
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bindings" / "python"))
sys.path.insert(0, str(ROOT / "tests" / "nginx"))
import corvane  # noqa: E402
from gateway import ADDRESS, HOST  # noqa: E402
from request_tests import (API_KEY, IMAGE, PLATFORM_PATH, PROVIDER, TEST_CLOCK,  # noqa: E402
                           LoopbackServer, StandIn, check_sent, platform_body)


def gateway_handler(route, stand_in_port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            sent = route.convert_request(body)
            if sent.outcome != "converted":
                return self.answer(sent.status, sent.body)
            upstream = http.client.HTTPConnection(ADDRESS, stand_in_port, timeout=30)
            try:
                upstream.request("POST", "/key" + PLATFORM_PATH, body=sent.body, headers={
                    "Content-Type": "application/json",
                    "Authorization": sent.authorization or self.headers.get("Authorization", "")})
                platform = upstream.getresponse()
                answer = platform.read()
            finally:
                upstream.close()
            outcome, data = route.convert(answer)
            if outcome == "converted":
                return self.answer(200, data)
            message = data if isinstance(data, str) else "the answer was not converted"
            return self.answer(502, json.dumps({"error": {"message": message,
                                                          "type": "response_conversion_error"}}
                                               ).encode())

        def log_message(self, *arguments):
            pass

    return Handler


def main():
    # the client's command, after `run --` as tests/openai-client/client_tests.py gives it
    command = sys.argv[1:]
    if command[:2] == ["run", "--"]:
        command = command[2:]
    # the test plugin's clock, read in this process at each conversion
    os.environ["CORVANE_TEST_CLOCK_SECONDS"] = str(TEST_CLOCK)
    route = corvane.Route(PROVIDER, corvane.Plugin(os.environ["CORVANE_TEST_PLUGIN"]))
    with StandIn() as stand_in:
        server = LoopbackServer(gateway_handler(route, stand_in.port))
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            env = dict(os.environ, CORVANE_GATEWAY="http://%s:%d" % (HOST, server.server_address[1]),
                       CORVANE_IMAGE=IMAGE, CORVANE_TEST_CLOCK=str(TEST_CLOCK))
            status = subprocess.run(command, env=env, timeout=240).returncode
        finally:
            server.shutdown()
            server.server_close()
        problems = [] if stand_in.count() else ["no request reached the stand-in"]
        for sent in stand_in.since(0):
            prompt = json.loads(sent[2])["input"]["messages"][0]["content"][0]["text"]
            problems += check_sent(sent, "/key" + PLATFORM_PATH,
                                   platform_body(prompt, parameters=[("size", "1024*1024")]),
                                   "Bearer " + API_KEY)
    for problem in problems:
        print("FAIL " + problem)
    return status or (1 if problems else 0)


if __name__ == "__main__":
    sys.exit(main())
