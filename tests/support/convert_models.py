#!/usr/bin/env python3
"""Converts ONNX models to OpenVINO IR with the runtime's own converter, for
the OpenVINO backend (the tests' models and the demo's networks).

    convert_models.py OVC OUT_FOLDER MODEL.onnx[=NAME]...

OVC (the converter `ovc`) turns each MODEL.onnx into OUT_FOLDER/NAME.xml and
NAME.bin (NAME: the file's name without .onnx unless given), keeping the
weights in 32-bit floats, so that the OpenVINO and the OpenCV backends
compute the same network. The model loader takes only files larger than 10240
bytes, and the tiny test classifiers and the demo's cargo stand-in are smaller
than that: a file that would be too small is padded at its end, where the
runtime reads nothing (a comment after the XML's root element, zero bytes
after the last weight).
"""
import os
import subprocess
import sys

MIN_FILE_BYTES = 10240
PAD_TO = 12 * 1024


def pad(path, make_padding):
    size = os.path.getsize(path)
    if size <= MIN_FILE_BYTES:
        with open(path, "ab") as f:
            f.write(make_padding(PAD_TO - size))


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    ovc, out_folder, models = argv[0], argv[1], argv[2:]
    os.makedirs(out_folder, exist_ok=True)
    for model in models:
        source, _, name = model.partition("=")
        name = name or os.path.basename(source).removesuffix(".onnx")
        xml = os.path.join(out_folder, name + ".xml")
        result = subprocess.run([ovc, source, "--output_model", xml, "--compress_to_fp16=False"],
                                capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"convert_models: ovc failed on {source}:\n{result.stdout}{result.stderr}")
        pad(xml, lambda n: b"\n<!--" + b" " * max(0, n - 9) + b"-->\n")
        pad(os.path.join(out_folder, name + ".bin"), lambda n: b"\0" * n)


if __name__ == "__main__":
    main(sys.argv[1:])
