-- resty.corvane.serve: answers a request in content_by_lua as the nginx module answers it, over
-- resty.corvane's binding: the client's request converted, the upstream asked with an HTTP/1.1
-- client of its own over nginx's cosockets, its answer converted, and every answer counted in
-- resty.corvane.metrics and told to the log through the variables the server declares.
--
--   local serve = require "resty.corvane.serve"
--   serve.serve(route, url, options)     -- corvane.serve(route, url, options) forwards here
--   serve.too_large()                    -- the module's 413, for `error_page 413 = @name`
--
-- The outcome goes to $corvane_status, $corvane_reason, $corvane_error and $corvane_time when
-- the configuration declares them (`set $corvane_status "";` and the rest at server level);
-- an undeclared one is left alone.
local ffi = require "ffi"
-- the binding: the C library loaded and its version checked before anything is served
local corvane = require "resty.corvane"
local metrics = require "resty.corvane.metrics"

local _M = {}

-- The account of the request's answer: what $corvane_status and the others show and what the
-- counters count, told once per request from the state that serve() makes for it and hands to
-- each function that may answer (not ngx.ctx, whose table costs a lookup in C per use).
local VARIABLES = { "corvane_status", "corvane_reason", "corvane_error", "corvane_time" }
local MAX_ERROR = 512

-- A text for a log line: control bytes as \xHH, cut after MAX_ERROR bytes with "...".
local function loggable(text)
    local cut = #text > MAX_ERROR
    if cut then
        text = text:sub(1, MAX_ERROR)
    end
    text = text:gsub("[%z\1-\31\127]", function(c) return string.format("\\x%02X", c:byte()) end)
    return cut and text .. "..." or text
end

-- A variable the configuration does not declare cannot be set: it is left alone. Variables are
-- the configuration's, the same for every request of a worker (a reload starts new workers), so
-- one that could not be set is not tried again: the error that ngx.var raises for it cost a
-- fifth of a 0.5 KB answer's CPU time when none of the four was declared (32.2 against 25.5 µs
-- a request in bench/nginx/lua_bench.py), most of it the unwinding of the error.
local unsettable = {}
local function assign(name, value)
    ngx.var[name] = value
end
local function set_variable(name, value)
    if not unsettable[name] and not pcall(assign, name, value) then
        unsettable[name] = true
    end
end

-- table.new(array, hash) of LuaJIT 2.1 makes a table with its room, saving its regrowth.
local ok_new, new_table = pcall(require, "table.new")
if not ok_new then
    new_table = function() return {} end
end

-- The conversion's clock: CLOCK_MONOTONIC (1 on Linux), under a name of our own so that
-- another module's declaration of clock_gettime is no conflict.
if not pcall(ffi.typeof, "corvane_timespec") then
    ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } corvane_timespec;
int corvane_clock_gettime(int clock, corvane_timespec *now) __asm__("clock_gettime");
]]
end
local now_out = ffi.new("corvane_timespec[1]")
local function now_ns()
    ffi.C.corvane_clock_gettime(1, now_out)
    return tonumber(now_out[0].tv_sec) * 1e9 + tonumber(now_out[0].tv_nsec)
end

-- Tells the answer's outcome and reason (and for an error, the client's text; for a platform
-- error, its status's class) to the variables and the counters, once per request.
local function account(state, outcome, reason, message, class)
    if state.told then
        return
    end
    state.told = true
    set_variable("corvane_status", outcome)
    set_variable("corvane_reason", reason or "")
    if not unsettable.corvane_error then
        set_variable("corvane_error", message and loggable(message) or "")
    end
    if state.conversion_ns and not unsettable.corvane_time then
        set_variable("corvane_time", string.format("%.6f",
                                                   math.ceil(state.conversion_ns / 1000) / 1e6))
    end
    metrics.record(state.route, outcome, reason, state.conversion_ns, state.upstream_bytes,
                   class)
end

-- Serving: the answers the nginx module gives, made in Lua.
--
-- serve() fetches the upstream's answer with the HTTP/1.1 client below, over nginx's cosockets,
-- rather than through an ngx.location.capture subrequest: a subrequest's body reaches Lua only
-- whole, once nginx has read all of it (an endless chunked answer grew a worker without bound,
-- and a large one went to a temporary file first), and nothing in a subrequest's own filters
-- can stop its upstream without ending the main request as well. Reading the answer itself,
-- serve() refuses by the head (status, Content-Encoding, Content-Length) before a byte of the
-- body, and gathers a body into one block that never grows past max_body_size: a request holds
-- at most max_body_size, plus what it has read and not yet taken (the head, 64 KB at most, and
-- one read of 64 KB), and writes nothing to disk. Answers it does not convert (any status but 200) are relayed piece by
-- piece as they come, each piece sent before the next is read.

local ERROR_TYPE = "response_conversion_error"
local ENCODED = "the upstream answer is content-encoded; the gateway converts"
    .. " identity-encoded answers only"
local OVERSIZE = "the upstream answer is larger than max_body_size"
local ENDED = "the upstream answer ended before its end"
local TIMED_OUT = "the upstream timed out before its answer's end"
local NO_ROOM = "the gateway could not make room for the upstream answer"
local DEFAULT_MAX_BODY_SIZE = 16 * 1024 * 1024

local PIECE = 64 * 1024          -- the most read from the upstream, or sent on, at a time
local MAX_HEAD = 64 * 1024       -- the upstream's status line and headers, and its trailers
local MAX_FIELDS = 100           -- header fields in either
local MAX_CHUNK_LINE = 4096      -- a chunk's size line, extensions included
local DEFAULT_TIMEOUT = 60000    -- connect, send and read, in ms, as nginx's proxy has them

local EMPTY = {}
local byte, find, format, lower, match, sub = string.byte, string.find, string.format,
    string.lower, string.match, string.sub
local concat, min, max = table.concat, math.min, math.max

-- A JSON string of `text` (UTF-8): quotes, backslashes and control characters escaped.
local SHORT_ESCAPES = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
                        ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }
local function json_string(text)
    return '"' .. text:gsub('[%z\1-\031"\\]', function(c)
        return SHORT_ESCAPES[c] or format("\\u%04x", c:byte())
    end) .. '"'
end

