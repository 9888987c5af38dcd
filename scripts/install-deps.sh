#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need.
# Idempotent: when every package is present it returns without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libc-ares-dev
  libfmt-dev libcli11-dev libpugixml-dev libvirt-dev
  libgtest-dev libgmock-dev googletest
  # test peers and reference tools
  python3-psutil dnsmasq bind9-dnsutils openssl sudo procps iproute2
  # storage tools (their real output is checked where they run here)
  smartmontools nvme-cli mdadm
  # service peers
  redis-server redis-tools nginx caddy postgresql postgresql-client fail2ban docker.io
  # virtualization and SNMP peers
  libvirt-clients snmpd snmp
  # fuzzing, sanitizers and packaging
  clang libclang-rt-14-dev debhelper dpkg-dev fakeroot lintian systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
