#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need,
# and the OpenVINO runtime from its official wheel (scripts/openvino-requirements.txt,
# pinned by version and hash) into the project's own virtual environment,
# /opt/road-analytics/openvino-<version> (AN_OPENVINO_ENV names another; the
# build finds it there, cmake/Dependencies.cmake). Does nothing when all is
# present. Run as root (or through sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libopencv-dev
  libcrypto++-dev
  libspdlog-dev libfmt-dev
  libboost-dev libboost-filesystem-dev
  libyuv-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  python3 python3-venv python3-onnx python3-numpy python3-opencv
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The OpenVINO runtime. An environment already in place is replaced only when
# this script made it (its marker file, written first, says so): an
# interrupted install is redone by the next run.
REQUIREMENTS="$(cd "$(dirname "$0")" && pwd)/openvino-requirements.txt"
OV_VERSION="$(sed -n 's/^openvino==\([^ ]*\).*/\1/p' "$REQUIREMENTS")"
OV_ENV="${AN_OPENVINO_ENV:-/opt/road-analytics/openvino-$OV_VERSION}"
OV_MARKER=".made-by-road-analytics-install-deps"
ov_ready() {
  "$OV_ENV/bin/python" -c "import sys, openvino; sys.exit(openvino.__version__.split('-')[0] != '$OV_VERSION')" \
    2>/dev/null && "$OV_ENV/bin/ovc" --help >/dev/null 2>&1
}
if ! ov_ready; then
  if [ -e "$OV_ENV" ]; then
    if [ ! -e "$OV_ENV/$OV_MARKER" ]; then
      echo "install-deps: $OV_ENV exists but holds no OpenVINO $OV_VERSION made by this script;" >&2
      echo "install-deps: move it away, or set AN_OPENVINO_ENV to another folder" >&2
      exit 1
    fi
    $SUDO rm -rf "$OV_ENV"
  fi
  echo "install-deps: installing the OpenVINO runtime $OV_VERSION into $OV_ENV" >&2
  $SUDO mkdir -p "$OV_ENV"
  $SUDO touch "$OV_ENV/$OV_MARKER"
  # Debian's Python, whose numpy serves ovc.
  $SUDO /usr/bin/python3 -m venv --system-site-packages "$OV_ENV"
  $SUDO "$OV_ENV/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps \
    --require-hashes -r "$REQUIREMENTS"
  ov_ready || { echo "install-deps: the OpenVINO runtime does not work from $OV_ENV" >&2; exit 1; }
fi
