"""Brush files for the tests, and what they must become: the brushconv
command's own pixels (BRUSHCONV_COMMAND, the built command), and the
reduced picture worked out from them pixel by pixel."""
import os
import random
import subprocess
import tempfile

COMMAND = os.environ.get("BRUSHCONV_COMMAND", "")


def row_bytes(width):
    return (width + 15) // 16 * 2


def brush(width, height, data=b"", unused=bytes(10)):
    return b"\x01\x00" + width.to_bytes(2, "big") + height.to_bytes(2, "big") + unused + data


def random_brush(width, height, seed):
    rng = random.Random(seed)
    return brush(width, height, bytes(rng.getrandbits(8) for _ in range(row_bytes(width) * height)))


def convert(file_bytes):
    """The command run on the bytes as its standard input: (status, PBM
    bytes, message without the program's name)."""
    assert COMMAND, "BRUSHCONV_COMMAND names the built command"
    run = subprocess.run([COMMAND], input=file_bytes, capture_output=True, check=False)
    message = run.stderr.decode()
    if message.startswith("brushconv: "):
        message = message[len("brushconv: "):].rstrip("\n")
    return run.returncode, run.stdout, message


def command_run(path, output):
    """The command run on the file at path with -o output: (status, the
    output's bytes or None, the message without "brushconv: " and, when it
    begins so, without the file's name)."""
    assert COMMAND, "BRUSHCONV_COMMAND names the built command"
    run = subprocess.run([COMMAND, "-o", str(output), "--", str(path)], capture_output=True, check=False)
    written = None
    if os.path.exists(output):
        with open(output, "rb") as file:
            written = file.read()
    message = run.stderr.decode().rstrip("\n")
    for prefix in ("brushconv: ", str(path) + ": "):
        if message.startswith(prefix):
            message = message[len(prefix):]
    return run.returncode, written, message


def command_output(path, kind):
    """The bytes of the command's PNG or PBM ("png", "pbm") of the file."""
    with tempfile.TemporaryDirectory() as folder:
        status, written, message = command_run(path, os.path.join(folder, "out." + kind))
    assert status == 0, message
    return written


def command_pixels(file_bytes):
    """(width, height, rows): the command's picture, each row a list of 0
    (black) and 1 (white), as Pillow's mode "1" has them."""
    status, pbm, message = convert(file_bytes)
    assert status == 0, message
    assert pbm.startswith(b"P4\n")
    size_end = pbm.index(b"\n", 3)
    width, height = map(int, pbm[3:size_end].split())
    data = pbm[size_end + 1:]
    stride = (width + 7) // 8
    rows = []
    for y in range(height):
        row = data[y * stride:(y + 1) * stride]
        rows.append([0 if row[x // 8] >> (7 - x % 8) & 1 else 1 for x in range(width)])
    return width, height, rows


def mode_1_bytes(width, rows):
    """Rows of 0 and 1 packed as Pillow's tobytes() gives mode "1"."""
    out = bytearray()
    for row in rows:
        packed = bytearray((width + 7) // 8)
        for x, white in enumerate(row):
            if white:
                packed[x // 8] |= 0x80 >> (x % 8)
        out += packed
    return bytes(out)


def reduced(width, height, rows, out_width, out_height):
    """The grey picture: each pixel the share of white among the pixels it
    covers, rounded; picture column x covers columns x * width // out_width
    up to (x + 1) * width // out_width, and likewise for rows."""
    picture = bytearray()
    for oy in range(out_height):
        top, bottom = oy * height // out_height, (oy + 1) * height // out_height
        for ox in range(out_width):
            left, right = ox * width // out_width, (ox + 1) * width // out_width
            area = (bottom - top) * (right - left)
            white = sum(rows[y][x] for y in range(top, bottom) for x in range(left, right))
            picture.append((255 * white + area // 2) // area)
    return bytes(picture)
