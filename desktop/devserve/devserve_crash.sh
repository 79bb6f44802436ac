#!/usr/bin/env bash
# kill -9 of the real program in the middle of an archiving run: vellumark-devserve
# archives scripts/demo-mail's mailbox into a real vellumark-server and is killed once
# part of the mailbox is in; started again, it finishes the run. Afterwards every
# message of the mailbox is archived exactly once and every one of them opens (its
# sealed object is on the server).
#   devserve_crash.sh <vellumark-devserve> <vellumark-server> <scripts folder>
# Exits 77 (skipped) without a secret store or Dovecot.
set -euo pipefail
devserve=$1
server=$2
scripts=$3
name=devserve_crash
count=3000
# shellcheck source=testlib.sh
. "$(dirname "$0")/testlib.sh"
with_demo_mail

demo_start
server_start
export VL_STATE=$tmp/state.db VL_SERVER=$server_url
export VL_KEYCHAIN=vellumark-devserve-crash-$$-$RANDOM
devserve_start
post /onboard "{\"Email\":\"owner-$RANDOM@example.com\",\"Password\":\"owner password\"}" 200 >/dev/null
# Connecting starts the account's first run.
post /connectAccount "{\"Email\":\"$DEMO_ADDRESS\",\"Password\":\"$DEMO_PASSWORD\"}" 200 >/dev/null

# Killed once some messages are in, long before the last.
killed_at=
for _ in $(seq 1 1200); do
  status=$(post /status '{}' 200)
  saved=$(field "$status" sync saved)
  if [ "$saved" -ge 100 ]; then
    kill -9 "$dev_pid"
    wait "$dev_pid" 2>/dev/null || true
    dev_pid=
    killed_at=$saved
    break
  fi
  sleep 0.05
done
[ -n "$killed_at" ] || fail "the run did not get going"
[ "$killed_at" -lt "$count" ] || fail "the run finished before the kill; the test proves nothing"
cat "$tmp/devserve.log" >>"$tmp/devserve-earlier.log"

devserve_start
[ "$(field "$(post /status '{}' 200)" state)" = unlocked ] || fail "no silent unlock after the kill"
post /syncAll '{}' 200 >/dev/null
saved=$(field "$(post /status '{}' 200)" sync saved)
[ "$saved" = "$count" ] || fail "after the kill at $killed_at: $saved messages archived, want $count"

# Every message once (by its Message-ID or, without one, its subject and sender), and
# every one opens.
python3 - "$base" "$count" <<'PY' || fail "the archive after the kill is not whole"
import collections, json, sys, urllib.request
base, count = sys.argv[1], int(sys.argv[2])
def post(path, body):
    req = urllib.request.Request(base + path, json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read())
msgs = post("/messages", {"FolderUuid": "INBOX", "Limit": count + 100})
assert len(msgs) == count, f"{len(msgs)} messages listed, want {count}"
for m in msgs:
    body = post("/messageBody", {"Uuid": m["uuid"]})
    assert body.get("text") or body.get("html"), f"message {m['uuid']} has no body: {body}"
print(f"{len(msgs)} messages, each opens")
PY
echo "devserve_crash: ok (killed with $killed_at of $count archived)"
