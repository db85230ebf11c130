"""The Pillow plugin against the brushconv command: the same pixels from
every kind of source, a file cut short white from the cut, the command's
messages, and pictures reduced while decoding.

Run from ctest (Python.Plugin) with the built package on PYTHONPATH and
BRUSHCONV_COMMAND naming the built command. Tested with Pillow 9.4."""
import io
import os
import pathlib
import resource
import subprocess
import sys
import threading

import pytest
from PIL import Image, ImageFile

import brushconv
from brush_files import (brush, command_pixels, convert, mode_1_bytes, random_brush, reduced, row_bytes)

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "smiley.brush"

# Widths around the byte and the 16-bit padding, a single pixel, the
# example, and a tall and a wide one.
PICTURES = {
    "1x1": random_brush(1, 1, 1),
    "7x3": random_brush(7, 3, 2),
    "8x5": random_brush(8, 5, 3),
    "15x4": random_brush(15, 4, 4),
    "16x6": random_brush(16, 6, 5),
    "17x9": random_brush(17, 9, 6),
    "33x2": random_brush(33, 2, 7),
    "3x70": random_brush(3, 70, 8),
    "300x5": random_brush(300, 5, 9),
    "smiley": EXAMPLE.read_bytes(),
}


def sources(file_bytes, tmp_path):
    """The file as each kind of source Image.open and brushconv.open take."""
    path = tmp_path / "picture.brush"
    path.write_bytes(file_bytes)
    return {
        "str": str(path),
        "Path": path,
        "file": lambda: open(path, "rb"),
        "BytesIO": lambda: io.BytesIO(file_bytes),
    }


def as_mode_1(file_bytes):
    width, height, rows = command_pixels(file_bytes)
    return (width, height), mode_1_bytes(width, rows)


@pytest.mark.parametrize("name", PICTURES)
@pytest.mark.parametrize("opener", [Image.open, brushconv.open], ids=["Image.open", "brushconv.open"])
def test_the_commands_pixels_from_every_source(name, opener, tmp_path):
    size, expected = as_mode_1(PICTURES[name])
    for kind, source in sources(PICTURES[name], tmp_path).items():
        if callable(source):
            with source() as file:
                image = opener(file)
                image.load()
        else:
            with opener(source) as image:
                image.load()
        assert (image.format, image.mode, image.size) == ("BRUSH", "1", size), kind
        assert image.tobytes() == expected, kind


def test_registered_by_name_and_type(tmp_path):
    assert Image.registered_extensions()[".brush"] == "BRUSH"
    assert Image.MIME["BRUSH"] == "image/x-brush"
    with Image.open(EXAMPLE) as image:
        assert image.get_format_mimetype() == "image/x-brush"
    # Saved through Pillow as PNG, with the command's pixels.
    png = tmp_path / "smiley.png"
    Image.open(EXAMPLE).save(png)
    with Image.open(png) as saved:
        assert saved.convert("1").tobytes() == as_mode_1(PICTURES["smiley"])[1]


# Cut files: inside the first row, at a row's end, inside a later row, and
# right after the header; white from the cut whatever Pillow is told about
# truncated images.
CUTS = [
    (17, 9, 16 + 1),
    (17, 9, 16 + 4),
    (17, 9, 16 + 4 * 5 + 3),
    (40, 20, 16),
    (300, 5, 16 + 77),
]


@pytest.mark.parametrize("truncated", [False, True], ids=["strict", "LOAD_TRUNCATED_IMAGES"])
@pytest.mark.parametrize("width, height, cut", CUTS)
def test_a_cut_file_is_white_from_the_cut(width, height, cut, truncated, monkeypatch):
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", truncated)
    file_bytes = random_brush(width, height, cut)[:cut]
    size, expected = as_mode_1(file_bytes)
    for opener in (Image.open, brushconv.open):
        image = opener(io.BytesIO(file_bytes))
        image.load()
        assert image.size == size == (width, height)
        assert image.tobytes() == expected


