#!/usr/bin/env bash
# Checks the installed tree of a build: installs it into <build>/install-check/
# prefix and builds the example host examples/minimal-host outside the tree
# against that prefix, once with find_package(RoadAnalytics) and once with
# pkg-config, then runs both on a clip. The networks are the generated test
# models (<build>/test-models), encrypted by the installed an-model-tool under
# a key it makes for the check; nothing of the check is installed.
#
#   bash scripts/check-install.sh BUILD_DIR CLIP_MAKER
#
# CLIP_MAKER writes the clip to the path it is given (tests/install). Run by
# CTest as install.OutOfTreeHost (label install). Fails on the first fault.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: check-install.sh BUILD_DIR CLIP_MAKER" >&2
  exit 2
fi
SRC="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "$1" && pwd)"
CLIP_MAKER="$2"
CMAKE="${CMAKE_COMMAND:-cmake}"
GENERATOR="${AN_CMAKE_GENERATOR:-Ninja}"
WORK="$BUILD/install-check"
PREFIX="$WORK/prefix"

fail() {
  echo "check-install: $*" >&2
  exit 1
}
step() { echo "check-install: $*"; }

rm -rf "$WORK"
mkdir -p "$WORK"
chmod 700 "$WORK"

step "installing into $PREFIX"
"$CMAKE" --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 ||
  { cat "$WORK/install.log" >&2; fail "cmake --install failed"; }

# What lands where: the library by its SONAME, the exported headers under one
# include folder (without the library's own helpers), the two programs, the
# CMake package and the pkg-config file; no model and no key.
PC_FILE="$(find "$PREFIX" -name roadanalytics.pc)"
[ -n "$PC_FILE" ] || fail "no roadanalytics.pc installed"
LIBDIR="$(cd "$(dirname "$PC_FILE")/.." && pwd)"
INCLUDE="$PREFIX/include"
HEADERS="$INCLUDE/roadanalytics"
version_file="$LIBDIR/cmake/RoadAnalytics/RoadAnalyticsConfigVersion.cmake"
[ -e "$version_file" ] || fail "missing ${version_file#"$PREFIX"/}"
cmake_version="$(sed -n 's/^set(PACKAGE_VERSION "\([0-9.]*\)")$/\1/p' "$version_file")"
major="${cmake_version%%.*}"
[ -n "$major" ] || fail "the CMake package names no version"
for f in "$LIBDIR/libroadanalytics.so" "$LIBDIR/libroadanalytics.so.$major" \
         "$LIBDIR/libroadanalytics.so.$cmake_version" "$HEADERS/api/analytic_api.h" \
         "$PREFIX/bin/an-host" "$PREFIX/bin/an-model-tool" \
         "$LIBDIR/cmake/RoadAnalytics/RoadAnalyticsConfig.cmake" \
         "$LIBDIR/cmake/RoadAnalytics/RoadAnalyticsTargets.cmake"; do
  [ -e "$f" ] || fail "missing ${f#"$PREFIX"/}"
done
[ ! -e "$HEADERS/api/detail" ] || fail "the internal headers of api/detail were installed"
unexpected="$(find "$PREFIX" -type f \( -name '*.a' -o -name '*.onnx*' -o -name '*.key' -o -name '*.cpp' \) | head -5)"
[ -z "$unexpected" ] || fail "installed what a host must not get: $unexpected"
# The package exports the shared library alone: no internal target leaks
# into its interface.
exported="$(grep -ho 'add_library([^ ]*' "$LIBDIR"/cmake/RoadAnalytics/RoadAnalyticsTargets*.cmake | sort -u)"
[ "$exported" = "add_library(RoadAnalytics::roadanalytics" ] || fail "the package exports: $exported"
if grep -Eq '\b(roadanalytics_[a-z]+|an_[a-z_]+)\b' "$LIBDIR"/cmake/RoadAnalytics/RoadAnalyticsTargets*.cmake; then
  fail "the exported target names a target of the build tree"
fi

# The SONAME's number is the package's major version, and the package takes
# requests for that major version alone (SameMajorVersion): a host that asks
# for the package of another SONAME, whose exported layouts differ, does not
# get this one.
soname="$(readelf -d "$LIBDIR/libroadanalytics.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')"
[ "$soname" = "libroadanalytics.so.$major" ] ||
  fail "the SONAME $soname is not that of the package's major version $major"
cat >"$WORK/asks.cmake" <<'EOF'
string(REGEX MATCH "^[0-9]+" PACKAGE_FIND_VERSION_MAJOR "${PACKAGE_FIND_VERSION}")
include("${VERSION_FILE}")
message(STATUS "${PACKAGE_VERSION_COMPATIBLE}")
EOF
takes() {
  "$CMAKE" -DVERSION_FILE="$version_file" -DPACKAGE_FIND_VERSION="$1" -P "$WORK/asks.cmake"
}
[ "$(takes "$major.0")" = "-- TRUE" ] || fail "the package $cmake_version does not take a request for $major.0"
for other in "$((major + 1)).0" "$((major - 1)).9"; do
  [ "${other#-}" = "$other" ] || continue
  [ "$(takes "$other")" = "-- FALSE" ] || fail "the package $cmake_version takes a request for $other"
