#!/usr/bin/env bash
# Builds Korvane and writes pictures of its configuration window, every window
# it opens, every page of the options dialog and every page of each of the
# thirteen monitor dialogs, in English and German, into the folder given
# (default: ./screenshots), so the whole window can be reviewed from them. The window runs on the offscreen
# platform against a throw-away installation with its own registry store, so
# it needs no display and touches no settings of the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-screenshots}")
./scripts/build.sh >/dev/null
build=$PWD/build

inst=$(mktemp -d /tmp/korvane-shots.XXXXXX)
trap 'rm -rf "$inst"' EXIT
mkdir -p "$inst/Log" "$inst/Localization" "$inst/services" "$inst/runtime"
chmod 700 "$inst/runtime"
cp common/localization/Language_en.txt common/localization/Language_de.txt "$inst/Localization/"
export KORVANE_REGISTRY=$inst/registry.ini
cat > "$KORVANE_REGISTRY" <<INI
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Korvane]
AppPath=$inst/
MonFile=$inst/monitors.mon
Language=english
ServiceManager=builtin
ServiceFolder=$inst/services
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvik\\Textora]
AppPath=$inst/textora/
INI
# A few monitors, so the list shows what it looks like in use.
{
  printf '[0]\r\nMonitoryType=SERVICE\r\nDisplayName=Mail Transfer Agent\r\nCheckInterval=5 minute(s)\r\nEMailNotification=1\r\nStatus=OK\r\nAlerts=0\r\n'
  printf '[0Schedule]\r\n0=7, 00:00 - 23:59\r\n'
  printf '[1]\r\nMonitoryType=HOST\r\nHost=db.example.org\r\nHostType=Other\r\nPort=5432\r\nTCPConnection=1\r\nCheckInterval=1 minute(s)\r\nSMSNotification=1\r\nStatus=Offline\r\nAlerts=3\r\n'
  printf '[1Schedule]\r\n0=7, 00:00 - 23:59\r\n'
  printf '[2]\r\nMonitoryType=DRIVE\r\nDrive=/\r\nFreeSpace=500\r\nSizeValue=Megabytes\r\nCheckInterval=1 hour(s)\r\nStatus=OK\r\nAlerts=0\r\n'
  printf '[2Schedule]\r\n0=7, 00:00 - 23:59\r\n'
  printf '[3]\r\nMonitoryType=DIRECTORY\r\nDirectory=/var/spool/jobs\r\nAlertFileCount=1\r\nFileCount=100\r\nCheckInterval=10 minute(s)\r\nStatus=Failed\r\nAlerts=1\r\n'
  printf '[3Schedule]\r\n0=7, 00:00 - 23:59\r\n'
} > "$inst/monitors.mon"
mkdir -p "$out"
# The offscreen platform notes for every dialog that it cannot pass size
# hints on; that note says nothing about the pictures.
XDG_RUNTIME_DIR=$inst/runtime QT_QPA_PLATFORM=offscreen "$build/window/Korvane" --screenshots "$out" \
  2> >(grep -v 'does not support propagateSizeHints' >&2)
echo "screenshots: $(ls "$out" | wc -l) pictures in $out"
