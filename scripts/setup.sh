#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when they
# are missing, then configures and builds quorbix.
#   scripts/setup.sh            normal build in build/
#   scripts/setup.sh --asan     AddressSanitizer + UBSan build in build-asan/
#   scripts/setup.sh --fuzz     the libFuzzer targets, built with clang in build-fuzz/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev
          libsqlite3-dev libldap2-dev libcli11-dev libcrypt-dev libssl-dev
          libsasl2-dev slapd ldap-utils libbenchmark-dev
          openssl)   # the TLS tests make a private CA with it
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  # The tests run their own slapd; the package's default server is not needed.
  echo "slapd slapd/no_configuration boolean true" | $sudo debconf-set-selections
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

build="$root/build"
options=()
targets=()
if [ "${1:-}" = "--asan" ]; then
  build="$root/build-asan"
  options+=(-DQUORBIX_SANITIZE=ON)
elif [ "${1:-}" = "--fuzz" ]; then
  build="$root/build-fuzz"
  options+=(-DQUORBIX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  targets+=(--target quorbix_fuzz_targets)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
