#!/usr/bin/env python3
"""Where a converted request's instructions go: nginx with the module as one process
(`master_process off`) under callgrind, an upstream nginx of its own beside it, and the same
number of keepalive requests for each kind of answer, each kind counted apart.

It prints the gateway's instructions per request for each kind, and what the converted answer
costs beyond plain by part of the module's work (inclusive counts of the functions each part
calls), the rest being nginx's own; with --before, the same for another build of the module,
measured in the same run. Instruction counts do not depend on the machine's load, unlike the
times of bench.py.

With --cache, callgrind also runs its cache model (a first-level cache of 32 KB for code and
of 48 KB for data, the last level as the machine's), and a table gives each kind's misses per
request, in all and in the plugin's library alone: what a request that finds the plugin's code and
data cold pays, beside the same counts of the benchmark program's warm loop
(`corvane_bench`, job/answer_0.5k/corvane_drive) when --bench names that program.

usage: callgrind_map.py --module MODULE --plugin PLUGIN [--before MODULE] [--nginx NGINX]
                        [--requests N] [--keep FOLDER] [--cache [--bench CORVANE_BENCH]]
"""
import argparse
import collections
import datetime
import http.client
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "nginx"))
sys.path.insert(0, str(HERE))
from gateway import ADDRESS, Gateway  # noqa: E402
from bench import MAP_HEADING  # noqa: E402

# the kinds of answer, by the location and file asked for, and the status they get
KINDS = [
    ("plain", "/plain/answer.json", 200),
    ("converted", "/convert/answer.json", 200),
    ("another endpoint (unchanged)", "/other/answer.json", 200),
    ("plugin error (502)", "/broken/v1/images/generations", 502),
]


def ask(gateway, path, status, count):
    """`count` GETs on one keepalive connection, each read to its end."""
    connection = http.client.HTTPConnection(ADDRESS, gateway.port, timeout=120)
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
    done = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", "--show=Ir"]
                          + list(options) + [str(path)],
                          check=True, capture_output=True, text=True, timeout=300)
    return done.stdout


def function_name(text):
    """'file:name (3x) [object]' -> 'name'."""
    text = re.sub(r"\s*\[[^\]]*\]$", "", text)
    text = re.sub(r"\s*\([\d,]+x\)$", "", text)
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
            # a function whose inlined parts come from several files is listed once per file:
            # its own instructions are the sum of them
            name = function_name(match.group(3))
            exclusive[name] = exclusive.get(name, 0) + int(match.group(1).replace(",", ""))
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
            # listed once per file of its inlined parts, each with what was called from there;
            # the file of the function itself holds the whole (the largest)
            inclusive[name] = max(inclusive.get(name, 0), cost)
        elif match.group(2) == ">" and current:
            calls[current][name] = calls[current].get(name, 0) + cost
    return total, exclusive, inclusive, calls


def measure(args, module, keep):
    """{kind: totals(...)} for nginx with `module`, its dumps kept in the folder `keep` (with
    --reuse, read from there)."""
    if args.reuse:
        return {name: totals(keep / ("callgrind." + re.sub(r"\W+", "-", name).strip("-")))
                for name, _, _ in KINDS}
    with Gateway(args.nginx, module, args.plugin, workers=1) as upstream:
        # error_log at error, as Debian's nginx has it: corvane_log_level's warn lines of the
        # 502s are not written (at warn they cost about 3,800 instructions each)
        gateway = Gateway(args.nginx, module, args.plugin, workers=1, master=False,
                          files_port=upstream.upstream_port, start_timeout=120.0,
                          log_level="error")
        gateway.wrapper = ["valgrind", "--tool=callgrind", "--quiet",
                           "--callgrind-out-file=%s" % (gateway.prefix / "callgrind.out")]
        if args.cache:
            gateway.wrapper[2:2] = CACHE_MODEL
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
    keep.mkdir(parents=True, exist_ok=True)
    data = {}
    for name, text in dumps.items():
        path = keep / ("callgrind." + re.sub(r"\W+", "-", name).strip("-"))
        path.write_text(text)
        data[name] = totals(path)
    return data


# callgrind's cache model: the events it counts, and the caches of this machine's kind of CPU
CACHE_MODEL = ["--cache-sim=yes", "--I1=32768,8,64", "--D1=49152,12,64"]
CACHE_EVENTS = ["Ir", "I1mr", "D1mr", "D1mw", "ILmr", "DLmr", "DLmw"]


