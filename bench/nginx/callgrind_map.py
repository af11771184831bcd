#!/usr/bin/env python3
"""Where a converted request's instructions go: nginx with the module as one process
(`master_process off`) under callgrind, an upstream nginx of its own beside it, and the same
number of keepalive requests for each kind of answer, each kind counted apart.

For each kind it prints the gateway's instructions per request, and for the converted kinds the
module's instructions by part (inclusive counts of the functions each part calls, the module's
own lines beside them), so that converted minus plain is accounted for. Instruction counts do
not depend on the machine's load, unlike the times of bench.py.

usage: callgrind_map.py --module MODULE --plugin PLUGIN [--nginx NGINX] [--requests N]
"""
import argparse
import collections
import http.client
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "nginx"))
from gateway import Gateway  # noqa: E402

# the kinds of answer, by the location and file asked for, and the status they get
KINDS = [
    ("plain", "/plain/answer.json", 200),
    ("converted", "/convert/answer.json", 200),
    ("another endpoint (unchanged)", "/other/answer.json", 200),
    ("plugin error (502)", "/broken/v1/images/generations", 502),
]


def ask(gateway, path, status, count):
    """`count` GETs on one keepalive connection, each read to its end."""
    connection = http.client.HTTPConnection("127.0.0.1", gateway.port, timeout=120)
    try:
        for _ in range(count):
            connection.request("GET", path)
            response = connection.getresponse()
            response.read()
            if response.status != status:
                raise RuntimeError("%s answered %d, not %d" % (path, response.status, status))
    finally:
        connection.close()


def control(pid, *options):
    subprocess.run(["callgrind_control"] + list(options) + [str(pid)], check=True,
                   capture_output=True, timeout=120)


# callgrind_annotate's lines: "   1,234 (12.3%)  file:function [object]" and, in tree mode,
# "   1,234 (12.3%)  >   file:callee (3x) [object]"
LINE = re.compile(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\*|>|<)?\s*(\S.*?)\s*$")


def annotate(path, *options):
    done = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no"]
                          + list(options) + [str(path)],
                          check=True, capture_output=True, text=True, timeout=300)
    return done.stdout


def function_name(text):
    """'file:name (3x) [object]' -> 'name'."""
    text = re.sub(r"\s*\[[^\]]*\]$", "", text)
    text = re.sub(r"\s*\(\d+x\)$", "", text)
    return text.split(":", 1)[1] if ":" in text else text


def totals(path):
    """(the dump's instructions, {function: exclusive}, {function: inclusive},
    {caller: {callee: inclusive of the calls}})."""
    total = 0
    for line in annotate(path).splitlines():
        match = re.match(r"^\s*([\d,]+)\s+(\([^)]*\)\s+)?PROGRAM TOTALS", line)
        if match:
            total = int(match.group(1).replace(",", ""))
    exclusive = {}
    for line in annotate(path).splitlines():
        match = LINE.match(line)
        if match and match.group(2) is None and ":" in match.group(3):
            exclusive[function_name(match.group(3))] = int(match.group(1).replace(",", ""))
    inclusive, calls = {}, collections.defaultdict(dict)
    current = None
    for line in annotate(path, "--inclusive=yes", "--tree=calling").splitlines():
        match = LINE.match(line)
        if not match or ":" not in match.group(3):
            continue
        cost = int(match.group(1).replace(",", ""))
        name = function_name(match.group(3))
        if match.group(2) == "*":
            current = name
            inclusive[name] = cost
        elif match.group(2) == ">" and current:
            calls[current][name] = calls[current].get(name, 0) + cost
    return total, exclusive, inclusive, calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--requests", type=int, default=2000, help="per kind of answer")
    parser.add_argument("--keep", help="a folder to keep the callgrind dumps in")
    args = parser.parse_args()

    with Gateway(args.nginx, args.module, args.plugin, workers=1) as upstream:
        gateway = Gateway(args.nginx, args.module, args.plugin, workers=1, master=False,
                          files_port=upstream.upstream_port, start_timeout=120.0,
                          log_level="warn")
        out = gateway.prefix / "callgrind.out"
        gateway.wrapper = ["valgrind", "--tool=callgrind", "--quiet",
                           "--callgrind-out-file=%s" % out]
        dumps = {}
        with gateway:
            pid = gateway.process.pid
            for name, path, status in KINDS:  # warm-up: pools, keepalive upstream connections
                ask(gateway, path, status, 200)
            for index, (name, path, status) in enumerate(KINDS):
                control(pid, "--zero")
                ask(gateway, path, status, args.requests)
                control(pid, "--dump=kind%d" % index)
            # the dumps are read here: the prefix goes when nginx stops
            for dump in sorted(gateway.prefix.glob("callgrind.out.*")):
                text = dump.read_text(errors="replace")
                match = re.search(r"^desc: Trigger: dump kind(\d+)$", text, re.M)
                if match:
                    dumps[KINDS[int(match.group(1))][0]] = text
        keep = pathlib.Path(args.keep or gateway.prefix.with_name(gateway.prefix.name + "-cg"))
        keep.mkdir(parents=True, exist_ok=True)
        for name, text in dumps.items():
            path = keep / ("callgrind." + re.sub(r"\W+", "-", name).strip("-"))
            path.write_text(text)
            dumps[name] = path

    n = args.requests
    data = {name: totals(dumps[name]) for name, _, _ in KINDS}
    plain = data["plain"][0] / n

    print("Instructions per request, %d keepalive requests of each kind, one process:\n" % n)
    print("| Answer | Instructions per request | ÷ plain | − plain |")
    print("|---|---:|---:|---:|")
    for name, _, _ in KINDS:
        per = data[name][0] / n
        print("| %s | %.0f | %.3f | %+.0f |" % (name, per, per / plain, per - plain))

    for name in [k for k, _, _ in KINDS if k != "plain"]:
        total, exclusive, inclusive, calls = data[name]
        print("\n%s: the module's functions, inclusive, per request\n" % name)
        print("| Function | Inclusive | Its own lines | Calls (inclusive) |")
        print("|---|---:|---:|---|")
        for function in sorted(inclusive, key=lambda f: -inclusive[f]):
            if not (function.startswith("ngx_http_corvane") or function.startswith("corvane_ngx")):
                continue
            if inclusive[function] < n * 5:
                continue
            callees = ", ".join("%s %.0f" % (callee, cost / n) for callee, cost in sorted(
                calls.get(function, {}).items(), key=lambda item: -item[1]) if cost >= n * 5)
            print("| %s | %.0f | %.0f | %s |" % (function, inclusive[function] / n,
                                                exclusive.get(function, 0) / n, callees))
        print("\n%s minus plain, exclusive instructions per request, by function (±20 and "
              "more)\n" % name)
        print("| Function | %s | plain | difference |" % name)
        print("|---|---:|---:|---:|")
        plain_exclusive = data["plain"][1]
        rows = []
        for function in set(exclusive) | set(plain_exclusive):
            a, b = plain_exclusive.get(function, 0) / n, exclusive.get(function, 0) / n
            if abs(b - a) >= 20:
                rows.append((b - a, function, b, a))
        for difference, function, b, a in sorted(rows, reverse=True):
            print("| %s | %.0f | %.0f | %+.0f |" % (function, b, a, difference))
    return 0


if __name__ == "__main__":
    sys.exit(main())
