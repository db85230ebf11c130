"""The package as it reaches users: CMake's install of the component
"python" (what the Debian package holds), and a wheel built offline from a
copy of the source tree through its sdist, each imported by a clean
interpreter that opens the example and saves it as PNG with the command's
pixels.

Run from ctest (Python.InstalledAndWheel): BRUSHCONV_BUILD_DIR,
BRUSHCONV_SOURCE_DIR, BRUSHCONV_PYTHON_DIR (empty: where the interpreter
looks) and BRUSHCONV_COMMAND come from there."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

from brush_files import command_output, command_pixels, mode_1_bytes

SOURCE = pathlib.Path(os.environ.get("BRUSHCONV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD = os.environ.get("BRUSHCONV_BUILD_DIR", "")
EXAMPLE = SOURCE / "examples" / "smiley.brush"

# Run by an interpreter started as a user starts it, in a folder of its
# own: the package must be found where it was installed, or in the folder
# given.
SAVE_EXAMPLE = r"""
import sys
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
import brushconv
from PIL import Image
assert brushconv.__file__.startswith(sys.argv[4]), brushconv.__file__
Image.open(sys.argv[2]).save(sys.argv[3])
brushconv.convert(sys.argv[2], sys.argv[3] + ".converted.png")
"""


def saved_example_is_the_commands(package_folder, tmp_path, environment=None):
    """Without an environment, an interpreter that sees neither the
    environment, the user's site folder nor the current folder is given the
    folder; with one, a plain interpreter in that environment alone must
    find the package there by itself."""
    png = tmp_path / "smiley.png"
    if environment is None:
        command = [sys.executable, "-I", "-c", SAVE_EXAMPLE, str(package_folder)]
    else:
        command = [sys.executable, "-c", SAVE_EXAMPLE, ""]
    run = subprocess.run(command + [str(EXAMPLE), str(png), str(package_folder)],
                         capture_output=True, text=True, check=False, cwd=tmp_path, env=environment)
    assert run.returncode == 0, run.stderr
    from PIL import Image
    width, _, rows = command_pixels(EXAMPLE.read_bytes())
    with Image.open(png) as saved:
        assert saved.format == "PNG"
        assert saved.convert("1").tobytes() == mode_1_bytes(width, rows)
    # convert() in the package as shipped writes the command's very bytes.
    assert (tmp_path / "smiley.png.converted.png").read_bytes() == command_output(EXAMPLE, "png")


def install_folder(prefix, environment):
    run = subprocess.run([sys.executable, str(SOURCE / "python" / "install_dir.py"), str(prefix)],
                         capture_output=True, text=True, check=True, env=environment)
    return run.stdout.strip()


def interpreter_looks_in(environment):
    """The folders a plain start of the interpreter imports from, once they exist."""
    script = "import site; print('\\n'.join(site.getsitepackages() + [site.getusersitepackages()]))"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, env=environment)
    return {os.path.realpath(folder) for folder in run.stdout.splitlines()}


# A user's account, whose site folder is under the prefix: ~/.local.
def user_environment(prefix):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(prefix.parent), "PYTHONUSERBASE": str(prefix),
            "PYTHONDONTWRITEBYTECODE": "1"}


@pytest.mark.skipif(not BUILD, reason="needs BRUSHCONV_BUILD_DIR, the build folder")
def test_the_installed_component_is_imported_from_where_it_lands(tmp_path):
    # As the README installs it: under the user's own prefix, ~/.local,
    # which Debian's Python searches in lib/python3.X/site-packages.
    prefix = tmp_path / "home" / ".local"
    environment = user_environment(prefix)
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix), "--component", "python"],
                   check=True, capture_output=True, env=environment)
    python_dir = os.environ.get("BRUSHCONV_PYTHON_DIR") or install_folder(prefix, environment)
    package_folder = prefix / python_dir / "brushconv"
    installed = sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*") if path.is_file())
    assert installed == sorted([
        python_dir + "/brushconv/__init__.py",
        python_dir + "/brushconv/_brushconv.abi3.so",
        python_dir + "/brushconv/files.py",
        "share/doc/python3-brushconv/changelog.gz",
        "share/doc/python3-brushconv/copyright",
    ])
    # Python's own symbols come from the interpreter that loads it.
    needed = subprocess.run(["objdump", "-p", str(package_folder / "_brushconv.abi3.so")],
                            capture_output=True, text=True, check=True).stdout
    assert "libpython" not in needed
    if os.environ.get("BRUSHCONV_PYTHON_DIR"):
        saved_example_is_the_commands(package_folder.parent, tmp_path)
    else:
        saved_example_is_the_commands(package_folder, tmp_path, environment)


# The package as a system installs it (.ci/run installs the .deb and names
# its folder): a plain interpreter, in an empty environment, finds it there.
@pytest.mark.skipif(not os.environ.get("BRUSHCONV_INSTALLED_PACKAGE"),
                    reason="checks an installed package: BRUSHCONV_INSTALLED_PACKAGE names its folder")
def test_an_installed_package(tmp_path):
    saved_example_is_the_commands(pathlib.Path(os.environ["BRUSHCONV_INSTALLED_PACKAGE"]), tmp_path,
                                  {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONDONTWRITEBYTECODE": "1"})


# The folders for the system's prefixes, which a test cannot install into:
# each one the interpreter searches, directly under PREFIX/lib; a prefix it
# does not search gets the plain layout there.
@pytest.mark.parametrize("prefix, searched", [("/usr/local", True), ("/usr", True), ("/opt/brushconv", False)])
def test_the_folder_for_a_system_prefix(prefix, searched):
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    folder = install_folder(prefix, environment)
    assert folder.startswith("lib/python3"), folder
    assert (os.path.realpath(os.path.join(prefix, folder)) in interpreter_looks_in(environment)) == searched


def test_a_wheel_built_offline_from_its_sdist(tmp_path):
    # A copy of what the build takes from the source tree, so that the
    # build leaves nothing behind in the tree itself.
    tree = tmp_path / "tree"
    shutil.copytree(SOURCE / "python", tree / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "dist", "*.egg-info"))
    # The decoder core and the command's writers, which convert() shares.
    for folder in ("converter", "image_library"):
        shutil.copytree(SOURCE / folder, tree / folder)
    for name in ("CMakeLists.txt", "LICENSE"):
        shutil.copy(SOURCE / name, tree / name)
    dist = tmp_path / "dist"
    before = set(tree.rglob("*"))
    # python3 -m build makes the sdist, then the wheel from the sdist alone.
    run = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir", str(dist), str(tree / "python")],
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    # The build leaves in the tree only what .gitignore and the source
    # release's ignore list cover: python/build, python/dist, *.egg-info.
    stray = sorted(str(path.relative_to(tree)) for path in set(tree.rglob("*")) - before
                   if not re.match(r"python/(build|dist|[^/]*\.egg-info)(/|$)", path.relative_to(tree).as_posix()))
    assert not stray, stray
    # The compiler's warnings; setuptools has chatter of its own.
    assert not re.search(r"\.(cpp|h):[0-9]+:[0-9]+: warning", run.stdout + run.stderr), run.stdout + run.stderr

    [sdist] = dist.glob("brushconv-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
    top = sdist.name[:-len(".tar.gz")]
    for name in ("core/brush_decoder.h", "core/brush_decoder.cpp", "core/brush_reducer.h", "core/brush_reducer.cpp", "core/brush_scale.h", "core/VERSION", "src/brushconv_module.cpp",
                 "src/file_conversion.cpp", "core/writer.h", "core/png.cpp", "core/pbm.cpp",
                 "brushconv/__init__.py", "brushconv/files.py", "setup.py", "pyproject.toml", "README.md", "LICENSE"):
        assert f"{top}/{name}" in names

    # One binary for CPython 3.8 and later.
    [wheel] = dist.glob("brushconv-*-cp38-abi3-*.whl")
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(unpacked)
    assert (unpacked / "brushconv" / "_brushconv.abi3.so").is_file()
    saved_example_is_the_commands(unpacked, tmp_path)