done

# The programs find the library through their run path alone, and the
# library its OpenVINO runtime (when it is built with it) through its own.
env -u LD_LIBRARY_PATH "$PREFIX/bin/an-host" --help >/dev/null || fail "the installed an-host does not start"
WITH_OPENVINO=0
if readelf -d "$LIBDIR/libroadanalytics.so" | grep -q 'NEEDED.*\[libopenvino\.so'; then
  WITH_OPENVINO=1
  runtime="$(env -u LD_LIBRARY_PATH ldd "$LIBDIR/libroadanalytics.so" | grep 'libopenvino\.so')"
  case "$runtime" in
    *"=> /"*) ;;
    *) fail "the installed library does not find its OpenVINO runtime: $runtime" ;;
  esac
fi

# How the installed binaries, and the hosts built against them below, find
# their libraries (tests/linkage/check_binaries.py): no empty or relative
# element in a run path ($ORIGIN aside) and, with OpenVINO, one TBB, the
# runtime's, from the runtime's folder.
CHECK_BINARIES=(/usr/bin/python3 "$SRC/tests/linkage/check_binaries.py")
if [ "$WITH_OPENVINO" -eq 1 ]; then
  runtime_path="${runtime#*=> }"
  CHECK_BINARIES+=(--runtime-folder "$(dirname "${runtime_path%% (*}")")
fi
step "checking the run paths and the TBB of the installed binaries"
mapfile -t installed < <(find "$PREFIX/bin" "$LIBDIR" -maxdepth 1 -type f \( -path "$PREFIX/bin/*" -o -name '*.so*' \))
[ "${#installed[@]}" -ge 3 ] || fail "found only ${installed[*]} to check"
"${CHECK_BINARIES[@]}" "${installed[@]}" || fail "an installed binary finds its libraries wrongly"

export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
CFLAGS_PC="$(pkg-config --cflags roadanalytics)" || fail "pkg-config does not read roadanalytics.pc"
# Both packages give the library's version.
pc_version="$(pkg-config --modversion roadanalytics)"
if [ -z "$pc_version" ] || [ "$pc_version" != "$cmake_version" ]; then
  fail "the versions differ: pkg-config $pc_version, CMake package $cmake_version"
fi

# The package's include folder is include/: a host names the headers with
# the library's name first.
pc_include="$(pkg-config --variable=includedir roadanalytics)"
[ "$(cd "$pc_include" && pwd)" = "$INCLUDE" ] || fail "pkg-config's include folder is not include: $pc_include"
case " $CFLAGS_PC " in
  *" -I$pc_include "*) ;;
  *) fail "pkg-config's flags do not name its include folder: $CFLAGS_PC" ;;
