"""Corvane for Python gateways: convert a model provider's answers with the Corvane plugin.

A ctypes module over Corvane's C API (libcorvane-c.so.0), one file (`pip install
./bindings/python` installs it into any interpreter or venv; Debian's python3-corvane into
Debian's python3):

    import corvane
    route = corvane.Route(provider_json)        # corvane.ProviderError with the plugin's text
    outcome, data = route.convert(body)         # "converted" | "unchanged" | "failed" | "fatal"

`data` is the converted answer (bytes) for "converted", None for "unchanged" (send the upstream's
answer as it came), and the message (str) for "failed" (the plugin's error result) and "fatal"
(the execution was abandoned). Every text is the plugin's (or the JSON reader's) as the other
hosts give it; only a refused provider whose api_key is not a string describes that value as
`<redacted>` ("invalid type: integer `<redacted>`, expected a string").

The provider and the answer are a str (taken as UTF-8) or any bytes-like object, taken by its
bytes, all of them, whatever its items: an array('i') of 3 items is its 12 bytes, as a file's
write() takes it, and a non-contiguous memoryview its bytes in order. Anything else (an int, a
list) is refused with TypeError. The bytes are copied before the interpreter's lock is released,
so another thread that changes the object meanwhile cannot change what the plugin reads.

The client's OpenAI image request goes to the platform converted:

    sent = route.convert_request(client_body)   # a corvane.Request
    if sent.outcome == "converted":             # send sent.body upstream as application/json,
        ...                                     # with Authorization: sent.authorization if set
    else:                                       # "refused" (400) or "fatal" (500): answer the
        ...                                     # client with sent.status and sent.body

`sent.message` is the refusal's text for the log ("" when converted); `sent.authorization` is
"Bearer <api_key>" when the provider has an api_key, else None (the client's header passes): a
credential, to keep out of logs.

Routes use the installed plugin unless given a Plugin: corvane.Plugin(path) loads another one.
Plugins and routes are immutable, and convert() releases the interpreter's lock while the plugin
works, so any number of threads may convert on one route at once. The C library is found by the
dynamic loader's search (libcorvane-c.so.0), or at the path in CORVANE_C_LIBRARY; one of another
major version than this module's (__version__) is refused: the import fails with an ImportError
that names both versions. The calls into the library are declared with their C types
(argtypes, restype); the two that can fail raise through their errcheck, and each Plugin and
Route frees its handle through weakref.finalize once it is collected.
"""
import collections
import ctypes
import os
import re
import threading
import weakref

__all__ = ["Plugin", "Route", "Request", "ProviderError", "PluginError", "version", "OUTCOMES",
           "REQUEST_OUTCOMES"]

# corvane_outcome's values, in order.
OUTCOMES = ("converted", "unchanged", "failed", "fatal")
# corvane_request_outcome's values, in order.
REQUEST_OUTCOMES = ("converted", "refused", "fatal")

# A client's request converted: outcome, status (0 when converted), body (bytes: the platform's
# request, or the client's answer), message (str), authorization (str or None).
Request = collections.namedtuple("Request", "outcome status body message authorization")


class PluginError(Exception):
    """The plugin module cannot be loaded; the text says why."""


class ProviderError(ValueError):
    """A provider the plugin refuses; the text is the plugin's (or the JSON reader's)."""


__version__ = "0.1.0"


def _understood(library_version):
    """Whether this module, which knows the C API of its own version, can use a library of
    `library_version`: one of the same major version, which before 1.0 means the same major and
    minor numbers (0.1 and 0.2 differ as 1 and 2 do), and from 1.0 the same major number and a
    minor number no less than ours."""
    own_major, own_minor = (int(number) for number in __version__.split(".")[:2])
    numbers = re.match(r"([0-9]+)\.([0-9]+)\.[0-9]+", library_version)
    if numbers is None:
        return False
    major, minor = int(numbers[1]), int(numbers[2])
    if major != own_major:
        return False
    return minor == own_minor if own_major == 0 else minor >= own_minor


