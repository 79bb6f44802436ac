#!/usr/bin/env bash
# Smoke test of the real desktop program under Xvfb with a private D-Bus session:
# the window appears and shows the interface, whose script reaches the local API; the
# tray item is exported on the bus; closing the window hides it while the process
# keeps running; the tray's left click shows it again and hides it when it is focused;
# a second start hands over to the running instance; "Quit" in the tray menu ends the
# program. Without a tray host (a desktop with no tray), closing the window quits, as
# nothing would bring it back. With a window manager (openbox) running, as on a desktop, the window has one
# title bar: the window manager's frame around it, and none drawn by the program or by
# the interface (window-titlebar.png shows it).
#   window_smoke.sh <vellumark> <x11probe> <output folder for the screenshot> <trayhost>
set -euo pipefail
app=$1 probe=$2 out=$3 trayhost=$4
title=Vellumark

if [ -z "${VL_SMOKE_INNER:-}" ]; then
  tmp=$(mktemp -d /tmp/vl-smoke.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  export XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config
  export XDG_RUNTIME_DIR=$tmp/run VL_SMOKE_TMP=$tmp
  mkdir -p "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$out"
  chmod 700 "$XDG_RUNTIME_DIR"
  status=0
  VL_SMOKE_INNER=1 xvfb-run -a -s '-screen 0 1600x1000x24' \
    dbus-run-session -- "$0" "$@" || status=$?
  if [ $status -ne 0 ] && [ -f "$tmp/app.log" ]; then
    echo "--- program log"; cat "$tmp/app.log"
  fi
  exit $status
fi

tmp=$VL_SMOKE_TMP
export VL_STATE=$tmp/state.db VL_SERVER=http://127.0.0.1:9 VL_KEYCHAIN=vellumark-smoke
export VL_UPDATE_URL=http://127.0.0.1:9/
export VL_LOG_REQUESTS=1
# Public services the program asks (the interface language's country lookup) are sent
# to a closed loopback port: the test talks to nothing beyond this machine.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 no_proxy=127.0.0.1,localhost
# Leak reports of the toolkit's own caches are no finding of this program; without leak
# checks, fast unwinding keeps the toolkit's many allocations quick enough to start.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:fast_unwind_on_malloc=1

fail() { echo "window_smoke: FAIL: $*" >&2; exit 1; }
# wait_for SECONDS DESCRIPTION COMMAND...: polls the command until it succeeds.
wait_for() {
  local limit=$1 what=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "timed out after ${limit}s waiting for: $what"
    sleep 0.5
  done
}
window_is() { [ "$("$probe" state "$title")" = "$1" ]; }
alive() { kill -0 "$pid" 2>/dev/null; }

# A database that cannot be opened ends the start with the program's log line.
status=0
VL_STATE=$tmp timeout 60 "$app" 2>"$tmp/fatal.log" || status=$?
[ $status -eq 1 ] || fail "unopenable database: exit status $status"
grep -q "vellumark-desktop: open state db: " "$tmp/fatal.log" ||
  fail "unopenable database: $(cat "$tmp/fatal.log")"

# A tray host, as on a desktop with a tray: closing the window then only hides it.
"$trayhost" >"$tmp/trayhost.log" 2>&1 &
host_pid=$!
wait_for 30 "the tray host" grep -q ready "$tmp/trayhost.log"

"$app" >"$tmp/app.log" 2>&1 &
pid=$!
item=org.kde.StatusNotifierItem-$pid-1

wait_for 180 "the page's request to the local API" grep -q "POST /status 200" "$tmp/app.log"
grep -q "GET / 200" "$tmp/app.log" || fail "the start page was not loaded"
grep -Eq "GET /assets/[^ ]+\.js 200" "$tmp/app.log" || fail "the interface's script was not loaded"
wait_for 60 "the window to be shown" window_is viewable
icon=$("$probe" icon "$title")
[ "$icon" != none ] || fail "the window has no icon"

# The tray item and its menu on the bus.
wait_for 60 "the tray item on the bus" \
  sh -c "gdbus introspect --session --dest $item --object-path /StatusNotifierItem 2>/dev/null | grep -q 'interface org.kde.StatusNotifierItem'"
tooltip=$(gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip)
case $tooltip in *"'$title'"*) ;; *) fail "tooltip is $tooltip" ;; esac
layout=$(gdbus call --session --dest "$item" --object-path /MenuBar \
  --method com.canonical.dbusmenu.GetLayout 0 -- -1 '[]')