@pytest.mark.parametrize("file_bytes", [
    b"",
    b"\x02" + bytes(15),
    b"P4\n1 1\n\x00",
    b"\x01",
    b"\x01\x01" + bytes(14),
    b"\x01\x00",
    b"\x01\x00\x00\x05\x00",
], ids=["empty", "magic 1", "a PBM", "one byte", "magic 2", "magic only", "cut in the height"])
def test_bad_headers_raise_the_commands_message(file_bytes, tmp_path):
    status, _, message = convert(file_bytes)
    assert status != 0 and message
    with pytest.raises(brushconv.BrushError) as raised:
        brushconv.open(io.BytesIO(file_bytes))
    assert str(raised.value) == message
    assert isinstance(raised.value, ValueError) and raised.value.filename is None
    with pytest.raises(brushconv.BrushError) as raised:
        brushconv.header(file_bytes)
    assert str(raised.value) == message
    # With a name, the name is on the error; the file is closed again.
    path = tmp_path / "notes.txt"
    path.write_bytes(file_bytes)
    with pytest.raises(brushconv.BrushError) as raised:
        brushconv.open(path)
    assert raised.value.filename == str(path)
    try:
        with Image.open(path) as image:
            assert image.format != "BRUSH"
    except Image.UnidentifiedImageError:
        pass


def test_image_open_is_strict_and_brushconv_open_is_not():
    # Data in the ten unused header bytes, or a file ending among them: the
    # command converts both, but content sniffing takes neither.
    rows = random_brush(17, 3, 11)[16:]
    for file_bytes in (brush(17, 3, rows, unused=b"ten bytes!"), brush(17, 3, unused=b"\0\0\0")[:9]):
        with pytest.raises(Image.UnidentifiedImageError):
            Image.open(io.BytesIO(file_bytes))
        image = brushconv.open(io.BytesIO(file_bytes))
        image.load()
        assert image.tobytes() == as_mode_1(file_bytes)[1]


def test_header_gives_the_size_without_decoding():
    assert brushconv.header(brush(65535, 300)) == (65535, 300)
    assert brushconv.header(brush(5, 7)[:6]) == (5, 7)


# Decoder(width, height, out_width, out_height, packed) for no image, one
# larger than the format allows, or a picture of a size it cannot make.
@pytest.mark.parametrize("args", [
    (0, 5, 0, 5, True),
    (5, 0, 5, 0, True),
    (0, 5, 1, 1, False),
    (65536, 1, 65536, 1, True),
    (1, 65536, 1, 1, False),
    (8, 8, 9, 8, False),
    (8, 8, 8, 0, False),
    (8, 8, 4, 4, True),
])
def test_a_decoder_is_refused_what_it_cannot_decode(args):
    with pytest.raises(ValueError) as raised:
        brushconv._brushconv.Decoder(*args)
    assert type(raised.value) is ValueError


def decode_beside_a_long_call(call):
    """One thread decodes a long stretch with the GIL released (each image
    row counted in 65535 columns) while this one calls feed(), or, once a
    feed() has been refused, call, until the long call is over. Returns
    what was raised here, the calls refused here, and whether the long call
    was itself refused, had a call here come first."""
    decoder = brushconv._brushconv.Decoder(65535, 65535, 65535, 1, False)
    data = brush(65535, 65535, bytes(row_bytes(65535) * 1000))
    long_call_errors = []

    def decode():
        try:
            decoder.feed(data, 0)
        except Exception as error:  # pylint: disable=broad-except
            long_call_errors.append(error)

    errors, refused = [], []
    worker = threading.Thread(target=decode)
    worker.start()
    while worker.is_alive():
        # finish() before the long call would end the image it decodes.
        name = call if refused else "feed"
        try:
            if name == "finish":
                decoder.finish()
            else:
                decoder.feed(b"", 0)
        except Exception as error:  # pylint: disable=broad-except
            errors.append(error)
            refused.append(name)
        else:
            if name == "finish":
                break  # the long call is over, and this one ended the image
    worker.join()
    return errors + long_call_errors, refused, bool(long_call_errors)


