#!/usr/bin/env bash
# Builds Korvane and runs the monitoring engine on a throw-away installation:
# its own registry store, installation folder and ODBC settings in a temporary
# folder, and a pass every second. It watches a service of Korvane's built-in
# supervisor (stopped halfway, so its check fails), an ODBC data source on the
# SQLite driver and one that does not exist, a log file (changed halfway and
# then holding "ERROR"), a spool folder (more than two jobs halfway), a TCP
# port the demo opens and one that nothing listens on (host monitors), and a
# check script (made to fail halfway), prints the statuses as they change,
# then shows the text log and the HTML report. The service monitor has a
# restart action, which brings the service back, and an SMS recipient, whose
# alert request lands in the SMS gateway's outgoing folder. Everything it
# started is stopped and the folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
build=$PWD/build

demo=$(mktemp -d /tmp/korvane-demo.XXXXXX)
engine_pid=
listener_pid=
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null || true
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null && wait "$listener_pid" 2>/dev/null || true
  "$build/engine/korvane_demo_service" stop "Demo Sleeper" >/dev/null 2>&1 || true
  rm -rf "$demo"
}
trap cleanup EXIT

mkdir -p "$demo/Log" "$demo/Localization" "$demo/services" "$demo/www" "$demo/odbc" "$demo/spool"
cp common/localization/Language_en.txt common/localization/Language_de.txt "$demo/Localization/"
cp "$build/common/log_template.db" "$demo/Log/log.db"
export KORVANE_REGISTRY=$demo/registry.ini
cat > "$KORVANE_REGISTRY" <<INI
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Korvane]
AppPath=$demo/
MonFile=$demo/monitors.ini
Language=english
ServiceManager=builtin
ServiceFolder=$demo/services
PassPeriod=1000
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Textora]
AppPath=$demo/textora/
INI
printf '[General]\r\nUseLog=1\r\nLogFileSize=1000\r\n[Summary]\r\nGenerateSummary=1\r\nSummaryFile=%s\r\n' \
  "$demo/www/status.htm" > "$demo/Korvane.ini"
printf '[Service]\nName=demosleeper\nDisplayName=Demo Sleeper\nProgram=/bin/sleep\nStartType=3\n[Arguments]\n1=600\n' \
  > "$demo/services/demosleeper.service"

# ODBC: the SQLite driver with one real data source.
export ODBCSYSINI=$demo/odbc ODBCINI=$demo/odbc/odbc.ini
printf '[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n' > "$demo/odbc/odbcinst.ini"
printf '[DemoBooks]\nDriver=SQLite3\nDatabase=%s\n' "$demo/books.db" > "$ODBCINI"

monitor() {  # index type key value
  printf '[%s]\r\nMonitoryType=%s\r\n%s=%s\r\nCheckInterval=1 minute(s)\r\nScheduleMonitoring=1\r\nNotifiyBackups=1\r\n' "$@"
}
schedule() { printf '[%sSchedule]\r\n0=7, 00:00 - 23:59\r\n' "$1"; }
# The corrective action: restart the service (stored enciphered).
restart_action=$("$build/engine/korvane_encipher_text" \
  "$(printf 'SERVICE:Demo Sleeper\xc2\xa4Computer:\xc2\xa4Username:\xc2\xa4Password:\xc2\xa4Ctrl:2')")
# Host monitors: a TCP port on 127.0.0.1 that a small listener opens, and one
# that nothing listens on.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
open_port=$(free_port)
closed_port=$(free_port)
python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16)
while True: s.accept()[0].close()' "$open_port" &
listener_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$open_port") 2>/dev/null && break; sleep 0.05; done
host() {  # index port
  printf 'HostType=Other\r\nTCPConnection=1\r\nPort=%s\r\nTimeOut=2\r\n' "$2"
}
{
  monitor 0 SERVICE DisplayName "Demo Sleeper"
  printf 'ACTION1=%s\r\nSMSRecipients=+4917012345\r\n' "$restart_action"; schedule 0
  monitor 1 SQL UserDSN DemoBooks; schedule 1
  monitor 2 SQL UserDSN NoSuchSource; schedule 2
  monitor 3 FILE Filename "$demo/app.log"
  printf 'NotificationFileSize=1\r\nNotifyContainsString=1\r\nAlertString=ERROR\r\nCaseSensitive=1\r\n'; schedule 3
  monitor 4 DIRECTORY Directory "$demo/spool"
  printf 'AlertFileCount=1\r\nFileFilter=*.job\r\nFileCount=2\r\n'; schedule 4
  monitor 5 HOST Host 127.0.0.1; host 5 "$open_port"; schedule 5
  monitor 6 HOST Host 127.0.0.1; host 6 "$closed_port"; schedule 6
  monitor 7 SCRIPT ScriptFile "$demo/check.js"; schedule 7
} > "$demo/monitors.ini"
echo "started" > "$demo/app.log"
touch "$demo/spool/1.job"
echo 'function CheckFunction() { return true; }' > "$demo/check.js"

"$build/engine/korvane_demo_service" start "Demo Sleeper"
echo "== service \"Demo Sleeper\" started; KorvaneEngine runs a pass every second"
"$build/engine/KorvaneEngine" > "$demo/console.txt" 2>&1 &
engine_pid=$!

statuses() {
  tr -d '\r' < "$demo/monitors.ini" | awk -F= '
    /^\[[0-9]+\]$/ { sec = substr($0, 2, length($0) - 2) }
    $1 == "DisplayName" || $1 == "UserDSN" || $1 == "Filename" || $1 == "Directory" || $1 == "ScriptFile" { n = split($2, p, "/"); what[sec] = p[n] }
    $1 == "Host" { host[sec] = $2 } $1 == "Port" { what[sec] = host[sec] ":" $2 }
    $1 == "Status" { st[sec] = $2 } $1 == "Alerts" { al[sec] = $2 }
    END { for (s = 0; s in what; s++) printf "  monitor %d %-16s status %-12s alerts %s\n", s, what[s], st[s], al[s] }'
}
watch_for() {  # seconds
  local last= now
  for _ in $(seq $(( $1 * 4 ))); do
    now=$(statuses)
    if [ "$now" != "$last" ]; then date +%T; echo "$now"; last=$now; fi
    sleep 0.25
  done
}
watch_for 4
echo "== stopping the service halfway (its restart action brings it back), writing ERROR into app.log, three jobs into spool/; the check script now returns false"
echo 'function CheckFunction() { return false; }' > "$demo/check.js"
"$build/engine/korvane_demo_service" stop "Demo Sleeper"
echo "ERROR: disk full" >> "$demo/app.log"
touch "$demo/spool/2.job" "$demo/spool/3.job"
watch_for 8

kill -TERM "$engine_pid"
status=0; wait "$engine_pid" || status=$?
engine_pid=
echo "== KorvaneEngine ended on SIGTERM with exit code $status"
echo "== text log ($demo/Log/Kv_LogFile.log)"
iconv -f WINDOWS-1252 -t UTF-8 "$demo/Log/Kv_LogFile.log"
echo "== SMS requests for the gateway ($demo/textora/SMS/Out)"
for request in "$demo"/textora/SMS/Out/*.sms; do
  [ -e "$request" ] || { echo "  (none)"; break; }
  echo "-- $(basename "$request")"; tr -d '\r' < "$request"
done
echo "== HTML report ($demo/www/status.htm)"
iconv -f WINDOWS-1252 -t UTF-8 "$demo/www/status.htm" | tr -d '\r'
