#!/usr/bin/env python3
"""Runs two builds of brushconv on the same cases and checks that they agree
byte for byte: standard output, standard error, exit status, and where a
file given as standard input was left.

    compare_builds.py [--png] REFERENCE OTHER

With --png, both builds have PNG output, and it is compared too.
REFERENCE and OTHER are commands, split as a shell splits words, for example
"build/brushconv" and "qemu-s390x build-s390x/brushconv" or
"wine64 build-windows/brushconv.exe". The cases run in a scratch folder with
relative file names, so that a Windows build under wine reads the same files.
Fixture bytes include 0x0A, 0x0D and 0x1A in the header and the data, and
images whose output holds them, so that a build that reads or writes in text
mode differs. Files named in Cyrillic, Greek and Japanese, and a folder named
with a trailing separator, check that names reach the program and its
messages as given. Runs with -o compare the files the run leaves in the
folder too: the output, whole, only when the run succeeds, a file already
at its name kept when it fails, and no temporary file ever.
"""
import os
import random
import shlex
import subprocess
import sys
import tempfile


def brush(width, height, data, unused=bytes(10)):
    return bytes([1, 0, width >> 8, width & 0xFF, height >> 8, height & 0xFF]) + unused + data


def row_bytes(width):
    return (width + 15) // 16 * 2


def fixtures():
    rng = random.Random(8)
    files = {}
    for width in (0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 5000):
        height = 3 if width != 5000 else 7
        data = bytes(rng.randrange(256) for _ in range(row_bytes(width) * height))
        files[f"w{width}.brush"] = brush(width, height, data)
    # Width 0x0A0D and height 0x1A put the three bytes in the header; the
    # data is full of them and of their complements, which become them in
    # the output (a clear bit is a black pixel, a set PBM bit).
    awkward = bytes([0x0A, 0x0D, 0x1A, 0xF5, 0xF2, 0xE5])
    width, height = 0x0A0D, 0x1A
    data = bytes(rng.choice(awkward) for _ in range(row_bytes(width) * height))
    files["awkward.brush"] = brush(width, height, data, unused=b"\x0a\x0d\x1a\x0d\x0a\x1a\x0a\x0a\x0d\x1a")
    files["cut.brush"] = brush(40, 9, bytes(rng.choice(awkward) for _ in range(37)))
    files["cut-header.brush"] = brush(40, 9, b"")[:11]
    files["short-size.brush"] = brush(40, 9, b"")[:4]
    files["magic1.brush"] = b"\x02\x00\x00\x01\x00\x01"
    files["magic2.brush"] = b"\x01\x0a\x00\x01\x00\x01"
    files["empty.brush"] = b""
    files["two.brush"] = files["w33.brush"] + files["w17.brush"]
    for name in ("ж.brush", "αβγ.brush", "日本語.brush"):
        files[name] = files["w17.brush"]
    return files


def cases(files, png):
    """Each case: arguments, and the file given as standard input (or None)."""
    for name in sorted(files):
        yield [name], None
        yield [], name
    for name in ("awkward.brush", "w100.brush", "cut.brush"):
        yield ["--plain", name], None
        yield ["--", "-"], name
    yield ["--help"], None
    yield ["--version"], None
    yield ["-x"], None
    yield ["a", "b"], None
    yield ["no-such.brush"], None
    yield ["нет.brush"], None
    yield ["folder"], None
    yield ["folder/"], None
    # Named outputs, and what each run leaves behind.
    formats = ("pbm", "png") if png else ("pbm",)
    for name in ("w17.brush", "awkward.brush", "cut.brush", "magic1.brush", "short-size.brush", "w0.brush"):
        for suffix in formats:
            yield ["-o", "out." + suffix, name], None
            yield ["-o", "existing." + suffix, name], None
        if png:
            yield ["--png", name], None
    yield ["-o", "out.pbm"], "w33.brush"
    yield ["-o", "no-such/out.pbm", "w17.brush"], None
    yield ["-o", "folder", "w17.brush"], None
    yield ["-o", "picture.jpg", "w17.brush"], None
    # A name in any script, as the system's own calls take it.
    yield ["-o", "выход." + formats[-1], "日本語.brush"], None


# --help names the manual as each system's download carries it: the manual
# page on Unix, the text file beside the program on Windows; and Windows
# alone tells of a folder dropped on the program. Only that differs.
MANUAL_NAMES = (b"The manual page, brushconv(1),", b"The manual, brushconv.txt,")
DROPPED_FOLDER = b"A folder dropped on brushconv.exe: a PNG beside each brush file in it.\n"


# The files a run with -o finds at their names before it starts.
EXISTING = {"existing.pbm": b"old PBM", "existing.png": b"old PNG"}


def run(command, args, stdin_name, folder):
    # Wine takes the command line in the locale's encoding.
    env = dict(os.environ, LC_ALL="C.UTF-8")
    stdin = open(os.path.join(folder, stdin_name), "rb") if stdin_name else subprocess.DEVNULL
    offset = None
    try:
        done = subprocess.run(shlex.split(command) + args, stdin=stdin, capture_output=True, cwd=folder,
                              env=env, timeout=300)
        if stdin_name:
            offset = os.lseek(stdin.fileno(), 0, os.SEEK_CUR)
    finally:
        if stdin_name:
            stdin.close()
    stdout = done.stdout
    if args == ["--help"]:
        for name in MANUAL_NAMES:
            stdout = stdout.replace(name, b"THE MANUAL")
        stdout = stdout.replace(DROPPED_FOLDER, b"")
    # Every file the run made or changed, then the folder as it was.
    left = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name in start_files or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            content = f.read()
        if EXISTING.get(name) != content:
            left[name] = content
        if name in EXISTING:
            with open(path, "wb") as f:
                f.write(EXISTING[name])
        else:
            os.remove(path)
    return done.returncode, stdout, done.stderr, offset, left


start_files = set()


def main():
    args = sys.argv[1:]
    png = bool(args) and args[0] == "--png"
    if png:
        args = args[1:]
    if len(args) != 2:
        sys.exit("usage: compare_builds.py [--png] REFERENCE OTHER")
    reference, other = (shlex.join([os.path.abspath(w) if os.path.exists(w) else w for w in shlex.split(c)])
                        for c in args)
    files = fixtures()
    differ = 0
    total = 0
    with tempfile.TemporaryDirectory() as folder:
        for name, content in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        os.mkdir(os.path.join(folder, "folder"))
        start_files.update(files)
        for name, content in EXISTING.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        for args, stdin_name in cases(files, png):
            total += 1
            expected = run(reference, args, stdin_name, folder)
            got = run(other, args, stdin_name, folder)
            if got != expected and not got[1] and not got[2]:
                # brushconv never fails without a word, so a run that printed
                # nothing at all is an emulator that did not get the program
                # going (wine has done so once in a while). It is tried once
                # more, and said; a second silent run is a difference.
                print(f"RETRY {args} < {stdin_name}: status {got[0]} and nothing printed")
                got = run(other, args, stdin_name, folder)
            if got != expected:
                differ += 1
                what = [part for part, e, g in zip(("status", "stdout", "stderr", "stdin offset", "files left"),
                                                   expected, got) if e != g]
                print(f"DIFFER {args} < {stdin_name}: {', '.join(what)}")
                if "stdout" not in what:
                    print(f"  reference: {expected[0]} {expected[2]!r} {expected[3]} {sorted(expected[4])}\n"
                          f"  other:     {got[0]} {got[2]!r} {got[3]} {sorted(got[4])}")
    print(f"{total - differ} of {total} cases agree: {other}")
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
