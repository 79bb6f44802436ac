#!/usr/bin/env bash
# A user's way into an archive, with nothing but curl: the real vellumark-devserve in
# front of the real vellumark-server on loopback, and the desktop's secret store
# (gnome-keyring in the private session of scripts/with-services). Creates an archive,
# unlocks it silently after a restart, refuses a wrong password, recovers it with the
# phrase and a new password, and resets the device.
#   devserve_access.sh <vellumark-devserve> <vellumark-server>
# Exits 77 (skipped) without a secret store.
set -euo pipefail
devserve=$1
server=$2
[ -n "${VL_TEST_SECRET_SERVICE:-}" ] || {
  echo "devserve_access: needs gnome-keyring (scripts/with-services)"
  exit 77
}
tmp=$(mktemp -d /tmp/vl-devserve-access.XXXXXX)
server_pid=
dev_pid=
cleanup() {
  for p in $dev_pid $server_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "devserve_access: FAIL: $*" >&2
  for f in server.log devserve.log; do
    [ -f "$tmp/$f" ] && { echo "--- $f" >&2; tail -20 "$tmp/$f" >&2; }
  done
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

"$server" --listen 127.0.0.1:0 --data "$tmp/server" 2>"$tmp/server.log" &
server_pid=$!
server_url=$(await "$tmp/server.log" "listening on" "$server_pid") || fail "server did not start"

export VL_STATE=$tmp/state.db VL_SERVER=$server_url
export VL_KEYCHAIN=vellumark-devserve-access-$$-$RANDOM
start_devserve() {
  "$devserve" --listen 127.0.0.1:0 2>>"$tmp/devserve.log" &
  dev_pid=$!
  base=$(await "$tmp/devserve.log" "serving" "$dev_pid") || fail "devserve did not start"
}
stop_devserve() {
  kill -TERM "$dev_pid"
  wait "$dev_pid" || fail "devserve exited with $? after SIGTERM"
  dev_pid=
  : >"$tmp/devserve.log"
}

# post PATH JSON: prints "<status> <body>".
post() {
  local code
  code=$(curl -s -o "$tmp/body" -w '%{http_code}' --max-time 300 -X POST \
    -H 'Content-Type: application/json' -d "$2" "$base$1")
  echo "$code $(cat "$tmp/body")"
}
# field JSON KEY: one top-level field of a reply body.
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
expect() { # expect PATH JSON STATUS: the reply body, failing on another status
  local out
  out=$(post "$1" "$2")
  [ "${out%% *}" = "$3" ] || fail "POST $1 answered ${out%% *}, want $3: ${out#* }"
  echo "${out#* }"
}
state() { field "$(expect /status '{}' 200)" state; }

email="user-$RANDOM$RANDOM@example.com"
start_devserve
[ "$(state)" = onboarding ] || fail "a fresh device is not onboarding"

reply=$(expect /onboard "{\"Email\":\"$email\",\"Password\":\"first password\"}" 200)
phrase=$(field "$reply" recoveryPhrase)
[ "$(wc -w <<<"$phrase")" -eq 12 ] || fail "the recovery phrase has not 12 words"
status=$(expect /status '{}' 200)
[ "$(field "$status" state)" = unlocked ] || fail "not unlocked after onboarding: $status"
[ "$(field "$status" email)" = "$email" ] || fail "status e-mail: $status"

# A restarted program unlocks silently from the secret store.
stop_devserve
start_devserve
[ "$(state)" = unlocked ] || fail "no silent unlock after a restart"

# A wrong password is refused and says so; the right one unlocks.
reply=$(expect /unlock "{\"Email\":\"$email\",\"Password\":\"not it\"}" 500)
[ -n "$(field "$reply" error)" ] || fail "wrong password without an error text"
grep -q "not it" "$tmp/devserve.log" && fail "the password reached the log"
expect /unlock "{\"Email\":\"$email\",\"Password\":\"first password\"}" 200 >/dev/null

# Recovery with the phrase, then a new password; the old one stops working.
stop_devserve
start_devserve
expect /recoverWithPhrase "{\"Email\":\"$email\",\"Phrase\":\"$phrase\"}" 200 >/dev/null
expect /resetPassword '{"Password":"second password"}' 200 >/dev/null
[ "$(state)" = unlocked ] || fail "not unlocked after the password reset"
expect /unlock "{\"Email\":\"$email\",\"Password\":\"first password\"}" 500 >/dev/null
expect /unlock "{\"Email\":\"$email\",\"Password\":\"second password\"}" 200 >/dev/null
if grep -qF "$phrase" "$tmp/devserve.log" "$tmp/server.log"; then fail "the phrase reached a log"; fi

# Reset forgets the archive on this device, also for the next start.
expect /reset '{}' 400 >/dev/null  # forgetting the archive needs an explicit confirmation
expect /reset '{"Confirm":true}' 200 >/dev/null
[ "$(state)" = onboarding ] || fail "not onboarding after reset"
stop_devserve
start_devserve
[ "$(state)" = onboarding ] || fail "the reset did not last"
echo "devserve_access: ok"
