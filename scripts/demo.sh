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
# classifiers"). It encrypts all of them with the detector under a model key
# it makes for itself (mode 0600, in the build folder), and writes its outputs
# to <build folder>/demo/out.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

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

BUILD_DIR="${AN_BUILD_DIR:-build}"
JOBS="${AN_JOBS:-$(nproc)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$JOBS" --target an-host an-model-tool
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
HOST="$BUILD_DIR/tools/an-host/an-host"
MODEL_TOOL="$BUILD_DIR/tools/an-model-tool/an-model-tool"

# A fresh networks folder and model key for every run: the key never leaves
# the build folder (which git ignores) and is never printed.
DEMO="$BUILD_DIR/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/networks/onnx" "$DEMO/generated"
chmod 700 "$DEMO"
KEY="$DEMO/model.key"
"$MODEL_TOOL" keygen "$KEY"

# The real detector, under the name the library loads.
"$MODEL_TOOL" encrypt --key-file "$KEY" "$DETECTOR" "$DEMO/networks/onnx/yolov8n_2025_05_26.onnx.enc"
# The classifiers, cut out of the detector's source (Debian's python3 with
# python3-onnx), and the cargo stand-in.
/usr/bin/python3 tests/support/make_test_models.py "$DEMO/generated" --demo "$SOURCE"
for name in vehicle_type_analytics_2025_04_11 person_2025_04_11 cargo_2024_07_29 vehicle_background_2025_04_14; do
  "$MODEL_TOOL" encrypt --key-file "$KEY" "$DEMO/generated/$name.onnx" "$DEMO/networks/onnx/$name.onnx.enc"
done

OUT="$DEMO/out"
echo
echo "demo: running an-host on $VIDEO"
AN_MODEL_KEY_FILE="$KEY" "$HOST" \
  --video "$VIDEO" \
  --models "$DEMO/networks" \
  --config "$ROOT/tools/an-host/demo-config.json" \
  --out "$OUT" \
  --annotate

echo
echo "demo: outputs in $OUT"
echo "demo:   tracks.jsonl   one line per frame: the vehicles tracked, with ids, boxes and ground speeds"
echo "demo:   events.jsonl   one line per event, event images beside it"
echo "demo:   summary.json   frames, wall time, real-time factor, events by type, per-stream figures"
echo "demo:   annotated.mp4  the video with the zones, lanes, tracks, speeds and event markers drawn"
echo "demo:   contact-sheet.png  a few of those frames at a glance"
echo
echo "demo: events by type (begin counts single-shot events too; images are the event-*.png files in $OUT)"
/usr/bin/python3 scripts/event_table.py "$ROOT/tools/an-host/demo-config.json" "$OUT"
