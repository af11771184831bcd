#!/usr/bin/env python3
"""The module's reference (docs/nginx-module.md) against the module's sources: every directive
the module registers is documented with its contexts, every variable it adds is documented,
and the reference documents nothing else; every member of the client's request that the host
library's mapping names is in the reference's table with its refusal's exact text."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted((ROOT / "nginx" / "module").glob("*.c"))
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
    problems += mapping_problems()
    for problem in problems:
        print("FAIL " + problem)
    print("%d directives and %d variables checked" % (len(directives), len(variables)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
