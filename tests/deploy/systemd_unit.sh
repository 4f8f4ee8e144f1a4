#!/usr/bin/env bash
# Checks deploy/systemd/oskrel-relay.service with `systemd-analyze verify`.
# Usage: systemd_unit.sh UNIT_FILE DEFAULT_ENV_FILE RELAY_BINARY
#
# verify wants the ExecStart binary and the EnvironmentFile to exist, so a
# copy of the unit points at the built binary and the shipped environment
# file; nothing else changes. It exits 0 even for unknown keys or bad values
# (it only warns), so any output at all is a failure too. No running
# systemd is needed.
set -euo pipefail
unit=$1 env_file=$2 binary=$3

command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing: install Debian's systemd" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -q '^ExecStart=/usr/bin/oskrel-relay ' "$unit" || { echo "ExecStart does not run /usr/bin/oskrel-relay" >&2; exit 1; }
grep -q '^EnvironmentFile=/etc/default/oskrel-relay$' "$unit" || { echo "EnvironmentFile is not /etc/default/oskrel-relay" >&2; exit 1; }
sed -e "s#/usr/bin/oskrel-relay#$binary#" -e "s#/etc/default/oskrel-relay#$env_file#" "$unit" >"$work/oskrel-relay.service"

status=0
output=$(systemd-analyze verify --man=no "$work/oskrel-relay.service" 2>&1) || status=$?
if [[ $status -ne 0 || -n $output ]]; then
  echo "systemd-analyze verify failed (status $status):" >&2
  echo "$output" >&2
  exit 1
fi

# What systemd makes of the hardening, as its own parser reads the unit.
security=$(systemd-analyze security --offline=true --no-pager "$work/oskrel-relay.service" 2>&1) || true
for setting in NoNewPrivileges= ProtectSystem= ProtectHome= DynamicUser= ; do
  if grep -F "$setting" <<<"$security" | grep -q '✗'; then
    echo "systemd-analyze security: $setting is not in effect:" >&2
    grep -F "$setting" <<<"$security" >&2
    exit 1
  fi
done
echo "systemd-analyze verify: clean"
