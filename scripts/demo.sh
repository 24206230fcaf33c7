#!/usr/bin/env bash
# The demo: sets up the machine, builds the host program an-host and runs the
# library on the real camera video with the real detector.
#
# The detector and the video are third-party data kept outside the repository,
# by default in ../shared/assets beside the project (AN_ASSETS names another
# folder). The demo makes its classifier networks with the project's model
# generator: the person, vehicle-or-background and vehicle-type networks are
# cut out of the detector's 80-class source (they answer with the detector's
# own person and vehicle scores on the crop), the cargo network is a stand-in
# that accepts an object which was not there before (README, "The demo's
# classifiers"). It converts all of them with the detector to OpenVINO's IR
# with the runtime's converter, encrypts them under a model key it makes for
# itself (mode 0600, in the build folder), and writes its outputs
# to <build folder>/demo/out. Beside that run it runs the scenario clips
# (tools/scenarios) the same way, into <build folder>/demo/scenarios. What
# an earlier run wrote there it replaces; everything else it keeps (below).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

# The job counts are checked first, before anything is installed, built or
# written.
source scripts/job-count.sh
check_job_count demo AN_JOBS
check_job_count demo AN_SCENARIO_JOBS

# What the demo writes in <build>/demo it records (scripts/demo-record.sh);
# an interrupt at any moment ends the run with status 130, once the files it
# wrote are recorded.
source scripts/demo-record.sh
BUILD_DIR="${AN_BUILD_DIR:-build}"
DEMO="$BUILD_DIR/demo"
trap on_exit EXIT
trap on_interrupt INT TERM HUP

ASSETS="${AN_ASSETS:-$ROOT/../shared/assets}"
if [ -d "$ASSETS" ]; then ASSETS="$(cd "$ASSETS" && pwd -P)"; fi
DETECTOR="$ASSETS/models/yolox_nano_768x448.onnx"
SOURCE="$ASSETS/models/yolox_nano_coco_416.onnx"
VIDEO="$ASSETS/videos/person-bicycle-car-detection.mp4"
if [ ! -f "$DETECTOR" ] || [ ! -f "$SOURCE" ] || [ ! -f "$VIDEO" ]; then
  echo "demo: the real detector, its source and the video were not found in $ASSETS" >&2
  echo "demo: that folder must hold models/yolox_nano_768x448.onnx, models/yolox_nano_coco_416.onnx and" >&2
  echo "demo: videos/person-bicycle-car-detection.mp4;" >&2
  echo "demo: set AN_ASSETS to the folder that holds them" >&2
  exit 1
fi

bash scripts/install-deps.sh

JOBS="${AN_JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$JOBS" --target an-host an-model-tool
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
HOST="$BUILD_DIR/tools/an-host/an-host"
MODEL_TOOL="$BUILD_DIR/tools/an-model-tool/an-model-tool"

NETWORK_NAMES=(yolov8n_2025_05_26 vehicle_type_analytics_2025_04_11 person_2025_04_11 cargo_2024_07_29
  vehicle_background_2025_04_14)
# The library runs them on OpenVINO: each is converted to IR by the runtime's
# own converter (ovc, from the build's OpenVINO environment), and both files
# are encrypted. The ONNX files are encrypted too, for a library built without
# OpenVINO.
OVC="$(sed -n 's/^AN_OVC:FILEPATH=//p' "$BUILD_DIR/CMakeCache.txt")"
mapfile -t NAMES < <(/usr/bin/python3 tools/scenarios/scenarios.py list)

# A new networks folder and model key for every run: the key never leaves the
# build folder (which git ignores) and is never printed.
#
# What the demo writes in <build>/demo it records, with each file's SHA-256,
# in demo-files.sha256 as soon as the file is complete (and, for what an
# interrupt or a failure cuts short, as the run ends). A later run removes a
# recorded file only while it is still that very file, keeps every other file
# there, and stops before writing anything when a file it did not make (or
# one changed since) lies where it writes. an-host's output folders (out/ and
# scenarios/<name>/out/) are an-host's own: it replaces there only what its
# earlier run recorded (README, "The host program an-host").
DEMO="$BUILD_DIR/demo"
MANIFEST="$DEMO/demo-files.sha256"
SCENARIOS="$DEMO/scenarios"
OUT="$DEMO/out"

