-- A mix of five requests in turn: a valid token, a token with a bad signature, an expired
-- token, a body that is not complete JSON, and GET /healthz. Three of five are refused
-- (401, 401, 400), so wrk counts them as non-2xx responses.
-- The driver passes the tokens in VT_BENCH_TOKEN_VALID, VT_BENCH_TOKEN_BAD_SIGNATURE and
-- VT_BENCH_TOKEN_EXPIRED.
local function token(name)
  local value = os.getenv(name)
  if value == nil or value == "" then
    error(name .. " is not set")
  end
  return value
end

local bodies = {
  '{"token":"' .. token("VT_BENCH_TOKEN_VALID") .. '"}',
  '{"token":"' .. token("VT_BENCH_TOKEN_BAD_SIGNATURE") .. '"}',
  '{"token":"' .. token("VT_BENCH_TOKEN_EXPIRED") .. '"}',
  '{"token": ',
}

local requests = {}
local next_index = 0

-- Requests are formatted once per thread; request() only picks the next one.
function init(args)
  for _, body in ipairs(bodies) do
    requests[#requests + 1] = wrk.format("POST", "/validate_token",
                                         { ["Content-Type"] = "application/json" }, body)
  end
  requests[#requests + 1] = wrk.format("GET", "/healthz", {})
end

function request()
  next_index = next_index % #requests + 1
  return requests[next_index]
end
