#!/usr/bin/env python3
"""The bindings' declarations of the C API held to capi/include/corvane/corvane.h: every function
the header exports, with its return and parameter types, as resty.corvane's ffi.cdef declares it
and as the Python module's ctypes table sets it (restype, argtypes), and no function the header
does not have. A wrong size_t, a missing const or pointer, or a function missing on either side
fails; the last test breaks one declaration of each kind to show that the comparison sees it.

Run by CTest with CORVANE_C_LIBRARY (the built libcorvane-c.so), which the Python module loads.
"""
import ctypes
import pathlib
import re
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bindings" / "python"))
import corvane  # noqa: E402

HEADER = (ROOT / "capi" / "include" / "corvane" / "corvane.h").read_text()
LUA = (ROOT / "bindings" / "lua" / "resty" / "corvane.lua").read_text()
QUALIFIERS = {"const", "struct", "enum", "unsigned", "signed", "volatile"}


def _tokens(text):
    return re.findall(r"[A-Za-z_]\w*|\*", text)


def _type_of(declaration):
    """The type tokens of a parameter or return declaration, its name left out."""
    tokens = _tokens(declaration)
    named = len(tokens) >= 2 and (tokens[-2] not in QUALIFIERS or (
        tokens[-2] in ("unsigned", "signed") and tokens[-1] not in ("int", "char", "long", "short")))
    if named and tokens[-1] != "*":
        tokens = tokens[:-1]
    return tuple(tokens)


def _prototypes(c_text):
    """{name: (return type, [parameter types])} of the corvane_ functions declared in C text,
    and the names of its enum types, which the bindings declare as int."""
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", c_text, flags=re.DOTALL)
    text = re.sub(r"^\s*#.*$", " ", text, flags=re.MULTILINE)
    text = text.replace('extern "C" {', " ").replace("CORVANE_C_EXPORT", " ")
    enums = set(re.findall(r"typedef\s+enum\s*\{[^}]*\}\s*(\w+)\s*;", text))
    text = re.sub(r"typedef\s+enum\s*\{[^}]*\}\s*\w+\s*;", " ", text)
    found = {}
    for statement in text.split(";"):
        statement = " ".join(statement.replace("}", " ").split())
        matched = re.fullmatch(r"(.*?)\b(corvane_\w+)\s*\((.*)\)", statement)
        if matched is None or statement.startswith("typedef"):
            continue
        result, name, parameters = matched.groups()
        parameters = [_type_of(p) for p in parameters.split(",")]
        if parameters in ([()], [("void",)]):
            parameters = []
        found[name] = (_type_of(result), parameters)
    return found, enums


def _cdef_text(lua):
    """The text of every ffi.cdef [[...]] block of a Lua file, and of its CDEF = [[...]] (the
    declarations a module makes one by one, where they are missing)."""
    return "\n".join(block for _, block in
                     re.findall(r"(?:ffi\.cdef|\bCDEF\s*=)\s*\(?\s*\[(=*)\[(.*?)\]\1\]", lua,
                                re.DOTALL))


def _as_int(type_tokens, enums):
    return tuple("int" if token in enums else token for token in type_tokens)


def lua_mismatches(header_text, lua_text):
    header, enums = _prototypes(header_text)
    lua, _ = _prototypes(_cdef_text(lua_text))
    wrong = ["%s: not in the cdef" % name for name in sorted(header.keys() - lua.keys())]
    wrong += ["%s: not in corvane.h" % name for name in sorted(lua.keys() - header.keys())]
    for name in sorted(header.keys() & lua.keys()):
        want = (_as_int(header[name][0], enums), [_as_int(p, enums) for p in header[name][1]])
        got = (_as_int(lua[name][0], enums), [_as_int(p, enums) for p in lua[name][1]])
        if want != got:
            wrong.append("%s: the cdef declares %s, corvane.h %s" % (name, got, want))
    return wrong


def _ctypes_rule(type_tokens, role, opaque):
    """Whether a ctypes type is right for a C type as a return or a parameter, and the rule's
    text. A `const char *` parameter may be Python's immutable bytes (c_char_p); a `char *` the
    library writes or frees may not; a `char *` the caller frees is returned as an address
    (c_void_p), so that it can be freed."""
    t = type_tokens
    handle = t[-1] == "*" and len(t) in (2, 3) and t[-2] in opaque and t[:-2] in ((), ("const",))
    if handle:
        name = t[-2] + "_p"
        return (lambda c: isinstance(c, type) and issubclass(c, ctypes.c_void_p)
                and c.__name__ == name), name
    rules = {
        ("void",): [None] if role == "return" else [],
        ("int",): [ctypes.c_int],
        ("unsigned",): [ctypes.c_uint],
        ("size_t",): [ctypes.c_size_t],
        ("size_t", "*"): [ctypes.POINTER(ctypes.c_size_t)],
        ("const", "char", "*"): ([ctypes.c_char_p, ctypes.c_void_p] if role == "return"
                                 else [ctypes.c_char_p]),
        ("char", "*"): [ctypes.c_void_p],
        ("char", "*", "*"): [ctypes.POINTER(ctypes.c_void_p)],
        ("const", "char", "*", "*"): [ctypes.POINTER(ctypes.c_char_p)],
        ("const", "void", "*"): [ctypes.c_char_p, ctypes.c_void_p],
        ("void", "*"): [ctypes.c_void_p],
    }
    allowed = rules.get(t)
    if allowed is None:
        return (lambda c: False), "no ctypes rule for %s" % " ".join(t)
    return (lambda c: any(c is a for a in allowed)), " or ".join(
        getattr(a, "__name__", repr(a)) for a in allowed)