# The files this run writes, relative to $DEMO, outside an-host's output
# folders; the temporary files of fixed names that its tools write beside
# them included.
demo_files() {
  local name file
  echo model.key
  for name in "${NETWORK_NAMES[@]}"; do
    echo "generated/$name.onnx"
    echo "generated/$name.onnx.tmp"
    echo "networks/onnx/$name.onnx.enc"
    if [ -n "$OVC" ]; then
      echo "generated/openvino/$name.xml"
      echo "generated/openvino/$name.bin"
      echo "networks/openvino/$name.xml.enc"
      echo "networks/openvino/$name.bin.enc"
    fi
  done
  echo scenarios/footage-cache/footage.npz
  echo scenarios/sprites.failed
  for name in "${NAMES[@]}"; do
    for file in clip.mp4 clip.tmp.mp4 truth.jsonl truth.jsonl.tmp config.json an-host.log; do
      echo "scenarios/$name/$file"
    done
    echo "scenarios/$name.failed"
  done
  echo event-kinds.jpg
}

if [ -L "$DEMO" ] || { [ -e "$DEMO" ] && [ ! -d "$DEMO" ]; }; then
  echo "demo: $DEMO is not a folder; move it away, then run the demo again" >&2
  exit 1
fi
mkdir -p "$DEMO"
chmod 700 "$DEMO"
find_earlier_run
check_nothing_in_the_way
remove_earlier_run
RECORDING=1

mkdir -p "$DEMO/networks/onnx" "$DEMO/networks/openvino" "$DEMO/generated"
KEY="$DEMO/model.key"
"$MODEL_TOOL" keygen "$KEY"
record model.key

# The real detector under the name the library loads, and the classifiers,
# cut out of the detector's source (Debian's python3 with python3-onnx), and
# the cargo stand-in.
cp "$DETECTOR" "$DEMO/generated/yolov8n_2025_05_26.onnx"
/usr/bin/python3 tests/support/make_test_models.py "$DEMO/generated" --demo "$SOURCE"
for name in "${NETWORK_NAMES[@]}"; do record "generated/$name.onnx"; done
if [ -n "$OVC" ]; then
  sources=()
  for name in "${NETWORK_NAMES[@]}"; do sources+=("$DEMO/generated/$name.onnx"); done
  /usr/bin/python3 tests/support/convert_models.py "$OVC" "$DEMO/generated/openvino" "${sources[@]}"
  for name in "${NETWORK_NAMES[@]}"; do
    record "generated/openvino/$name.xml" "generated/openvino/$name.bin"
    for part in xml bin; do
      "$MODEL_TOOL" encrypt --key-file "$KEY" "$DEMO/generated/openvino/$name.$part" \
        "$DEMO/networks/openvino/$name.$part.enc"
      record "networks/openvino/$name.$part.enc"
    done
  done
fi
for name in "${NETWORK_NAMES[@]}"; do
  "$MODEL_TOOL" encrypt --key-file "$KEY" "$DEMO/generated/$name.onnx" "$DEMO/networks/onnx/$name.onnx.enc"
  record "networks/onnx/$name.onnx.enc"
done

