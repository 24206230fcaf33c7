#!/usr/bin/env bash
# minimal-host built against an installed road-analytics with pkg-config:
#   PKG_CONFIG_PATH=<install prefix>/lib/pkgconfig bash build-with-pkg-config.sh [OUTPUT]
# The program finds the library through its run path (the library folder of
# the installed package), so it runs from a prefix outside the loader's path.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
OUT="${1:-minimal-host}"
CXX="${CXX:-c++}"
LIBDIR="$(pkg-config --variable=libdir roadanalytics)"
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
"$CXX" -std=c++17 -O2 -o "$OUT" "$HERE/main.cpp" \
  $(pkg-config --cflags roadanalytics opencv4 spdlog) \
  $(pkg-config --libs roadanalytics opencv4 spdlog) -Wl,-rpath,"$LIBDIR"
