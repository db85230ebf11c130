"""The package as it reaches users: CMake's install of the component
"python" (what the Debian package holds), and a wheel built offline from a
copy of the source tree through its sdist, each imported by a clean
interpreter that opens the example and saves it as PNG with the command's
pixels.

Run from ctest (Python.InstalledAndWheel): BRUSHCONV_BUILD_DIR,
BRUSHCONV_SOURCE_DIR, BRUSHCONV_PYTHON_DIR and BRUSHCONV_COMMAND come from
there."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

from brush_files import command_pixels, mode_1_bytes

SOURCE = pathlib.Path(os.environ.get("BRUSHCONV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = os.environ.get("BRUSHCONV_BUILD_DIR", "")
EXAMPLE = SOURCE / "examples" / "smiley.brush"

# Run by an interpreter that sees neither the environment, the user's
# site folder nor the current folder: only the system's packages (Pillow)
# and the folder given.
SAVE_EXAMPLE = r"""
import sys
sys.path.insert(0, sys.argv[1])
import brushconv
from PIL import Image
assert brushconv.__file__.startswith(sys.argv[1]), brushconv.__file__
Image.open(sys.argv[2]).save(sys.argv[3])
"""


def saved_example_is_the_commands(package_folder, tmp_path):
    png = tmp_path / "smiley.png"
    run = subprocess.run([sys.executable, "-I", "-c", SAVE_EXAMPLE, str(package_folder), str(EXAMPLE), str(png)],
                         capture_output=True, text=True, check=False, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    from PIL import Image
    width, _, rows = command_pixels(EXAMPLE.read_bytes())
    with Image.open(png) as saved:
        assert saved.format == "PNG"
        assert saved.convert("1").tobytes() == mode_1_bytes(width, rows)


@pytest.mark.skipif(not BUILD, reason="needs BRUSHCONV_BUILD_DIR, the build folder")
def test_the_installed_component(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix), "--component", "python"],
                   check=True, capture_output=True)
    package_folder = prefix / os.environ["BRUSHCONV_PYTHON_DIR"]
    installed = sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*") if path.is_file())
    assert installed == sorted([
        os.environ["BRUSHCONV_PYTHON_DIR"] + "/brushconv/__init__.py",
        os.environ["BRUSHCONV_PYTHON_DIR"] + "/brushconv/_brushconv.abi3.so",
        "share/doc/python3-brushconv/changelog.gz",
        "share/doc/python3-brushconv/copyright",
    ])
    # Python's own symbols come from the interpreter that loads it.
    needed = subprocess.run(["objdump", "-p", str(package_folder / "brushconv" / "_brushconv.abi3.so")],
                            capture_output=True, text=True, check=True).stdout
    assert "libpython" not in needed
    saved_example_is_the_commands(package_folder, tmp_path)


def test_a_wheel_built_offline_from_its_sdist(tmp_path):
    # A copy of what the build takes from the source tree, so that the
    # build leaves nothing behind in the tree itself.
    tree = tmp_path / "tree"
    shutil.copytree(SOURCE / "python", tree / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "dist", "*.egg-info"))
    (tree / "converter").mkdir()
    for name in ("brush_decoder.h", "brush_decoder.cpp", "brush_reducer.h", "brush_reducer.cpp", "brush_scale.h"):
        shutil.copy(SOURCE / "converter" / name, tree / "converter" / name)
    for name in ("CMakeLists.txt", "LICENSE"):
        shutil.copy(SOURCE / name, tree / name)
    dist = tmp_path / "dist"
    # python3 -m build makes the sdist, then the wheel from the sdist alone.
    run = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir", str(dist), str(tree / "python")],
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    # The compiler's warnings; setuptools has chatter of its own.
    assert not re.search(r"\.(cpp|h):[0-9]+:[0-9]+: warning", run.stdout + run.stderr), run.stdout + run.stderr

    [sdist] = dist.glob("brushconv-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
    top = sdist.name[:-len(".tar.gz")]
    for name in ("core/brush_decoder.h", "core/brush_decoder.cpp", "core/brush_reducer.h", "core/brush_reducer.cpp",
                 "core/brush_scale.h", "core/VERSION", "src/brushconv_module.cpp", "brushconv/__init__.py", "setup.py",
                 "pyproject.toml", "README.md", "LICENSE"):
        assert f"{top}/{name}" in names

    # One binary for CPython 3.8 and later.
    [wheel] = dist.glob("brushconv-*-cp38-abi3-*.whl")
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(unpacked)
    assert (unpacked / "brushconv" / "_brushconv.abi3.so").is_file()
    saved_example_is_the_commands(unpacked, tmp_path)
