-- resty.corvane under LuaJIT alone (no nginx): Route:convert_request gives the platform's
-- request with the provider's Authorization, or the client's answer to a refusal; a route's name;
-- the binding loaded beside another module's declarations and a second time.
-- Run with CORVANE_C_LIBRARY (the built C API), CORVANE_TEST_PLUGIN and the binding's folder as
-- the first argument.
package.path = arg[1] .. "/?.lua;" .. package.path
-- another module's declarations of a part of the C API, made first: the binding declares the rest
require("ffi").cdef [[
typedef struct corvane_route corvane_route;
const char *corvane_version(void);
int corvane_route_converts_requests(const corvane_route *route);
]]
local corvane = require "resty.corvane"

local plugin = assert(corvane.load(os.getenv("CORVANE_TEST_PLUGIN")))
local api_url = "https://models.example.com/api/v1/services/aigc/multimodal-generation/generation"
local keyed = assert(plugin:route('{"name":"p","weight":1,"api_url":"' .. api_url ..
    '","api_key":"sk-lua","target_model_name":"image-gen-plus"}'))
local keyless = assert(plugin:route('{"name":"p","weight":1,"api_url":"' .. api_url .. '"}'))

local not_one = "n must be 1: the gateway answers with one image, so more would be generated and lost"
local cases = {
    { "converted with the provider's key", keyed,
      '{"model":"dall-e-3","prompt":"a fox","size":"1024x1024"}',
      { "converted", 0,
        '{"model":"image-gen-plus","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]},"parameters":{"size":"1024*1024"}}',
        "", "Bearer sk-lua" } },
    { "the client's model, no key", keyless, '{"model":"m1","prompt":"a fox"}',
      { "converted", 0,
        '{"model":"m1","input":{"messages":[{"role":"user","content":[{"text":"a fox"}]}]}}',
        "", nil } },
    { "refused", keyed, '{"prompt":"a fox","n":2}',
      { "refused", 400,
        '{"error":{"message":"' .. not_one .. '","type":"invalid_request_error","param":"n","code":null}}',
        not_one, nil } },
}

local failed = 0
for _, case in ipairs(cases) do
    local name, route, body, expected = case[1], case[2], case[3], case[4]
    local got = { route:convert_request(body) }
    for i = 1, 5 do
        if got[i] ~= expected[i] then
            failed = failed + 1
            print(string.format("FAIL %s: value %d is %s, not %s", name, i, tostring(got[i]),
                                tostring(expected[i])))
        end
    end
end
-- serve converts the requests of the platform's endpoint alone
local other = assert(plugin:route('{"name":"p","weight":1,"api_url":"https://models.example.com/v1/other"}'))
for _, case in ipairs({ { "the platform's endpoint", keyed, true },
                        { "another endpoint", other, false } }) do
    if case[2]:converts_requests() ~= case[3] then
        failed = failed + 1
        print(string.format("FAIL converts_requests on %s is %s", case[1],
                            tostring(case[2]:converts_requests())))
    end
end
-- a route's name (its label in the counters) is its provider's, escapes read
local names = {
    { '{"name":"plain","weight":1,"api_url":"u"}', "plain" },
    { '{"weight":1, "name" : "a \\"q\\" \\\\ \\n \\u00e9\\u4e2d","api_url":"u"}',
      'a "q" \\ \n \u{e9}\u{4e2d}' },
}
for _, case in ipairs(names) do
    local route = assert(plugin:route(case[1]))
    if route.name ~= case[2] then
        failed = failed + 1
        print(string.format("FAIL the name of %s is %q, not %q", case[1], route.name, case[2]))
    end
end
-- the binding loads a second time in the same state (its declarations are made once), and its
-- routes work beside the first load's
package.loaded["resty.corvane"] = nil
local again_ok, again = pcall(require, "resty.corvane")
local second = again_ok and again.load(os.getenv("CORVANE_TEST_PLUGIN"))
if not (second and second:route('{"name":"p","weight":1,"api_url":"' .. api_url .. '"}')
        and keyed:convert_request('{"prompt":"a fox"}') == "converted") then
    failed = failed + 1
    print("FAIL a second load of resty.corvane: " .. tostring(again))
end
print(string.format("%d cases, %d failures", #cases + 3 + #names, failed))
os.exit(failed == 0 and 0 or 1)
