#!/usr/bin/env bash
# The device on a real mail server, measured through a private Dovecot + OpenSMTPD:
#  1. device to device: MESSAGES (default 1000) sent with SendInBody to the device's own
#     address, out by SMTP submission, in over IMAP, to the DeliveryCallback: messages per
#     second and the p50/p99 from SendInBody to DeliveryCallback; then, on the same server,
#     a plain libetpan client sending and fetching as many, beside them as their baseline
#     (the table is printed and its figures join build/bench-results.json);
#  2. the simulator in server mode: the same count to the far end and back (two crossings).
# Skipped, with a line saying so, where the servers cannot start.
set -uo pipefail
cd "$(dirname "$0")/.."
sim=build/release/tools/tarnmail-sim
messages=${MESSAGES:-1000}
if [ ! -x "$sim" ]; then
  echo "mail-server bench skipped: no $sim (make bench builds it)"; exit 0
fi
if ! command -v dovecot >/dev/null || ! command -v smtpd >/dev/null || [ "$(id -u)" -ne 0 ]; then
  echo "mail-server bench skipped: Dovecot/OpenSMTPD missing or not root (scripts/install-deps.sh)"
  exit 0
fi
log=$(mktemp)
bench=build/release/bench/tarnmail_mailserver_bench
[ -x "$bench" ] && "$bench" "$messages" build/bench-results.json 2>/dev/null
out=$("$sim" --server auto --messages "$messages" --in-flight 64 --partial 0 --forms 8bit \
      --timeout 600000 2>"$log")
status=$?
if grep -q "mail server could not start" "$log"; then
  rm -f "$log"
  echo "mail-server bench skipped: the servers could not start here"; exit 0
fi
rm -f "$log"
echo "$out"
wall=$(echo "$out" | sed -n 's/.* ms on the run.s clock, \([0-9.]*\) s wall/\1/p')
answered=$(echo "$out" | awk '$1 == "answered" {print $2}')
p50=$(echo "$out" | awk '/round trip, median/ {print $4}')
p99=$(echo "$out" | awk '/round trip, p99/ {print $4}')
if [ -n "$wall" ] && [ -n "$answered" ]; then
  rate=$(awk -v n="$answered" -v s="$wall" 'BEGIN { printf "%.1f", n / s }')
  echo "mail server, device to far end and back: $answered answers in $wall s = $rate msg/s;" \
       "SendInBody -> DeliveryCallback p50 $p50 ms, p99 $p99 ms"
fi
exit $status
