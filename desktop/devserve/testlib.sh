# shellcheck shell=bash
# The sourcing script sets name, server, devserve, scripts and count, and reads what
# these functions set (server_url, base, dev_pid).
# shellcheck disable=SC2154,SC2034
# Shared by the devserve test scripts: sourced once `name` names the test (and, for
# with_demo_mail, `scripts` the project's scripts folder). Starts and stops the
# programs, posts to the local API.
#   with_demo_mail                    skips (77) without a secret store or Dovecot; makes
#                                     the test's folder $tmp and stops everything at exit
#   demo_start                        starts scripts/demo-mail with $count messages in
#                                     $tmp/demo; sets VL_DEV_IMAP, SSL_CERT_FILE, DEMO_*
#   server_start                      vellumark-server ($server) with data in $tmp/server
#   devserve_start / devserve_stop    vellumark-devserve ($devserve); sets $base, $dev_pid
#   post PATH JSON STATUS             the reply body; fails on another status
#   field JSON KEY [KEY...]           a field of a reply (nested keys in order)
#   fail TEXT                         the logs, then exit 1
server_pid=
dev_pid=
fail() {
  echo "$name: FAIL: $*" >&2
  [ -f "$tmp/server.log" ] && { echo "--- server.log" >&2; tail -20 "$tmp/server.log" >&2; }
  [ -f "$tmp/devserve.log" ] && { echo "--- devserve.log" >&2; cat "$tmp/devserve.log" >&2; }
  exit 1
}
# await LOG PATTERN PID: waits until the log names a listening address; prints it.
await() {
  for _ in $(seq 1 480); do
    if url=$(grep -o "$2 http://127\.0\.0\.1:[0-9]*" "$1" 2>/dev/null | head -1); then
      echo "${url##* }"
      return 0
    fi
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.25
  done
  return 1
}
server_start() {
  "$server" --listen 127.0.0.1:0 --data "$tmp/server" 2>"$tmp/server.log" &
  server_pid=$!
  server_url=$(await "$tmp/server.log" "listening on" "$server_pid") || fail "server did not start"
}
devserve_start() {
  : >"$tmp/devserve.log"
  "$devserve" --listen 127.0.0.1:0 2>>"$tmp/devserve.log" &
  dev_pid=$!
  base=$(await "$tmp/devserve.log" "serving" "$dev_pid") || fail "devserve did not start"
}
devserve_stop() {
  kill -TERM "$dev_pid"
  wait "$dev_pid" || fail "devserve exited with $? after SIGTERM"
  dev_pid=
  cat "$tmp/devserve.log" >>"$tmp/devserve-earlier.log"
}
post() {
  local code
  code=$(curl -sS -o "$tmp/body" -w '%{http_code}' --max-time 600 -X POST \
    -H 'Content-Type: application/json' -d "$2" "$base$1") || true
  [ "$code" = "$3" ] || fail "POST $1 answered $code, want $3: $(cat "$tmp/body" 2>/dev/null)"
  cat "$tmp/body"
}
field() {
  python3 -c 'import json,sys
v = json.loads(sys.argv[1])
for k in sys.argv[2:]: v = v[k]
print(json.dumps(v) if isinstance(v, (dict, list, bool)) else v)' "$@"
}
stop_all() {
  for p in $dev_pid $server_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
with_demo_mail() {
  [ -n "${VL_TEST_SECRET_SERVICE:-}" ] || {
    echo "$name: needs gnome-keyring (scripts/with-services)"
    exit 77
  }
  command -v dovecot >/dev/null || {
    echo "$name: needs dovecot"
    exit 77
  }
  tmp=$(mktemp -d "/tmp/vl-$name.XXXXXX")
  chmod 755 "$tmp" # the mail server's processes (another user under root) reach its folder
  trap 'stop_all; "$scripts/demo-mail" stop "$tmp/demo" || true; rm -rf "$tmp"' EXIT
}
demo_start() {
  local env
  env=$("$scripts/demo-mail" start "$tmp/demo" "$count") || fail "demo-mail did not start"
  eval "$env"
  export VL_DEV_IMAP SSL_CERT_FILE
}