--- The error answer's body: {"error":{"message":<text>,"type":"response_conversion_error"}}.
function _M.error_body(message)
    return '{"error":{"message":' .. json_string(message) .. ',"type":"'
        .. ERROR_TYPE .. '"}}'
end

-- The client's answer for a failure: the module's own JSON, none of the upstream's headers,
-- and never stored by a cache in front.
local function answer_error(state, status, message, outcome, reason)
    -- a refusal's answer is the C library's, as every host gives it
    local refusal = outcome ~= "failed" and outcome ~= "fatal"
        and corvane.answer("refusal", reason, "max_body_size", state.request_id)
    if refusal then
        account(state, refusal.outcome, refusal.reason, refusal.message)
        ngx.status = refusal.status
        for _, header in ipairs(refusal.headers) do
            ngx.header[header[1]] = header[2]
        end
        ngx.header["Content-Length"] = #refusal.body
        ngx.print(refusal.body)
        return ngx.exit(refusal.status)
    end
    account(state, outcome, reason, message)
    ngx.status = status
    ngx.header["Content-Type"] = "application/json"
    ngx.header["Cache-Control"] = "no-store"
    if status == 502 then
        -- The official clients retry a 5xx unless told not to.
        ngx.header["x-should-retry"] = "false"
    end
    local body = _M.error_body(message)
    ngx.header["Content-Length"] = #body
    ngx.print(body)
    return ngx.exit(status)
end

-- The answer's block: C memory, so that it is given back the moment it is done with rather
-- than when the garbage collector comes to it, and grown in place by realloc.
for _, declaration in ipairs({ "void *malloc(size_t size);",
                               "void *realloc(void *block, size_t size);",
                               "void free(void *block);" }) do
    local name = declaration:match("(%w+)%(")
    if not pcall(function() return ffi.C[name] end) then
        ffi.cdef(declaration)
    end
end
local libc = ffi.C

local Block = {}
Block.__index = Block

local function new_block(capacity, limit)
    local bytes = libc.malloc(max(capacity, 1))
    if bytes == nil then
        return nil
    end
    return setmetatable({ bytes = ffi.gc(ffi.cast("uint8_t *", bytes), libc.free), size = 0,
                          capacity = max(capacity, 1), limit = limit }, Block)
end

-- Appends `piece`, growing the block (twice its size, at most its limit) when it is full;
-- false when there is no memory for it.
function Block:append(piece)
    local size = self.size + #piece
    if size > self.capacity then
        local capacity = min(max(size, self.capacity * 2), max(self.limit, size))
        local grown = libc.realloc(self.bytes, capacity)
        if grown == nil then
            return false
        end
        ffi.gc(self.bytes, nil)  -- realloc has taken the old block
        self.bytes = ffi.gc(ffi.cast("uint8_t *", grown), libc.free)
        self.capacity = capacity
    end
    ffi.copy(self.bytes + self.size, piece, #piece)
    self.size = size
    return true
end

function Block:release()
    if self.bytes ~= nil then
        libc.free(ffi.gc(self.bytes, nil))
        self.bytes = nil
    end
end

-- The upstream's side of a connection: lines and pieces read through a buffer of what came
-- beyond the last line, which never holds more than a line's bound and one read.
local Reader = {}
Reader.__index = Reader

local function new_reader(sock)
    return setmetatable({ sock = sock, buffer = "", at = 1, received = 0 }, Reader)
end

-- The next line without its CRLF (or bare LF); nil and "too long" when none ends within `most`
-- bytes, or nil and the socket's error. (The reading is a function apart so that LuaJIT
-- compiles the usual case, a line already held, without its loop.)
local function has_line(buffer, at)
    return find(buffer, "\n", at, true)
end

local function more(self, most, ends)
    while not (ends or has_line)(self.buffer, self.at) do
        if #self.buffer - self.at + 1 > most then
            return nil, "too long"
        end
        local data, err = self.sock:receiveany(PIECE)
        if not data then
            return nil, err
        end
        self.received = self.received + #data
        -- a drained buffer is replaced, not joined to: the usual first read (the whole head,
        -- and a small answer's body) is then not copied once more
        if self.at > #self.buffer then
            self.buffer = data
        else
            self.buffer = sub(self.buffer, self.at) .. data
        end
        self.at = 1
    end
    return true
end

function Reader:line(most)
    local lf = find(self.buffer, "\n", self.at, true)
    if not lf then
        local ok, err = more(self, most)
        if not ok then
            return nil, err
        end
        lf = find(self.buffer, "\n", self.at, true)
    end
    local last = lf - 1
    if last >= self.at and byte(self.buffer, last) == 13 then
        last = last - 1
    end
    local line = sub(self.buffer, self.at, last)
    self.at = lf + 1
    return line
end

-- Up to `most` bytes (at least one): what the buffer holds, else what the socket gives.
function Reader:piece(most)
    local held = #self.buffer - self.at + 1
    if held > 0 then
        local piece = sub(self.buffer, self.at, self.at + min(held, most) - 1)
        self.at = self.at + #piece
        return piece
    end
    local data, err = self.sock:receiveany(most)
    if data then
        self.received = self.received + #data
    end
    return data, err
end

function Reader:drained()
    return self.at > #self.buffer
end

-- The next `size` bytes when the buffer holds them all: a pointer to them inside the buffer,
-- which stays valid while the buffer is kept (the caller keeps it), and the buffer; else nil.
local BYTES = ffi.typeof("const uint8_t *")
function Reader:held(size)
    local buffer, at = self.buffer, self.at
    if #buffer - at + 1 < size then
        return nil
    end
    self.at = at + size
    return ffi.cast(BYTES, buffer) + (at - 1), buffer
end

local TOKEN = "^[!#$%%&'*+.^_`|~%w%-]+$"
-- What a head may not hold: a control character but HT, CR and LF, or a CR but before an LF
-- (a regular expression for nginx's PCRE, which checks a head many times faster than a Lua
-- pattern does).
local UNSAFE = [[[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]|\r(?!\n)]]

-- make(key) for each key, remembered for the keys seen, 256 at most at a time (cleared then):
-- the names and URLs it is used for come again and again, so that an answer makes no string
-- for them. A nil is remembered too (as false) and given as nil.
local function remembered(make)
    local seen, count = {}, 0
    return function(key)
        local value = seen[key]
        if value == nil then
            value = make(key) or false
            if count == 256 then
                seen, count = {}, 0
            end
            seen[key] = value
            count = count + 1
        end
        return value or nil
    end
end

-- A field's name in lower case, nil for a name that is not a token (an upstream sends the
-- same few names on every answer).
local name_key = remembered(function(name)
    return find(name, TOKEN) and lower(name) or nil
end)