def _understood_versions():
    major, minor = __version__.split(".")[:2]
    return "%s.%s.x" % (major, minor) if major == "0" else "%s.%s.0 and later %s.x" % (
        major, minor, major)


def _handle_type(name):
    """The ctypes type of a pointer to the C API's opaque struct `name`."""
    return type(name + "_p", (ctypes.c_void_p,), {})


_plugin_p = _handle_type("corvane_plugin")
_route_p = _handle_type("corvane_route")
_result_p = _handle_type("corvane_result")
_request_p = _handle_type("corvane_request")
_answer_p = _handle_type("corvane_answer")
# A text the library hands over through a `char **error`, taken as an address to free it.
_text_out = ctypes.POINTER(ctypes.c_void_p)


def _raising(exception):
    """An errcheck for a call that returns NULL on failure with its text in the last argument:
    the call raises `exception` with the text (freed) instead of returning NULL."""
    def check(handle, function, arguments):
        if not handle:
            raise exception(_take_text(arguments[-1]._obj.value))
        return handle
    return check


def _library():
    path = os.environ.get("CORVANE_C_LIBRARY") or "libcorvane-c.so.0"
    lib = ctypes.CDLL(path)
    # corvane_version() is in every version of the library: a library of another major
    # version is refused before anything else of it is looked up.
    lib.corvane_version.restype = ctypes.c_char_p
    lib.corvane_version.argtypes = []
    library_version = lib.corvane_version().decode("utf-8", "replace")
    if not _understood(library_version):
        raise ImportError("corvane %s cannot use the C library %s of version %s: it "
                          "understands %s only" % (__version__, path, library_version,
                                                   _understood_versions()))
    size_p = ctypes.POINTER(ctypes.c_size_t)
    # name: (restype, argtypes, errcheck or None), as corvane.h declares them.
    signatures = {
        "corvane_version": (ctypes.c_char_p, [], None),
        "corvane_version_number": (ctypes.c_int, [], None),
        "corvane_plugin_load": (_plugin_p, [ctypes.c_char_p, _text_out],
                                _raising(PluginError)),
        "corvane_plugin_free": (None, [_plugin_p], None),
        "corvane_route_new": (_route_p, [_plugin_p, ctypes.c_char_p, ctypes.c_size_t,
                                         _text_out], _raising(ProviderError)),
        "corvane_route_free": (None, [_route_p], None),
        "corvane_route_converts_requests": (ctypes.c_int, [_route_p], None),
        "corvane_text_free": (None, [ctypes.c_void_p], None),
        "corvane_convert": (_result_p, [_route_p, ctypes.c_char_p, ctypes.c_size_t], None),
        "corvane_result_outcome": (ctypes.c_int, [_result_p], None),
        "corvane_result_data": (ctypes.c_void_p, [_result_p, size_p], None),
        "corvane_result_free": (None, [_result_p], None),
        "corvane_convert_request": (_request_p, [_route_p, ctypes.c_char_p, ctypes.c_size_t],
                                    None),
        "corvane_request_outcome_of": (ctypes.c_int, [_request_p], None),
        "corvane_request_status": (ctypes.c_uint, [_request_p], None),
        "corvane_request_body": (ctypes.c_void_p, [_request_p, size_p], None),
        "corvane_request_message": (ctypes.c_char_p, [_request_p], None),
        "corvane_request_authorization": (ctypes.c_char_p, [_request_p], None),
        "corvane_request_free": (None, [_request_p], None),
        "corvane_answer_for": (_answer_p, [_result_p, ctypes.c_char_p, ctypes.c_size_t,
                                           ctypes.c_char_p], None),
        "corvane_refusal_answer": (_answer_p, [ctypes.c_char_p, ctypes.c_char_p,
                                               ctypes.c_char_p], None),
        "corvane_error_answer": (_answer_p, [ctypes.c_uint, ctypes.c_char_p, ctypes.c_size_t,
                                             ctypes.c_int], None),
        "corvane_head_answer": (_answer_p, [], None),
        "corvane_answer_status": (ctypes.c_uint, [_answer_p], None),
        "corvane_answer_upstream_headers": (ctypes.c_int, [_answer_p], None),
        "corvane_answer_header_count": (ctypes.c_size_t, [_answer_p], None),
        "corvane_answer_header": (ctypes.c_char_p, [_answer_p, ctypes.c_size_t,
                                                    ctypes.POINTER(ctypes.c_char_p)], None),
        "corvane_answer_body": (ctypes.c_void_p, [_answer_p, size_p], None),
        "corvane_answer_message": (ctypes.c_char_p, [_answer_p], None),
        "corvane_answer_outcome": (ctypes.c_char_p, [_answer_p], None),
        "corvane_answer_reason": (ctypes.c_char_p, [_answer_p], None),
        "corvane_answer_free": (None, [_answer_p], None),
    }
    for name, (result, arguments, check) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
        if check is not None:
            function.errcheck = check
    return lib


