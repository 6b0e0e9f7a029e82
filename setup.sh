#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need,
# then configures and builds the whole tree twice: build/ (the default
# compiler) and build-fuzz/ (clang, libFuzzer, ASan and UBSan; the fuzz
# targets that ctest -L fuzz runs). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-dev libomp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-dev python3-opencv
  libturbojpeg0-dev libjpeg-dev libjpeg-turbo-progs libpng-dev zlib1g-dev
  libsqlite3-dev sqlite3
  libwolfssl-dev libcjson-dev libstb-dev
  libzmq3-dev libjson-c-dev libjansson-dev
  libglib2.0-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  gstreamer1.0-rtsp libxml2-utils iproute2 util-linux
  ffmpeg openssl libssl-dev
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd
  fonts-dejavu-core
  python3-dev python3-pytest python3-numpy python3-zmq python3-shapely
  e2fsprogs android-sdk-libsparse-utils u-boot-tools util-linux
  iproute2 tshark
  linux-headers-amd64
  python3-pil
)

if [ "$(id -u)" = 0 ]; then
  missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    # tshark asks whether non-root users may capture; keep the default (no).
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
else
  echo "setup.sh: not root, skipping package installation" >&2
fi

[ "${SETUP_SKIP_BUILD:-0}" = 1 ] && exit 0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
# The compiler is read on the first configure only; later runs keep clang.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON
cmake --build build-fuzz -j "$(nproc)"
