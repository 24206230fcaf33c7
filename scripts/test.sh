#!/usr/bin/env bash
# Sets up the machine, builds the library with its tests and runs every test;
# then builds the library without OpenVINO (every network on OpenCV's DNN
# module) and runs the network and detector tests in that build too, and the
# run of the real video, which must raise the same kinds of events there;
# last, builds the library with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs there the tests that load the OpenVINO runtime: the network and
# detector tests and those that start an-host, so that a dependency that
# cannot run under a sanitizer's runtime is caught.
set -euo pipefail
cd "$(dirname "$0")/.."

# The job count is checked first, before anything is installed or built.
source scripts/job-count.sh
check_job_count test AN_JOBS

bash scripts/install-deps.sh

BUILD_DIR="${AN_BUILD_DIR:-build}"
DNN_BUILD_DIR="${AN_DNN_BUILD_DIR:-$BUILD_DIR-without-openvino}"
ASAN_BUILD_DIR="${AN_ASAN_BUILD_DIR:-$BUILD_DIR-asan}"
JOBS="${AN_JOBS:-$(nproc)}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

echo "test: the build without OpenVINO ($DNN_BUILD_DIR): the network and detector tests"
cmake -S . -B "$DNN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DAN_WITH_OPENVINO=OFF -DAN_BUILD_BENCH=OFF "$@"
cmake --build "$DNN_BUILD_DIR" -j "$JOBS" --target test_nn test_detector test_realdata
ctest --test-dir "$DNN_BUILD_DIR" --output-on-failure -j "$JOBS" -L '^(nn|detector)$'
ctest --test-dir "$DNN_BUILD_DIR" --output-on-failure -j "$JOBS" -R '^RealVideoEvents\.'

# ASan rather than TSan: both sanitizers' runtimes refuse the same things of
# a dependency, and these tests take about half as long under ASan.
echo "test: the ASan+UBSan build ($ASAN_BUILD_DIR): the network and detector tests and those that start an-host"
cmake -S . -B "$ASAN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAN_SANITIZE_ADDRESS=ON -DAN_BUILD_BENCH=OFF "$@"
cmake --build "$ASAN_BUILD_DIR" -j "$JOBS" --target test_nn test_detector test_host test_realdata
ctest --test-dir "$ASAN_BUILD_DIR" --output-on-failure -j "$JOBS" -L '^(nn|detector|host|realdata|linkage)$'