def python_mismatches(header_text, table):
    """`table`: {name: (restype, argtypes)} as the Python module set them."""
    header, enums = _prototypes(header_text)
    opaque = set(re.findall(r"typedef\s+struct\s+\w+\s+(\w+)\s*;", header_text))
    wrong = ["%s: not in the Python table" % name for name in sorted(header.keys() - table.keys())]
    wrong += ["%s: not in corvane.h" % name for name in sorted(table.keys() - header.keys())]
    for name in sorted(header.keys() & table.keys()):
        result, parameters = header[name]
        restype, argtypes = table[name]
        if argtypes is None or len(argtypes) != len(parameters):
            wrong.append("%s: argtypes %r for %d parameters" % (name, argtypes, len(parameters)))
            continue
        checks = [("return", _as_int(result, enums), restype)]
        checks += [("parameter %d" % i, _as_int(p, enums), a)
                   for i, (p, a) in enumerate(zip(parameters, argtypes), 1)]
        for where, c_type, given in checks:
            fits, rule = _ctypes_rule(c_type, "return" if where == "return" else "parameter",
                                      opaque)
            if not fits(given):
                wrong.append("%s %s: %s is %r, where %s wants %s"
                             % (name, where, " ".join(c_type), given, where, rule))
    return wrong


def python_table():
    return {name: (function.restype, function.argtypes)
            for name, function in vars(corvane._lib).items() if name.startswith("corvane_")}


class DeclarationsTest(unittest.TestCase):
    def test_the_header_is_read(self):
        header, enums = _prototypes(HEADER)
        self.assertEqual(header["corvane_route_new"],
                         (("corvane_route", "*"), [("const", "corvane_plugin", "*"),
                                                   ("const", "char", "*"), ("size_t",),
                                                   ("char", "*", "*")]))
        self.assertEqual(header["corvane_version"], (("const", "char", "*"), []))
        self.assertIn("corvane_outcome", enums)

    def test_the_lua_cdef_matches_the_header(self):
        self.assertEqual(lua_mismatches(HEADER, LUA), [])

    def test_the_python_table_matches_the_header(self):
        self.assertEqual(python_mismatches(HEADER, python_table()), [])

    def test_a_wrong_declaration_fails(self):
        def lua_with(old, new):
            self.assertIn(old, LUA)
            return lua_mismatches(HEADER, LUA.replace(old, new, 1))

        def python_with(name, restype=None, argument=None):
            table = dict(python_table())
            result, arguments = table[name]
            arguments = list(arguments)
            if argument is not None:
                arguments[argument[0]] = argument[1]
            table[name] = (restype or result, arguments)
            return python_mismatches(HEADER, table)

        def header_with(old, new):
            self.assertIn(old, HEADER)
            changed = HEADER.replace(old, new, 1)
            return lua_mismatches(changed, LUA) + python_mismatches(changed, python_table())

        cases = [
            ("a Lua int for size_t", "corvane_convert",
             lua_with("const void *body, size_t size);", "const void *body, int size);")),
            ("a Lua const missing", "corvane_route_new",
             lua_with("const char *provider_json", "char *provider_json")),
            ("a Lua pointer missing", "corvane_result_data",
             lua_with("size_t *size);", "size_t size);")),
            ("a Lua function missing", "corvane_request_free",
             lua_with("void corvane_request_free(corvane_request *request);", "")),
            ("a Python c_uint for size_t", "corvane_route_new",
             python_with("corvane_route_new", argument=(2, ctypes.c_uint))),
            ("a Python int for unsigned", "corvane_request_status",
             python_with("corvane_request_status", restype=ctypes.c_int)),
            ("a Python bytes return the caller frees", "corvane_text_free",
             python_with("corvane_text_free", argument=(0, ctypes.c_char_p))),
            ("a Python route for a plugin", "corvane_route_new",
             python_with("corvane_route_new", argument=(0, corvane._route_p))),
            ("the header's const dropped", "corvane_route_new",
             header_with("const char *provider_json", "char *provider_json")),
            ("a function new in the header", "corvane_route_name",
             header_with("CORVANE_C_EXPORT void corvane_route_free",
                         "CORVANE_C_EXPORT const char *corvane_route_name(const corvane_route *"
                         "route);\nCORVANE_C_EXPORT void corvane_route_free")),
        ]
        for name, function, wrong in cases:
            with self.subTest(name):
                self.assertTrue(wrong)
                self.assertTrue(all(function in line for line in wrong), wrong)


if __name__ == "__main__":
    unittest.main()
