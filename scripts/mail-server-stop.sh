#!/usr/bin/env bash
# mail-server-stop.sh DIR [fast] -- stops what mail-server-start.sh DIR started: SIGTERM to
# both daemons (Dovecot's master takes about a second), or SIGKILL to both process groups
# (fast). Waits until they are gone; a zombie counts as gone. DIR itself stays.
set -uo pipefail
D=$(realpath -m "$1"); SIG=TERM; G=
[ "${2:-}" = fast ] && { SIG=KILL; G=-; }  # both daemons lead their own process group
S=$(cat "$D/smtpd.pid" 2>/dev/null || true); M=$(cat "$D/run/master.pid" 2>/dev/null || true)
for p in $S $M; do kill -$SIG -- $G$p 2>/dev/null; done
alive() { [ -e /proc/$1 ] && ! grep -q '^State:.*zombie' /proc/$1/status 2>/dev/null; }
i=0
for p in $S $M; do
  while alive $p; do
    i=$((i + 1)); [ $i -lt 500 ] || { echo "pid $p still running" >&2; exit 1; }
    sleep 0.02
  done
done
rm -f "$D/smtpd.pid" "$D/run/master.pid"