_lib = _library()


def version():
    """The C library's version, "major.minor.patch"."""
    return _lib.corvane_version().decode()


def _bytes_of(data):
    """The bytes of a str (UTF-8) or of a bytes-like object, every byte of its buffer."""
    if isinstance(data, bytes):
        return data
    if isinstance(data, str):
        return data.encode()
    with memoryview(data) as view:  # TypeError for an object without a buffer
        return view.tobytes()


def _take_text(address):
    """A text the library handed over, decoded, and freed."""
    if not address:
        return "no text given"
    try:
        return ctypes.string_at(address).decode("utf-8", "replace")
    finally:
        _lib.corvane_text_free(address)


# The client's answer, as every host sends it: status; which of the upstream's headers go on
# (upstream_headers: "all", "not_of_body" -- all but Content-Type, Content-Length,
# Content-Encoding, Content-Range, Accept-Ranges, Last-Modified and ETag -- or "none"); the
# headers the gateway sets over them, a list of (name, value); body (bytes, or None: the
# upstream's goes on as it came); message, the log's text; outcome and reason, the account's
# names. The transport's own Content-Length is the host's to add.
Answer = collections.namedtuple("Answer", "status upstream_headers headers body message outcome "
                                          "reason")
UPSTREAM_HEADERS = ("all", "not_of_body", "none")
# The upstream's headers that "not_of_body" leaves off, lower case (host/answer.h's list).
BODY_HEADERS = frozenset({"content-type", "content-length", "content-encoding", "content-range",
                          "accept-ranges", "last-modified", "etag"})
__all__ += ["Answer", "BODY_HEADERS", "refusal_answer", "error_answer", "head_answer"]


def _take_answer(answer):
    """An answer the library made, read and freed."""
    try:
        headers = []
        for index in range(_lib.corvane_answer_header_count(answer)):
            value = ctypes.c_char_p()
            name = _lib.corvane_answer_header(answer, index, ctypes.byref(value))
            headers.append((name.decode(), value.value.decode()))
        size = ctypes.c_size_t()
        address = _lib.corvane_answer_body(answer, ctypes.byref(size))
        body = None if not address else ctypes.string_at(address, size.value)
        return Answer(_lib.corvane_answer_status(answer),
                      UPSTREAM_HEADERS[_lib.corvane_answer_upstream_headers(answer)], headers,
                      body, _lib.corvane_answer_message(answer).decode("utf-8", "replace"),
                      _lib.corvane_answer_outcome(answer).decode(),
                      _lib.corvane_answer_reason(answer).decode())
    finally:
        _lib.corvane_answer_free(answer)


def _text_or_none(text):
    return None if text is None else _bytes_of(text)


def refusal_answer(reason, size_setting="max_body_size", upstream_request_id=None):
    """The gateway's refusal of an upstream answer by its reason ("too_large", "encoded",
    "partial", "subrequests", "no_memory", "upstream_broke_off", "upstream_timed_out"): an
    Answer; ValueError for another reason."""
    answer = _lib.corvane_refusal_answer(_bytes_of(reason), _bytes_of(size_setting),
                                         _text_or_none(upstream_request_id))
    if not answer:
        raise ValueError("no refusal is named %r" % (reason,))
    return _take_answer(answer)


