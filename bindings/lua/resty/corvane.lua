-- resty.corvane: convert a model provider's answers with the Corvane plugin in OpenResty (and
-- so in the Lua plugins of gateways built on it), through LuaJIT's FFI over Corvane's C API.
--
--   local corvane = require "resty.corvane"
--   local route, err = corvane.route(provider_json)       -- nil and the plugin's text on a bad one
--   local outcome, body_or_message = route:convert(body)  -- "converted" | "unchanged" | "failed" | "fatal"
--
-- For "converted" the second value is the converted answer, for "unchanged" nil (send the
-- upstream's answer as it came), for "failed" the plugin's error text and for "fatal" the
-- diagnostic of an abandoned execution: the plugin's texts as every host gives them (a refused
-- provider's api_key that is not a string is described as `<redacted>`).
--
--   local outcome, status, body, message, authorization = route:convert_request(client_body)
--
-- converts the client's OpenAI image request into the platform's: for "converted" send body
-- upstream as application/json, with authorization ("Bearer <api_key>", or nil: the client's
-- header passes) as its Authorization; for "refused" (400) and "fatal" (500) answer the client
-- with status and body, and log message.
--
-- corvane.route uses the installed plugin, loaded once per process on first use;
-- corvane.load(path) loads another one, whose :route(provider_json) makes routes on it; a
-- route's `name` is its provider's, the label of its series in resty.corvane.metrics. This
-- module is the binding alone: serving a request the nginx module's way is
-- resty.corvane.serve's (corvane.serve and corvane.too_large forward to it) and the counters
-- resty.corvane.metrics'. The C library is found by the dynamic loader's search
-- (libcorvane-c.so.0), or at the path in CORVANE_C_LIBRARY; one that cannot be loaded, or one
-- of another major version than this module's (_VERSION), stops require with a text that says
-- which and why.
local ffi = require "ffi"

local _M = { _VERSION = "0.1.0" }

local C_LIBRARY = os.getenv("CORVANE_C_LIBRARY") or "libcorvane-c.so.0"
-- A library that cannot be loaded stops the require with a text that says where it was looked
-- for and how another is named: in init_by_lua, nginx then does not start.
local loaded, C = pcall(ffi.load, C_LIBRARY)
if not loaded then
    error("resty.corvane cannot load the C library " .. C_LIBRARY .. ": " .. tostring(C)
          .. " (install libcorvane-c0, or name the library in CORVANE_C_LIBRARY and pass it on"
          .. " with `env CORVANE_C_LIBRARY;`)", 0)
end

-- The declarations are made once per LuaJIT state, each where it is missing, as lua-resty-core's
-- modules make theirs: a second load of this module (package.loaded cleared, or a copy under
-- another name) finds them all made, and a module that declared some of them first (the same
-- declarations of corvane.h) is no conflict.
local CDEF = [[
typedef struct corvane_plugin corvane_plugin;
typedef struct corvane_route corvane_route;
typedef struct corvane_result corvane_result;
typedef struct corvane_request corvane_request;
typedef struct corvane_answer corvane_answer;
const char *corvane_version(void);
int corvane_version_number(void);
corvane_plugin *corvane_plugin_load(const char *path, char **error);
void corvane_plugin_free(corvane_plugin *plugin);
corvane_route *corvane_route_new(const corvane_plugin *plugin, const char *provider_json,
                                 size_t size, char **error);
void corvane_route_free(corvane_route *route);
void corvane_text_free(char *text);
corvane_result *corvane_convert(const corvane_route *route, const void *body, size_t size);
int corvane_result_outcome(const corvane_result *result);
const char *corvane_result_data(const corvane_result *result, size_t *size);
void corvane_result_free(corvane_result *result);
corvane_request *corvane_convert_request(const corvane_route *route, const void *body, size_t size);
int corvane_request_outcome_of(const corvane_request *request);
unsigned corvane_request_status(const corvane_request *request);
const char *corvane_request_body(const corvane_request *request, size_t *size);
const char *corvane_request_message(const corvane_request *request);
const char *corvane_request_authorization(const corvane_request *request);
void corvane_request_free(corvane_request *request);
int corvane_route_converts_requests(const corvane_route *route);
corvane_answer *corvane_answer_for(const corvane_result *result, const void *body, size_t size,
                                   const char *upstream_request_id);
corvane_answer *corvane_refusal_answer(const char *reason, const char *size_setting,
                                       const char *upstream_request_id);
corvane_answer *corvane_error_answer(unsigned status, const void *body, size_t size,
                                     int upstream_has_request_id);
corvane_answer *corvane_head_answer(void);
unsigned corvane_answer_status(const corvane_answer *answer);
int corvane_answer_upstream_headers(const corvane_answer *answer);
size_t corvane_answer_header_count(const corvane_answer *answer);
const char *corvane_answer_header(const corvane_answer *answer, size_t index, const char **value);
const char *corvane_answer_body(const corvane_answer *answer, size_t *size);
const char *corvane_answer_message(const corvane_answer *answer);
const char *corvane_answer_outcome(const corvane_answer *answer);
const char *corvane_answer_reason(const corvane_answer *answer);
void corvane_answer_free(corvane_answer *answer);
]]
for statement in CDEF:gmatch("[^;]+;") do
    local type_name = statement:match("^%s*typedef%s+struct%s+[%w_]+%s+([%w_]+)%s*;")
    local missing
    if type_name then
        missing = not pcall(ffi.typeof, type_name)
    else
        -- a symbol without a declaration cannot be looked up in the library
        local name = statement:match("([%w_]+)%s*%(")
        missing = not pcall(function() return C[name] end)
    end
    if missing then
        ffi.cdef(statement)
    end
end

-- This module knows the C API of its own version, and uses a library of the same major
-- version only, as lua-resty-core refuses a C side it does not know: before 1.0 the same major
-- and minor numbers (0.1 and 0.2 differ as 1 and 2 do), from 1.0 the same major number and a
-- minor number no less than ours. corvane_version() is in every version of the library.
do
    local library_version = ffi.string(C.corvane_version())
    local major, minor = library_version:match("^(%d+)%.(%d+)%.%d+")
    local own_major, own_minor = _M._VERSION:match("^(%d+)%.(%d+)")
    major, minor, own_major, own_minor = tonumber(major), tonumber(minor),
        tonumber(own_major), tonumber(own_minor)
    local known = major == own_major
        and (own_major == 0 and minor == own_minor or own_major > 0 and minor ~= nil
             and minor >= own_minor)
    if not known then
        local wanted = own_major == 0 and ("0." .. own_minor .. ".x")
            or (own_major .. "." .. own_minor .. ".0 and later " .. own_major .. ".x")
        error("resty.corvane " .. _M._VERSION .. " cannot use the C library " .. C_LIBRARY
              .. " of version " .. library_version .. ": it understands " .. wanted
              .. " only", 0)
    end
end

-- corvane_outcome's values, from 0.
local OUTCOMES = { [0] = "converted", "unchanged", "failed", "fatal" }
-- corvane_request_outcome's values, from 0.
local REQUEST_OUTCOMES = { [0] = "converted", "refused", "fatal" }

-- The out-arguments are made once and shared by every request of the worker: a call writes one
-- and the next statement reads it, and nothing can yield between the two (an FFI call does not
-- yield), so no other request runs in between.
local error_out = ffi.new("char *[1]")
local size_out = ffi.new("size_t[1]")

local function take_error()
    local text = error_out[0]
    if text == nil then
        return "no text given"
    end
    local message = ffi.string(text)
    C.corvane_text_free(text)
    error_out[0] = nil
    return message
end

-- The provider's "name", the route's label in the counters as the nginx module has it: the
-- first "name" member's string (a provider is a flat object, and the plugin has accepted it),
-- its escapes read; "" when it has none.
local UNESCAPES = { b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }
local function utf8_of(code)
    if code < 0x80 then
        return string.char(code)
    elseif code < 0x800 then
        return string.char(0xC0 + math.floor(code / 64), 0x80 + code % 64)
    end
    return string.char(0xE0 + math.floor(code / 4096), 0x80 + math.floor(code / 64) % 64,
                       0x80 + code % 64)
end
local function provider_name(provider_json)
    local _, value_at = provider_json:find('"name"%s*:%s*"')
    if not value_at then
        return ""
    end
    local out, at = {}, value_at + 1
    while at <= #provider_json do
        local c = provider_json:sub(at, at)
        if c == '"' then
            return table.concat(out)
        elseif c == "\\" then
            local e = provider_json:sub(at + 1, at + 1)
            if e == "u" then
                out[#out + 1] = utf8_of(tonumber(provider_json:sub(at + 2, at + 5), 16) or 0xFFFD)
                at = at + 6
            else
                out[#out + 1] = UNESCAPES[e] or e
                at = at + 2
            end
        else
            out[#out + 1] = c
            at = at + 1
        end
    end
    return ""
end

local Plugin = {}
Plugin.__index = Plugin

local Route = {}
Route.__index = Route

--- The C library's version, "major.minor.patch".
function _M.version()
    return ffi.string(C.corvane_version())
end

--- Loads the plugin module at `path`, or the installed one when `path` is nil.
-- Returns the plugin, or nil and the reason.
function _M.load(path)
    local handle = C.corvane_plugin_load(path, error_out)
    if handle == nil then
        return nil, take_error()
    end
    return setmetatable({ handle = ffi.gc(handle, C.corvane_plugin_free) }, Plugin)
end

--- A route on this plugin from a provider's JSON text; nil and the plugin's text when the
-- plugin refuses the provider. The route keeps the plugin's module loaded.
function Plugin:route(provider_json)
    local handle = C.corvane_route_new(self.handle, provider_json, #provider_json, error_out)
    if handle == nil then
        return nil, take_error()
    end
    return setmetatable({ handle = ffi.gc(handle, C.corvane_route_free),
                          converts = C.corvane_route_converts_requests(handle) ~= 0,
                          name = provider_name(provider_json) }, Route)
end

local default_plugin

--- A route on the installed plugin; nil and the reason when the plugin does not load or
-- refuses the provider.
function _M.route(provider_json)
    if default_plugin == nil then
        local plugin, err = _M.load(nil)
        if plugin == nil then
            return nil, err
        end
        default_plugin = plugin
    end
    return default_plugin:route(provider_json)
end

--- One answer through the plugin: the outcome, and the converted answer, nil or the message.
-- `body` is a string, or a pointer to `size` bytes.
function Route:convert(body, size)
    local result = C.corvane_convert(self.handle, body, size or #body)
    local outcome = OUTCOMES[C.corvane_result_outcome(result)]
    local data
    if outcome ~= "unchanged" then
        local bytes = C.corvane_result_data(result, size_out)
        data = ffi.string(bytes, size_out[0])
    end
    C.corvane_result_free(result)
    return outcome, data
end

--- Whether the route's provider is the platform's multimodal-generation endpoint, whose
-- requests serve() converts (the nginx module's rule); other providers' requests pass.
function Route:converts_requests()
    return self.converts
end

--- The client's OpenAI image request as the platform's: the outcome, the status (0 when
-- converted), the body (the platform's request, or the client's answer), the message for the
-- log ("" when converted) and the upstream's Authorization (nil: the client's header passes).
function Route:convert_request(body)
    local request = C.corvane_convert_request(self.handle, body, #body)
    local outcome = REQUEST_OUTCOMES[C.corvane_request_outcome_of(request)]
    local status = tonumber(C.corvane_request_status(request))
    local bytes = C.corvane_request_body(request, size_out)
    local data = ffi.string(bytes, size_out[0])
    local message = ffi.string(C.corvane_request_message(request))
    local authorization = C.corvane_request_authorization(request)
    if authorization ~= nil then
        authorization = ffi.string(authorization)
    else
        authorization = nil
    end
    C.corvane_request_free(request)
    return outcome, status, data, message, authorization
end

-- corvane_upstream_headers's values, from 0.
local UPSTREAM_HEADERS = { [0] = "all", "not_of_body", "none" }
local value_out = ffi.new("const char *[1]")

--- The client's answer, as a table: status; upstream_headers, which of the upstream's headers
-- go on ("all", "not_of_body": all but Content-Type, Content-Length, Content-Encoding,
-- Content-Range, Accept-Ranges, Last-Modified and ETag, or "none"); headers, the list of
-- { name, value } the gateway sets over them; body (nil: the upstream's goes on as it came);
-- message, the log's text; outcome and reason, the account's names. By `kind`:
--   corvane.answer("conversion", route, body, size, upstream_request_id)  -- a 200 converted
--   corvane.answer("refusal", reason, size_setting, upstream_request_id)  -- nil, err: no such
--   corvane.answer("platform_error", status, body, size, upstream_has_request_id)
--   corvane.answer("head")
-- `body` is a string, or a pointer to `size` bytes; a nil size is #body.
function _M.answer(kind, a, b, c, d)
    local answer, result
    if kind == "conversion" then
        result = C.corvane_convert(a.handle, b, c or #b)
        answer = C.corvane_answer_for(result, b, c or #b, d)
    elseif kind == "refusal" then
        answer = C.corvane_refusal_answer(a, b, c)
        if answer == nil then
            return nil, "no refusal is named " .. tostring(a)
        end
    elseif kind == "platform_error" then
        answer = C.corvane_error_answer(a, b, c or #b, d and 1 or 0)
    elseif kind == "head" then
        answer = C.corvane_head_answer()
    else
        return nil, "no answer of the kind " .. tostring(kind)
    end
    local headers = {}
    for index = 0, tonumber(C.corvane_answer_header_count(answer)) - 1 do
        local name = ffi.string(C.corvane_answer_header(answer, index, value_out))
        headers[#headers + 1] = { name, ffi.string(value_out[0]) }
    end
    local bytes = C.corvane_answer_body(answer, size_out)
    local taken = {
        status = tonumber(C.corvane_answer_status(answer)),
        upstream_headers = UPSTREAM_HEADERS[C.corvane_answer_upstream_headers(answer)],
        headers = headers,
        body = bytes ~= nil and ffi.string(bytes, size_out[0]) or nil,
        message = ffi.string(C.corvane_answer_message(answer)),
        outcome = ffi.string(C.corvane_answer_outcome(answer)),
        reason = ffi.string(C.corvane_answer_reason(answer)),
    }
    C.corvane_answer_free(answer)
    if result ~= nil then
        C.corvane_result_free(result)
    end
    return taken
end

-- Serving is resty.corvane.serve's; these forward to it, so that configurations that call
-- corvane.serve keep working.
function _M.serve(route, url, options)
    return require("resty.corvane.serve").serve(route, url, options)
end

function _M.too_large()
    return require("resty.corvane.serve").too_large()
end

function _M.error_body(message)
    return require("resty.corvane.serve").error_body(message)
end

return _M
