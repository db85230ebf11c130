"""Builds the package brushconv as a wheel, or its sdist, offline:

    python3 -m build --no-isolation python

In the source tree the decoder core is taken from ../converter, the
command's writers from ../image_library and the version from
../CMakeLists.txt; the sdist carries them all in core/, so that a wheel
builds from the sdist alone.
"""
import os
import re
import shutil
import sys

from setuptools import Extension, setup
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
CORE_FILES = ["brush_decoder.h", "brush_decoder.cpp", "brush_reducer.h", "brush_reducer.cpp", "brush_scale.h",
              "unpack.h", "unpack.cpp", "output.h", "output.cpp"]
# The writers convert() shares with the command, so that its bytes are the
# command's by construction, and the output part's system calls and words,
# so that its files are named, made and put in place as the command's.
WRITER_FILES = ["writer.h", "pbm.h", "internal.h", "pbm.cpp", "error_text.cpp", "png.cpp", "pack.h", "pack.cpp",
                "platform.h", "platform_cpu.cpp", "platform.cpp", "tree.cpp", "shown.h", "shown.cpp"]

if os.path.isdir(os.path.join(HERE, "core")):
    # An unpacked sdist.
    CORE = "core"
    LIBRARY = "core"
    with open(os.path.join(HERE, "core", "VERSION"), encoding="utf-8") as file:
        VERSION = file.read().strip()
else:
    CORE = os.path.join(os.pardir, "converter")
    LIBRARY = os.path.join(os.pardir, "image_library")
    with open(os.path.join(HERE, os.pardir, "CMakeLists.txt"), encoding="utf-8") as file:
        VERSION = re.search(r"^project\(brushconv VERSION ([0-9.]+)", file.read(), re.MULTILINE).group(1)


class sdist_with_core(sdist):
    """The sdist, with the decoder core, its version and the license, which
    live outside this folder in the source tree."""

    def make_release_tree(self, base_dir, files):
        # The extension's sources outside this folder (../converter) are
        # listed too; copied as listed they would land beside base_dir, in
        # the source tree, and stay there. They go into core/ below instead.
        files = [name for name in files if not os.path.normpath(name).startswith(os.pardir + os.sep)]
        super().make_release_tree(base_dir, files)
        if CORE == "core":
            return
        core = os.path.join(base_dir, "core")
        os.makedirs(core, exist_ok=True)
        for name in CORE_FILES:
            shutil.copyfile(os.path.join(HERE, CORE, name), os.path.join(core, name))
        for name in WRITER_FILES:
            shutil.copyfile(os.path.join(HERE, LIBRARY, name), os.path.join(core, name))
        with open(os.path.join(core, "VERSION"), "w", encoding="utf-8") as file:
            file.write(VERSION + "\n")
        shutil.copyfile(os.path.join(HERE, os.pardir, "LICENSE"), os.path.join(base_dir, "LICENSE"))


setup(
    version=VERSION,
    packages=["brushconv"],
    ext_modules=[
        Extension(
            "brushconv._brushconv",
            sources=["src/brushconv_module.cpp", "src/file_conversion.cpp", "src/output_functions.cpp",
                     CORE + "/brush_decoder.cpp", CORE + "/brush_reducer.cpp", CORE + "/unpack.cpp",
                     CORE + "/output.cpp"]
                    + [LIBRARY + "/" + name for name in WRITER_FILES if name.endswith(".cpp")],
            depends=["src/file_conversion.h", "src/output_functions.h", "src/guarded.h", CORE + "/output.h", CORE + "/brush_decoder.h", CORE + "/brush_reducer.h", CORE + "/brush_scale.h",
                     CORE + "/unpack.h"] + [LIBRARY + "/" + name for name in WRITER_FILES if name.endswith(".h")],
            include_dirs=["src", CORE, LIBRARY],
            # PNG output needs zlib, which every system but Windows has.
            define_macros=[("Py_LIMITED_API", "0x03080000")] + ([] if sys.platform == "win32" else [("PM_PNG", None)]),
            libraries=[] if sys.platform == "win32" else ["z"],
            # Runs inside the interpreter: with exceptions, so that a failed
            # allocation becomes MemoryError at the entry point (src/guarded.h).
            extra_compile_args=(["/std:c++20"] if sys.platform == "win32"
                                else ["-std=c++20", "-fvisibility=hidden"]),
            language="c++",
            py_limited_api=True,
        )
    ],
    cmdclass={"sdist": sdist_with_core},
    options={"bdist_wheel": {"py_limited_api": "cp38"}},
)