@pytest.mark.parametrize("call", ["feed", "finish"])
def test_one_decoder_in_two_threads_is_a_runtime_error(call):
    for _ in range(5):
        errors, refused, long_call_refused = decode_beside_a_long_call(call)
        assert errors and all(type(error) is RuntimeError for error in errors), errors
        assert "in use by another thread" in str(errors[0])
        if not long_call_refused:
            break
    assert call in refused


@pytest.mark.parametrize("size", [(0, 0), (0, 7), (9, 0)])
def test_an_empty_image(size):
    file_bytes = brush(*size)
    assert convert(file_bytes)[0] == 0
    image = brushconv.open(io.BytesIO(file_bytes))
    assert (image.mode, image.size, image.format) == ("1", size, "BRUSH")
    # Pillow cannot hold one behind a plugin.
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(file_bytes))


def test_images_one_after_another_in_a_file():
    first, second = random_brush(17, 3, 12), random_brush(9, 4, 13)
    stream = io.BytesIO(first + second)
    stream.seek(len(first))
    image = brushconv.open(stream)
    image.load()
    assert image.tobytes() == as_mode_1(second)[1]


def test_a_stream_that_cannot_seek():
    class Pipe(io.RawIOBase):
        def __init__(self, data):
            self.data = io.BytesIO(data)

        def readable(self):
            return True

        def readinto(self, buffer):
            return self.data.readinto(buffer)

    image = brushconv.open(io.BufferedReader(Pipe(PICTURES["17x9"])))
    image.load()
    assert image.tobytes() == as_mode_1(PICTURES["17x9"])[1]


# draft(): the size asked for, the picture's size (at least that, the
# image's shape kept, never larger than the image), and the file.
DRAFTS = [
    ("17x9", (5, 5), (10, 5)),
    ("17x9", (4, 1), (4, 3)),
    ("300x5", (100, 1), (100, 2)),
    ("3x70", (1, 20), (1, 24)),
    ("smiley", (10, 10), (20, 10)),
    ("smiley", (7, 3), (7, 4)),
    ("smiley", (40, 20), (40, 20)),
    ("smiley", (1000, 1000), (40, 20)),
]


@pytest.mark.parametrize("name, asked, size", DRAFTS)
def test_draft_reduces_to_the_share_of_white(name, asked, size):
    width, height, rows = command_pixels(PICTURES[name])
    image = Image.open(io.BytesIO(PICTURES[name]))
    assert image.draft("L", asked) == ("L", (0, 0) + size)
    assert (image.mode, image.size) == ("L", size)
    assert image.tobytes() == reduced(width, height, rows, *size)
    # Once drafted, or once loaded, it stays as it is.
    assert image.draft("L", (1, 1)) is None


def test_draft_of_a_cut_file_is_white_from_the_cut_inside_a_box():
    # 40 x 20 to 8 x 4: boxes of 5 x 5; the file ends in image row 7, in
    # the middle of the second picture row's boxes.
    full = random_brush(40, 20, 14)
    file_bytes = full[:16 + row_bytes(40) * 7 + 3]
    width, height, rows = command_pixels(file_bytes)
    assert rows[8] == [1] * 40 and 0 in rows[6]
    for truncated in (False, True):
        ImageFile.LOAD_TRUNCATED_IMAGES = truncated
        try:
            image = Image.open(io.BytesIO(file_bytes))
            image.draft("L", (8, 4))
            assert image.tobytes() == reduced(width, height, rows, 8, 4)
        finally:
            ImageFile.LOAD_TRUNCATED_IMAGES = False


def test_draft_without_a_size():
    image = Image.open(io.BytesIO(PICTURES["7x3"]))
    assert image.draft("1", None) is None
    assert image.draft("L", None) == ("L", (0, 0, 7, 3))
    width, height, rows = command_pixels(PICTURES["7x3"])
    assert image.tobytes() == bytes(255 * white for row in rows for white in row)


def test_a_loaded_image_is_not_drafted():
    image = Image.open(io.BytesIO(PICTURES["smiley"]))
    image.load()
    assert image.draft("L", (10, 10)) is None
    assert (image.mode, image.size) == ("1", (40, 20))


