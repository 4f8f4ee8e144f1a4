#!/usr/bin/env bash
# Runs the certbot deploy hook against a temporary certbot lineage and TLS
# directory, with a stub systemctl on PATH that records each call and what
# the relay would read at that moment, and checks what the service depends
# on: the copies' contents, modes and group, replacement by rename, and one
# reload after both files are in place, none after a refusal.
#
# Then, as root, the recipe end to end: the relay runs as an unprivileged
# user whose only way to the key is a supplementary group (as the service's
# DynamicUser with SupplementaryGroups=), serves the copied certificate, and
# serves the renewed one after the hook's reload (the stub sends the SIGHUP
# that `systemctl reload` would).
# Usage: certbot_hook.sh HOOK RELAY_BINARY
#
# The hook runs as this user; in the first part the TLS group is this user's
# own group.
set -euo pipefail
hook=$1 relay=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[[ -x $hook ]] || fail "$hook is not executable"
sh -n "$hook" || fail "sh -n: $hook"

group=$(id -gn)
tls=$work/tls
live=$work/letsencrypt/live/relay.example.com
archive=$work/letsencrypt/archive/relay.example.com
mkdir -p "$work/bin" "$live" "$archive"
touch "$work/calls"
cat >"$work/bin/systemctl" <<STUB
#!/bin/sh
printf '%s\n' "\$*" >>"$work/calls"
cat "$tls/fullchain.pem" "$tls/privkey.pem" >"$work/seen" 2>/dev/null || echo "(no pair)" >"$work/seen"
if [ -f "$work/relay.pid" ]; then kill -HUP "\$(cat "$work/relay.pid")"; fi
STUB
chmod +x "$work/bin/systemctl"

# What certbot leaves for generation N: files in the archive, links in live/.
issue() {
  printf 'chain %s\n' "$1" >"$archive/fullchain$1.pem"
  printf 'key %s\n' "$1" >"$archive/privkey$1.pem"
  ln -sfn "../../archive/relay.example.com/fullchain$1.pem" "$live/fullchain.pem"
  ln -sfn "../../archive/relay.example.com/privkey$1.pem" "$live/privkey.pem"
}
run_hook() {
  env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" OSKREL_RELAY_TLS_DIR="$tls" OSKREL_RELAY_TLS_GROUP="$group" \
    "$@" "$hook" >"$work/out" 2>&1
}
calls() { wc -l <"$work/calls"; }
mode_group() { stat -c '%a %G' "$1"; }

# Each case: setup, the generation it publishes (- when the hook must refuse
# and leave the previous copies and the relay alone).
cases=(
  "first issuance, no TLS directory yet | issue 1                                   | 1"
  "renewal over copies with a loose key | issue 2; chmod 0644 \$tls/privkey.pem     | 2"
  "lineage without its key              | issue 3; rm \$live/privkey.pem            | -"
  "run outside certbot                  | issue 4; unset=RENEWED_LINEAGE            | -"
)
published=
for entry in "${cases[@]}"; do
  IFS='|' read -r name setup want <<<"$entry"
  name=$(xargs <<<"$name") want=$(xargs <<<"$want")
  lineage=(RENEWED_LINEAGE="$live")
  IFS=';' read -ra steps <<<"$setup"
  for step in "${steps[@]}"; do
    step=$(xargs <<<"$step")
    if [[ $step == unset=RENEWED_LINEAGE ]]; then lineage=(); else eval "$step"; fi
  done
  before=$(calls)
  old_inode=$(stat -c %i "$tls/privkey.pem" 2>/dev/null || echo none)
  status=0
  run_hook "${lineage[@]}" || status=$?
  leftovers=$(find "$tls" -mindepth 1 -not -name fullchain.pem -not -name privkey.pem 2>/dev/null || true)
  [[ -z $leftovers ]] || fail "$name: left behind: $leftovers"

  if [[ $want == - ]]; then
    ((status != 0)) || fail "$name: the hook succeeded"
    (($(calls) == before)) || fail "$name: systemctl was called: $(tail -n 1 "$work/calls")"
    [[ $(cat "$tls/fullchain.pem" "$tls/privkey.pem") == "chain $published"$'\n'"key $published" ]] ||
      fail "$name: the previous copies changed"
    continue
  fi
  ((status == 0)) || fail "$name: the hook failed ($status): $(cat "$work/out")"
  [[ $(mode_group "$tls") == "750 $group" ]] || fail "$name: $tls is $(mode_group "$tls")"
  [[ $(mode_group "$tls/fullchain.pem") == "644 $group" ]] || fail "$name: fullchain.pem is $(mode_group "$tls/fullchain.pem")"
  [[ $(mode_group "$tls/privkey.pem") == "640 $group" ]] || fail "$name: privkey.pem is $(mode_group "$tls/privkey.pem")"
  [[ ! -L $tls/fullchain.pem && ! -L $tls/privkey.pem ]] || fail "$name: copies are links into the lineage"
  cmp -s "$tls/fullchain.pem" "$archive/fullchain$want.pem" || fail "$name: fullchain.pem is not generation $want"
  cmp -s "$tls/privkey.pem" "$archive/privkey$want.pem" || fail "$name: privkey.pem is not generation $want"
  [[ $(stat -c %i "$tls/privkey.pem") != "$old_inode" ]] || fail "$name: privkey.pem was rewritten in place, not replaced"
  (($(calls) == before + 1)) || fail "$name: $(($(calls) - before)) systemctl calls, expected one"
  [[ $(tail -n 1 "$work/calls") == "try-reload-or-restart oskrel-relay.service" ]] ||
    fail "$name: systemctl $(tail -n 1 "$work/calls")"
  [[ $(cat "$work/seen") == "chain $want"$'\n'"key $want" ]] || fail "$name: the reload came before the new pair was in place"
  published=$want
