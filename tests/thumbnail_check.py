#!/usr/bin/env python3
"""A thumbnail made as a file manager makes it: the thumbnailer entry's own
command, run on a file:// address of a copy of FILE under a name without
an extension (so that its type comes from its bytes), must write a PNG of
the size given.

    thumbnail_check.py ENTRY FILE SIZE WIDTHxHEIGHT

The loader and the MIME type are found as the environment says: the
installed ones, or the build's (GDK_PIXBUF_MODULE_FILE, XDG_DATA_DIRS).
Exits with 77 (skipped) when the entry's program is not installed."""
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile


def thumbnail_command(entry, size, uri, output):
    fields = {}
    with open(entry, encoding="utf-8") as file:
        for line in file:
            key, _, value = line.rstrip("\n").partition("=")
            fields[key] = value
    if shutil.which(fields.get("TryExec", "")) is None:
        print(f"{entry}: {fields.get('TryExec')} is not installed", file=sys.stderr)
        sys.exit(77)
    codes = {"%s": size, "%u": uri, "%o": output}
    return [codes.get(word, word) for word in shlex.split(fields["Exec"])]


def main():
    if len(sys.argv) != 5:
        sys.exit(f"usage: {sys.argv[0]} ENTRY FILE SIZE WIDTHxHEIGHT")
    entry, picture, size, expected = sys.argv[1:]
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "picture")
        shutil.copyfile(picture, copy)
        output = os.path.join(folder, "thumbnail.png")
        subprocess.run(thumbnail_command(entry, size, "file://" + copy, output), check=True)
        with open(output, "rb") as file:
            png = file.read()
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        sys.exit("the thumbnail is not a PNG")
    width, height = struct.unpack(">II", png[16:24])
    if f"{width}x{height}" != expected:
        sys.exit(f"a thumbnail of {width} x {height}, not {expected}")


if __name__ == "__main__":
    main()
