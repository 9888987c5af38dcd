#!/usr/bin/env bash
# Installs the Debian packages that the build (and, with "test", the tests)
# need. Idempotent: when every package is present it returns without touching
# apt.
#   scripts/install-deps.sh          what the agent's build needs
#   scripts/install-deps.sh test     that, and the test peers and tools
#
# The test peers (redis-server, nginx, caddy, PostgreSQL, fail2ban, dockerd,
# snmpd, dnsmasq, libvirt) are servers that Debian's packages enable and start
# as services. The tests start private instances of their own on loopback, so
# this script keeps the packages it installs from starting anything during the
# installation and, on a host run by systemd, leaves their units disabled and
# stopped. A server that was installed before is left as it was.
# apt's output goes to a log file ($QV_INSTALL_LOG, default
# /tmp/quorvanta-install-deps.log), not to the terminal.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev libc-ares-dev
  libfmt-dev libcli11-dev libpugixml-dev libvirt-dev
)
TEST_PACKAGES=(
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
  clang libclang-rt-14-dev lld debhelper dpkg-dev fakeroot lintian systemd
  # the Windows build (mingw-w64 cross compilers) and its tests under Wine;
  # the Windows installer (wixl, msiinfo)
  mingw-w64 libz-mingw-w64-dev wine64 wixl msitools
)
# Units the test peers' packages enable; disabled again after an installation.
PEER_UNITS=(redis-server nginx caddy postgresql fail2ban docker docker.socket containerd snmpd dnsmasq)

PACKAGES=("${BUILD_PACKAGES[@]}")
if [ "${1:-build}" = test ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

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

log="${QV_INSTALL_LOG:-/tmp/quorvanta-install-deps.log}"
echo "install-deps: installing ${#missing[@]} Debian packages (apt's output: $log)"

# Which peer units exist before: those are the host's own and stay as they are.
had_units=()
if [ -d /run/systemd/system ]; then
  for u in "${PEER_UNITS[@]}"; do
    if systemctl cat "$u" >/dev/null 2>&1; then had_units+=("$u"); fi
  done
fi

# No service of a package installed here starts during the installation.
policy=/usr/sbin/policy-rc.d
policy_was_there=0
[ -e "$policy" ] && policy_was_there=1
if [ "$policy_was_there" = 0 ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 0755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "install-deps: apt-get failed; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
fi

if [ -d /run/systemd/system ]; then
  for u in "${PEER_UNITS[@]}"; do
    case " ${had_units[*]:-} " in *" $u "*) continue ;; esac
    if systemctl cat "$u" >/dev/null 2>&1; then
      systemctl disable --now "$u" >>"$log" 2>&1 || true
    fi
  done
fi
echo "install-deps: done"
