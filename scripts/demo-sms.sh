#!/usr/bin/env bash
# Builds Korvane and sends one SMS alert through the SMS gateway to a
# simulated GSM modem, on a throw-away gateway folder with its own registry
# store: a request file appears in SMS/Out/, the gateway daemon TextoraDaemon
# starts the sender TextoraPanel, which talks to the modem and deletes the
# request.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--no-build" ]; then ./scripts/build.sh; fi
bin=build/delivery

demo=$(mktemp -d)
modem_pid=""
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "$modem_pid" ] && kill "$modem_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

export KORVANE_REGISTRY="$demo/registry.ini"
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Textora]\r\nAppPath=%s/\r\n' "$demo" >"$KORVANE_REGISTRY"
mkdir -p "$demo/SMS/Out"
cp "$bin/TextoraPanel" "$demo/SMS/TextoraPanel"

"$bin/simulator/KorvaneModemSim" >"$demo/modem.txt" &
modem_pid=$!
for _ in $(seq 50); do [ -s "$demo/modem.txt" ] && break; sleep 0.1; done
port=$(head -n 1 "$demo/modem.txt")
printf '[SMS]\r\nPort=%s\r\n' "$port" >"$demo/SMS/SMS.ini"
echo "Simulated modem on $port"

"$bin/TextoraDaemon" &
daemon_pid=$!

# An alert as the engine writes it: under a temporary name, then renamed.
request="$(date +%H_%M_%S)$RANDOM.sms"
printf '[SMS]\r\nRecipientNumber=+491711234567\r\nMessageText=KvMon: service "cron" on host gate failed\r\n' \
  >"$demo/SMS/Out/.$request.tmp"
mv "$demo/SMS/Out/.$request.tmp" "$demo/SMS/Out/$request"
echo "Request SMS/Out/$request written; waiting for the gateway"

for _ in $(seq 300); do
  [ -z "$(ls -A "$demo/SMS/Out")" ] && grep -q 'SendSMS' "$demo/SMS/sms.log" 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
echo
echo "== SMS/sms.log"
tr -d '\r' <"$demo/SMS/sms.log"
echo
echo "== what the modem received"
tail -n +2 "$demo/modem.txt"
echo
echo "== SMS/Out: $(ls -A "$demo/SMS/Out" | wc -l) request(s) left"
grep -q 'SendSMSSuccess' "$demo/SMS/sms.log"
