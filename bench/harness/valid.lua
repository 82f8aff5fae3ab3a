-- Every request POSTs {"token": <valid HS256 token>} to /validate_token.
-- The driver passes the token in VT_BENCH_TOKEN_VALID. The request is fixed, so wrk
-- builds it once and Lua costs nothing per request.
local token = os.getenv("VT_BENCH_TOKEN_VALID")
if token == nil or token == "" then
  error("VT_BENCH_TOKEN_VALID is not set")
end

wrk.method = "POST"
wrk.path = "/validate_token"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"token":"' .. token .. '"}'
