-- resty.corvane.metrics: the nginx module's counters for OpenResty, with its names and labels,
-- kept in `lua_shared_dict corvane_metrics` (summed over the workers, kept over a reload) and
-- rendered as Prometheus text by a content handler:
--
--   lua_shared_dict corvane_metrics 1m;
--   location = /metrics {
--       content_by_lua_block { require("resty.corvane.metrics").serve() }
--       allow 127.0.0.1;
--       deny all;
--   }
--
-- resty.corvane.serve counts every answer with record(); register(route) makes a route's
-- series show, at 0, before its first answer.
--
-- An nginx that also runs the corvane module's counters has its zone named corvane_metrics
-- already, so nginx refuses a lua_shared_dict of that name; there the counters go into a
-- dictionary of another name, given once in init_by_lua:
--
--   lua_shared_dict corvane_lua_metrics 1m;
--   init_by_lua_block { require("resty.corvane.metrics").use_dictionary("corvane_lua_metrics") }
local corvane = require "resty.corvane"

local _M = {}

local DICT_NAME = "corvane_metrics"

-- The pairs of outcome and reason, in host/include/corvane/host/outcome.h's order.
local PAIRS = {
    { "converted", "" }, { "unchanged", "" }, { "failed", "plugin_error" }, { "fatal", "fatal" },
    { "refused", "too_large" }, { "refused", "encoded" }, { "refused", "partial" },
    { "refused", "subrequests" }, { "refused", "no_memory" },
    { "upstream_failed", "upstream_broke_off" }, { "upstream_failed", "upstream_timed_out" },
    { "upstream_failed", "upstream_unavailable" },
    { "platform_error", "translated" }, { "platform_error", "passed" },
    { "client_left", "client_left" }, { "gateway_error", "gateway_error" },
    { "invalid_request", "invalid_body" }, { "invalid_request", "body_too_large" },
}
-- PAIR_INDEX[outcome][reason]: the pair's place in PAIRS.
local PAIR_INDEX = {}
for i, pair in ipairs(PAIRS) do
    PAIR_INDEX[pair[1]] = PAIR_INDEX[pair[1]] or {}
    PAIR_INDEX[pair[1]][pair[2]] = i
end
_M.PAIRS = PAIRS

