#!/usr/bin/env python3
"""The Python module over the C API, with Debian's python3: the table of outcomes, refused
providers with the plugin's texts, the table of texts every host gives alike, answers in any
bytes-like object, and threads converting on one route.

Run by CTest with CORVANE_C_LIBRARY (the built libcorvane-c.so), CORVANE_TEST_PLUGIN (the test
plugin, whose clock CORVANE_TEST_CLOCK_SECONDS sets) and CORVANE_EXAMPLES; on the source tree's
bindings/python/corvane.py, or, with CORVANE_TEST_INSTALLED set, on the one the interpreter has
installed (install_into_venv.py runs it so from a venv).
"""
import array
import gc
import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "bindings" / "python"
if not os.environ.get("CORVANE_TEST_INSTALLED"):
    sys.path.insert(0, str(SOURCE))
import corvane  # noqa: E402

if os.environ.get("CORVANE_TEST_INSTALLED") and pathlib.Path(corvane.__file__).parent == SOURCE:
    sys.exit("corvane was imported from the source tree, not from the installed module")

EXAMPLES = pathlib.Path(os.environ["CORVANE_EXAMPLES"])
TEST_CLOCK = 1715944800
ANSWER = (EXAMPLES / "upstream_answer.json").read_bytes()
IMAGE = json.loads(ANSWER)["output"]["choices"][0]["message"]["content"][0]["image"]
PROVIDER = (EXAMPLES / "provider.json").read_text()
# the table every host is held to
TEXT_CASES = json.loads((pathlib.Path(__file__).resolve().parents[1] / "text_cases.json")
                        .read_text())["cases"]


def converted(url):
    return ('{"created":%d,"data":[{"url":%s}]}' % (TEST_CLOCK, json.dumps(url))).encode()


class Clock:
    """Sets the test plugin's clock for a block."""

    def __init__(self, setting):
        self.setting = setting

    def __enter__(self):
        os.environ["CORVANE_TEST_CLOCK_SECONDS"] = self.setting

    def __exit__(self, *failure):
        del os.environ["CORVANE_TEST_CLOCK_SECONDS"]


class CorvaneTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.plugin = corvane.Plugin(os.environ["CORVANE_TEST_PLUGIN"])

    def test_each_outcome_with_its_data(self):
        route = corvane.Route(PROVIDER, self.plugin)
        other = corvane.Route((EXAMPLES / "provider_other_endpoint.json").read_bytes(), self.plugin)
        cases = [
            ("converted", route, ANSWER, str(TEST_CLOCK), ("converted", converted(IMAGE))),
            ("another endpoint", other, ANSWER, str(TEST_CLOCK), ("unchanged", None)),
            ("broken answer", route, (EXAMPLES / "broken_answer.json").read_bytes(),
             str(TEST_CLOCK), ("failed", "trailing comma at line 4 column 93")),
            ("no image", route, b'{"output":{}}', str(TEST_CLOCK),
             ("failed", "image field is not found")),
            ("a text body", route, ANSWER.decode(), str(TEST_CLOCK), ("converted", converted(IMAGE))),
            ("clock before 1970", route, ANSWER, "-1",
             ("failed", "second time provided was later than self")),
            ("fatal failure", route, ANSWER, "soon",
             ("fatal", "CORVANE_TEST_CLOCK_SECONDS is not a whole number")),
        ]
        for name, on, body, clock, expected in cases:
            with self.subTest(name), Clock(clock):
                self.assertEqual(on.convert(body), expected)

    def test_the_clients_answer_for_each_outcome(self):
        route = corvane.Route(PROVIDER, self.plugin)
        other = corvane.Route((EXAMPLES / "provider_other_endpoint.json").read_bytes(), self.plugin)
        json_type = [("content-type", "application/json")]
        own = json_type + [("cache-control", "no-store")]
        own_502 = own + [("x-should-retry", "false")]
        platform = (b'{"code":"Throttling","message":"Requests rate limit exceeded",'
                    b'"request_id":"r-7"}')
        with Clock(str(TEST_CLOCK)):
            cases = [
                ("converted", route.answer(ANSWER, "up-1"),
                 (200, "not_of_body", json_type, converted(IMAGE), "", "converted", "")),
                ("unchanged", other.answer(ANSWER),
                 (200, "all", [], None, "", "unchanged", "")),
                ("failed, the upstream's id kept", route.answer(b'{"output":{}}', "up-1"),
                 (502, "none", own_502 + [("x-request-id", "up-1")],
                  b'{"error":{"message":"image field is not found",'
                  b'"type":"response_conversion_error"}}',
                  "image field is not found", "failed", "plugin_error")),
                ("the platform's error in a 200", route.answer(platform),
                 (502, "none", own_502 + [("x-request-id", "r-7")],
                  b'{"error":{"message":"Requests rate limit exceeded","type":"server_error",'
                  b'"code":"Throttling"}}',
                  "image field is not found", "failed", "plugin_error")),
                ("refused: encoded", corvane.refusal_answer("encoded"),
                 (502, "none", own_502,
                  b'{"error":{"message":"the upstream answer is content-encoded; the gateway '
                  b'converts identity-encoded answers only","type":"response_conversion_error"}}',
                  "the upstream answer is content-encoded; the gateway converts identity-encoded"
                  " answers only", "refused", "encoded")),
                ("refused: too large", corvane.refusal_answer("too_large").message,
                 "the upstream answer is larger than max_body_size"),
                ("the platform's 429", corvane.error_answer(429, platform, True),
                 (429, "not_of_body", json_type,
                  b'{"error":{"message":"Requests rate limit exceeded","type":"rate_limit_error",'
                  b'"code":"Throttling"}}',
                  "Requests rate limit exceeded", "platform_error", "translated")),
                ("an HTML 500 passed", corvane.error_answer(500, b"<p>down</p>"),
                 (500, "all", [], None, "", "platform_error", "passed")),
                ("HEAD", corvane.head_answer(),
                 (200, "not_of_body", json_type, b"", "", "unchanged", "")),
            ]
        for name, got, expected in cases:
            with self.subTest(name):
                self.assertEqual(tuple(got) if isinstance(got, tuple) else got, expected)
        with self.assertRaises(ValueError):
            corvane.refusal_answer("plugin_error")

    def test_the_clients_request_converted_or_answered(self):
        route = corvane.Route(PROVIDER, self.plugin)  # target_model_name image-gen-plus
        keyless = corvane.Route('{"name":"p","api_url":"https://models.example.com/gen",'
                                '"weight":1}', self.plugin)
        not_one = ("n must be 1: the gateway answers with one image, so more would be "
                   "generated and lost")
        cases = [
            ("converted", route, '{"model":"dall-e-3","prompt":"a fox","size":"1024x1024"}',
             corvane.Request("converted", 0,
                             b'{"model":"image-gen-plus","input":{"messages":[{"role":"user",'
                             b'"content":[{"text":"a fox"}]}]},"parameters":{"size":"1024*1024"}}',
                             "", "Bearer " + json.loads(PROVIDER)["api_key"])),
            ("the client's model, no key", keyless, b'{"model":"m1","prompt":"a fox"}',
             corvane.Request("converted", 0,
                             b'{"model":"m1","input":{"messages":[{"role":"user",'
                             b'"content":[{"text":"a fox"}]}]}}', "", None)),
            ("refused", route, b'{"prompt":"a fox","n":2}',
             corvane.Request("refused", 400, json.dumps(
                 {"error": {"message": not_one, "type": "invalid_request_error", "param": "n",
                            "code": None}}, separators=(",", ":")).encode(), not_one, None)),
        ]
        for name, on, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(on.convert_request(body), expected)
        # only the platform's multimodal-generation endpoint has its requests converted
        self.assertEqual((route.converts_requests, keyless.converts_requests), (True, False))
        # a request in 4-byte items is taken by all its bytes, as an answer is
        request = b'{"model":"m1","prompt":"a fox"}'
        ints = array.array("i")
        ints.frombytes(request + b" " * (-len(request) % 4))
        with self.subTest("array('i')"):
            self.assertEqual(keyless.convert_request(ints), keyless.convert_request(request))
        with self.assertRaises(TypeError):
            keyless.convert_request([123, 125])

    def test_bad_providers_raise_with_the_plugins_text(self):
        cases = [
            ('{"name":', "EOF while parsing a value at line 1 column 8"),
            ("null", "provider is not found"),
            ((EXAMPLES / "provider_invalid.json").read_text(),
             'Failed to deserialize model provider value: Error("missing field `weight`", '
             "line: 0, column: 0)"),
            ('{"name":"a","api_url":"b","weight":1,"api_key":98765432123}',
             'Failed to deserialize model provider value: Error("invalid type: integer '
             '`<redacted>`, expected a string", line: 0, column: 0)'),
        ]
        for provider, text in cases:
            with self.subTest(provider), self.assertRaises(corvane.ProviderError) as raised:
                corvane.Route(provider, self.plugin)
            self.assertEqual(str(raised.exception), text)

    def test_each_cases_text_as_every_host_gives_it(self):
        for case in TEXT_CASES:
            with self.subTest(case["name"]):
                if case["outcome"] == "refused":
                    with self.assertRaises(corvane.ProviderError) as raised:
                        corvane.Route(case["provider"], self.plugin)
                    self.assertEqual(str(raised.exception), case["text"])
                else:
                    route = corvane.Route(case["provider"], self.plugin)
                    self.assertEqual(route.convert(case["body"].encode()),
                                     ("failed", case["text"]))

    def test_a_bytes_like_answer_is_taken_by_all_its_bytes(self):
        route = corvane.Route(PROVIDER, self.plugin)
        # spaces after the answer keep it JSON and make it whole 4-byte items
        padded = ANSWER + b" " * (-len(ANSWER) % 4)
        ints = array.array("i")
        ints.frombytes(padded)
        every_other = memoryview(bytes(b for byte in ANSWER for b in (byte, 0)))[::2]
        cases = [
            ("bytearray", bytearray(ANSWER)),
            ("memoryview", memoryview(ANSWER)),
            ("array('B')", array.array("B", ANSWER)),
            ("array('i'), 4 bytes an item", ints),
            ("a memoryview of 4-byte items", memoryview(ints)),
            ("a memoryview with a stride", every_other),
        ]
        with Clock(str(TEST_CLOCK)):
            for name, body in cases:
                with self.subTest(name):
                    self.assertEqual(route.convert(body), ("converted", converted(IMAGE)))
            on_bytearray = corvane.Route(bytearray(PROVIDER.encode()), self.plugin)
            self.assertEqual(on_bytearray.convert(ANSWER), ("converted", converted(IMAGE)))
        for not_bytes in [5, None, [123, 125]]:
            with self.subTest(repr(not_bytes)), self.assertRaises(TypeError):
                route.convert(not_bytes)

    def test_a_route_outlives_the_objects_it_was_made_from(self):
        # each handle is freed by its own object's finalizer: a route keeps the plugin's module
        plugin = corvane.Plugin(os.environ["CORVANE_TEST_PLUGIN"])
        route = corvane.Route(bytearray(PROVIDER.encode()), plugin)
        del plugin
        gc.collect()
        with Clock(str(TEST_CLOCK)):
            self.assertEqual(route.convert(ANSWER), ("converted", converted(IMAGE)))

    def test_a_plugin_that_cannot_load(self):
        with self.assertRaises(corvane.PluginError) as raised:
            corvane.Plugin("/nonexistent/libcorvane.so")
        self.assertIn("cannot load plugin /nonexistent/libcorvane.so", str(raised.exception))
        other = os.environ["CORVANE_OTHER_MAJOR_PLUGIN"]
        with self.assertRaises(corvane.PluginError) as raised:
            corvane.Plugin(other)
        self.assertRegex(str(raised.exception), r"^cannot load plugin %s: it is of version 1\.1\.0, "
                         r"and this host \(0\.1\.0\) understands 0\.1\.x only$" % re.escape(other))

    def test_a_c_library_of_another_major_version_is_refused_at_import(self):
        # a library whose corvane_version() gives CORVANE_FAKE_VERSION, and nothing else
        other = os.environ["CORVANE_OTHER_C_LIBRARY"]
        for version in ["9.0.0", "1.1.0", "0.2.0", "0.0.3", "0.1", "not a version"]:
            with self.subTest(version):
                env = dict(os.environ, CORVANE_C_LIBRARY=other, CORVANE_FAKE_VERSION=version)
                imported = subprocess.run(
                    [sys.executable, "-c", "import corvane"], env=env, capture_output=True,
                    text=True, timeout=30, cwd=pathlib.Path(corvane.__file__).parent)
                self.assertNotEqual(imported.returncode, 0)
                self.assertIn("ImportError: corvane 0.1.0 cannot use the C library %s of version "
                              "%s: it understands 0.1.x only" % (other, version), imported.stderr)

    def test_the_default_plugin_and_the_version(self):
        # The build tree's libcorvane.so lies beside libcorvane-c.so, where the C API looks.
        self.assertEqual(corvane.version(), "0.1.0")
        outcome, data = corvane.Route(PROVIDER).convert(ANSWER)
        self.assertEqual(outcome, "converted")
        self.assertEqual(json.loads(data)["data"], [{"url": IMAGE}])

    def test_threads_convert_on_one_route(self):
        route = corvane.Route(PROVIDER, self.plugin)
        broken = (EXAMPLES / "broken_answer.json").read_bytes()
        wrong = []

        def work(number):
            for i in range(200):
                fails = (i + number) % 4 == 0
                got = route.convert(broken if fails else ANSWER)
                if got != (("failed", "trailing comma at line 4 column 93") if fails
                           else ("converted", converted(IMAGE))):
                    wrong.append(got)

        with Clock(str(TEST_CLOCK)):
            threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
