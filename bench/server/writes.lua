-- wrk script for writes: alternates POST /api/todos (a new to-do, as the page sends it) and
-- PATCH /api/todos/{id} (ticking or unticking one of the seeded to-dos). args[1]: file of ids.
local ids = {}
local counter = 0

function init(args)
  for line in io.lines(args[1]) do
    if line ~= "" then ids[#ids + 1] = line end
  end
  -- each thread has its own state: start the threads on different to-dos
  counter = math.random(0, #ids * 2)
end

function request()
  counter = counter + 1
  if counter % 2 == 0 then
    return wrk.format("POST", "/api/todos", nil,
      '{"content":"bench write ' .. counter .. '","timeMillis":null,"timeText":null,' ..
      '"location":null,"importance":"medium","necessity":"should","note":null,' ..
      '"imageBase64":null,"imagesBase64":[]}')
  end
  local id = ids[math.floor(counter / 2) % #ids + 1]
  local completed = "null"
  if counter % 4 == 1 then completed = tostring(os.time() * 1000) end
  return wrk.format("PATCH", "/api/todos/" .. id, nil, '{"completedAt":' .. completed .. '}')
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRK requests=%d duration_us=%d p50_us=%d p99_us=%d status_errors=%d socket_errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
