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
-- corvane.route uses the installed plugin, loaded once per process on first use;
-- corvane.load(path) loads another one, whose :route(provider_json) makes routes on it.
-- corvane.serve(route, location, options) answers a request as the nginx module would, from
-- the upstream's answer fetched through an internal location. The C library is found by the
-- dynamic loader's search (libcorvane-c.so.0), or at the path in CORVANE_C_LIBRARY (nginx passes
-- it on with `env CORVANE_C_LIBRARY;`); one of another major version than this module's
-- (_VERSION) is refused: require fails with a text that names both versions.
local ffi = require "ffi"

local _M = { _VERSION = "0.1.0" }

ffi.cdef [[
typedef struct corvane_plugin corvane_plugin;
typedef struct corvane_route corvane_route;
typedef struct corvane_result corvane_result;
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
]]

local C_LIBRARY = os.getenv("CORVANE_C_LIBRARY") or "libcorvane-c.so.0"
local C = ffi.load(C_LIBRARY)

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

-- A worker runs one Lua request at a time, so the out-arguments are made once.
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
    return setmetatable({ handle = ffi.gc(handle, C.corvane_route_free) }, Route)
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
function Route:convert(body)
    local result = C.corvane_convert(self.handle, body, #body)
    local outcome = OUTCOMES[C.corvane_result_outcome(result)]
    local data
    if outcome ~= "unchanged" then
        local bytes = C.corvane_result_data(result, size_out)
        data = ffi.string(bytes, size_out[0])
    end
    C.corvane_result_free(result)
    return outcome, data
end

-- Serving: the answers the nginx module gives, made in Lua.

local ERROR_TYPE = "response_conversion_error"
local ENCODED = "the upstream answer is content-encoded; the gateway converts"
    .. " identity-encoded answers only"
local OVERSIZE = "the upstream answer is larger than max_body_size"
local DEFAULT_MAX_BODY_SIZE = 16 * 1024 * 1024

-- A JSON string of `text` (UTF-8): quotes, backslashes and control characters escaped.
local SHORT_ESCAPES = { ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
                        ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }
local function json_string(text)
    return '"' .. text:gsub('[%z\1-\031"\\]', function(c)
        return SHORT_ESCAPES[c] or string.format("\\u%04x", c:byte())
    end) .. '"'
end

--- The error answer's body: {"error":{"message":<text>,"type":"response_conversion_error"}}.
function _M.error_body(message)
    return '{"error":{"message":' .. json_string(message) .. ',"type":"'
        .. ERROR_TYPE .. '"}}'
end

-- The client's answer for a failure: the module's own JSON, none of the upstream's headers,
-- and never stored by a cache in front.
local function answer_error(status, message)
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

-- Headers of the upstream that describe its body, which the converted answer replaces.
local REPLACED = { ["content-length"] = true, ["content-type"] = true, ["etag"] = true,
                   ["last-modified"] = true, ["accept-ranges"] = true,
                   ["transfer-encoding"] = true, ["connection"] = true }

local function pass_headers(headers, skip)
    for name, value in pairs(headers) do
        if not (skip and skip[name:lower()]) then
            ngx.header[name] = value
        end
    end
end

-- The subrequest's method for the request's; made on first use, since `ngx` exists only inside
-- nginx and the rest of this module works in any LuaJIT.
local methods
local function method_of(name)
    if methods == nil then
        methods = { GET = ngx.HTTP_GET, HEAD = ngx.HTTP_HEAD, PUT = ngx.HTTP_PUT,
                    POST = ngx.HTTP_POST, DELETE = ngx.HTTP_DELETE,
                    OPTIONS = ngx.HTTP_OPTIONS, PATCH = ngx.HTTP_PATCH }
    end
    return methods[name] or ngx.HTTP_GET
end

--- Answers the current request (in content_by_lua) from the upstream's answer, fetched with a
-- subrequest to `location` (an internal location that proxies to the upstream) with the
-- request's method, arguments and body. A 200 is converted with `route`: the converted answer
-- as 200 JSON, an unchanged one as it came, the plugin's error as 502 with
-- `x-should-retry: false`, a fatal failure as 500 (both in the nginx module's JSON shape and
-- logged as it logs them); any other status passes on untouched. options.max_body_size (bytes,
-- default 16 MB) refuses larger answers with a 502.
function _M.serve(route, location, options)
    local max_body_size = options and options.max_body_size or DEFAULT_MAX_BODY_SIZE
    ngx.req.read_body()
    local res = ngx.location.capture(location, {
        method = method_of(ngx.req.get_method()),
        args = ngx.var.args,
        always_forward_body = true,
    })
    if res.status ~= ngx.HTTP_OK or res.truncated then
        if res.truncated then
            return answer_error(502, "the upstream answer ended before its end")
        end
        ngx.status = res.status
        pass_headers(res.header, { ["transfer-encoding"] = true, ["connection"] = true })
        ngx.print(res.body)
        return ngx.exit(res.status)
    end
    local encoding = res.header["Content-Encoding"]
    if encoding and encoding ~= "identity" then
        ngx.log(ngx.WARN, "corvane: the answer was not converted: ", ENCODED)
        return answer_error(502, ENCODED)
    end
    if #res.body > max_body_size then
        ngx.log(ngx.WARN, "corvane: the answer was not converted: ", OVERSIZE)
        return answer_error(502, OVERSIZE)
    end

    local outcome, data = route:convert(res.body)
    if outcome == "converted" then
        ngx.status = ngx.HTTP_OK
        pass_headers(res.header, REPLACED)
        ngx.header["Content-Type"] = "application/json"
        ngx.header["Content-Length"] = #data
        ngx.print(data)
        return ngx.exit(ngx.HTTP_OK)
    elseif outcome == "unchanged" then
        ngx.status = ngx.HTTP_OK
        pass_headers(res.header, { ["transfer-encoding"] = true, ["connection"] = true,
                                   ["content-length"] = true })
        ngx.header["Content-Length"] = #res.body
        ngx.print(res.body)
        return ngx.exit(ngx.HTTP_OK)
    elseif outcome == "failed" then
        ngx.log(ngx.WARN, "corvane: the answer was not converted: ", data)
        return answer_error(502, data)
    end
    ngx.log(ngx.ERR, "corvane: the conversion failed fatally: ", data)
    return answer_error(500, data)
end

return _M
