#!/usr/bin/env bash
# Runs the browser tests against the real programs (npm run e2e:live) with the
# private Secret Service of scripts/with-services: the one of the calling run when
# it already has one (scripts/test runs ctest inside it), else a new one.
#   run.sh <scripts/with-services> <npm>
set -euo pipefail
with_services=$1
npm=$2
cd "$(dirname "$0")/../.."
if [ -n "${VL_TEST_SECRET_SERVICE:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec "$npm" run e2e:live --silent
fi
exec env -u VL_SERVICES_INNER bash "$with_services" "$npm" run e2e:live --silent
