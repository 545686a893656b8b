#!/usr/bin/env bash
# make demo-mail: two applications talking through real mail. Starts a private Dovecot +
# OpenSMTPD in a temporary folder (scripts/mail-server-start.sh), runs tarnmail-echo as the
# user echo and tarnmail-sim as the user device against it, prints the simulator's summary,
# stops everything (also on Ctrl-C) and exits with the simulator's status. Extra arguments go
# to tarnmail-sim (e.g. scripts/demo-mail.sh -n 500).
set -uo pipefail
cd "$(dirname "$0")/.."
bin=${TARNMAIL_BIN:-build/release/tools}
for tool in tarnmail-sim tarnmail-echo; do
  [ -x "$bin/$tool" ] || { echo "demo-mail: no $bin/$tool (make demo-mail builds it)" >&2; exit 2; }
done
dir=$(mktemp -d /tmp/tarnmail-demo-mail-XXXXXX)
echo_pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$echo_pid" ]; then kill -TERM "$echo_pid" 2>/dev/null; wait "$echo_pid" 2>/dev/null; fi
  scripts/mail-server-stop.sh "$dir" fast >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'echo "demo-mail: interrupted" >&2; exit 130' INT TERM

# Three free ports in a row (bash's /dev/tcp: a port that answers is taken).
taken() { timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
base=
for try in $(seq 1 40); do
  p=$((26000 + (RANDOM % 1300) * 3))
  if ! taken $p && ! taken $((p + 1)) && ! taken $((p + 2)); then base=$p; break; fi
done
[ -n "$base" ] || { echo "demo-mail: no free ports" >&2; exit 1; }
if ! scripts/mail-server-start.sh "$dir" "$base" >"$dir/start.log" 2>&1; then
  echo "demo-mail: the mail servers could not start (needs root, scripts/install-deps.sh):" >&2
  cat "$dir/start.log" >&2
  exit 1
fi
echo "demo-mail: mail servers up in $dir (IMAP $base, SMTP $((base + 1)), submission $((base + 2)))"
"$bin/tarnmail-echo" --server "$dir" --user echo 2>"$dir/echo.log" &
echo_pid=$!
echo "demo-mail: tarnmail-echo answering as echo@localhost (pid $echo_pid)"
"$bin/tarnmail-sim" --server "$dir" --user device --far-end echo@localhost --partial 0 "$@"
status=$?
kill -TERM "$echo_pid" 2>/dev/null; wait "$echo_pid"; echo_pid=
tail -n 1 "$dir/echo.log"
exit $status
