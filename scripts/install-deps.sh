#!/usr/bin/env bash
# Installs what building, testing and running hushmere needs on Debian 12,
# only when something is missing. Uses sudo when not run as root. The last
# line is what the tests of the man pages and of the shell completions use;
# `make package` adds lintian with --extra.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libglib2.0-dev libglib2.0-bin nlohmann-json3-dev
  libgtest-dev libgmock-dev
  dbus-daemon dbus-bin
  # The packaging tests render the man pages and verify the user unit; the
  # completion tests run the shells.
  groff-base systemd tmux zsh fish
)
if [ "${1:-}" = "--extra" ]; then
  shift
  packages+=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