-- Where the first empty line from `at` begins (the LF before it) and ends; plain searches,
-- which are many times faster than a pattern's.
local function empty_line(buffer, at)
    local crlf = find(buffer, "\n\r\n", at, true)
    local lf = find(buffer, "\n\n", at, true)
    if lf and (not crlf or lf < crlf) then
        return lf, lf + 1
    elseif crlf then
        return crlf, crlf + 2
    end
end

-- The lines up to the next empty one, as one text with each line's end, the empty line read
-- too; nil and "too long" when they do not end within `most` bytes, or the socket's error.
function Reader:block(most)
    local buffer, at = self.buffer, self.at
    local first = byte(buffer, at)
    if first == 10 or (first == 13 and byte(buffer, at + 1) == 10) then
        self.at = at + (first == 10 and 1 or 2)
        return ""
    end
    local last, stop = empty_line(buffer, at)
    if not last then
        local ok, err = more(self, most, empty_line)
        if not ok then
            return nil, err
        end
        return self:block(most)
    end
    if last - at + 1 > most then
        return nil, "too long"
    end
    self.at = stop + 1
    return sub(buffer, at, last)
end

-- Header fields up to the empty line, in one table: fields[0] of them, the i-th's name as it
-- came, its lower case and its value at 3i - 2, 3i - 1 and 3i; by lower-case name (a string
-- key, which no number is) the values joined with ", "; and at fields[-1], made only for a
-- name that came more than once, how many times each such did. nil and "invalid" for a line
-- that is not a field (an obsolete folded line, a control character, a CR but before the LF),
-- or past the bounds, or the socket's error. (One table rather than the five of names, keys,
-- values, joined values and counts: a 0.5 KB answer's head makes one.)
local function read_fields(reader, most)
    local text, err = reader:block(most)
    if not text then
        return nil, err == "too long" and "invalid" or err
    end
    local fields = new_table(32, 12)
    if ngx.re.find(text, UNSAFE, "jo") then
        return nil, "invalid"
    end
    local count, at = 0, 1
    while at <= #text do
        local lf = find(text, "\n", at, true)
        local colon = find(text, ":", at, true)
        if not colon or colon > lf or count == MAX_FIELDS then
            return nil, "invalid"
        end
        local name = sub(text, at, colon - 1)
        local key = name_key(name)
        if not key then
            return nil, "invalid"
        end
        local last = byte(text, lf - 1) == 13 and lf - 2 or lf - 1
        local value = sub(text, byte(text, colon + 1) == 32 and colon + 2 or colon + 1, last)
        local edge, tail = byte(value, 1), byte(value, -1)
        if edge == 32 or edge == 9 or tail == 32 or tail == 9 then
            value = match(value, "^[ \t]*(.-)[ \t]*$")
        end
        count = count + 1
        local i = 3 * count
        fields[i - 2], fields[i - 1], fields[i] = name, key, value
        local before = fields[key]
        if before then
            fields[key] = before .. ", " .. value
            local counts = fields[-1]
            if not counts then
                counts = {}
                fields[-1] = counts
            end
            counts[key] = (counts[key] or 1) + 1
        else
            fields[key] = value
        end
        at = lf + 1
    end
    fields[0] = count
    return fields
end

-- The values of the field `key` (lower case), joined with ", ", and how many fields gave it.
local function field(fields, key)
    local value = fields[key]
    if value == nil then
        return nil, 0
    end
    local counts = fields[-1]
    return value, counts and counts[key] or 1
end

