#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those
# that are missing. Quiet when everything is present.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libgmock-dev googletest
          g++-mingw-w64-x86-64-posix wine64 clang libclang-rt-14-dev chrony zip
          unicode-data wixl msitools python3-prometheus-client
          libssl-dev openssl perl ca-certificates iproute2)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Installing chrony must not start its daemon: it would take port 123 on every
# address and set this machine's clock. A policy-rc.d that denies every start
# keeps package scripts from starting services during the install.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod +x "$policy"
  own_policy=1
fi
trap '[ -n "$own_policy" ] && $sudo rm -f "$policy"' EXIT
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