esac
cmake_include="$(grep -ho 'INTERFACE_INCLUDE_DIRECTORIES "[^"]*"' "$LIBDIR"/cmake/RoadAnalytics/RoadAnalyticsTargets.cmake)"
[ "$cmake_include" = 'INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"' ] ||
  fail "the CMake package's include folder is not include: $cmake_include"

# Every exported header compiles on its own against the installed tree, as a
# host includes it (<roadanalytics/api/...>): none includes a header that was
# not installed. The headers reach each other by paths from themselves, so a
# host's own api/ folder on the include path (first here, its headers stop
# the compiler) shadows none of them.
step "compiling every exported header alone"
DECOY="$WORK/host-include"
mkdir -p "$DECOY/api/analytics"
for header in "$HEADERS"/api/*.h "$HEADERS"/api/*/*.h; do
  [ -e "$header" ] || continue
  rel="${header#"$HEADERS"/}"
  echo "#error \"the host's own $rel was included\"" >"$DECOY/$rel"
done
for header in "$HEADERS"/api/*.h "$HEADERS"/api/*/*.h; do
  [ -e "$header" ] || continue
  rel="roadanalytics/${header#"$HEADERS"/}"
  # shellcheck disable=SC2086  # pkg-config prints several words on purpose
  echo "#include <$rel>" | "${CXX:-c++}" -std=c++17 -fsyntax-only -x c++ -I"$DECOY" $CFLAGS_PC - ||
    fail "$rel does not compile alone against the installed tree"
done

step "making the networks with the installed an-model-tool"
KEY="$WORK/model.key"
NETWORKS="$WORK/networks"
mkdir -p "$NETWORKS/onnx" "$NETWORKS/openvino"
"$PREFIX/bin/an-model-tool" keygen "$KEY"
models=0
for model in "$BUILD"/test-models/*.onnx; do
  [ -e "$model" ] || continue
  name="$(basename "$model")"
  "$PREFIX/bin/an-model-tool" encrypt --key-file "$KEY" "$model" "$NETWORKS/onnx/$name.enc"
  models=$((models + 1))
done
[ "$models" -gt 0 ] || fail "no test models in $BUILD/test-models (build the target an_test_models)"
# A library built with OpenVINO reads the IR pairs (converted at build time
# by the runtime's converter).
if [ "$WITH_OPENVINO" -eq 1 ]; then
  pairs=0
  for model in "$BUILD"/test-models/openvino/*.xml; do
    [ -e "$model" ] || continue
    stem="${model%.xml}"
    name="$(basename "$stem")"
    "$PREFIX/bin/an-model-tool" encrypt --key-file "$KEY" "$stem.xml" "$NETWORKS/openvino/$name.xml.enc"
    "$PREFIX/bin/an-model-tool" encrypt --key-file "$KEY" "$stem.bin" "$NETWORKS/openvino/$name.bin.enc"
    pairs=$((pairs + 1))
  done
  [ "$pairs" -gt 0 ] || fail "no OpenVINO test models in $BUILD/test-models/openvino"
fi
CLIP="$WORK/clip.avi"
"$CLIP_MAKER" "$CLIP"

step "building examples/minimal-host with find_package(RoadAnalytics)"
"$CMAKE" -S "$SRC/examples/minimal-host" -B "$WORK/host-cmake" -G "$GENERATOR" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >"$WORK/host-cmake.log" ||
  { cat "$WORK/host-cmake.log" >&2; fail "the example does not configure"; }
"$CMAKE" --build "$WORK/host-cmake" >>"$WORK/host-cmake.log" 2>&1 ||
  { cat "$WORK/host-cmake.log" >&2; fail "the example does not build with find_package"; }
# It compiled against the installed headers, not against this tree: every
# include folder of its compile lines (Ninja or Makefiles) lies outside the
# source tree or in the prefix.
while read -r dir; do
  case "$dir" in
    "$PREFIX"/*) ;;
    "$SRC" | "$SRC"/*) fail "the example built with find_package reads headers of the source tree ($dir)" ;;
  esac
done < <(grep -rhE '^ *(CXX_)?INCLUDES = ' "$WORK/host-cmake" | sed -E 's/^ *(CXX_)?INCLUDES = //' |
         tr ' ' '\n' | sed -E 's/^-I//' | grep '^/' || true)

step "building examples/minimal-host with pkg-config"
mkdir -p "$WORK/host-pkg-config"
bash "$SRC/examples/minimal-host/build-with-pkg-config.sh" "$WORK/host-pkg-config/minimal-host" ||
  fail "the example does not build with pkg-config"

step "checking the run paths and the TBB of both builds of the example"
"${CHECK_BINARIES[@]}" "$WORK/host-cmake/minimal-host" "$WORK/host-pkg-config/minimal-host" ||
  fail "a build of the example finds its libraries wrongly"

for host in "$WORK/host-cmake/minimal-host" "$WORK/host-pkg-config/minimal-host"; do
  step "running ${host#"$WORK"/}"
  out="$host.out"
  AN_MODEL_KEY_FILE="$KEY" env -u LD_LIBRARY_PATH "$host" "$NETWORKS" "$CLIP" 10 >"$out" ||
    { cat "$out" >&2; fail "${host#"$WORK"/} failed"; }
  cat "$out"
  grep -q '^event StatisticsCollectionEvent ' "$out" || fail "${host#"$WORK"/} printed no event"
  # The library's log lines (spdlog's, which start with the date) go to
  # standard error, away from the events.
  if grep -Eq '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} ' "$out"; then
    fail "${host#"$WORK"/} left the library's log lines on standard output"
  fi
  # The last line: every frame pushed came back, and the test detector's car
  # was tracked on some of them.
  last='^minimal-host: ([1-9][0-9]*) frames pushed, \1 returned \([1-9][0-9]* with vehicles\), '
  tail -n 1 "$out" | grep -Eq "$last" || fail "${host#"$WORK"/} lost frames or tracked no vehicle"
done
# The installed tree works from wherever it is moved: the programs find the
# library beside them, and the library its runtime, with no environment
# variable.
step "moving the installed tree and running its an-host there"
MOVED="$WORK/moved/prefix"
mkdir -p "$WORK/moved"
mv "$PREFIX" "$MOVED"
"${CHECK_BINARIES[@]}" "$MOVED/bin/an-host" || fail "the moved an-host finds its libraries wrongly"
AN_MODEL_KEY_FILE="$KEY" env -u LD_LIBRARY_PATH "$MOVED/bin/an-host" --video "$CLIP" --models "$NETWORKS" \
  --out "$WORK/moved-out" --max-frames 10 >"$WORK/moved-an-host.log" 2>&1 ||
  { cat "$WORK/moved-an-host.log" >&2; fail "the moved an-host failed"; }
if [ "$WITH_OPENVINO" -eq 1 ]; then
  grep -q "Use PrePostProcessor for yolov8n_2025_05_26" "$WORK/moved-an-host.log" ||
    fail "the moved an-host did not run its detector on OpenVINO"
fi
step "passed"
