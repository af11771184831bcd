#!/usr/bin/env python3
"""The module's reference (docs/nginx-module.md) against the module's sources: every directive
the module registers is documented with its contexts, every variable it adds, every metric
with its type, every label, and every pair of outcome and reason that the host library's
closed set has; the reference documents nothing else; every member of the client's request
that the host library's mapping names is in the reference's table with its refusal's exact
text."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted((ROOT / "nginx" / "module").glob("*.c"))
METRICS = ROOT / "nginx" / "module" / "ngx_http_corvane_metrics.c"
OUTCOMES = ROOT / "host" / "include" / "corvane" / "host" / "outcome.h"
REFERENCE = ROOT / "docs" / "nginx-module.md"
CONTEXTS = {"NGX_HTTP_MAIN_CONF": "http", "NGX_HTTP_SRV_CONF": "server",
            "NGX_HTTP_LOC_CONF": "location"}


def registered():
    """{directive: [contexts]} from the command tables, and the variables' names."""
    directives, variables = {}, set()
    for source in SOURCES:
        text = source.read_text()
        # a command: { ngx_string("name"), FLAGS|..., handler, ...
        for name, flags in re.findall(
                r'\{\s*ngx_string\("([a-z_]+)"\),\s*(NGX_[A-Z_0-9]+(?:\s*\|\s*NGX_[A-Z_0-9]+)*),',
                text):
            directives[name] = [CONTEXTS[flag] for flag in re.split(r"\s*\|\s*", flags.strip())
                                if flag in CONTEXTS]
        # a variable: { ngx_string("name"), NULL, getter, ...
        variables.update(re.findall(r'\{\s*ngx_string\("([a-z_]+)"\),\s*NULL,', text))
    return directives, variables


def documented():
    text = REFERENCE.read_text()
    directives = {}
    for name, syntax, default, context in re.findall(
            r"^### ([a-z_]+)\n\n    Syntax: +(.+)\n    Default: +(.+)\n    Context: +(.+)$", text,
            re.MULTILINE):
        problems = [] if syntax.startswith(name) and syntax.endswith(";") else [
            "%s: syntax %r" % (name, syntax)]
        if default != "—" and not (default.startswith(name + " ") and default.endswith(";")):
            problems.append("%s: default %r" % (name, default))
        directives[name] = ([part.strip() for part in context.split(",")], problems)
    variables = set(re.findall(r"^### \$([a-z_]+)$", text, re.MULTILINE))
    headings = set(re.findall(r"^### \$?([a-z_]+)$", text, re.MULTILINE))
    return directives, variables, headings


def function(text, name):
    """The body of the C function `name` in `text`."""
    match = re.search(r"^%s\(.*?\n\{\n(.*?)\n\}\n" % name, text, re.MULTILINE | re.DOTALL)
    if not match:
        raise AssertionError("no function %s" % name)
    return match.group(1)


def registered_metrics():
    """{metric: type} from the exposition's TYPE lines, the labels the text writes, and the
    (outcome, reason) pairs of the host library's closed set, by their names."""
    text = METRICS.read_text()
    metrics = dict(re.findall(r"# TYPE (corvane_[a-z_]+) ([a-z]+)", text))
    labels = set(re.findall(r'[{,"]([a-z_]+)=\\"', text))
    header = OUTCOMES.read_text()
    outcomes = dict(re.findall(r'case CORVANE_OUTCOME_([A-Z_]+):\s+return "([a-z_]+)";',
                               function(header, "corvane_outcome_name")))
    reasons = dict(re.findall(r'case CORVANE_REASON_([A-Z_]+):\s+return "([a-z_]*)";',
                              function(header, "corvane_reason_name")))
    pairs = set()
    cases = []
    for line in function(header, "corvane_reason_outcome").splitlines():
        cases += re.findall(r"case CORVANE_REASON_([A-Z_]+):", line)
        returned = re.search(r"return CORVANE_OUTCOME_([A-Z_]+);", line)
        if returned:
            pairs.update((outcomes[returned.group(1)], reasons[case]) for case in cases)
            cases = []
    # the two outcomes without a reason, as corvane_account_row numbers them
    pairs.update((outcomes[name], "") for name in re.findall(
        r"CORVANE_OUTCOME_([A-Z_]+) \? [01]", function(header, "corvane_account_row")))
    return metrics, labels, pairs


