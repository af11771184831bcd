#!/usr/bin/env python3
"""Runs the official openai client's tests against a gateway that a harness starts.

    client_tests.py TEST_FILE... -- HARNESS_ARGUMENT...

The harness (tests/nginx/nginx_tests.py, tests/nginx/request_tests.py,
tests/openresty/openresty_tests.py, tests/openresty/openresty_request_tests.py) is run with its
arguments and `run -- NODE --test TEST_FILE...`. Node and the client's locked packages are looked
for now, when the test runs: `node` on PATH (or CORVANE_NODE) and node_modules beside this file,
which `npm ci` in this folder installs. Without them the test is skipped (exit status 77) with the
reason, except under CI=true, where a skip would hide that CI lost the client: there it fails.
"""
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SKIPPED = 77


def missing():
    """What the client's tests lack, or None; and node's path."""
    node = os.environ.get("CORVANE_NODE") or shutil.which("node")
    if not node:
        return "no node on PATH (Debian's nodejs, or set CORVANE_NODE)", None
    if not (HERE / "node_modules" / "openai" / "package.json").is_file():
        return "the client's packages are not installed: run `npm ci` in tests/openai-client", node
    return None, node


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 64
    split = argv.index("--")
    tests, harness = argv[:split], argv[split + 1:]
    if not tests or not harness:
        print(__doc__, file=sys.stderr)
        return 64
    reason, node = missing()
    if reason:
        if os.environ.get("CI", "").lower() in ("true", "1", "yes"):
            print("FAIL: the openai client's tests cannot run under CI: " + reason, file=sys.stderr)
            return 1
        print("skipped: " + reason)
        return SKIPPED
    command = [sys.executable] + harness + ["run", "--", node, "--test"]
    command += [str(HERE / test) for test in tests]
    return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