-- How the upstream's body is framed: "none", "chunked", "length" with its length, or "close"
-- (up to the connection's end); nil for what is not HTTP/1.1: a transfer coding other than
-- chunked, a length beside it, a length that is not one number.
local function framing(method, status, fields)
    if method == "HEAD" or status == 204 or status == 304 then
        return "none"
    end
    local coding = field(fields, "transfer-encoding")
    local length, lengths = field(fields, "content-length")
    if coding then
        if lower(coding) ~= "chunked" or length then
            return nil
        end
        return "chunked"
    end
    if length then
        if lengths > 1 or not find(length, "^%d+$") or #length > 15 then
            return nil
        end
        return "length", tonumber(length)
    end
    return "close"
end

-- Hands the next `size` bytes from `reader` to sink(state, piece), piece by piece, or with a nil
-- size all that comes up to the connection's end. True when they have all gone; else nil and
-- the sink's reason or the socket's error.
local function pass_on(reader, size, sink, state)
    while size == nil or size > 0 do
        local piece, err = reader:piece(size and min(size, PIECE) or PIECE)
        if not piece then
            if size == nil and err == "closed" then
                return true
            end
            return nil, err
        end
        if size then
            size = size - #piece
        end
        local ok, reason = sink(state, piece)
        if not ok then
            return nil, reason
        end
    end
    return true
end

-- Reads the body framed as `mode` and hands each piece to sink(state, piece), which returns
-- true to go on, or nil and a reason to stop. True at the body's end; else nil and the sink's
-- reason, "invalid" (broken framing), or the socket's error ("closed", "timeout", ...).
local function read_body(reader, mode, length, sink, state)
    if mode == "length" then
        return pass_on(reader, length, sink, state)
    elseif mode == "close" then
        return pass_on(reader, nil, sink, state)
    elseif mode ~= "chunked" then
        return true
    end
    while true do
        local line, err = reader:line(MAX_CHUNK_LINE)
        if not line then
            return nil, err == "too long" and "invalid" or err
        end
        local digits, rest = match(line, "^(%x+)(.*)$")
        if not digits or #digits > 15 or not (rest == "" or find(rest, "^[ \t]*;")) then
            return nil, "invalid"
        end
        local size = tonumber(digits, 16)
        if size == 0 then
            break
        end
        local ok
        ok, err = pass_on(reader, size, sink, state)
        if not ok then
            return nil, err
        end
        line, err = reader:line(2)
        if line ~= "" then
            return nil, (line or err == "too long") and "invalid" or err
        end
    end
    -- trailers, which are dropped
    local trailers, err = read_fields(reader, MAX_HEAD)
    return trailers and true, err
end

-- The upstream: "http://host[:port]/path" or "https://...", host a name (which needs nginx's
-- `resolver`), an IPv4 address or an IPv6 one in brackets.
local function read_url(url)
    local scheme, authority, path = match(url, "^(https?)://([^/?#]+)(.*)$")
    if not scheme then
        return nil
    end
    local host, port = match(authority, "^(%[[%x:.]+%]):?(%d*)$")
    if not host then
        host, port = match(authority, "^([^:%[%]]+):?(%d*)$")
    end
    if not host or (path ~= "" and not find(path, "^[/?]")) then
        return nil
    end
    return { tls = scheme == "https", host = host, authority = authority,
             port = tonumber(port) or (scheme == "https" and 443 or 80),
             path = path == "" and "/" or path, lines = {}, pools = {}, pool_count = 0,
             -- the name sent and verified by default: the host's, none for an address
             server_name = not find(host, "^[%d.]+$") and not find(host, "^%[") and host
                 or nil }
end

local function percent(c)
    return format("%%%02X", byte(c))
end

-- The URLs as read_url reads them (a location asks one upstream, or a few).
local parse_url = remembered(read_url)

-- Bytes that may not stand in a request line as they are, escaped: the path may hold the
-- client's decoded URI ($uri), in which %0D%0A has become CRLF.
local function escape_target(text)
    if not find(text, "[%z\1-\32#\127-\255]") then
        return text
    end
    return (text:gsub("[%z\1-\32#\127-\255]", percent))
end

-- The client's headers that are not passed on: those of its own connection, what serve sets
-- itself (the upstream's host, the body's length), and what would make the upstream answer
-- with something else than a whole identity-encoded body (ranges, encodings, 100-continue).
local NOT_PASSED = { connection = true, ["keep-alive"] = true, ["proxy-connection"] = true,
                     te = true, trailer = true, ["transfer-encoding"] = true, upgrade = true,
                     host = true, ["content-length"] = true, expect = true,
                     ["accept-encoding"] = true, range = true, ["if-range"] = true }

-- The upstream's headers that stay off every answer to the client, as nginx's proxy keeps them
-- off: those of its connection, and Date and Server, which nginx writes itself.
local HOP_BY_HOP = { connection = true, ["keep-alive"] = true, ["proxy-connection"] = true,
                     te = true, trailer = true, ["transfer-encoding"] = true, upgrade = true,
                     date = true, server = true, ["x-pad"] = true }

-- Headers of the upstream that describe its body, which the converted answer replaces.
local REPLACED = { ["content-length"] = true, ["content-type"] = true, ["etag"] = true,
                   ["last-modified"] = true, ["accept-ranges"] = true,
                   ["content-encoding"] = true, ["content-range"] = true }
-- Headers of the upstream that a relayed answer loses: its length, which serve writes itself,
-- and Accept-Ranges, since serve passes no Range on and sends every answer whole (as the module
-- keeps it off every answer of a converting location).
local RELAYED_LESS = { ["content-length"] = true, ["accept-ranges"] = true }

-- The names that a Connection header lists, lower case, as a set.
local function listed(value)
    local names = {}
    for name in (value or ""):gmatch("[^,%s]+") do
        names[lower(name)] = true
    end
    return names
end

local LINE_METHODS = { GET = true, HEAD = true, POST = true, PUT = true, PATCH = true,
                       DELETE = true, OPTIONS = true }

-- Client header names in lower case (a client sends the same few).
local lower_name = remembered(lower)

-- The request line, then the client's headers (from ngx.req.get_headers) that go on: not
-- those of NOT_PASSED, `dropped` or `extra`, a header sent more than once as often. Also the
-- client's Connection values (joined with ","), nil when it sent none.
local function client_fields(line, headers, dropped, extra)
    -- made with room for a few headers, saving the list's regrowths
    local head, n, connection = new_table(24, 0), 1, nil
    head[1] = line
    for name, value in pairs(headers) do
        local key = lower_name(name)
        if key == "connection" then
            connection = type(value) == "table" and concat(value, ",") or value
        elseif not (NOT_PASSED[key] or dropped[key] or extra[key]) then
            if type(value) == "table" then
                for i = 1, #value do
                    head[n + 1], head[n + 2], head[n + 3], head[n + 4] = name, ": ", value[i],
                        "\r\n"
                    n = n + 4
                end
            else
                head[n + 1], head[n + 2], head[n + 3], head[n + 4] = name, ": ", value, "\r\n"
                n = n + 4
            end
        end
    end
    return head, connection
end

-- The request's head to the upstream, as a list of strings for sock:send; `body_size` is the
-- length to announce, nil for no body. `own` holds the headers that serve sets in place of the
-- client's, { [lower-case name] = { name, value } }; options.headers go over both.
local function request_head(target, method, options, body_size, own)
    local extra = own or EMPTY
    if options.headers then
        extra = {}
        for key, header in pairs(own or EMPTY) do
            extra[key] = header
        end
        for name, value in pairs(options.headers) do
            if not find(name, TOKEN) or (value and find(tostring(value), "[%z\r\n]")) then
                error("resty.corvane: header " .. name .. " cannot be sent as it is", 0)
            end
            extra[lower(name)] = { name, value }
        end
    end
    local args = ngx.var.args
    local line
    if args then
        local path = target.path
        path = path .. (find(path, "?", 1, true) and "&" or "?") .. args
        line = method .. " " .. escape_target(path) .. " HTTP/1.1\r\nHost: " .. target.authority
            .. "\r\n"
    else
        -- without a query the request line and Host are the target's, made once per method
        -- (for the usual methods only, so that a client's made-up ones grow no table)
        local lines = target.lines
        line = lines[method]
        if not line then
            line = method .. " " .. escape_target(target.path) .. " HTTP/1.1\r\nHost: "
                .. target.authority .. "\r\n"
            if LINE_METHODS[method] then
                lines[method] = line
            end
        end
    end
    local headers = ngx.req.get_headers(0, true)  -- 0: all of them
    local head, connection = client_fields(line, headers, EMPTY, extra)
    if connection then
        -- the names that the client's Connection headers list are its connection's too (a
        -- rare request: its head is made once more without them)
        head = client_fields(line, headers, listed(connection), extra)
    end
    local n = #head
    for _, header in pairs(extra) do
        local value = header[2]
        if value and value ~= "" then
            head[n + 1], head[n + 2], head[n + 3], head[n + 4] = header[1], ": ",
                tostring(value), "\r\n"
            n = n + 4
        end
    end
    if body_size then
        head[n + 1], head[n + 2], head[n + 3] = "Content-Length: ", body_size, "\r\n"
        n = n + 3
    end
    head[n + 1] = "\r\n"
    return head
end

-- The connection to the upstream, from the keepalive pool when one is there.
local function connect(target, options)
    local sock = ngx.socket.tcp()
    sock:settimeouts(options.connect_timeout or DEFAULT_TIMEOUT,
                     options.send_timeout or DEFAULT_TIMEOUT,
                     options.read_timeout or DEFAULT_TIMEOUT)
    if not target.tls then
        local ok, err = sock:connect(target.host, target.port)
        if not ok then
            return nil, err
        end
        return sock
    end
    local verify = options.ssl_verify ~= false
    local server_name = options.ssl_server_name
    if server_name == nil then
        server_name = target.server_name
    end
    -- a connection made with one server name and verification serves only those; the pool's
    -- option table is made once per target, name and verification
    local pools = target.pools
    local pool_key = (server_name or "") .. (verify and ":true" or ":false")
    local pool = pools[pool_key]
    if not pool then
        pool = { pool = concat({ "https", target.host, target.port, server_name or "",
                                 tostring(verify) }, ":") }
        if target.pool_count < 16 then
            pools[pool_key] = pool
            target.pool_count = target.pool_count + 1
        end
    end
    local ok, err = sock:connect(target.host, target.port, pool)
    if not ok then
        return nil, err
    end
    if sock:getreusedtimes() == 0 then
        ok, err = sock:sslhandshake(false, server_name, verify)
        if not ok then
            sock:close()
            return nil, err
        end
    end
    return sock
end

-- The status and the HTTP minor version ("0" or "1") of a status line, "HTTP/1.x ddd" and
-- nothing or a space and a reason after it; nil for another line. (Read by its bytes: a
-- pattern with captures made three strings of every answer's first line.)
local function status_line(line)
    local minor = byte(line, 8)
    if find(line, "HTTP/1.", 1, true) ~= 1 or (minor ~= 48 and minor ~= 49)
        or byte(line, 9) ~= 32 or (#line > 12 and byte(line, 13) ~= 32)
    then
        return nil
    end
    local a, b, c = byte(line, 10, 12)
    if not (c and a >= 48 and a <= 57 and b >= 48 and b <= 57 and c >= 48 and c <= 57) then
        return nil
    end
    return (a - 48) * 100 + (b - 48) * 10 + (c - 48), minor == 49 and "1" or "0"
end

-- Sends the request with its body (the text, or the client's body file) and reads the head
-- of the answer past any 1xx: the status, the HTTP minor version, the fields; else nil and the
-- reason ("invalid" or the socket's error).
local function exchange(sock, head, body, body_file)
    local ok, err = sock:send(head)
    if ok and body then
        ok, err = sock:send(body)
    elseif ok and body_file then
        local file = io.open(body_file, "rb")
        if not file then
            return nil, "the request body's file could not be read"
        end
        while ok do
            local piece = file:read(PIECE)
            if not piece then
                break
            end
            ok, err = sock:send(piece)
        end
        file:close()
    end
    if not ok then
        return nil, err
    end
    local reader = new_reader(sock)
    local budget = MAX_HEAD
    for _ = 1, 8 do  -- interim answers (1xx) before the answer
        local line
        line, err = reader:line(budget)
        if not line then
            return nil, err == "too long" and "invalid" or err, reader
        end
        budget = budget - #line - 2
        local status, minor = status_line(line)
        if not status then
            return nil, "invalid", reader
        end
        local fields
        fields, err = read_fields(reader, budget)
        if not fields then
            return nil, err, reader
        end
        if status >= 200 then
            return status, minor, fields, reader
        elseif status == 101 then
            return nil, "invalid", reader
        end
    end
    return nil, "invalid", reader
end

-- Sends the upstream's fields to the client, less those in `skip` and those of its connection.
local function pass_fields(fields, skip)
    local connection = field(fields, "connection")
    local dropped = connection and lower(connection) ~= "keep-alive" and listed(connection)
    local counts, sent = fields[-1] or EMPTY, nil
    for i = 3, 3 * fields[0], 3 do
        local key = fields[i - 1]
        if not (HOP_BY_HOP[key] or skip[key] or (dropped and dropped[key])
                or find(key, "x-accel-", 1, true) == 1)
        then
            if not counts[key] then
                ngx.header[fields[i - 2]] = fields[i]
            elseif not (sent and sent[key]) then
                -- a field that came more than once goes out as often, its values in order
                local all = {}
                for j = i, 3 * fields[0], 3 do
                    if fields[j - 1] == key then
                        all[#all + 1] = fields[j]
                    end
                end
                ngx.header[fields[i - 2]] = all
                sent = sent or {}
                sent[key] = true
            end
        end
    end
end

-- The client's side: sends a piece and waits until it has gone, so that a slow client holds
-- one piece, not the answer.
local function send_piece(_, piece)
    local ok = ngx.print(piece)
    if ok then
        ok = ngx.flush(true)
    end
    if not ok then
        return nil, "the client went away"
    end
    return true
end

-- Lets the upstream's connection go: into the keepalive pool when `keep` and nothing is left
-- unread, else closed.
local function finish(sock, reader, keep, options)
    if keep and reader:drained() then
        sock:setkeepalive(options.keepalive_timeout, options.keepalive_pool)
    else
        sock:close()
    end
end

-- The sink that gathers a 200's body into its block, up to the block's limit.
local function gather_piece(block, piece)
    if block.size + #piece > block.limit then
        return nil, "oversize"
    end
    if not block:append(piece) then
        return nil, "memory"
    end
    return true
end

-- The client's answer when a 200 cannot be converted for `reason`, from read_body or the
-- block, as the module answers it.
local function refuse(state, reason)
    if reason == "oversize" then
        ngx.log(ngx.WARN, "corvane: the answer was not converted: ", OVERSIZE)
        return answer_error(state, 502, OVERSIZE, "refused", "too_large")
    elseif reason == "memory" then
        ngx.log(ngx.ERR, "corvane: the answer was not converted: ", NO_ROOM)
        return answer_error(state, 500, NO_ROOM, "refused", "no_memory")
    elseif reason == "timeout" then
        ngx.log(ngx.ERR, "corvane: the answer was not converted: ", TIMED_OUT)
        return answer_error(state, 504, TIMED_OUT, "upstream_failed", "upstream_timed_out")
    end
    ngx.log(ngx.ERR, "corvane: the answer was not converted: ", ENDED)
    return answer_error(state, 502, ENDED, "upstream_failed", "upstream_broke_off")
end

-- The client's request: read whole and converted for the platform before the upstream is asked,
-- on a route whose provider is the platform's endpoint, as the nginx module does.

-- The most of a client's body that is read for conversion (nginx's client_max_body_size refuses
-- more before, unless it is 0 or larger): an image request is a prompt of some kilobytes.
local REQUEST_LIMIT = 16 * 1024 * 1024
local TOO_LARGE = "the request body is larger than client_max_body_size"
local TOO_LARGE_ANSWER = '{"error":{"message":"' .. TOO_LARGE
    .. '","type":"invalid_request_error","param":null,"code":null}}'
local UNREAD = "the gateway could not read the request body"

-- The client's answer to a request refused before the upstream: `body` (the library's JSON)
-- with `status`, logged with `message` as the module logs a refusal.
local function answer_request(state, status, body, message, outcome, reason)
    account(state, outcome or "invalid_request", reason or (status == 413 and "body_too_large")
            or "invalid_body", message)
    ngx.log(ngx.WARN, "corvane: the request was refused: ", message)
    ngx.status = status
    ngx.header["Content-Type"] = "application/json"
    ngx.header["Cache-Control"] = "no-store"
    ngx.header["Content-Length"] = #body
    ngx.print(body)
    return ngx.exit(status)
end

--- Answers the current request with the 413 of a body over client_max_body_size, in the
-- OpenAI shape the nginx module gives it. nginx refuses such a body before any Lua of the
-- location runs, with its own page; a location that serves converted requests names a
-- location that calls this in `error_page 413 = @name`. With `route` (and `options`, whose
-- `route` names its series as serve's does) the answer is counted as the module counts it,
-- under the route of the location that nginx refused the body in.
function _M.too_large(route, options)
    -- without a route there is nothing to count it under: its account is taken as told
    local state = route and { route = (options and options.route) or route.name }
        or { told = true }
    return answer_request(state, 413, TOO_LARGE_ANSWER, TOO_LARGE)
end

-- The client's whole body as one string (nginx has read it, into memory or its temporary
-- file); nil and "too large" past REQUEST_LIMIT, nil and "unread" when its file fails.
local function whole_body()
    ngx.req.read_body()
    local body = ngx.req.get_body_data()
    if body then
        if #body > REQUEST_LIMIT then
            return nil, "too large"
        end
        return body
    end
    local path = ngx.req.get_body_file()
    if not path then
        return ""
    end
    local file = io.open(path, "rb")
    if not file then
        return nil, "unread"
    end
    local size = file:seek("end")
    if size and size > REQUEST_LIMIT then
        file:close()
        return nil, "too large"
    end
    body = size and file:seek("set") and (size == 0 and "" or file:read(size))
    file:close()
    if not body or #body ~= size then
        return nil, "unread"
    end
    return body
end

-- The converted request in place of the client's: its body, and the headers that go with it
-- ({ [key] = { name, value } } for request_head); or nothing when the request was answered.
local function converted_request(state, route)
    local client, failure = whole_body()
    if not client then
        if failure == "too large" then
            return answer_request(state, 413, TOO_LARGE_ANSWER, TOO_LARGE)
        end
        ngx.log(ngx.ERR, "corvane: ", UNREAD)
        account(state, "gateway_error", "gateway_error")
        return ngx.exit(ngx.HTTP_INTERNAL_SERVER_ERROR)
    end
    local outcome, status, body, message, authorization = route:convert_request(client)
    if outcome ~= "converted" then
        if outcome == "fatal" then
            return answer_request(state, status, body, message, "fatal", "fatal")
        end
        return answer_request(state, status, body, message)
    end
    local own = { ["content-type"] = { "Content-Type", "application/json" } }
    if authorization then
        -- The key goes on the upstream request alone. The client's header is taken off the
        -- request, as the module takes it: $http_authorization, and every log format with
        -- it, then shows nothing, and nothing reads the client's credentials for the key's.
        own.authorization = { "Authorization", authorization }
        ngx.req.clear_header("Authorization")
    end
    return body, own
end

-- The platform's own errors (status 400 to 599, `upstream_errors = "openai"`): gathered whole,
-- at most max_body_size, and answered as the C library builds the answer for every host
-- (corvane.answer "platform_error"): the platform's error in OpenAI's shape, any other body as
-- it came. An error larger than max_body_size, or content-encoded, is relayed as it came; so is
-- one the client is already getting when its size passes the limit (a chunked one).
local UPSTREAM_FIELDS = { all = RELAYED_LESS, not_of_body = REPLACED }

-- The sink of an error's body: gathers it into the block until the limit, then sends the head,
-- what it gathered and every piece after as they come.
local function error_piece(relay, piece)
    if relay.relaying then
        return send_piece(nil, piece)
    end
    local block = relay.block
    if block.size + #piece <= block.limit then
        if not block:append(piece) then
            return nil, "memory"
        end
        return true
    end
    relay.relaying = true
    ngx.status = relay.status
    pass_fields(relay.fields, RELAYED_LESS)
    ngx.send_headers()
    local ok, err = true, nil
    if block.size > 0 then
        ok, err = send_piece(nil, ffi.string(block.bytes, block.size))
    end
    block:release()
    if ok then
        ok, err = send_piece(nil, piece)
    end
    return ok, err
end

-- Answers the upstream's error of `status` from `reader`; nil when it is to be relayed as it
-- comes by the caller (nothing read of its body yet).
local function answer_platform_error(state, status, fields, sock, reader, mode, length, keep, options,
                                     max_body_size, class)
    local encoding = field(fields, "content-encoding")
    if (encoding and lower(encoding) ~= "identity")
        or (mode == "length" and length > max_body_size)
    then
        return nil
    end
    local block = new_block(mode == "length" and length or min(PIECE, max_body_size),
                            max_body_size)
    if not block then
        return nil
    end
    local relay = { block = block, status = status, fields = fields }
    local complete, reason = read_body(reader, mode, length, error_piece, relay)
    finish(sock, reader, keep and complete, options)
    if relay.relaying then
        if complete then
            account(state, "platform_error", "passed", nil, class)
        elseif reason == "the client went away" then
            account(state, "client_left", "client_left")
        else
            account(state, "upstream_failed", reason == "timeout" and "upstream_timed_out"
                    or "upstream_broke_off")
        end
        return ngx.exit(complete and ngx.OK or ngx.ERROR)
    end
    if not complete then
        block:release()
        return refuse(state, reason)
    end
    local answer = corvane.answer("platform_error", status, block.bytes, block.size,
                                  field(fields, "x-request-id") ~= nil)
    ngx.status = answer.status
    local skip = UPSTREAM_FIELDS[answer.upstream_headers]
    if skip then
        pass_fields(fields, skip)
    end
    for _, header in ipairs(answer.headers) do
        ngx.header[header[1]] = header[2]
    end
    local body = answer.body or ffi.string(block.bytes, block.size)
    block:release()
    ngx.header["Content-Length"] = #body
    local ok = ngx.print(body)
    if not ok then
        account(state, "client_left", "client_left")
    else
        account(state, answer.outcome, answer.reason,
                answer.reason == "translated" and answer.message or nil, class)
    end
    return ngx.exit(ok and ngx.OK or ngx.ERROR)
end

local IDEMPOTENT = { GET = true, HEAD = true, PUT = true, DELETE = true, OPTIONS = true,
                     TRACE = true }

--- Answers the current request (in content_by_lua) from the upstream's answer at `url`
-- ("http://host[:port]/path" or "https://..."; the client's query string is added to it), asked
-- with the request's method, headers and body. A 200 is converted with `route`: the converted
-- answer as 200 JSON, an unchanged one as it came, the plugin's error as 502 with
-- `x-should-retry: false`, a fatal failure as 500 (both in the nginx module's JSON shape and
-- logged as it logs them); HEAD gets the converted answer's headers; any other status passes on
-- as it comes.
--
-- A POST (not a subrequest's) on a route whose provider is the platform's multimodal-generation
-- endpoint (Route:converts_requests) is first read whole and converted with
-- Route:convert_request, as the nginx module converts it: a refused request is answered with
-- the library's 400 (500 for a route that cannot convert), a body over 16 MB with a 413, and the
-- upstream is not asked; a converted one goes upstream as application/json with its length and
-- the provider's "Bearer <api_key>" in place of the client's Authorization (the client's passes
-- when the provider has no key). `options`:
--   max_body_size   bytes (default 16 MB); a larger 200 is refused with a 502 by its
--                   Content-Length, or as soon as it grows past it
--   request_conversion  false: the client's request goes upstream as it came, with its own
--                   Authorization, also on a route of the platform's endpoint (default true)
--   headers         { name = value } set on the request to the upstream (false removes one)
--   connect_timeout, send_timeout, read_timeout   ms, 60000 each by default
--   keepalive_timeout (ms), keepalive_pool (connections): setkeepalive's, whose defaults are
--                   lua_socket_keepalive_timeout and lua_socket_pool_size
--   ssl_verify      for https (default true: lua_ssl_trusted_certificate names the CAs);
--   ssl_server_name the name sent and verified (default the URL's host, none for an address)
--   route           the label of the answers' series in resty.corvane.metrics (default the
--                   route's name: its provider's "name"), as the module's corvane_route
--   upstream_errors "openai" (default) or "pass", as the module's corvane_upstream_errors
function _M.serve(route, url, options)
    options = options or EMPTY
    local target = parse_url(url)
    if not target then
        error("resty.corvane: not an http or https URL: " .. tostring(url), 2)
    end
    local upstream_errors = options.upstream_errors or "openai"
    if upstream_errors ~= "openai" and upstream_errors ~= "pass" then
        error("resty.corvane: upstream_errors is \"openai\" or \"pass\", not "
              .. tostring(upstream_errors), 2)
    end
    local max_body_size = options.max_body_size or DEFAULT_MAX_BODY_SIZE
    local method = ngx.req.get_method()
    -- with room for what the request adds to it (told, request_id, upstream_bytes,
    -- conversion_ns, buffer), saving its regrowths
    local state = new_table(0, 8)
    state.route = options.route or route.name

    local body, body_file, body_size, own
    if method == "POST" and route.converts and options.request_conversion ~= false
        and not ngx.is_subrequest
    then
        body, own = converted_request(state, route)
        if not body then
            return
        end
        body_size = #body
    else
        ngx.req.read_body()
        body = ngx.req.get_body_data()
        body_size = body and #body
        if not body then
            body_file = ngx.req.get_body_file()
            if body_file then
                local file = io.open(body_file, "rb")
                body_size = file and file:seek("end")
                if file then
                    file:close()
                end
            elseif not IDEMPOTENT[method] then
                body_size = 0
            end
        end
    end
    local head = request_head(target, method, options, body_size, own)

    -- A connection from the pool that the upstream has closed meanwhile fails at once: the
    -- request goes once more on a new one, as nginx's proxy does, unless the upstream may have
    -- acted on it (a POST or PATCH that was sent).
    local sock, status, minor, fields, reader, err
    for _ = 1, 2 do
        sock, err = connect(target, options)
        if not sock then
            break
        end
        local reused = sock:getreusedtimes() > 0
        status, minor, fields, reader = exchange(sock, head, body, body_file)
        if status then
            break
        end
        err, reader = minor, fields
        sock:close()
        local unsent = reader == nil
        if not (reused and (unsent or (reader.received == 0 and IDEMPOTENT[method]))) then
            break
        end
    end
    if not status then
        if err == "timeout" then
            ngx.log(ngx.ERR, "corvane: the upstream timed out before its answer's head")
            account(state, "upstream_failed", "upstream_timed_out")
            return ngx.exit(ngx.HTTP_GATEWAY_TIMEOUT)
        end
        ngx.log(ngx.ERR, "corvane: the upstream gave no answer: ",
                err == "invalid" and "its head is not HTTP/1.1's" or err)
        account(state, "upstream_failed", "upstream_unavailable")
        return ngx.exit(ngx.HTTP_BAD_GATEWAY)
    end

    state.request_id = field(fields, "x-request-id")
    local mode, length = framing(method, status, fields)
    if not mode then
        sock:close()
        ngx.log(ngx.ERR, "corvane: the upstream gave no answer: its framing is not HTTP/1.1's")
        account(state, "upstream_failed", "upstream_unavailable")
        return ngx.exit(ngx.HTTP_BAD_GATEWAY)
    end
    -- the connection goes back to the pool when its answer was read to its end and it may
    -- carry another
    local keep = mode ~= "close" and minor == "1"
    local connection = field(fields, "connection")
    if connection and find(lower(connection), "close", 1, true) and listed(connection).close then
        keep = false
    end

    if status ~= ngx.HTTP_OK then
        local class = status >= 400 and status <= 599 and (status < 500 and "4xx" or "5xx")
        if class and upstream_errors == "openai" and method ~= "HEAD" then
            local answered = answer_platform_error(state, status, fields, sock, reader, mode, length,
                                                   keep, options, max_body_size, class)
            if answered ~= nil then
                return answered
            end
        end
        ngx.status = status
        pass_fields(fields, RELAYED_LESS)
        local announced = field(fields, "content-length")
        if mode == "length" or (mode == "none" and announced and find(announced, "^%d+$")
                                and #announced <= 15)
        then
            ngx.header["Content-Length"] = announced
        end
        ngx.send_headers()
        local complete, reason = read_body(reader, mode, length, send_piece)
        finish(sock, reader, keep and complete, options)
        if complete then
            if class then
                account(state, "platform_error", "passed", nil, class)
            else
                account(state, "unchanged")
            end
        elseif reason == "the client went away" then
            account(state, "client_left", "client_left")
        else
            account(state, "upstream_failed", reason == "timeout" and "upstream_timed_out"
                    or "upstream_broke_off")
        end
        return ngx.exit(complete and ngx.OK or ngx.ERROR)
    end

    if method == "HEAD" then
        -- there is no body to convert: the headers say what a GET would get, less its length
        finish(sock, reader, keep, options)
        ngx.status = ngx.HTTP_OK
        pass_fields(fields, REPLACED)
        ngx.header["Content-Type"] = "application/json"
        ngx.send_headers()
        account(state, "unchanged")
        return ngx.exit(ngx.HTTP_OK)
    end
    local encoding = field(fields, "content-encoding")
    if encoding and lower(encoding) ~= "identity" then
        sock:close()
        ngx.log(ngx.WARN, "corvane: the answer was not converted: ", ENCODED)
        return answer_error(state, 502, ENCODED, "refused", "encoded")
    end
    if mode == "length" and length > max_body_size then
        sock:close()
        return refuse(state, "oversize")
    end

    -- The body: where the reader holds it when it came whole with the head (a small answer's
    -- usual case: no block is made, nor the body copied; with the head's fields in one table,
    -- 26.5 → 25.6 µs of CPU a 0.5 KB answer in bench/nginx/lua_bench.py), else gathered into
    -- a block of its own.
    local bytes, size, block
    local held, buffer = nil, nil
    if mode == "length" then
        held, buffer = reader:held(length)
    end
    if held then
        -- the state, which lives to the answer's account, keeps the buffer that `bytes` is in
        bytes, size, state.buffer = held, length, buffer
    else
        block = new_block(mode == "length" and length or min(PIECE, max_body_size),
                          max_body_size)
        if not block then
            sock:close()
            return refuse(state, "memory")
        end
        local complete, reason = read_body(reader, mode, length, gather_piece, block)
        if not complete then
            state.upstream_bytes = block.size
            sock:close()
            block:release()
            return refuse(state, reason)
        end
        bytes, size = block.bytes, block.size
    end
    state.upstream_bytes = size
    finish(sock, reader, keep, options)

    -- the client's answer as the C library builds it for every host: converted, unchanged,
    -- the plugin's error (or the platform's own error inside the 200), fatal
    local started = now_ns()
    local answer = corvane.answer("conversion", route, bytes, size,
                                  field(fields, "x-request-id"))
    state.conversion_ns = max(now_ns() - started, 1)
    if answer.body == nil then
        ngx.status = ngx.HTTP_OK
        pass_fields(fields, RELAYED_LESS)
        ngx.header["Content-Length"] = size
        local ok = true
        for at = 0, size - 1, 4 * PIECE do
            ok = ok and send_piece(nil, ffi.string(bytes + at, min(4 * PIECE, size - at)))
        end
        if block then
            block:release()
        end
        if ok then
            account(state, answer.outcome, answer.reason)
        else
            account(state, "client_left", "client_left")
        end
        return ngx.exit(ok and ngx.HTTP_OK or ngx.ERROR)
    end
    if block then
        block:release()
    end
    if answer.outcome == "failed" then
        ngx.log(ngx.WARN, "corvane: the answer was not converted: ", answer.message)
    elseif answer.outcome == "fatal" then
        ngx.log(ngx.ERR, "corvane: the conversion failed fatally: ", answer.message)
    end
    ngx.status = answer.status
    local skip = UPSTREAM_FIELDS[answer.upstream_headers]
    if skip then
        pass_fields(fields, skip)
    end
    for _, header in ipairs(answer.headers) do
        ngx.header[header[1]] = header[2]
    end
    ngx.header["Content-Length"] = #answer.body
    local ok = ngx.print(answer.body)
    if ok then
        account(state, answer.outcome, answer.reason,
                answer.outcome ~= "converted" and answer.message or nil)
    else
        account(state, "client_left", "client_left")
    end
    return ngx.exit(ok and answer.status or ngx.ERROR)
end

return _M