done
echo "certbot deploy hook: ${#cases[@]} cases checked"

if ((EUID != 0)); then
  echo "the relay under an unprivileged user: not run, switching users needs root"
  exit 0
fi
# A group no account has, and nobody, who is in no group that could read the key.
gid=64999
while getent group "$gid" >/dev/null; do gid=$((gid - 1)); done
nobody=(setpriv --reuid=65534 --regid=65534)
chmod 0755 "$work"
rm -rf "$tls"

# A real certificate for generation N, its subject naming N.
issue_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=generation $1" \
    -keyout "$archive/privkey$1.pem" -out "$archive/fullchain$1.pem" 2>/dev/null
  ln -sfn "../../archive/relay.example.com/fullchain$1.pem" "$live/fullchain.pem"
  ln -sfn "../../archive/relay.example.com/privkey$1.pem" "$live/privkey.pem"
}
served_subject() {
  openssl s_client -connect "127.0.0.1:$1" -servername localhost </dev/null 2>/dev/null |
    openssl x509 -noout -subject 2>/dev/null || true
}
await_line() {
  for _ in $(seq 100); do
    grep -Eq "$1" "$work/relay.log" && return 0
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the relay did not log '$1':"$'\n'"$(cat "$work/relay.log")"
}
relay_pid=
trap '[[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null; rm -rf "$work"' EXIT

issue_certificate 11
env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" OSKREL_RELAY_TLS_DIR="$tls" OSKREL_RELAY_TLS_GROUP="$gid" \
  RENEWED_LINEAGE="$live" "$hook" >"$work/out" 2>&1 || fail "the hook failed: $(cat "$work/out")"
relay_args=("$relay" 127.0.0.1:0 "$tls/fullchain.pem" "$tls/privkey.pem")

# Without the group the key is out of reach: the relay must not start.
status=0
env -i RELAY_HEALTH_ADDR=127.0.0.1:0 timeout 10 "${nobody[@]}" --clear-groups "${relay_args[@]}" \
  >/dev/null 2>"$work/relay.log" || status=$?
((status != 0 && status != 124)) || fail "the relay started (or hung) without the TLS group:"$'\n'"$(cat "$work/relay.log")"

env -i RELAY_HEALTH_ADDR=127.0.0.1:0 "${nobody[@]}" --groups="$gid" "${relay_args[@]}" >/dev/null 2>"$work/relay.log" &
relay_pid=$!
echo "$relay_pid" >"$work/relay.pid"
await_line 'Signaling server listening on 127\.0\.0\.1:[0-9]+$'
port=$(sed -n 's/.*Signaling server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/relay.log")
[[ $(served_subject "$port") == *"generation 11"* ]] || fail "the relay serves '$(served_subject "$port")', not generation 11"

issue_certificate 12
env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" OSKREL_RELAY_TLS_DIR="$tls" OSKREL_RELAY_TLS_GROUP="$gid" \
  RENEWED_LINEAGE="$live" "$hook" >"$work/out" 2>&1 || fail "the renewal hook failed: $(cat "$work/out")"
await_line 'Reloaded TLS cert from'
[[ $(served_subject "$port") == *"generation 12"* ]] || fail "after the reload the relay serves '$(served_subject "$port")'"
! grep -q 'TLS reload failed' "$work/relay.log" || fail "the relay could not reload:"$'\n'"$(cat "$work/relay.log")"
echo "the relay under an unprivileged user with the TLS group: served the copy, then the renewed one after the reload"