def halves(width, height):
    """Black on the left, white on the right."""
    row = bytearray(row_bytes(width))
    for x in range(width // 2, width):
        row[x // 8] |= 0x80 >> (x % 8)
    return brush(width, height, bytes(row) * height)


def black_on_top(width, height):
    """Black in the upper half, white below."""
    top = height // 2
    return brush(width, height, bytes(row_bytes(width) * top) + b"\xff" * (row_bytes(width) * (height - top)))


@pytest.mark.parametrize("file_bytes", [PICTURES["smiley"], halves(300, 5), black_on_top(3, 70)],
                         ids=["smiley", "wide", "tall"])
def test_a_thumbnail_shows_the_picture(file_bytes):
    """What a user sees: the thumbnail Pillow makes of the same picture given
    whole (from a PNG, say), at its size and in grey, within a few shades of
    it. Pillow takes the drafted picture the rest of the way by rules of its
    own, which change between its versions; the memory that drafting saves
    is the largest image's test below."""
    size, pixels = as_mode_1(file_bytes)
    whole = Image.frombytes("1", size, pixels).convert("L")
    whole.thumbnail((8, 8))
    image = Image.open(io.BytesIO(file_bytes))
    image.thumbnail((8, 8))
    assert (image.mode, image.size) == ("L", whole.size)
    shades = [abs(ours - pillows) for ours, pillows in zip(image.tobytes(), whole.tobytes())]
    assert max(shades) <= 32, (list(image.tobytes()), list(whole.tobytes()))


LARGEST_THUMBNAIL = r"""
import resource, sys
import brushconv
from PIL import Image
sys.stdout.write(str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) + " ")
Image.MAX_IMAGE_PIXELS = None
image = Image.open(sys.argv[1])
image.thumbnail((128, 128))
assert image.size == (128, 128) and image.getextrema() == (255, 255), (image.size, image.getextrema())
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def test_a_thumbnail_of_the_largest_image_takes_a_few_mib(tmp_path):
    path = tmp_path / "largest.brush"
    path.write_bytes(brush(65535, 65535))
    # Refused at open as Pillow refuses every image that large...
    with pytest.raises(Image.DecompressionBombError):
        brushconv.open(path)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(path)
    # ...and once allowed, 4 billion white pixels in the memory of a row of
    # counters and the picture: the full image would take 4 GiB.
    run = subprocess.run([sys.executable, "-c", LARGEST_THUMBNAIL, str(path)], capture_output=True, text=True,
                         check=False)
    assert run.returncode == 0, run.stderr
    before, after = map(int, run.stdout.split())
    assert after - before < 16 * 1024, f"peak memory grew by {after - before} KiB"


def test_output_larger_than_the_decoders_buffer():
    # The decoder hands out its rows a buffer (256 KiB) at a time: here a
    # grey picture eight times the size of the file's data, and a white
    # tail of 400 KiB after a cut.
    grey = random_brush(2048, 300, 16)
    image = Image.open(io.BytesIO(grey))
    image.draft("L", None)
    status, pbm, _ = convert(grey)
    pixels = pbm[pbm.index(b"\n", 3) + 1:]
    assert image.tobytes() == bytes(0 if byte >> (7 - bit) & 1 else 255 for byte in pixels for bit in range(8))
    cut = random_brush(16384, 200, 17)[:16 + 5000]
    image = Image.open(io.BytesIO(cut))
    status, pbm, _ = convert(cut)
    assert status == 0
    assert image.tobytes() == bytes(255 - byte for byte in pbm[pbm.index(b"\n", 3) + 1:])


def test_a_decoding_error_is_a_python_exception():
    # The file changes between open() and load(): the decoder, which reads
    # the header again, says so rather than decoding another image.
    stream = io.BytesIO(random_brush(17, 9, 15))
    image = Image.open(stream)
    stream.seek(3)
    stream.write(b"\x12")
    with pytest.raises(brushconv.BrushError, match="the file changed since it was opened"):
        image.load()
