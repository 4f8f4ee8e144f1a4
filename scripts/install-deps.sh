#!/usr/bin/env bash
# Installs the Debian 12 packages the relay's build, tests and benchmarks
# need; packages already present are skipped, so running it again is cheap.
# (prometheus is here for its promtool, which checks our metrics text and
# alert rules; iproute2 for ss, with which bench/compare.sh finds the server
# it measures; nginx (with its stream module, for the cluster balancer),
# systemd and dpkg-dev for the tests of the deploy/ files: the nginx tests
# start their own nginx and never use the package's service.) Then the npm
# packages of the JavaScript client's and the browser test's lock files; the
# browser itself is Debian's chromium, never a download.
set -euo pipefail

# `install-deps.sh build` installs only what building the relay needs.
packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libssl-dev libfmt-dev libmimalloc-dev libnats-dev
)
if [[ ${1:-all} != build ]]; then
  packages+=(googletest libgtest-dev libbenchmark-dev python3 python3-websockets openssl prometheus iproute2
             clang libclang-rt-14-dev chromium nginx libnginx-mod-stream systemd dpkg-dev nats-server)
  # Any node 18 or newer will do; Debian's own when there is none.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

[[ ${1:-all} != build ]] || exit 0

root=$(cd "$(dirname "$0")/.." && pwd)
export PUPPETEER_SKIP_DOWNLOAD=1
for dir in "$root/clients/js" "$root/tests/browser"; do
  stamp="$dir/node_modules/.installed-from-lock"
  if ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "Installing npm packages in ${dir#"$root"/}" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
