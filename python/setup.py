"""Builds the package brushconv as a wheel, or its sdist, offline:

    python3 -m build --no-isolation python

In the source tree the decoder core is taken from ../converter and the
version from ../CMakeLists.txt; the sdist carries both in core/, so that a
wheel builds from the sdist alone.
"""
import os
import re
import shutil
import sys

from setuptools import Extension, setup
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
CORE_FILES = ["brush_decoder.h", "brush_decoder.cpp", "brush_reducer.h", "brush_reducer.cpp", "brush_scale.h"]

if os.path.isdir(os.path.join(HERE, "core")):
    # An unpacked sdist.
    CORE = "core"
    with open(os.path.join(HERE, "core", "VERSION"), encoding="utf-8") as file:
        VERSION = file.read().strip()
else:
    CORE = os.path.join(os.pardir, "converter")
    with open(os.path.join(HERE, os.pardir, "CMakeLists.txt"), encoding="utf-8") as file:
        VERSION = re.search(r"^project\(brushconv VERSION ([0-9.]+)", file.read(), re.MULTILINE).group(1)


class sdist_with_core(sdist):
    """The sdist, with the decoder core, its version and the license, which
    live outside this folder in the source tree."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        if CORE == "core":
            return
        core = os.path.join(base_dir, "core")
        os.makedirs(core, exist_ok=True)
        for name in CORE_FILES:
            shutil.copyfile(os.path.join(HERE, CORE, name), os.path.join(core, name))
        with open(os.path.join(core, "VERSION"), "w", encoding="utf-8") as file:
            file.write(VERSION + "\n")
        shutil.copyfile(os.path.join(HERE, os.pardir, "LICENSE"), os.path.join(base_dir, "LICENSE"))


setup(
    version=VERSION,
    packages=["brushconv"],
    ext_modules=[
        Extension(
            "brushconv._brushconv",
            sources=["src/brushconv_module.cpp", CORE + "/brush_decoder.cpp", CORE + "/brush_reducer.cpp"],
            depends=[CORE + "/brush_decoder.h", CORE + "/brush_reducer.h", CORE + "/brush_scale.h"],
            include_dirs=["src", CORE],
            define_macros=[("Py_LIMITED_API", "0x03080000")],
            # Runs inside the interpreter: nothing may be thrown.
            extra_compile_args=(["/std:c++20"] if sys.platform == "win32"
                                else ["-std=c++20", "-fno-exceptions", "-fvisibility=hidden"]),
            language="c++",
            py_limited_api=True,
        )
    ],
    cmdclass={"sdist": sdist_with_core},
    options={"bdist_wheel": {"py_limited_api": "cp38"}},
)
