#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local servers need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
PKGS=(
  build-essential cmake g++ pkg-config git ca-certificates
  libboost-dev libboost-system-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev
  libmariadb-dev libpq-dev
  libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libabsl-dev libssl-dev libexpected-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mariadb-server mariadb-client postgresql postgresql-client
  mosquitto mosquitto-clients ffmpeg
  clang libclang-rt-14-dev iproute2 procps util-linux curl python3 tzdata
  nginx libnginx-mod-rtmp wrk
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