# The scenario clips (tools/scenarios/clips): short clips composed from the
# video in which what its footage lacks happens on its real pixels, each run
# with its own analytics and the demo's calibration. The clips are generated
# into the build folder and run beside the video's run; AN_SCENARIO_JOBS clips
# run at a time (default: a third of the cores, at least one).
SCENARIO_JOBS="${AN_SCENARIO_JOBS:-$((($(nproc) + 2) / 3))}"
mkdir -p "$SCENARIOS"
run_scenario() {
  local name="$1" status=0
  trap 'exit 143' TERM
  if /usr/bin/python3 tools/scenarios/scenarios.py generate --video "$VIDEO" --out "$SCENARIOS" "$name" >/dev/null; then
    record "scenarios/$name/clip.mp4" "scenarios/$name/truth.jsonl" "scenarios/$name/config.json"
    AN_MODEL_KEY_FILE="$KEY" "$HOST" --video "$SCENARIOS/$name/clip.mp4" --models "$DEMO/networks" \
      --config "$SCENARIOS/$name/config.json" --out "$SCENARIOS/$name/out" >"$SCENARIOS/$name/an-host.log" 2>&1 ||
      status=$?
    record "scenarios/$name/an-host.log"
    [ "$status" -eq 0 ] && return 0
  fi
  echo "demo: scenario $name failed (see $SCENARIOS/$name/an-host.log)" >&2
  touch "$SCENARIOS/$name.failed"
  record "scenarios/$name.failed"
}
echo
echo "demo: scenario clips ${NAMES[*]}: generating and running them beside the video, $SCENARIO_JOBS at a time"
# In a process group of its own, which an interrupt of the demo stops whole
# (SIGTERM); each of its shells then ends once the command it runs has ended
# (an-host writes the outputs of the frames it pushed), never within a line
# of the record.
set -m
(
  trap 'exit 143' TERM
  set +m
  # The plate and sprites are cut once, before the clips are made in parallel.
  if ! /usr/bin/python3 tools/scenarios/scenarios.py generate --video "$VIDEO" --out "$SCENARIOS" --sprites-only; then
    echo "demo: the scenario clips' plate and sprites cannot be cut" >&2
    touch "$SCENARIOS/sprites.failed"
    record scenarios/sprites.failed
    exit 1
  fi
  record scenarios/footage-cache/footage.npz
  for name in "${NAMES[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$SCENARIO_JOBS" ]; do wait -n || true; done
    run_scenario "$name" &
  done
  wait
) &
SCENARIO_BATCH=$!
set +m

echo
echo "demo: running an-host on $VIDEO"
VIDEO_STATUS=0
AN_MODEL_KEY_FILE="$KEY" "$HOST" \
  --video "$VIDEO" \
  --models "$DEMO/networks" \
  --config "$ROOT/tools/an-host/demo-config.json" \
  --out "$OUT" \
  --annotate || VIDEO_STATUS=$?
echo
echo "demo: waiting for the scenario clips"
wait "$SCENARIO_BATCH" || true
if [ "$VIDEO_STATUS" -ne 0 ]; then exit "$VIDEO_STATUS"; fi
for name in sprites "${NAMES[@]}"; do
  if [ -e "$SCENARIOS/$name.failed" ]; then exit 1; fi
done

echo
echo "demo: outputs in $OUT"
echo "demo:   tracks.jsonl   one line per frame: the vehicles tracked, with ids, boxes and ground speeds"
echo "demo:   events.jsonl   one line per event, event images beside it"
echo "demo:   summary.json   frames, wall time, real-time factor, events by type, per-stream figures"
echo "demo:   annotated.mp4  the video with the zones, lanes, tracks, speeds and event markers drawn"
echo "demo:   contact-sheet.png  a few of those frames at a glance"
echo "demo: and for each scenario clip in $SCENARIOS/<name>: clip.mp4, truth.jsonl (what was scripted),"
echo "demo:   config.json and out/ (the same outputs as above, without the annotated video)"
echo
echo "demo: events by type (begin counts single-shot events too; images are the event-*.png files in the out folders)"
TABLE_RUNS=("demo-video" "$ROOT/tools/an-host/demo-config.json" "$OUT")
SPEED_RUNS=()
for name in "${NAMES[@]}"; do
  TABLE_RUNS+=("$name" "$SCENARIOS/$name/config.json" "$SCENARIOS/$name/out")
  SPEED_RUNS+=("$SCENARIOS/$name" "$SCENARIOS/$name/out")
done
/usr/bin/python3 scripts/event_table.py --sheet "$DEMO/event-kinds.jpg" "${TABLE_RUNS[@]}"
record event-kinds.jpg
echo "demo: one event image of each kind: $DEMO/event-kinds.jpg"
echo
echo "demo: ground speeds measured on the scenario clips against the scripted ones (km/h):"
/usr/bin/python3 tools/scenarios/scenarios.py speed-error "${SPEED_RUNS[@]}"
