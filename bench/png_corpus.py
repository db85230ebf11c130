#!/usr/bin/python3
"""Writes the PNG benchmark's pictures as brush files into a folder.

    /usr/bin/python3 bench/png_corpus.py FOLDER

The pictures are the kinds people keep as one-bit images, each drawn from a
fixed seed so that every run makes the same bytes: a blank page, sparse
lines, two doodles, a page of text, dithered shading, noise, the example
picture, a 4096 x 4096 drawing, a mostly white one and a busy one of that
size (2,000 strokes, 200 filled blobs and 200 hatched patches). Drawn with Pillow (Debian:
python3-pil); nothing is stored but this script.
"""
import math
import os
import random
import shutil
import struct
import sys

from PIL import Image, ImageDraw, ImageFont


def save(folder, name, im):
    """Writes im (mode "1", 1 for white as in a brush file) as NAME.brush,
    each row padded to 16 bits with white."""
    width, height = im.size
    packed = im.tobytes()
    stride = (width + 7) // 8
    pad = (width + 15) // 16 * 2 - stride
    rows = b"".join(packed[y * stride:(y + 1) * stride] + b"\xff" * pad for y in range(height))
    with open(os.path.join(folder, name + ".brush"), "wb") as out:
        out.write(bytes([1, 0]) + struct.pack(">HH", width, height) + bytes(10) + rows)


def blank():
    return Image.new("1", (1024, 1024), 1)


def sparse_lines(rnd):
    im = Image.new("1", (2048, 2048), 1)
    d = ImageDraw.Draw(im)
    for _ in range(40):
        d.line((rnd.randrange(2048), rnd.randrange(2048), rnd.randrange(2048), rnd.randrange(2048)), fill=0)
    return im


def doodle(rnd, width, height, strokes):
    """Wandering pen strokes, a few filled blobs and hatching."""
    im = Image.new("1", (width, height), 1)
    d = ImageDraw.Draw(im)
    for _ in range(strokes):
        x, y = rnd.randrange(width), rnd.randrange(height)
        heading = rnd.uniform(0, 2 * math.pi)
        pen = rnd.randrange(1, 4)
        points = [(x, y)]
        for _ in range(rnd.randrange(20, 120)):
            heading += rnd.uniform(-0.5, 0.5)
            x += 6 * math.cos(heading)
            y += 6 * math.sin(heading)
            points.append((x, y))
        d.line(points, fill=0, width=pen, joint="curve")
    for _ in range(strokes // 10):
        x, y, r = rnd.randrange(width), rnd.randrange(height), rnd.randrange(5, 40)
        d.ellipse((x - r, y - r, x + r, y + r), fill=0)
    for _ in range(strokes // 10):
        x, y, size = rnd.randrange(width), rnd.randrange(height), rnd.randrange(30, 150)
        for i in range(0, size, 5):
            d.line((x + i, y, x, y + i), fill=0)
    return im


def text_page(rnd):
    """An A4 page at 150 dots per inch, set in lines of words."""
    width, height = 1240, 1754
    im = Image.new("1", (width, height), 1)
    d = ImageDraw.Draw(im)
    try:
        font = ImageFont.load_default(size=20)
    except TypeError:  # Pillow before 10.1 has one bitmap size only
        font = ImageFont.load_default()
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1]
    y = 120
    while y < height - 160:
        line, x = [], 0
        while x < width - 300:
            word = "".join(rnd.choices(letters, weights, k=rnd.randrange(1, 10)))
            line.append(word)
            x += 11 * (len(word) + 1)
        d.text((120, y), " ".join(line), fill=0, font=font)
        y += 30
        if rnd.random() < 0.12:
            y += 30  # a paragraph ends
    return im


def dithered_shading():
    """A grey ramp with a lit ball on it, Floyd-Steinberg dithered by Pillow."""
    size = 1024
    grey = Image.linear_gradient("L").resize((size, size)).rotate(30, fillcolor=128)
    ball = Image.radial_gradient("L").resize((size // 2, size // 2))
    mask = Image.new("L", ball.size, 0)
    ImageDraw.Draw(mask).ellipse((0, 0, size // 2 - 1, size // 2 - 1), fill=255)
    grey.paste(ball, (size // 4, size // 4), mask)
    return grey.convert("1")


def noise(rnd):
    return Image.frombytes("1", (1024, 1024), rnd.randbytes(1024 * 1024 // 8))


def drawing(rnd):
    """A 4096 x 4096 drawing: outlines, a few fills and labels."""
    size = 4096
    im = Image.new("1", (size, size), 1)
    d = ImageDraw.Draw(im)
    for _ in range(40):
        x0, y0 = rnd.randrange(size), rnd.randrange(size)
        kind = rnd.randrange(3)
        if kind == 0:
            d.line((x0, y0, rnd.randrange(size), rnd.randrange(size)), fill=0, width=rnd.randrange(1, 4))
        elif kind == 1:
            r = rnd.randrange(10, 300)
            d.ellipse((x0 - r, y0 - r, x0 + r, y0 + r), outline=0, width=rnd.randrange(1, 3))
        else:
            d.rectangle((x0, y0, x0 + rnd.randrange(5, 200), y0 + rnd.randrange(5, 200)),
                        fill=0 if rnd.random() < 0.1 else None, outline=0)
    for i in range(60):
        d.text((rnd.randrange(size), rnd.randrange(size)), "part %d" % i, fill=0)
    return im


def mostly_white(rnd):
    """A mostly white 4096 x 4096 plan: a few thin walls, circles, boxes and
    labels, 99.9% white."""
    size = 4096
    im = Image.new("1", (size, size), 1)
    d = ImageDraw.Draw(im)
    for _ in range(10):
        kind, x, y = rnd.randrange(4), rnd.randrange(size), rnd.randrange(size)
        if kind == 0:
            d.line((x, y, x + rnd.randrange(-800, 800), y), fill=0)
        elif kind == 1:
            d.line((x, y, x, y + rnd.randrange(-800, 800)), fill=0)
        elif kind == 2:
            r = rnd.randrange(20, 300)
            d.ellipse((x - r, y - r, x + r, y + r), outline=0)
        else:
            d.rectangle((x, y, x + rnd.randrange(20, 600), y + rnd.randrange(20, 600)), outline=0)
    for i in range(5):
        d.text((rnd.randrange(size), rnd.randrange(size)), "room %d" % i, fill=0)
    return im


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: png_corpus.py FOLDER")
    folder = sys.argv[1]
    rnd = random.Random(20261216)
    save(folder, "blank", blank())
    save(folder, "sparse-lines", sparse_lines(rnd))
    save(folder, "doodle", doodle(rnd, 1024, 768, 60))
    save(folder, "doodle-busy", doodle(rnd, 2000, 1500, 600))
    save(folder, "text-page", text_page(rnd))
    save(folder, "dithered", dithered_shading())
    save(folder, "noise", noise(rnd))
    save(folder, "drawing", drawing(rnd))
    save(folder, "mostly-white", mostly_white(rnd))
    save(folder, "busy-drawing", doodle(rnd, 4096, 4096, 2000))
    example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "smiley.brush")
    shutil.copyfile(example, os.path.join(folder, "example.brush"))


if __name__ == "__main__":
    main()
