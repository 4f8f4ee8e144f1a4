#!/usr/bin/env bash
# Checks deploy/systemd/oskrel-relay.service and oskrel-relay.socket with
# `systemd-analyze verify`, and what the two must agree on with each other,
# the environment file and the relay.
# Usage: systemd_unit.sh SERVICE_FILE SOCKET_FILE DEFAULT_ENV_FILE RELAY_BINARY
#
# verify wants the ExecStart binary and the EnvironmentFile to exist, so a
# copy of the service points at the built binary and the shipped environment
# file; nothing else changes. The socket is verified beside it, under its own
# name, so that each finds the other. verify exits 0 even for unknown keys or
# bad values (it only warns), so any output at all is a failure too. No
# running systemd is needed.
set -euo pipefail
service=$1 socket=$2 env_file=$3 binary=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || fail "systemd-analyze missing: install Debian's systemd"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The last value a unit file gives a key (later lines override earlier ones).
setting() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

grep -q '^ExecStart=/usr/bin/oskrel-relay ' "$service" || fail "ExecStart does not run /usr/bin/oskrel-relay"
grep -q '^EnvironmentFile=/etc/default/oskrel-relay$' "$service" || fail "EnvironmentFile is not /etc/default/oskrel-relay"
sed -e "s#/usr/bin/oskrel-relay#$binary#" -e "s#/etc/default/oskrel-relay#$env_file#" "$service" >"$work/oskrel-relay.service"
cp "$socket" "$work/oskrel-relay.socket"

status=0
output=$(systemd-analyze verify --man=no "$work/oskrel-relay.service" "$work/oskrel-relay.socket" 2>&1) || status=$?
if [[ $status -ne 0 || -n $output ]]; then
  echo "systemd-analyze verify failed (status $status):" >&2
  echo "$output" >&2
  exit 1
fi

# Socket activation: the service cannot run without its socket, is started
# after it, and tells systemd when it is ready; the socket listens where the
# environment file's default says the relay does.
[[ $(setting "$service" Type) == notify ]] || fail "service Type is '$(setting "$service" Type)', not notify"
[[ $(setting "$service" NotifyAccess) == main ]] || fail "NotifyAccess is not main"
grep -Eq '^Requires=(.* )?oskrel-relay\.socket( |$)' "$service" || fail "service does not Require oskrel-relay.socket"
grep -Eq '^After=(.* )?oskrel-relay\.socket( |$)' "$service" || fail "service is not ordered After oskrel-relay.socket"
[[ $(setting "$socket" WantedBy) == sockets.target ]] || fail "socket is not WantedBy sockets.target"
listen=$(setting "$socket" ListenStream)
default_listen=$(setting "$env_file" RELAY_LISTEN_ADDR)
[[ -n $listen && $listen == "$default_listen" ]] ||
  fail "socket ListenStream '$listen' differs from RELAY_LISTEN_ADDR '$default_listen' in $env_file"
backlog=$(setting "$socket" Backlog)
{ [[ $backlog =~ ^[0-9]+$ ]] && ((backlog >= 1024)); } || fail "socket Backlog '$backlog': restarts need a deep one"

# A stop must outlast the relay's own drain, or systemd kills it mid-drain.
drain=$("$binary" --help | sed -n 's/.*RELAY_DRAIN_SECONDS .*(default \([0-9]*\)).*/\1/p')
[[ -n $drain ]] || fail "the relay's --help names no RELAY_DRAIN_SECONDS default"
stop=$(setting "$service" TimeoutStopSec)
{ [[ $stop =~ ^([0-9]+)s$ ]] && ((BASH_REMATCH[1] > drain)); } || fail "TimeoutStopSec '$stop' is not above the ${drain} s drain"

# journald's default limit drops a busy relay's lines: the unit raises it.
burst=$(setting "$service" LogRateLimitBurst)
{ [[ $burst =~ ^[0-9]+$ ]] && ((burst > 10000)); } || fail "LogRateLimitBurst '$burst' is not above journald's default 10000"
[[ -n $(setting "$service" LogRateLimitIntervalSec) ]] || fail "no LogRateLimitIntervalSec"

# What systemd makes of the hardening, as its own parser reads the unit:
# every setting the unit makes is in effect.
security=$(systemd-analyze security --offline=true --no-pager "$work/oskrel-relay.service" 2>&1) || true
for setting in DynamicUser= NoNewPrivileges= ProtectSystem= ProtectHome= PrivateTmp= PrivateDevices= \
  ProtectKernelTunables= ProtectKernelModules= ProtectKernelLogs= ProtectControlGroups= ProtectClock= \
  ProtectHostname= ProtectProc= RestrictNamespaces= RestrictRealtime= RestrictSUIDSGID= LockPersonality= \
  MemoryDenyWriteExecute= SystemCallArchitectures= SystemCallFilter=~@privileged CapabilityBoundingSet= \
  AmbientCapabilities= NotifyAccess= 'RestrictAddressFamilies=~AF_PACKET'; do
  lines=$(grep -F "$setting" <<<"$security") || fail "systemd-analyze security says nothing of $setting:"$'\n'"$security"
  if grep -q '✗' <<<"$lines"; then
    fail "systemd-analyze security: $setting is not in effect:"$'\n'"$lines"
  fi
done
echo "systemd-analyze verify: service and socket clean"
