#!/usr/bin/env bash
# The README's way to try archiving: scripts/demo-mail's private mail server with
# generated messages, and vellumark-devserve sending demo@demo.test to it through
# VL_DEV_IMAP. Connects the demo address with its printed password and archives the
# whole mailbox; after both are restarted (the mail server on another port) a second
# run finds the account again and archives nothing twice.
#   devserve_demo.sh <vellumark-devserve> <vellumark-server> <scripts folder>
# Exits 77 (skipped) without a secret store or Dovecot.
set -euo pipefail
devserve=$1
server=$2
scripts=$3
name=devserve_demo
count=120
# shellcheck source=testlib.sh
. "$(dirname "$0")/testlib.sh"
with_demo_mail
server_start
export VL_STATE=$tmp/state.db VL_SERVER=$server_url
export VL_KEYCHAIN=vellumark-devserve-demo-$$-$RANDOM

demo_start
[ "$DEMO_ADDRESS" = demo@demo.test ] || fail "demo address $DEMO_ADDRESS"
[ "$(stat -c %a "$tmp/demo/password")" = 600 ] || fail "the demo password file is not private"
first_port=${VL_DEV_IMAP##*:}
devserve_start
grep -q "mail accounts at demo.test go to 127.0.0.1:$first_port" "$tmp/devserve.log" ||
  fail "devserve does not say where demo.test goes"
post /onboard "{\"Email\":\"owner-$RANDOM@example.com\",\"Password\":\"owner password\"}" 200 >/dev/null

# A wrong password is the mail server's refusal; the printed one connects.
reply=$(post /connectAccount "{\"Email\":\"$DEMO_ADDRESS\",\"Password\":\"wrong\"}" 400)
[ "$(field "$reply" code)" = imap_auth_rejected ] || fail "wrong password: $reply"
post /connectAccount "{\"Email\":\"$DEMO_ADDRESS\",\"Password\":\"$DEMO_PASSWORD\"}" 200 >/dev/null
archived=$(field "$(post /syncAll '{}' 200)" count)
saved=$(field "$(post /status '{}' 200)" sync saved)
[ "$saved" = "$count" ] || fail "archived $saved messages of $count (last run: $archived)"
# The run the connect started may have done part of the work before /syncAll ran.
accounts=$(post /accounts '{}' 200)
python3 - "$accounts" <<'PY' || fail "account listing: $accounts"
import json, sys
(a,) = json.loads(sys.argv[1])
assert a["email"] == "demo@demo.test" and a["host"] == "demo.test", a
PY

# Both restarted, the mail server on a new port: the stored account still reaches it.
devserve_stop
"$scripts/demo-mail" stop "$tmp/demo"
demo_start
[ "${VL_DEV_IMAP##*:}" != "$first_port" ] || fail "the mail server kept its port; the test proves nothing"
devserve_start
[ "$(field "$(post /status '{}' 200)" state)" = unlocked ] || fail "no silent unlock after the restart"
again=$(field "$(post /syncAll '{}' 200)" count)
[ "$again" = 0 ] || fail "the second run archived $again messages again"
saved=$(field "$(post /status '{}' 200)" sync saved)
[ "$saved" = "$count" ] || fail "after the restart $saved messages are archived, want $count"
if grep -qF "$DEMO_PASSWORD" "$tmp/devserve.log" "$tmp/devserve-earlier.log" "$tmp/server.log"; then
  fail "the demo password reached a log"
fi
echo "devserve_demo: ok ($count messages)"
