-- resty.corvane's answers under LuaJIT alone (no nginx): corvane.answer gives the client's
-- status, headers and body of each outcome as the C library builds them for every host.
-- Run with CORVANE_C_LIBRARY, CORVANE_TEST_PLUGIN, CORVANE_TEST_CLOCK_SECONDS and the binding's
-- folder and the examples' folder as the arguments.
package.path = arg[1] .. "/?.lua;" .. package.path
local corvane = require "resty.corvane"

local function read(name)
    local file = assert(io.open(arg[2] .. "/" .. name, "rb"))
    local text = file:read("*a")
    file:close()
    return text
end

local plugin = assert(corvane.load(os.getenv("CORVANE_TEST_PLUGIN")))
local route = assert(plugin:route(read("provider.json")))
local platform = '{"code":"Throttling","message":"slow down","request_id":"r-7"}'
local own = "content-type: application/json; cache-control: no-store"
local own_502 = own .. "; x-should-retry: false"

-- Each case: name, the answer, and what it must read as.
local cases = {
    { "converted", corvane.answer("conversion", route, read("upstream_answer.json")),
      { 200, "not_of_body", "content-type: application/json", nil, "", "converted", "" } },
    { "failed", corvane.answer("conversion", route, '{"output":{}}', nil, "up-1"),
      { 502, "none", own_502 .. "; x-request-id: up-1",
        '{"error":{"message":"image field is not found","type":"response_conversion_error"}}',
        "image field is not found", "failed", "plugin_error" } },
    { "the platform's error in a 200", corvane.answer("conversion", route, platform),
      { 502, "none", own_502 .. "; x-request-id: r-7",
        '{"error":{"message":"slow down","type":"server_error","code":"Throttling"}}',
        "image field is not found", "failed", "plugin_error" } },
    { "refused: too large", corvane.answer("refusal", "too_large", "max_body_size"),
      { 502, "none", own_502,
        '{"error":{"message":"the upstream answer is larger than max_body_size",'
        .. '"type":"response_conversion_error"}}',
        "the upstream answer is larger than max_body_size", "refused", "too_large" } },
    { "no room", corvane.answer("refusal", "no_memory"),
      { 500, "none", own,
        '{"error":{"message":"the gateway could not make room for the upstream answer",'
        .. '"type":"response_conversion_error"}}',
        "the gateway could not make room for the upstream answer", "refused", "no_memory" } },
    { "the platform's 429", corvane.answer("platform_error", 429, platform),
      { 429, "not_of_body", "content-type: application/json; x-request-id: r-7",
        '{"error":{"message":"slow down","type":"rate_limit_error","code":"Throttling"}}',
        "slow down", "platform_error", "translated" } },
    { "an HTML 502 passed", corvane.answer("platform_error", 502, "<p>down</p>", nil, true),
      { 502, "all", "", nil, "", "platform_error", "passed" } },
    { "HEAD", corvane.answer("head"),
      { 200, "not_of_body", "content-type: application/json", "", "", "unchanged", "" } },
}

local failed = 0
local function check(name, what, got, expected)
    if got ~= expected then
        failed = failed + 1
        print(string.format("FAIL %s: %s is %s, not %s", name, what, tostring(got),
                            tostring(expected)))
    end
end
for _, case in ipairs(cases) do
    local name, answer, expected = case[1], case[2], case[3]
    local headers = {}
    for _, header in ipairs(answer.headers) do
        headers[#headers + 1] = header[1] .. ": " .. header[2]
    end
    check(name, "status", answer.status, expected[1])
    check(name, "upstream_headers", answer.upstream_headers, expected[2])
    check(name, "headers", table.concat(headers, "; "), expected[3])
    if name == "converted" then
        check(name, "body", answer.body and answer.body:sub(1, 22), '{"created":1715944800,')
    else
        check(name, "body", answer.body, expected[4])
    end
    check(name, "message", answer.message, expected[5])
    check(name, "outcome", answer.outcome, expected[6])
    check(name, "reason", answer.reason, expected[7])
end
local none, err = corvane.answer("refusal", "plugin_error")
check("an unknown refusal", "answer", none, nil)
check("an unknown refusal", "error", err, "no refusal is named plugin_error")

if failed > 0 then
    os.exit(1)
end
print("ok: " .. #cases .. " answers")
