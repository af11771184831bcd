#!/usr/bin/env python3
"""The nginx module gives the texts of tests/text_cases.json as every host does: a case whose
route is refused fails `nginx -t` with the table's text after "corvane_provider: ", and a case
whose answer the plugin refuses is a 502 whose message is the table's text, byte for byte.

usage: text_cases_tests.py --nginx NGINX --module MODULE --plugin PLUGIN
"""
import argparse
import json
import pathlib
import re
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from gateway import Gateway, error_answer  # noqa: E402
from nginx_tests import Results  # noqa: E402

TEXT_CASES = json.loads((HERE.parent / "text_cases.json").read_text())["cases"]


def quoted(text):
    """`text` as a single-quoted argument of nginx's configuration, which nginx reads back as
    it is: a backslash and a quote escaped."""
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def location(number, case):
    return ("        location = /text-case/%d {\n"
            "            corvane_provider %s;\n"
            "            proxy_pass http://files/text-case-%d.json;\n"
            "        }\n" % (number, quoted(case["provider"]), number))


class TextsGateway(Gateway):
    """The test gateway with one location a case, whose upstream answer is the case's body."""

    def __init__(self, nginx, module, plugin, cases):
        self.cases = cases
        super().__init__(nginx, module, plugin, workers=1,
                         extra="".join(location(number, case) for number, case in cases))

    def write_files(self):
        super().write_files()
        for number, case in self.cases:
            (self.prefix / "html" / ("text-case-%d.json" % number)).write_bytes(
                case["body"].encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    args = parser.parse_args()
    results = Results()
    numbered = list(enumerate(TEXT_CASES))
    converted = [(number, case) for number, case in numbered if case["outcome"] == "failed"]
    refused = [(number, case) for number, case in numbered if case["outcome"] == "refused"]

    with TextsGateway(args.nginx, args.module, args.plugin, converted) as gateway:
        for number, case in converted:
            status, _, body = gateway.request("GET", "/text-case/%d" % number)
            expected = error_answer(case["text"])
            results.check(case["name"], [] if (status, body) == (502, expected) else
                          ["%d %r, not 502 %r" % (status, body, expected)])

    checker = TextsGateway(args.nginx, args.module, args.plugin, [])
    try:
        checker.write_files()
        for number, case in refused:
            status, output = checker.check(checker.config_text(extra=location(number, case)))
            # the whole text, then where nginx read it
            said = re.search(r"\[emerg\] \d+#\d+: corvane_provider: (.*) in \S+:\d+$", output,
                             re.MULTILINE)
            problems = [] if status != 0 else ["nginx -t passed"]
            if not said or said.group(1) != case["text"]:
                problems.append("not %r in:\n%s" % (case["text"], output))
            results.check(case["name"], problems)
    finally:
        shutil.rmtree(checker.prefix, ignore_errors=True)
    return results.finish()


if __name__ == "__main__":
    sys.exit(main())
