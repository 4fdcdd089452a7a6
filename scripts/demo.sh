#!/usr/bin/env bash
# Builds Korvane and runs the monitoring engine on a throw-away installation:
# its own registry store, installation folder and ODBC settings in a temporary
# folder, and a pass every second. It watches a service of Korvane's built-in
# supervisor (stopped halfway, so its check fails), an ODBC data source on the
# SQLite driver and one that does not exist, and a check script (made to
# fail halfway), prints the statuses as they change, then shows the text log
# and the HTML report. Everything it started is stopped and the folder removed
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
build=$PWD/build

demo=$(mktemp -d /tmp/korvane-demo.XXXXXX)
engine_pid=
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null || true
  "$build/engine/korvane_demo_service" stop "Demo Sleeper" >/dev/null 2>&1 || true
  rm -rf "$demo"
}
trap cleanup EXIT

mkdir -p "$demo/Log" "$demo/Localization" "$demo/services" "$demo/www" "$demo/odbc"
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
{
  monitor 0 SERVICE DisplayName "Demo Sleeper"; schedule 0
  monitor 1 SQL UserDSN DemoBooks; schedule 1
  monitor 2 SQL UserDSN NoSuchSource; schedule 2
  monitor 3 SCRIPT ScriptFile "$demo/check.js"; schedule 3
} > "$demo/monitors.ini"
echo 'function CheckFunction() { return true; }' > "$demo/check.js"

"$build/engine/korvane_demo_service" start "Demo Sleeper"
echo "== service \"Demo Sleeper\" started; KorvaneEngine runs a pass every second"
"$build/engine/KorvaneEngine" > "$demo/console.txt" 2>&1 &
engine_pid=$!

statuses() {
  tr -d '\r' < "$demo/monitors.ini" | awk -F= '
    /^\[[0-9]+\]$/ { sec = substr($0, 2, length($0) - 2) }
    $1 == "DisplayName" || $1 == "UserDSN" { what[sec] = $2 }
    $1 == "ScriptFile" { n = split($2, p, "/"); what[sec] = p[n] }
    $1 == "Status" { st[sec] = $2 } $1 == "Alerts" { al[sec] = $2 }
    END { for (s = 0; s in what; s++) printf "  monitor %d %-14s status %-12s alerts %s\n", s, what[s], st[s], al[s] }'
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
echo "== stopping the service halfway; the check script now returns false"
echo 'function CheckFunction() { return false; }' > "$demo/check.js"
"$build/engine/korvane_demo_service" stop "Demo Sleeper"
watch_for 4

kill -TERM "$engine_pid"
status=0; wait "$engine_pid" || status=$?
engine_pid=
echo "== KorvaneEngine ended on SIGTERM with exit code $status"
echo "== text log ($demo/Log/Kv_LogFile.log)"
iconv -f WINDOWS-1252 -t UTF-8 "$demo/Log/Kv_LogFile.log"
echo "== HTML report ($demo/www/status.htm)"
iconv -f WINDOWS-1252 -t UTF-8 "$demo/www/status.htm" | tr -d '\r'
