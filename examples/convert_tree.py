#!/usr/bin/python3
"""Converts every brush file below a folder to a PNG at the same place
below another, with a progress line, on this machine or on a Dask cluster:

    python3 convert_tree.py pictures/ png/
    python3 convert_tree.py --scheduler tcp://scheduler:8786 /shared/pictures/ /shared/png/

Run it again after an interruption: the PNGs already made are kept, and the
rest are done. --force makes every one again. It ends with status 0 only
when every file was converted or kept.
"""
import argparse
import sys
import time

import brushconv


def progress_line():
    """A progress callback that rewrites one line on standard error."""
    start = time.monotonic()

    def show(done, found):
        rate = done / max(time.monotonic() - start, 1e-9)
        width = 30
        filled = width * done // max(found, 1)
        print(f"\r[{'#' * filled}{'.' * (width - filled)}] {done} of {found} files found so far, "
              f"{rate:.0f} files/s", end="", file=sys.stderr, flush=True)

    return show


def main():
    parser = argparse.ArgumentParser(description="Brush files below SOURCE to PNGs below TARGET.")
    parser.add_argument("source")
    parser.add_argument("target")
    parser.add_argument("--force", action="store_true", help="write over PNGs already there")
    parser.add_argument("--scheduler", help="a Dask scheduler's address; without it, this machine's processors")
    arguments = parser.parse_args()

    client = None
    if arguments.scheduler:
        from distributed import Client
        client = Client(arguments.scheduler)
    try:
        result = brushconv.convert_tree(arguments.source, arguments.target, force=arguments.force,
                                        client=client, progress=progress_line())
    finally:
        if client is not None:
            client.close()
    print(file=sys.stderr)
    for source, message in result.failed:
        print(f"{source}: {message}", file=sys.stderr)
    print(f"{len(result.converted)} converted, {len(result.kept)} kept, {len(result.failed)} failed",
          file=sys.stderr)
    return 0 if result.ok else 1


if __name__ == "__main__":
    sys.exit(main())
