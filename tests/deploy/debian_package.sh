#!/usr/bin/env bash
# Builds the Debian package from an existing build tree with CPack and checks
# it with dpkg-deb: the files it installs, its control data, that the units,
# environment file and examples are the shipped ones, that the packaged
# binary is the relay and accepts the environment file, and what the
# maintainer scripts do.
# Usage: debian_package.sh BUILD_DIR SOURCE_DIR
#
# It packages the build tree it is given (whatever its preset), so it costs
# no extra compilation; the release package comes from
# `cmake --workflow --preset deb`.
#
# systemd does not run here, so each maintainer script runs with stub
# deb-systemd-helper, deb-systemd-invoke, systemctl and systemd-sysusers on
# PATH that record their calls, in a private mount namespace (unshare) whose
# /run has /run/systemd/system when the case says systemd is running.
set -euo pipefail
build=$1 source=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack did not build the package"; }
shopt -s nullglob
debs=("$work"/out/oskrel-relay_*.deb)
((${#debs[@]} == 1)) || fail "expected one oskrel-relay_*.deb, found: ${debs[*]:-none}"
deb=${debs[0]}

version=$(sed -n 's/^project(oskrel_relay VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
[[ -n $version ]] || fail "no project version in CMakeLists.txt"
[[ $(basename "$deb") == "oskrel-relay_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "package file name $(basename "$deb")"

# Each packaged file and the source file it must be, by cmp.
examples=usr/share/doc/oskrel-relay/examples
shipped=(
  "etc/default/oskrel-relay                   deploy/systemd/oskrel-relay.default"
  "lib/systemd/system/oskrel-relay.service    deploy/systemd/oskrel-relay.service"
  "lib/systemd/system/oskrel-relay.socket     deploy/systemd/oskrel-relay.socket"
  "usr/lib/sysusers.d/oskrel-relay.conf       deploy/systemd/oskrel-relay.sysusers"
  "usr/share/doc/oskrel-relay/README.md       README.md"
  "$examples/nginx/oskrel-relay.conf          deploy/nginx/oskrel-relay.conf"
  "$examples/prometheus/alerts.yml            deploy/prometheus/alerts.yml"
  "$examples/systemd/oskrel-relay.default     deploy/systemd/oskrel-relay.default"
  "$examples/certbot/oskrel-relay-reload      deploy/certbot/oskrel-relay-reload"
)
executables=(usr/bin/oskrel-relay "$examples/certbot/oskrel-relay-reload")

# Contents: exactly these regular files, owned by root; programs 755, the rest 644.
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 ~ /^-/ {print $6}' <<<"$listing" | sort)
expected=$( (printf './%s\n' "${executables[@]}"; for entry in "${shipped[@]}"; do echo "./${entry%% *}"; done) | sort -u)
[[ $files == "$expected" ]] || fail "package files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
awk '$1 ~ /^-/ && $2 != "root/root" {bad=1} END {exit bad}' <<<"$listing" || fail "files not owned by root:"$'\n'"$listing"
modes=$(awk '$1 ~ /^-/ {print $1, $6}' <<<"$listing")
for file in $files; do
  want=-rw-r--r--
  for program in "${executables[@]}"; do [[ $file == "./$program" ]] && want=-rwxr-xr-x; done
  grep -qx -- "$want ${file//./\\.}" <<<"$modes" || fail "$file is not $want:"$'\n'"$(grep -F "$file" <<<"$modes")"
done

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == oskrel-relay ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), project says $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libssl3 libfmt9 libstdc++6 libc6; do
  grep -q "\\b$lib\\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[[ $(cat "$work/control/conffiles") == /etc/default/oskrel-relay ]] || fail "conffiles: $(cat "$work/control/conffiles")"

# The installed files are the shipped ones, and the binary is this relay.
dpkg-deb -x "$deb" "$work/root"
for entry in "${shipped[@]}"; do
  read -r packaged original <<<"$entry"
  cmp -s "$work/root/$packaged" "$source/$original" || fail "packaged /$packaged differs from $original"
done
relay=$work/root/usr/bin/oskrel-relay
reported=$("$relay" --version)
[[ $reported == "oskrel-relay $version" ]] || fail "packaged binary says '$reported'"

# The TLS group the service runs with is the one the package creates.
unit_group=$(sed -n 's/^SupplementaryGroups=//p' "$work/root/lib/systemd/system/oskrel-relay.service")
[[ -n $unit_group ]] || fail "the service names no SupplementaryGroups"
grep -Eq "^g $unit_group( |$)" "$work/root/usr/lib/sysusers.d/oskrel-relay.conf" ||
  fail "sysusers.d does not create the service's group $unit_group"

# The environment file names every variable the relay documents and every
# one the unit passes, and the relay starts with each of its assignments,
# the commented ones too.
env_file=$work/root/etc/default/oskrel-relay
names=$( ("$relay" --help; grep '^ExecStart=' "$work/root/lib/systemd/system/oskrel-relay.service") |
  grep -o 'RELAY_[A-Z0-9_]*' | sort -u)
((${#names} > 0)) || fail "no RELAY_ variables in --help"
for name in $names; do
  grep -Eq "^#?$name=" "$env_file" || fail "the environment file does not name $name"
done
mapfile -t assignments < <(sed -n 's/^#\{0,1\}\(RELAY_[A-Z0-9_]*=.*\)$/\1/p' "$env_file")
env -i "${assignments[@]}" RELAY_HEALTH_ADDR=127.0.0.1:0 "$relay" 127.0.0.1:0 2>"$work/relay.log" &
relay_pid=$!
for _ in $(seq 100); do
  grep -q 'Signaling server listening' "$work/relay.log" && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
started=$(grep -c 'Signaling server listening' "$work/relay.log" || true)
kill "$relay_pid" 2>/dev/null || true
wait "$relay_pid" || true
((started == 1)) || fail "the relay does not start with the environment file's values:"$'\n'"$(cat "$work/relay.log")"

# The maintainer scripts: POSIX sh, executable, complete.
for script in postinst prerm postrm; do
  path=$work/control/$script
  [[ -f $path ]] || fail "no $script in the package"
  [[ $(stat -c %a "$path") == 755 ]] || fail "$script is mode $(stat -c %a "$path")"
  [[ $(head -n 1 "$path") == '#!/bin/sh' ]] || fail "$script does not start with #!/bin/sh"
  grep -qx 'set -e' "$path" || fail "$script does not set -e"
  ! grep -q '#DEBHELPER#' "$path" || fail "$script still holds #DEBHELPER#"
  sh -n "$path" || fail "sh -n: $script"
done

# What each script does, as the stubs record it. Queries (was-enabled,
# is-active), unmask and daemon-reload are left out of the comparison.
mkdir "$work/stubs"
cat >"$work/stubs/stub" <<'STUB'
#!/bin/sh
echo "${0##*/} $*" >>"$CALLS"
case "$*" in
  "--quiet was-enabled "*) exit "$WAS_ENABLED" ;;
  "--quiet is-active "*) exit "$SOCKET_ACTIVE" ;;
esac
exit 0
STUB
chmod +x "$work/stubs/stub"
for tool in deb-systemd-helper deb-systemd-invoke systemctl systemd-sysusers; do ln -s stub "$work/stubs/$tool"; done
if ((EUID == 0)); then namespace=(unshare -m); else namespace=(unshare -r -m); fi
"${namespace[@]}" true 2>/dev/null || fail "cannot make a private mount namespace with ${namespace[*]}"

sysusers='systemd-sysusers oskrel-relay.conf'
enable='deb-systemd-helper enable oskrel-relay.socket;deb-systemd-helper enable oskrel-relay.service'
keep='deb-systemd-helper update-state oskrel-relay.socket;deb-systemd-helper update-state oskrel-relay.service'
start='deb-systemd-invoke start oskrel-relay.socket oskrel-relay.service'
# name | script and arguments | systemd running | socket active | was enabled | DPKG_ROOT | calls, ;-separated
cases=(
  "install                        | postinst configure       | yes | no  | yes | -    | $sysusers;$enable;$start"
  "install without systemd        | postinst configure       | no  | no  | yes | -    | $sysusers;$enable"
  "upgrade                        | postinst configure 0.1.0 | yes | yes | yes | -    | $sysusers;$enable;deb-systemd-invoke restart oskrel-relay.service"
  "upgrade, relay disabled        | postinst configure 0.1.0 | yes | yes | no  | -    | $sysusers;$keep;deb-systemd-invoke restart oskrel-relay.service"
  "upgrade from a relay without the socket | postinst configure 0.1.0 | yes | no | yes | - | $sysusers;$enable;deb-systemd-invoke stop oskrel-relay.service;$start"
  "upgrade without systemd        | postinst configure 0.1.0 | no  | yes | yes | -    | $sysusers;$enable"
  "removal                        | prerm remove             | yes | yes | yes | -    | deb-systemd-invoke stop oskrel-relay.socket oskrel-relay.service"
  "upgrade, old package's prerm   | prerm upgrade 0.2.0      | yes | yes | yes | -    | "
  "removal, after the files       | postrm remove            | yes | no  | yes | -    | "
  "purge                          | postrm purge             | yes | no  | yes | root | deb-systemd-helper purge oskrel-relay.socket oskrel-relay.service"
)
trim() { sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' <<<"$1"; }
for entry in "${cases[@]}"; do
  IFS='|' read -r name command systemd socket_active was_enabled dpkg_root want <<<"$entry"
  name=$(trim "$name")
  read -ra command <<<"$command"
  read -r systemd socket_active was_enabled dpkg_root <<<"$systemd $socket_active $was_enabled $dpkg_root"
  want=$(trim "$want" | tr ';' '\n')

  # A root holding the certificate copies the deploy hook makes: purge deletes them.
  root=$work/case-root
  rm -rf "$root" && mkdir -p "$root/etc/oskrel-relay/tls" && touch "$root/etc/oskrel-relay/tls/privkey.pem"
  : >"$work/calls"
  env_case=(CALLS="$work/calls" PATH="$work/stubs:/usr/sbin:/usr/bin:/sbin:/bin"
    "WAS_ENABLED=$([[ $was_enabled == yes ]] && echo 0 || echo 1)"
    "SOCKET_ACTIVE=$([[ $socket_active == yes ]] && echo 0 || echo 1)")
  [[ $dpkg_root == root ]] && env_case+=(DPKG_ROOT="$root")
  status=0
  # shellcheck disable=SC2016 # the inner shell expands $1 and $@
  "${namespace[@]}" sh -c 'mount -t tmpfs tmpfs /run && if [ "$1" = yes ]; then mkdir -p /run/systemd/system; fi &&
    shift && exec "$@"' namespace "$systemd" env -i "${env_case[@]}" "$work/control/${command[0]}" "${command[@]:1}" \
    >"$work/script.out" 2>&1 || status=$?
  ((status == 0)) || fail "$name: ${command[*]} exited with $status:"$'\n'"$(cat "$work/script.out")"
  calls=$(grep -Ev -- ' --quiet (was-enabled|is-active) | unmask |daemon-reload' "$work/calls" || true)
  [[ $calls == "$want" ]] || fail "$name: ${command[*]} made these calls:"$'\n'"${calls:-(none)}"$'\n'"expected:"$'\n'"${want:-(none)}"
  if [[ $name == purge ]]; then
    [[ ! -e $root/etc/oskrel-relay ]] || fail "$name: /etc/oskrel-relay is still there"
  else
    [[ -e $root/etc/oskrel-relay/tls/privkey.pem ]] || fail "$name: the certificate copies are gone"
  fi
done
echo "package $(basename "$deb") checked with dpkg-deb; maintainer scripts: ${#cases[@]} cases"
