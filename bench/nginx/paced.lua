-- The report of report.lua for a paced load: each connection waits 300 ms between its
-- requests, so that the load of large answers is about the same whatever their speed.
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "report.lua")

delay = function()
  return 300
end