case $layout in *"'Open $title'"*"'Sync now'"*"'Lock'"*"separator"*"'Quit'"*) ;; *) fail "menu is $layout" ;; esac

# The page has painted once the window is no longer one flat colour.
painted() {
  import -window root "$tmp/shot.png" 2>/dev/null &&
    [ "$(/usr/bin/convert "$tmp/shot.png" -crop 1240x820+0+0 +repage -format '%[fx:standard_deviation>0.02]' info:)" = 1 ]
}
wait_for 120 "the interface to paint" painted
sleep 1
import -window root "$out/window-smoke.png"
echo "window_smoke: screenshot in $out/window-smoke.png"

# One title bar: under a window manager (openbox, which takes over the window already
# shown, as at a desktop's start), the manager's frame holds the window below its own
# title bar, and the program draws no decorations of its own inside the window. The
# manager is stopped again, so the steps below run as before.
if command -v openbox >/dev/null 2>&1; then
  openbox --sm-disable >"$tmp/wm.log" 2>&1 &
  wm_pid=$!
  framed() {
    frame=$("$probe" frame "$title")
    [ "$(sed -n 's/.*top=\([0-9]*\).*/\1/p' <<<"$frame")" -ge 10 ]
  }
  wait_for 60 "a native title bar above the window" framed
  echo "window_smoke: frame $frame"
  case $frame in *csd=0*) ;; *) fail "the program draws decorations of its own ($frame)" ;; esac
  sleep 1
  import -window root "$out/window-titlebar.png"
  echo "window_smoke: title bar screenshot in $out/window-titlebar.png"
  kill "$wm_pid"
  wait "$wm_pid" 2>/dev/null || true
  wait_for 30 "the window to be shown without the window manager" window_is viewable
else
  echo "window_smoke: openbox missing: the title bar is not checked" >&2
fi

# Closing hides the window; the program and its tray item stay.
"$probe" close "$title"
wait_for 30 "the window to hide after close" window_is unmapped
alive || fail "the program ended when its window was closed"
gdbus introspect --session --dest "$item" --object-path /StatusNotifierItem >/dev/null ||
  fail "the tray item vanished when the window was closed"

# A left click on the tray icon shows the hidden window.
gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
  --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
wait_for 30 "the window to show after a tray click" window_is viewable

# A left click on the shown, focused window hides it. The window takes the focus when
# shown; until the toolkit has seen that, a click only shows it again, so click again.
click_hides() {
  gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
    --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
  local _
  for _ in 1 2 3 4; do
    window_is unmapped && return 0
    sleep 0.5
  done
  return 1
}
wait_for 60 "a tray click to hide the focused window" click_hides
alive || fail "the program ended when a tray click hid the window"

# A second start shows the running instance's window and ends.
timeout 60 "$app" >"$tmp/second.log" 2>&1 || fail "second start failed: $(cat "$tmp/second.log")"
wait_for 30 "the second start to show the window" window_is viewable
alive || fail "the first instance ended on a second start"

# "Quit" (menu entry 5: Open, Sync now, Lock, a separator, Quit) ends the program with
# status 0.
gdbus call --session --dest "$item" --object-path /MenuBar \
  --method com.canonical.dbusmenu.Event 5 clicked '<int32 0>' 0 >/dev/null
wait_for 60 "the program to end after Quit" sh -c "! kill -0 $pid 2>/dev/null"
status=0
wait "$pid" || status=$?
[ $status -eq 0 ] || fail "the program ended with status $status"

# Without a tray host, closing the window ends the program.
kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
"$app" >"$tmp/app2.log" 2>&1 &
pid=$!
wait_for 180 "the window without a tray host" window_is viewable
"$probe" close "$title"
wait_for 60 "the program to end when its window closes without a tray" sh -c "! kill -0 $pid 2>/dev/null"
status=0
wait "$pid" || status=$?
[ $status -eq 0 ] || fail "the program ended with status $status after closing without a tray"
echo "window_smoke: ok"