def misses(path, library):
    """{event: count} of the dump in all, and of the functions in the object `library` alone."""
    done = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no",
                           "--show=" + ",".join(CACHE_EVENTS), str(path)],
                          check=True, capture_output=True, text=True, timeout=300)
    whole = dict.fromkeys(CACHE_EVENTS, 0)
    alone = dict.fromkeys(CACHE_EVENTS, 0)
    number = r"([\d,]+|\.)\s+(?:\([^)]*\)\s+)?"
    row = re.compile(r"^\s*" + number * len(CACHE_EVENTS) + r"(\S.*?)\s*$")
    for line in done.stdout.splitlines():
        match = row.match(line)
        if not match:
            continue
        counts = [0 if v == "." else int(v.replace(",", "")) for v in match.groups()[:-1]]
        label = match.groups()[-1]
        if label.startswith("PROGRAM TOTALS"):
            whole = dict(zip(CACHE_EVENTS, counts))
        elif label.endswith("[%s]" % library) or ("/%s]" % library) in label:
            for event, count in zip(CACHE_EVENTS, counts):
                alone[event] += count
    return whole, alone


def cache_lines(args, keep, n):
    """The table of misses per request, from the dumps of this build kept in `keep`."""
    library = pathlib.Path(args.plugin).name
    lines = ["", "Cache misses per request in callgrind's cache model (`--cache`: I1 32 KB, D1 "
             "48 KB), in all and in the plugin's library (`%s`) alone; Ir is instructions, "
             "I1/D1 first-level misses of code and data (reads and writes), LL last-level "
             "misses:" % library, "",
             "| Answer | Ir | I1 | D1 | LL | the plugin's Ir | its I1 | its D1 | its LL |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]

    def cells(counts, per):
        return ["%.0f" % (counts["Ir"] / per), "%.1f" % (counts["I1mr"] / per),
                "%.1f" % ((counts["D1mr"] + counts["D1mw"]) / per),
                "%.1f" % ((counts["ILmr"] + counts["DLmr"] + counts["DLmw"]) / per)]

    for name, _, _ in KINDS:
        whole, alone = misses(keep / ("callgrind." + re.sub(r"\W+", "-", name).strip("-")),
                              library)
        lines.append("| %s | %s |" % (name, " | ".join(cells(whole, n) + cells(alone, n))))
    if args.bench:
        # the same counts of the benchmark's warm loop: the drive alone on contexts made
        # beforehand, the eight 0.5 KB answers in turn, the counting confined to the loop
        dump = keep / "callgrind.bench"
        subprocess.run(["valgrind", "--tool=callgrind", "--quiet"] + CACHE_MODEL + [
            "--callgrind-out-file=%s" % dump,
            "--toggle-collect=corvane::bench::(anonymous namespace)::job_drive_own*",
            args.bench, "--benchmark_filter=^job/answer_0.5k/corvane_drive$",
            "--benchmark_min_time=0.05"], check=True, capture_output=True, timeout=900)
        # the conversions counted: the calls of read_string_at, one in each
        per = sum(int(count.replace(",", "")) for count in re.findall(
            r">\s+\S*read_string_at\(.*?\((\d[\d,]*)x\)", annotate(dump, "--tree=calling")))
        whole, alone = misses(dump, library)
        if per:
            lines.append("| the benchmark's warm loop (job/answer_0.5k/corvane_drive, the eight "
                         "compact 0.5 KB answers, the plugin of the benchmark's own build), per "
                         "conversion | %s |" % " | ".join(cells(whole, per) + cells(alone, per)))
    return lines


def parts(data, kind, n):
    """The kind's instructions per request beyond plain's, by part of the module's work."""
    total, exclusive, inclusive, calls = data[kind]

    def called(callee, callers=None):
        return sum(cost for caller, callees in calls.items()
                   if callers is None or caller in callers
                   for name, cost in callees.items() if name == callee) / n

    def own(*functions):
        return sum(exclusive.get(f, 0) for f in functions) / n

    body_filter = "ngx_http_corvane_body_filter"
    found = [
        ("context, job and cleanup (allocated, the job made)",
         called("ngx_http_corvane_create_ctx")),
        ("the gathering block, taken and let go",
         called("ngx_http_corvane_reserve") + called("ngx_http_corvane_drop_body")),
        ("the copy of the body into it",
         sum(cost for name, cost in calls.get(body_filter, {}).items()
             # libc's copy, or the stub valgrind names by its address only
             if "memcpy" in name or "memmove" in name or name.startswith("0x")) / n),
        ("the bridge and the plugin (the job run, its answer read, the job ended)",
         inclusive.get("corvane_ngx_job_run", 0) / n + called("corvane_ngx_job_answer")
         + called("corvane_ngx_job_destroy")),
        ("the headers rewritten", called("ngx_http_corvane_json_headers")),
        ("the metrics", called("ngx_http_corvane_metrics_record")),
        ("the conversion's clock", sum(cost for name, cost in calls.get(
            "ngx_http_corvane_run", {}).items() if name.startswith("clock_gettime")) / n
         + own("ngx_http_corvane_run")),
        ("the answer's buffer and its send (the module's lines, the buffer's allocation)",
         own("ngx_http_corvane_send", "ngx_http_corvane_send_body")
         + sum(cost for name, cost in calls.get("ngx_http_corvane_send_body", {}).items()
               if name in ("ngx_pcalloc", "ngx_calloc_buf")) / n),
        ("the filters' and hooks' own lines (header, body, cleanup, upstream end)",
         own("ngx_http_corvane_header_filter", body_filter, "ngx_http_corvane_cleanup")
         + inclusive.get("ngx_http_corvane_upstream_finalize", 0) / n),
    ]
    plain = data["plain"][0] / n
    beyond = total / n - plain
    # what is left may be below 0: nginx passes the plain answer's body down its filters,
    # which the converted answer, sent whole by the module, spares it
    found.append(("nginx's own work beside the module (its filters below, its allocator; "
                  "what is left, less what plain's body costs it)",
                  beyond - sum(cost for _, cost in found)))
    return beyond, found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--module", required=True)
    parser.add_argument("--before", help="another build of the module to count beside it")
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--requests", type=int, default=2000, help="per kind of answer")
    parser.add_argument("--keep", default=".", help="a folder for the callgrind dumps")
    parser.add_argument("--write", action="store_true",
                        help="put the tables into RESULTS.md beside this file, in place of "
                        "the ones there")
    parser.add_argument("--results", default=str(HERE / "RESULTS.md"),
                        help="the file --write writes into")
    parser.add_argument("--cache", action="store_true",
                        help="run callgrind's cache model and add the table of misses")
    parser.add_argument("--bench", help="corvane_bench, whose warm loop --cache counts beside")
    parser.add_argument("--reuse", action="store_true",
                        help="count the dumps an earlier run left in --keep")
    args = parser.parse_args()

    n = args.requests
    modules = [("before", args.before)] if args.before else []
    modules.append(("this build", args.module))
    runs = {label: measure(args, module, pathlib.Path(args.keep) / label.replace(" ", "-"))
            for label, module in modules}
    labels = [label for label, _ in modules]

    lines = ["Instructions per request on one nginx process (`master_process off`), %d "
             "keepalive requests of each kind after a warm-up, counted by callgrind:" % n, "",
             "| Answer | " + " | ".join(labels) + " | " + " | ".join(
                 "÷ plain, %s" % label for label in labels) + " |",
             "|---|" + "---:|" * (2 * len(labels))]
    for name, _, _ in KINDS:
        lines.append("| %s | %s | %s |" % (
            name, " | ".join("%.0f" % (runs[label][name][0] / n) for label in labels),
            " | ".join("%.3f" % (runs[label][name][0] / runs[label]["plain"][0])
                       for label in labels)))
    lines += ["", "What the converted answer costs beyond plain, by part (instructions per "
              "request; inclusive counts of what each part calls):", "",
              "| Part | " + " | ".join(labels) + " |", "|---|" + "---:|" * len(labels)]
    table = {label: parts(runs[label], "converted", n) for label in labels}
    for index, (part, _) in enumerate(table[labels[-1]][1]):
        lines.append("| %s | %s |" % (part, " | ".join(
            "%.0f" % table[label][1][index][1] for label in labels)))
    lines.append("| **converted − plain** | %s |" % " | ".join(
        "**%.0f**" % table[label][0] for label in labels))
    bridge = [cost for part, cost in table[labels[-1]][1] if part.startswith("the bridge")][0]
    lines += ["", "The module's own share (converted − plain − the bridge and the plugin), "
              "this build: %.0f instructions per request." % (table[labels[-1]][0] - bridge)]
    if args.cache:
        lines += cache_lines(args, pathlib.Path(args.keep) / "this-build", n)
    print("\n".join(lines))
    if args.write:
        results = pathlib.Path(args.results)
        before = results.read_text().partition(MAP_HEADING)[0] if results.exists() else ""
        results.write_text(
            before.rstrip("\n") + "\n" + MAP_HEADING + "\n\nMade by `bench/nginx/callgrind_map.py"
            + (" --before`, the module before this change beside this build" if args.before
               else "`") + "; %s, %s.\n\n" % (
                   subprocess.run(["valgrind", "--version"], capture_output=True, text=True)
                   .stdout.strip(), datetime.date.today().isoformat())
            + "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
