#!/usr/bin/env bash
# Builds the Debian package from an existing build tree with CPack and checks
# it with dpkg-deb: the files it installs, its control data, that the unit
# and environment file are the shipped ones, and that the packaged binary is
# the relay.
# Usage: debian_package.sh BUILD_DIR SOURCE_DIR
#
# It packages the build tree it is given (whatever its preset), so it costs
# no extra compilation; the release package comes from
# `cmake --workflow --preset deb`.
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

# Contents: exactly these regular files, owned by root.
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 ~ /^-/ {print $6}' <<<"$listing" | sort)
expected=$(printf '%s\n' ./etc/default/oskrel-relay ./lib/systemd/system/oskrel-relay.service \
  ./usr/bin/oskrel-relay ./usr/share/doc/oskrel-relay/README.md | sort)
[[ $files == "$expected" ]] || fail "package files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
awk '$1 ~ /^-/ && $2 != "root/root" {bad=1} END {exit bad}' <<<"$listing" || fail "files not owned by root:"$'\n'"$listing"
grep -q '^-rwxr-xr-x .* ./usr/bin/oskrel-relay$' <<<"$listing" || fail "binary is not mode 755"

# Control data.
info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == oskrel-relay ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), project says $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libssl3 libfmt9 libstdc++6 libc6; do
  grep -q "\\b$lib\\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -Eq ' conffiles *$' <<<"$info" || fail "no conffiles:"$'\n'"$info"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
[[ $(cat "$work/conffiles") == /etc/default/oskrel-relay ]] || fail "conffiles: $(cat "$work/conffiles")"

# The installed files are the shipped ones, and the binary is this relay.
dpkg-deb -x "$deb" "$work/root"
cmp "$work/root/lib/systemd/system/oskrel-relay.service" "$source/deploy/systemd/oskrel-relay.service" ||
  fail "packaged unit differs from deploy/systemd/oskrel-relay.service"
cmp "$work/root/etc/default/oskrel-relay" "$source/deploy/systemd/oskrel-relay.default" ||
  fail "packaged environment file differs from deploy/systemd/oskrel-relay.default"
cmp "$work/root/usr/share/doc/oskrel-relay/README.md" "$source/README.md" || fail "packaged README differs"
reported=$("$work/root/usr/bin/oskrel-relay" --version)
[[ $reported == "oskrel-relay $version" ]] || fail "packaged binary says '$reported'"
echo "package $(basename "$deb") checked with dpkg-deb"
