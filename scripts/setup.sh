#!/usr/bin/env bash
# Installs the Debian packages that Korvane needs to build, test and run.
# Installs only what is missing. Needs root (or sudo) when something is missing.
set -euo pipefail

PACKAGES=(
  # build and test tools
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # stored-value cipher (DES, MD5, Base64)
  nettle-dev
  # database log
  libsqlite3-dev sqlite3
  # ODBC data sources (the SQLite driver serves the tests' data source)
  unixodbc-dev unixodbc odbcinst libsqliteodbc
  # windows (Qt Widgets; tests run on the offscreen platform)
  qt6-base-dev libgl-dev
  # network clients: HTTP, SMTP, POP3, IMAP, FTP, SOCKS 5 and LDAP; the DNS resolver
  libcurl4-openssl-dev libldap-dev libc-ares-dev
  # event log (systemd journal) and the script check's interpreter
  libsystemd-dev duktape-dev
  # the journal back end's tests write real journal files with it
  systemd-journal-remote
  # the demo's small TCP listener
  python3
  # faster rebuilds
  ccache
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present."
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "setup: these Debian packages are missing and installing them needs root:" >&2
  echo "  ${missing[*]}" >&2
  echo "setup: run this script as root, or install them with: apt-get install ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done."
