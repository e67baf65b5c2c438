#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine, when
# it is missing. Safe to run again: present packages are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libacl1-dev acl
  libxml2-utils python3 clang
  libpugixml-dev
  rapidjson-dev
  libssl-dev openssl
  libbz2-dev
  nftables
  libcurl4-openssl-dev
  iproute2 python3-zeroconf
  avahi-daemon avahi-utils dbus
  libusb-1.0-0-dev libudev-dev umockdev libumockdev-dev usbutils
  udev wireless-tools
  libgdk-pixbuf-2.0-dev libpng-dev file python3-pil
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
