#!/usr/bin/env bash
# Runs the certbot deploy hook against a temporary certbot lineage and TLS
# directory, with a stub systemctl on PATH that records each call and what
# the relay would read at that moment, and checks what the service depends
# on: the copies' contents, modes and group, replacement by rename, and one
# reload after both files are in place, none after a refusal.
# Usage: certbot_hook.sh HOOK
#
# The hook runs as this user; the TLS group is this user's own group.
set -euo pipefail
hook=$1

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
