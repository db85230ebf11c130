#!/usr/bin/env python3
"""A plain Qt program (qt/qt_read.cpp) reads every picture as the command
converts it, through whatever plugin Qt finds (the installed one, or the
build's by QT_PLUGIN_PATH): the example, pictures of odd widths, one cut
short, one with bytes after it; and the largest image at thumbnail size,
white.

    qt_read_check.py QT_READ BRUSHCONV EXAMPLE"""
import os
import random
import struct
import subprocess
import sys
import tempfile


def brush(width, height, data):
    return b"\x01\x00" + struct.pack(">HH", width, height) + bytes(10) + data


def pictures(rng):
    for width in (1, 7, 17, 100):
        yield f"w{width}.brush", brush(width, 5, rng.randbytes((width + 15) // 16 * 2 * 5))
    yield "cut.brush", brush(33, 9, rng.randbytes(20))
    yield "trailing.brush", brush(9, 2, rng.randbytes(4) + b"after")


def output(command):
    run = subprocess.run(command, capture_output=True, check=False)
    if run.returncode != 0:
        sys.exit(f"{' '.join(command)}: status {run.returncode}: {run.stderr.decode(errors='replace')}")
    return run.stdout


def main():
    if len(sys.argv) != 4:
        sys.exit(f"usage: {sys.argv[0]} QT_READ BRUSHCONV EXAMPLE")
    qt_read, brushconv, example = sys.argv[1:]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        files = [example]
        for name, data in pictures(random.Random(26)):
            files.append(os.path.join(folder, name))
            with open(files[-1], "wb") as file:
                file.write(data)
        for path in files:
            if output([qt_read, path]) != output([brushconv, path]):
                failures.append(f"{os.path.basename(path)}: not the command's pixels")
        largest = os.path.join(folder, "largest.brush")
        with open(largest, "wb") as file:
            file.write(brush(65535, 65535, b""))
        if output([qt_read, largest, "256x256"]) != b"P5\n256 256\n255\n" + b"\xff" * 65536:
            failures.append("largest.brush at 256 x 256: not white")
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