-- The histogram's upper bounds, in ns and as written: 1, 1.5, 2, 3, 5 and 7 in each decade from
-- 1 us to 7 s, then 10 s (the module's).
local BOUNDS_NS, BOUNDS_TEXT = {}, {}
for exponent = -6, 0 do
    for _, mantissa in ipairs({ 1, 1.5, 2, 3, 5, 7 }) do
        BOUNDS_NS[#BOUNDS_NS + 1] = mantissa * 10 ^ (exponent + 9)
        BOUNDS_TEXT[#BOUNDS_TEXT + 1] = string.format("%g", mantissa * 10 ^ exponent)
    end
end
BOUNDS_NS[#BOUNDS_NS + 1] = 1e10
BOUNDS_TEXT[#BOUNDS_TEXT + 1] = "10"

local warned = false
local function dict()
    local shared = ngx.shared[DICT_NAME]
    if not shared and not warned then
        warned = true
        ngx.log(ngx.WARN, "corvane: the answers are not counted: declare `lua_shared_dict ",
                DICT_NAME, " 1m;` to count them")
    end
    return shared
end

local function add(shared, key, value)
    local _, err = shared:incr(key, value, 0)
    if err then
        ngx.log(ngx.ERR, "corvane: a counter of ", DICT_NAME, " was not kept: ", err)
    end
end

-- The dictionary's keys: "r\0route" for a route registered, "a\0route\0pair", "b\0route",
-- "e\0route\0class", "h\0route\0bucket" (not summed: the render sums them), "s\0route" (ns).
-- A route shows when it is registered or has counted an answer.

-- The keys of a route's counters, made once per worker for each route (256 at most at a time:
-- a configuration names a few), so that an answer makes no string to count itself.
local route_keys, route_count = {}, 0
local function keys_of(name)
    local keys = route_keys[name]
    if keys == nil then
        keys = { answers = {}, buckets = {}, classes = {}, bytes = "b\0" .. name,
                 sum = "s\0" .. name }
        for i = 1, #PAIRS do
            keys.answers[i] = "a\0" .. name .. "\0" .. i
        end
        for i = 1, #BOUNDS_NS + 1 do
            keys.buckets[i] = "h\0" .. name .. "\0" .. i
        end
        for _, class in ipairs({ "4xx", "5xx" }) do
            keys.classes[class] = "e\0" .. name .. "\0" .. class
        end
        if route_count == 256 then
            route_keys, route_count = {}, 0
        end
        route_keys[name] = keys
        route_count = route_count + 1
    end
    return keys
end

--- Makes the series of route `name` show from now, at 0.
function _M.register(name)
    local shared = dict()
    if shared then
        shared:safe_add("r\0" .. name, true)
    end
end

--- Counts one answer of route `name`: its outcome and reason, the conversion's time in ns (nil
-- when none ran), the upstream bytes of a 200 gathered (or nil) and for a platform error the
-- status's class ("4xx", "5xx"). Each count is one incr of the dictionary: a converted answer
-- makes four (its pair, its bytes, its bucket and the sum of the times).
function _M.record(name, outcome, reason, conversion_ns, upstream_bytes, class)
    local shared = dict()
    local pairs_of = PAIR_INDEX[outcome]
    local pair = pairs_of and pairs_of[reason or ""]
    if not shared or not pair then
        return
    end
    local keys = keys_of(name)
    add(shared, keys.answers[pair], 1)
    if upstream_bytes and upstream_bytes > 0 then
        add(shared, keys.bytes, upstream_bytes)
    end
    if class then
        add(shared, keys.classes[class], 1)
    end
    if conversion_ns then
        local bucket = #BOUNDS_NS + 1
        for i = 1, #BOUNDS_NS do
            if conversion_ns <= BOUNDS_NS[i] then
                bucket = i
                break
            end
        end
        add(shared, keys.buckets[bucket], 1)
        add(shared, keys.sum, conversion_ns)
    end
end

-- A label's value as the text format writes it: backslash, quote and newline escaped.
local function label(value)
    return (value:gsub('[\\"\n]', { ["\\"] = "\\\\", ['"'] = '\\"', ["\n"] = "\\n" }))
end

local function number(value)
    if value == math.floor(value) and math.abs(value) < 2 ^ 53 then
        return string.format("%d", value)
    end
    return string.format("%.17g", value)
end

--- The counters as Prometheus text (version 0.0.4).
function _M.render()
    local shared = dict()
    if not shared then
        return nil, "no lua_shared_dict " .. DICT_NAME
    end
    local master = tostring(require("ngx.process").get_master_pid() or ngx.worker.pid())
    local m = 'master_pid="' .. master .. '"'
    local routes, seen = {}, {}
    for _, key in ipairs(shared:get_keys(0)) do
        local name = key:match("^r%z(.*)$") or key:match("^a%z(.*)%z%d+$")
        if name and not seen[name] then
            seen[name] = true
            routes[#routes + 1] = name
        end
    end
    table.sort(routes)
    local out = {}
    local function put(...)
        local n = #out
        for i = 1, select("#", ...) do
            out[n + i] = select(i, ...)
        end
    end

    put("# HELP corvane_answers_total The answers of the converting locations, by outcome",
        " and reason.\n# TYPE corvane_answers_total counter\n")
    for _, name in ipairs(routes) do
        local r = 'route="' .. label(name) .. '"'
        for i, pair in ipairs(PAIRS) do
            local reason = pair[2] ~= "" and (',reason="' .. pair[2] .. '"') or ""
            put("corvane_answers_total{", r, ",", m, ',outcome="', pair[1], '"', reason, "} ",
                number(shared:get("a\0" .. name .. "\0" .. i) or 0), "\n")
        end
    end
    put("# HELP corvane_conversion_seconds The plugin's runs by their time.\n",
        "# TYPE corvane_conversion_seconds histogram\n")
    for _, name in ipairs(routes) do
        local r = 'route="' .. label(name) .. '"'
        local total = 0
        for i = 1, #BOUNDS_NS + 1 do
            total = total + (shared:get("h\0" .. name .. "\0" .. i) or 0)
            put("corvane_conversion_seconds_bucket{", r, ",", m, ',le="',
                BOUNDS_TEXT[i] or "+Inf", '"} ', number(total), "\n")
        end
        put("corvane_conversion_seconds_sum{", r, ",", m, "} ",
            number((shared:get("s\0" .. name) or 0) / 1e9), "\n",
            "corvane_conversion_seconds_count{", r, ",", m, "} ", number(total), "\n")
    end
    put("# HELP corvane_upstream_bytes_total The bytes of the upstream's 200 answers gathered.\n",
        "# TYPE corvane_upstream_bytes_total counter\n")
    for _, name in ipairs(routes) do
        put('corvane_upstream_bytes_total{route="', label(name), '",', m, "} ",
            number(shared:get("b\0" .. name) or 0), "\n")
    end
    put("# HELP corvane_upstream_errors_total The upstream's own answers of status 400 to 599.\n",
        "# TYPE corvane_upstream_errors_total counter\n")
    for _, name in ipairs(routes) do
        for _, class in ipairs({ "4xx", "5xx" }) do
            put('corvane_upstream_errors_total{route="', label(name), '",', m, ',class="', class,
                '"} ', number(shared:get("e\0" .. name .. "\0" .. class) or 0), "\n")
        end
    end
    put("# HELP corvane_build_info The versions that the worker which answered runs.\n",
        "# TYPE corvane_build_info gauge\n",
        "corvane_build_info{", m, ',module_version="', label(corvane._VERSION),
        '",plugin_version="', label(corvane.version()), '"} 1\n',
        "# HELP corvane_start_time_seconds When these counters were made.\n",
        "# TYPE corvane_start_time_seconds gauge\n",
        "corvane_start_time_seconds{", m, "} ", number(shared:get("start") or 0), "\n")
    return table.concat(out)
end

--- Answers the current request (content_by_lua) with the counters: GET and HEAD, 405 else.
function _M.serve()
    local method = ngx.req.get_method()
    if method ~= "GET" and method ~= "HEAD" then
        ngx.header["Allow"] = "GET, HEAD"
        return ngx.exit(ngx.HTTP_NOT_ALLOWED)
    end
    local text, err = _M.render()
    if not text then
        ngx.log(ngx.ERR, "corvane: ", err)
        return ngx.exit(ngx.HTTP_INTERNAL_SERVER_ERROR)
    end
    ngx.header["Content-Type"] = "text/plain; version=0.0.4; charset=utf-8"
    ngx.header["Content-Length"] = #text
    if method == "GET" then
        ngx.print(text)
    end
    return ngx.exit(ngx.HTTP_OK)
end

-- The counters' start: the first load in a master that has the dictionary (init_by_lua), kept
-- over a reload as the dictionary is.
local function mark_start()
    local shared = ngx and ngx.shared and ngx.shared[DICT_NAME]
    if shared then
        shared:add("start", ngx.now())
    end
end
mark_start()

-- Counts into lua_shared_dict `name` instead of corvane_metrics; called in init_by_lua, before
-- any answer, so that every worker counts into the same dictionary.
function _M.use_dictionary(name)
    if type(name) ~= "string" or name == "" then
        error("resty.corvane.metrics: use_dictionary takes the name of a lua_shared_dict", 2)
    end
    if not (ngx and ngx.shared and ngx.shared[name]) then
        error("resty.corvane.metrics: no lua_shared_dict " .. name .. " is declared", 2)
    end
    DICT_NAME = name
    warned = false
    mark_start()
end

return _M
