#!/usr/bin/env bash
# The real desktop window on an archive with mail, under Xvfb: vellumark-server on
# loopback, the private Dovecot's test mailbox filled over IMAP, an archive created and
# the mailbox archived through vellumark-devserve's local API on the same state
# database and secret-store entry; then the desktop program starts on them, unlocks
# silently from the secret store and shows the mail browser with the archived
# messages (window-mail.png). Needs the private services of scripts/with-services
# (it starts them when the caller has none).
#   window_archive.sh <vellumark> <x11probe> <vellumark-devserve> <vellumark-server> <output folder>
set -euo pipefail
app=$1 probe=$2 devserve=$3 server=$4 out=$5
root=$(cd "$(dirname "$0")/../../.." && pwd)
title=Vellumark

if [ -z "${VL_SMOKE_INNER:-}" ]; then
  if [ -z "${VL_TEST_SECRET_SERVICE:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${IMAP_HOST:-}" ]; then
    exec env -u VL_SERVICES_INNER bash "$root/scripts/with-services" bash "$0" "$@"
  fi
  tmp=$(mktemp -d /tmp/vl-window.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$out"
  status=0
  VL_SMOKE_INNER=1 VL_SMOKE_TMP=$tmp xvfb-run -a -s '-screen 0 1600x1000x24' "$0" "$@" || status=$?
  if [ $status -ne 0 ]; then
    for log in server devserve app; do
      [ -f "$tmp/$log.log" ] && { echo "--- $log log (last lines)"; tail -n 80 "$tmp/$log.log"; }
    done
  fi
  exit $status
fi

tmp=$VL_SMOKE_TMP
keychain=vellumark-window-$$
mkdir -p "$tmp/home/Downloads" "$tmp/server"
export HOME=$tmp/home
# Public services the program asks are sent to a closed loopback port: the test talks
# to nothing beyond this machine.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:fast_unwind_on_malloc=1

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  secret-tool clear service "$keychain" 2>/dev/null || true
}
trap cleanup EXIT

fail() { echo "window_archive: FAIL: $*" >&2; exit 1; }
wait_for() {
  local limit=$1 what=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "timed out after ${limit}s waiting for: $what"
    sleep 0.5
  done
}
# The address a program printed ("listening on URL" / "serving URL").
address() { sed -n "s/.*$2 \(http:\/\/127\.0\.0\.1:[0-9]*\).*/\1/p" "$1" | head -n 1; }
post() { curl -sS --fail-with-body -X POST -H 'Content-Type: application/json' --data "$2" "$api$1"; }
json() { python3 -c "import json,sys; v=json.load(sys.stdin); print(eval(sys.argv[1], {'v': v}))" "$1"; }

# The mailbox: three messages in the inbox, one in Sent, the rest empty.
python3 - <<'EOF'
import imaplib, os, ssl, time
ctx = ssl.create_default_context(cafile=os.environ["IMAP_CA"])
m = imaplib.IMAP4_SSL(os.environ["IMAP_HOST"], int(os.environ["IMAPS_PORT"]), ssl_context=ctx)
m.login(os.environ["IMAP_USER2"] + "@example.test", os.environ["IMAP_PASSWORD2"])
for line in m.list()[1]:
    name = line.decode().rsplit(' "/" ', 1)[1].strip('"')
    if int(m.select('"%s"' % name)[1][0]) > 0:
        m.store("1:*", "+FLAGS.SILENT", "(\\Deleted)")
        m.expunge()
    m.close()
to = os.environ["IMAP_USER2"] + "@example.test"
mail = [
    ("INBOX", "Bea Stone <bea@example.test>", "Quarterly figures", 3, "Hello,\r\nthe quarterly figures are in the shared folder.\r\nBea"),
    ("INBOX", "News Desk <news@example.test>", "Spring newsletter", 2, "Spring sale: everything half price."),
    ("INBOX", "Dan Reed <dan@example.test>", "Lunch on Friday", 1, "Shall we meet at noon?\r\nDan"),
    ("Sent", to, "Re: Lunch on Friday", 0.5, "Noon suits me."),
]
for folder, sender, subject, hours, body in mail:
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(time.time() - hours * 3600))
    raw = f"From: {sender}\r\nTo: {to}\r\nSubject: {subject}\r\nDate: {date}\r\nMessage-ID: <{hours}.window@example.test>\r\n\r\n{body}\r\n"
    m.append(folder, "(\\Seen)", None, raw.encode())
m.logout()
EOF

"$server" --listen 127.0.0.1:0 --data "$tmp/server" >"$tmp/server.log" 2>&1 &
pids+=($!)
wait_for 60 "the server's address" grep -q "listening on http" "$tmp/server.log"
server_url=$(address "$tmp/server.log" "listening on")

# The archive and its mail, through the development server on the same state and secrets.
export VL_STATE=$tmp/state.db VL_SERVER=$server_url VL_KEYCHAIN=$keychain VL_LOG_REQUESTS=1
VL_DEV_IMAP="$IMAP_HOST:$IMAPS_PORT" SSL_CERT_FILE=$IMAP_CA "$devserve" --listen 127.0.0.1:0 >"$tmp/devserve.log" 2>&1 &
dev_pid=$!
pids+=("$dev_pid")
wait_for 60 "the development server's address" grep -q "serving http" "$tmp/devserve.log"
api=$(address "$tmp/devserve.log" serving)
api=${api%/}
post /onboard "{\"Email\":\"owner.$$@example.com\",\"Password\":\"correct horse battery\"}" >/dev/null
post /connectAccount "{\"Email\":\"$IMAP_USER2@example.test\",\"DisplayName\":\"Test mailbox\",\"Password\":\"$IMAP_PASSWORD2\"}" >/dev/null
archived() { [ "$(post /status '{}' | json 'int(not v["sync"]["active"] and v["sync"].get("saved") == 4)')" = 1 ]; }
wait_for 180 "the mailbox to be archived" archived
kill "$dev_pid"
wait "$dev_pid" 2>/dev/null || true

# The desktop program on that archive: a silent unlock, then the mail browser.
# The account's address is the private Dovecot's, whose certificate SSL_CERT_FILE names:
# the program's own archiving run reaches it as well.
VL_UPDATE_URL=http://127.0.0.1:9/ SSL_CERT_FILE=$IMAP_CA "$app" >"$tmp/app.log" 2>&1 &
pids+=($!)
wait_for 180 "the mail browser's message list" grep -q "POST /messages 200" "$tmp/app.log"
! grep -q "POST /unlock" "$tmp/app.log" || fail "the program asked for the password"
window_is() { [ "$("$probe" state "$title")" = "$1" ]; }
wait_for 60 "the window to be shown" window_is viewable
# The list has painted once the window's middle column is no longer one flat colour.
painted() {
  import -window root "$tmp/shot.png" 2>/dev/null &&
    [ "$(/usr/bin/convert "$tmp/shot.png" -crop 380x600+360+60 +repage -format '%[fx:standard_deviation>0.02]' info:)" = 1 ]
}
wait_for 120 "the mail browser to paint" painted
# The program's archiving run at start finds nothing new and ends within moments.
sleep 5
import -window root -crop 1240x820+0+0 +repage "$out/window-mail.png"
echo "window_archive: screenshot in $out/window-mail.png"
if grep -q "POST /messageBody" "$tmp/app.log"; then fail "a message was opened without a click"; fi
echo "window_archive: ok"