def documented_metrics():
    text = REFERENCE.read_text()
    metrics, labels = {}, set()
    for name, kind, names in re.findall(
            r"^\| `(corvane_[a-z_]+)` \| ([a-z]+) \| ((?:`[a-z_]+`(?:, )?)+) \|", text,
            re.MULTILINE):
        metrics[name] = kind
        labels.update(re.findall(r"`([a-z_]+)`", names))
    # the outcomes' table: from its heading row to the blank line that ends it (other tables,
    # the request mapping's among them, have rows of the same shape)
    table = text[text.index("| outcome | reason |"):]
    table = table[:table.index("\n\n")]
    pairs = set(re.findall(r"^\| `([a-z_]+)` \| (?:`([a-z_]+)` )?\| ", table, re.MULTILINE))
    return metrics, labels, pairs


def metric_problems():
    metrics, labels, pairs = registered_metrics()
    doc_metrics, doc_labels, doc_pairs = documented_metrics()
    problems = []
    if not metrics or not labels or len(pairs) < 10:
        problems.append("found %r, %r, %r in the sources" % (metrics, labels, pairs))
    problems += ["metric %s (%s) is documented as %r" % (name, kind, doc_metrics.get(name))
                 for name, kind in sorted(metrics.items()) if doc_metrics.get(name) != kind]
    problems += ["metric %s is documented but not registered" % name
                 for name in sorted(set(doc_metrics) - set(metrics))]
    problems += ["label %s is not documented" % name for name in sorted(labels - doc_labels)]
    problems += ["label %s is documented but not written" % name
                 for name in sorted(doc_labels - labels)]
    problems += ["outcome %s, reason %r is not documented" % pair
                 for pair in sorted(pairs - doc_pairs)]
    problems += ["outcome %s, reason %r is documented but not in the host library" % pair
                 for pair in sorted(doc_pairs - pairs)]
    return problems, len(metrics), len(labels), len(pairs)


MAPPING = ROOT / "host" / "src" / "image_request.cc"


def mapping_problems():
    """The rows of the request mapping (IMAGE_REQUEST_MEMBERS) that the reference misses."""
    source = MAPPING.read_text()
    table = source[source.index("IMAGE_REQUEST_MEMBERS[] = {"):]
    table = table[:table.index("};")]
    rows = re.findall(r'\{"([a-z_]+)", MemberRule::([A-Za-z]+),\s*((?:R"\(.*?\)"|"[^"]*"\s*)+)\}',
                      table, re.DOTALL)
    text = REFERENCE.read_text()
    section = text[text.index("## The client's request"):]
    section = section[:section.index("\n## ", 1)]
    problems = [] if len(rows) > 10 else ["only %d rows read from %s" % (len(rows), MAPPING.name)]
    for name, rule, refusal in rows:
        if "`%s`" % name not in section:
            problems.append("the request member %s is not in the reference's table" % name)
        pieces = re.findall(r'R"\((.*?)\)"|"([^"]*)"', refusal, re.DOTALL)
        message = "".join(raw or plain for raw, plain in pieces)
        if rule != "Ignored" and "`%s`" % message not in section:
            problems.append("the refusal of %s is not in the reference: %r" % (name, message))
    return problems


def main():
    directives, variables = registered()
    doc_directives, doc_variables, headings = documented()
    problems = []
    if not directives or not variables:
        problems.append("no directives or variables found in %s" % [s.name for s in SOURCES])
    for name, contexts in sorted(directives.items()):
        if name not in doc_directives:
            problems.append("directive %s is not documented" % name)
            continue
        doc_contexts, doc_problems = doc_directives[name]
        problems += doc_problems
        if doc_contexts != contexts:
            problems.append("directive %s: documented in %s, registered in %s"
                            % (name, doc_contexts, contexts))
    problems += ["%s is documented but not registered" % name
                 for name in sorted(set(doc_directives) - set(directives))]
    problems += ["variable $%s is not documented" % name for name in sorted(variables - doc_variables)]
    problems += ["variable $%s is documented but not registered" % name
                 for name in sorted(doc_variables - variables)]
    problems += ["heading %s is neither a directive with its syntax nor a variable" % name
                 for name in sorted(headings - set(doc_directives) - doc_variables)]
    more, metrics, labels, pairs = metric_problems()
    problems += more
    problems += mapping_problems()
    for problem in problems:
        print("FAIL " + problem)
    print("%d directives, %d variables, %d metrics, %d labels and %d outcomes with their "
          "reasons checked" % (len(directives), len(variables), metrics, labels, pairs))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
