#!/usr/bin/env python3
"""A brush file opened in GNOME's image viewer, Loupe, under Xvfb, through
the built glycin loader: the picture must appear in a screenshot of the
screen, pixel for pixel wherever it is not blurred at an edge.

    loupe_check.py XDG_DATA_DIR SCRATCH_DIR

XDG_DATA_DIR is the build's data folder (the conf file naming the built
loader, and the brush type's MIME database), put before the system's.
Exits 77, the tests' "skipped", where Loupe, Xvfb, ImageMagick's import,
dbus-run-session, Pillow or a working bubblewrap are missing."""

import os
import shutil
import subprocess
import sys
import time

SKIPPED = 77
WIDTH, HEIGHT = 240, 160
# Black, with a white window in it: a shape no part of Loupe's own
# interface has.
WINDOW = (60, 40, 180, 120)


def white(x, y):
    return WINDOW[0] <= x < WINDOW[2] and WINDOW[1] <= y < WINDOW[3]


def brush_file():
    row_bits = (WIDTH + 15) // 16 * 16
    data = bytearray()
    for y in range(HEIGHT):
        bits = [white(x, y) if x < WIDTH else True for x in range(row_bits)]
        for i in range(0, row_bits, 8):
            data.append(sum(bit << (7 - j) for j, bit in enumerate(bits[i:i + 8])))
    return bytes([1, 0, WIDTH >> 8, WIDTH & 255, HEIGHT >> 8, HEIGHT & 255]) + bytes(10) + bytes(data)


def skip(why):
    print(f"skipped: {why}")
    sys.exit(SKIPPED)


def found(shot):
    """Whether the picture is in the screenshot: the bounding box of its
    pure black pixels (the root window is white, Loupe's interface grey) has
    the picture's shape, and at most 2% of the pixels inside it, the
    picture scaled to the box, differ from it."""
    from PIL import Image
    image = Image.open(shot).convert("L")
    pixels = image.load()
    w, h = image.size
    black = [(x, y) for y in range(0, h) for x in range(0, w) if pixels[x, y] == 0]
    if not black:
        return False, "no black pixel on the screen"
    left = min(x for x, _ in black)
    right = max(x for x, _ in black) + 1
    top = min(y for _, y in black)
    bottom = max(y for _, y in black) + 1
    box_w, box_h = right - left, bottom - top
    if box_w < WIDTH // 2 or abs(box_w * HEIGHT - box_h * WIDTH) > 2 * WIDTH:
        return False, f"the black pixels span {box_w} x {box_h} at {left}, {top}, not the picture's shape"
    wrong = 0
    for y in range(box_h):
        for x in range(box_w):
            expected = 255 if white(x * WIDTH // box_w, y * HEIGHT // box_h) else 0
            if abs(pixels[left + x, top + y] - expected) > 64:
                wrong += 1
    share = wrong / (box_w * box_h)
    return share <= 0.02, f"{box_w} x {box_h} at {left}, {top}, {share:.2%} of its pixels wrong"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    xdg, scratch = sys.argv[1], sys.argv[2]
    for program, package in (("loupe", "loupe"), ("Xvfb", "xvfb"), ("import", "imagemagick"),
                             ("dbus-run-session", "dbus-daemon"), ("bwrap", "bubblewrap")):
        if not shutil.which(program):
            skip(f"{program} is not installed (Debian: {package})")
    try:
        import PIL  # noqa: F401
    except ImportError:
        skip("Pillow is not installed (Debian: python3-pil)")
    if subprocess.run(["bwrap", "--unshare-all", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib",
                       "--symlink", "usr/lib64", "/lib64", "/usr/bin/true"], stderr=subprocess.DEVNULL).returncode:
        skip("bubblewrap cannot make its namespaces here (a chroot, or no user namespaces)")

    os.makedirs(scratch, exist_ok=True)
    picture = os.path.join(scratch, "window.brush")
    with open(picture, "wb") as f:
        f.write(brush_file())
    shot = os.path.join(scratch, "loupe.png")
    # -wr: a white root window, so that the only black is the picture's.
    # -displayfd: a display number no other X server on the machine has.
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-wr",
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as number:
        display = ":" + number.readline().strip()
    if display == ":":
        server.wait()
        print("Xvfb did not start")
        return 1
    env = dict(os.environ, DISPLAY=display, XDG_DATA_DIRS=f"{xdg}:/usr/local/share:/usr/share",
               XDG_DATA_HOME=os.path.join(scratch, "data-home"), XDG_CONFIG_HOME=os.path.join(scratch, "config"),
               GSK_RENDERER="cairo", GDK_BACKEND="x11", GTK_A11Y="none", NO_AT_BRIDGE="1")
    viewer = None
    try:
        log = open(os.path.join(scratch, "loupe.log"), "w")
        viewer = subprocess.Popen(["dbus-run-session", "--", "loupe", picture], env=env, stdout=log, stderr=log,
                                  start_new_session=True)
        why = "no screenshot taken"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(1)
            if subprocess.run(["import", "-display", display, "-window", "root", shot], env=env).returncode:
                continue
            shown, why = found(shot)
            if shown:
                print(f"Loupe shows the picture: {why} (screenshot {shot})")
                return 0
        print(f"Loupe does not show the picture: {why} (screenshot {shot}, Loupe's output in {log.name})")
        return 1
    finally:
        if viewer:
            os.killpg(viewer.pid, 15)
            viewer.wait()
        server.terminate()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
