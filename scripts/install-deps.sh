#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the tools need,
# only those that are missing. With arguments: those packages instead.
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config binutils
          libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libcli11-dev
          iproute2 clang-14 libclang-rt-14-dev clang-format-14
          python3 python3-numpy python3-pytest python3-setuptools python3-venv python3-pip
          libcpp-httplib-dev libssl-dev chromium chromium-driver python3-selenium util-linux
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev gstreamer1.0-tools
          gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
          gstreamer1.0-libav gstreamer1.0-rtsp nftables glib-networking openssl ffmpeg
          libhdf5-dev hdf5-tools python3-h5py python3-mypy libyaml-cpp-dev libsystemd-dev
          mosquitto mosquitto-clients libmosquitto-dev nlohmann-json3-dev)
missing=()
if (($#)); then packages=("$@"); fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
