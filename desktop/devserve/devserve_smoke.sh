#!/usr/bin/env bash
# Drives the real vellumark-devserve over HTTP with curl: loopback-only listening, the
# embedded interface with its start-page fallback and folder handling, the local API
# for POST and GET /favicon, refusal of foreign hosts and origins, fatal start-up
# errors, and a clean stop on SIGTERM.
#   devserve_smoke.sh <vellumark-devserve>
set -euo pipefail
bin=$1
tmp=$(mktemp -d /tmp/vl-devserve.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "devserve_smoke: FAIL: $*" >&2
  [ -f "$tmp/log" ] && cat "$tmp/log" >&2
  exit 1
}
export VL_STATE=$tmp/state.db VL_SERVER=http://127.0.0.1:9 VL_KEYCHAIN=vellumark-devserve-test
export VL_LOG_REQUESTS=1

# Non-loopback addresses are refused before anything is opened.
for bad in 0.0.0.0:0 "[::]:0" 192.0.2.1:8080 example.com:80; do
  status=0
  "$bin" --listen "$bad" 2>"$tmp/refused" || status=$?
  [ $status -eq 2 ] || fail "--listen $bad exited with $status"
  grep -q "loopback" "$tmp/refused" || fail "--listen $bad: $(cat "$tmp/refused")"
done
[ ! -e "$VL_STATE" ] || fail "a refused start created the database"

# A state path that cannot be a database is fatal, with the program's log line.
status=0
VL_STATE=$tmp "$bin" --listen 127.0.0.1:0 2>"$tmp/fatal" || status=$?
[ $status -eq 1 ] || fail "unopenable database exited with $status"
grep -q "vellumark-devserve: open state db: " "$tmp/fatal" || fail "fatal line: $(cat "$tmp/fatal")"

"$bin" --listen 127.0.0.1:0 2>"$tmp/log" &
pid=$!
for _ in $(seq 1 240); do
  grep -q "serving http://" "$tmp/log" && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended at start"
  sleep 0.25
done
base=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$tmp/log" | head -1)
[ -n "$base" ] || fail "no listening line"

# fetch METHOD PATH [curl options...]: prints "status content-type" and keeps the body.
fetch() {
  local method=$1 path=$2; shift 2
  curl -s -o "$tmp/body" -w '%{http_code} %{content_type}' -X "$method" "$@" "$base$path"
}

[ "$(fetch GET /)" = "200 text/html; charset=utf-8" ] || fail "GET /"
grep -q "<title>" "$tmp/body" || fail "GET / is not the start page"
cp "$tmp/body" "$tmp/index"
script=$(grep -o 'src="/assets/[^"]*\.js"' "$tmp/index" | head -1 | sed 's/^src="//; s/"$//')
[ -n "$script" ] || fail "the start page names no script"
[ "$(fetch GET "$script")" = "200 text/javascript; charset=utf-8" ] || fail "GET $script"
for path in /files /status /no/such/page "/../../etc/passwd"; do
  [ "$(fetch GET "$path" --path-as-is)" = "200 text/html; charset=utf-8" ] || fail "GET $path"
  cmp -s "$tmp/body" "$tmp/index" || fail "GET $path is not the start page"
done

[ "$(fetch GET /assets)" = "301 " ] || fail "GET /assets does not redirect"
[ "$(curl -s -o /dev/null -w '%{redirect_url}' "$base/assets")" = "$base/assets/" ] ||
  fail "GET /assets redirects elsewhere"
[ "$(fetch GET /assets/)" = "200 text/html; charset=utf-8" ] || fail "GET /assets/"
grep -q "href=\"${script#/assets/}\"" "$tmp/body" || fail "the listing lacks the script"

result=$(fetch POST /status -H 'Content-Type: application/json' -d '{}')
[ "$result" = "200 application/json" ] || fail "POST /status: $result"
grep -q '"state":"' "$tmp/body" || fail "POST /status body: $(cat "$tmp/body")"
result=$(fetch POST /status -H "Origin: $base" -d '{}')
[ "${result%% *}" = 200 ] || fail "same-origin POST: $result"
fetch GET "/favicon?domain=example.com" >/dev/null
cmp -s "$tmp/body" "$tmp/index" && fail "GET /favicon was served the start page"
grep -q "GET /favicon " "$tmp/log" || fail "GET /favicon not logged"

# Requests for other host names (DNS rebinding) and cross-origin POSTs are refused.
[ "$(fetch GET / -H 'Host: attacker.example')" = "403 text/plain; charset=utf-8" ] ||
  fail "foreign Host header"
[ "$(fetch POST /status -H 'Origin: http://attacker.example' -d '{}')" = "403 text/plain; charset=utf-8" ] ||
  fail "cross-origin POST"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ $status -eq 0 ] || fail "exit status $status after SIGTERM"
echo "devserve_smoke: ok"