def error_answer(status, body, upstream_has_request_id=False):
    """The Answer for the upstream's error of `status` with its whole body: the platform's own
    error in OpenAI's shape, any other body as it came."""
    body = _bytes_of(body)
    return _take_answer(_lib.corvane_error_answer(status, body, len(body),
                                                  1 if upstream_has_request_id else 0))


def head_answer():
    """The Answer to a HEAD whose upstream answered 200."""
    return _take_answer(_lib.corvane_head_answer())


class Plugin:
    """A loaded plugin module: the installed one when `path` is None."""

    def __init__(self, path=None):
        encoded = None if path is None else os.fsencode(path)
        # PluginError with the library's text when it cannot be loaded
        self._handle = _lib.corvane_plugin_load(encoded, ctypes.byref(ctypes.c_void_p()))
        weakref.finalize(self, _lib.corvane_plugin_free, self._handle)


_default = None
_default_lock = threading.Lock()


def _default_plugin():
    global _default
    with _default_lock:
        if _default is None:
            _default = Plugin()
        return _default


class Route:
    """A provider, read once from its JSON text, whose answers the plugin converts."""

    def __init__(self, provider_json, plugin=None):
        provider_json = _bytes_of(provider_json)
        plugin = plugin if plugin is not None else _default_plugin()
        # ProviderError with the plugin's text when it refuses the provider
        self._handle = _lib.corvane_route_new(plugin._handle, provider_json,
                                              len(provider_json),
                                              ctypes.byref(ctypes.c_void_p()))
        # the route holds the plugin's module itself: the Plugin may go first
        weakref.finalize(self, _lib.corvane_route_free, self._handle)

    @property
    def converts_requests(self):
        """Whether the provider is the platform's multimodal-generation endpoint, whose
        clients' requests a host converts with convert_request (others pass as they came)."""
        return bool(_lib.corvane_route_converts_requests(self._handle))

    def convert(self, body):
        """One answer through the plugin: (outcome, converted bytes | None | message)."""
        body = _bytes_of(body)
        result = _lib.corvane_convert(self._handle, body, len(body))
        try:
            outcome = OUTCOMES[_lib.corvane_result_outcome(result)]
            size = ctypes.c_size_t()
            address = _lib.corvane_result_data(result, ctypes.byref(size))
            data = ctypes.string_at(address, size.value) if size.value else b""
        finally:
            _lib.corvane_result_free(result)
        if outcome == "converted":
            return outcome, data
        if outcome == "unchanged":
            return outcome, None
        return outcome, data.decode("utf-8", "replace")

    def answer(self, body, upstream_request_id=None):
        """The client's Answer for the upstream's 200 `body`, converted on this route, whose
        upstream sent `upstream_request_id` as its x-request-id."""
        body = _bytes_of(body)
        result = _lib.corvane_convert(self._handle, body, len(body))
        try:
            return _take_answer(_lib.corvane_answer_for(result, body, len(body),
                                                        _text_or_none(upstream_request_id)))
        finally:
            _lib.corvane_result_free(result)

    def convert_request(self, body):
        """The client's OpenAI image request as the platform's: a Request."""
        body = _bytes_of(body)
        request = _lib.corvane_convert_request(self._handle, body, len(body))
        try:
            size = ctypes.c_size_t()
            address = _lib.corvane_request_body(request, ctypes.byref(size))
            authorization = _lib.corvane_request_authorization(request)
            return Request(REQUEST_OUTCOMES[_lib.corvane_request_outcome_of(request)],
                           _lib.corvane_request_status(request),
                           ctypes.string_at(address, size.value) if size.value else b"",
                           _lib.corvane_request_message(request).decode("utf-8", "replace"),
                           authorization.decode() if authorization is not None else None)
        finally:
            _lib.corvane_request_free(request)
