-- SPDX-License-Identifier: Apache-2.0
-- wrk script of scripts/bench-service's closed loop: each request takes the next path of a
-- list, round and round. The service gets one status URL per session, nginx as many copies
-- of its static path, so the generator does the same work against both.
--   wrk ... -s cycle_paths.lua <url> -- <file with one path a line>

local requests = {}
local next_index = 0

function init(args)
    local file = args[1]
    if file == nil then
        error("cycle_paths.lua: give the file of paths after --")
    end
    for path in io.lines(file) do
        if path ~= "" then
            -- Formatted once here, not per request: the generator's cost stays out of the way.
            requests[#requests + 1] = wrk.format("GET", path)
        end
    end
    if #requests == 0 then
        error("cycle_paths.lua: no path in " .. file)
    end
end

function request()
    next_index = next_index % #requests + 1
    return requests[next_index]
end
