// How brushconv describes itself in --help, --version and usage reports.
#include "pbm.h"

namespace {

#if defined(__EMSCRIPTEN__)
// The page's build has no batch mode.
const pm_option own_options[] = {{nullptr, nullptr}};
#else
// The batch mode's options (converter/batch.cpp reads them).
const pm_option own_options[] = {
    {"--output-dir", "the folder to write the images in"},
    {"--force", nullptr},
    {"-j", "a number of conversions at once, from 1 to 1024"},
    {"--stall", "a number of seconds, from 0 (never) to 86400"},
    {"--quiet", nullptr},
    {nullptr, nullptr},
};
#endif

}  // namespace

// The fields are filled by position, so their order must match pm_program_info. The third is one
// long string: adjacent literals join at compile time, across the #if blocks too, so a comma added
// between two pieces would end the text early and push each later value into the wrong field.
// BRUSHCONV_HOMEPAGE must itself be a string literal to join in. The text's "next five options"
// counts the entries of own_options before its null terminator, so adding an option means changing
// both, and the synopsis near the end. A namespace-scope const is local to its source unless
// declared extern beforehand.
const pm_program_info pm_program = {
    "brushconv",
    "[brushfile]",
    "Converts a brush image to a PNG or PBM image. To get a PNG picture:\n"
    "  brushconv -o picture.png picture.brush\n"
    "Without -o the image goes to standard output: PBM, or PNG with --png.\n"
    "With no brushfile, or when brushfile is -, reads standard input (with no\n"
    "brushfile, never a terminal).\n"
    "\n"
    "Many files, or folders of them, to a folder of images: the batch mode, the\n"
    "second form above, which every one of the next five options asks for.\n"
    "  --output-dir=DIR, --output-dir DIR\n"
    "              write one image per brush file into DIR, folders made as needed:\n"
    "              every file below a FOLDER whose name ends in .brush (any case)\n"
    "              keeps its path below it, with .png or .pbm for .brush; a FILE\n"
    "              named is taken whatever its name. An image already in DIR is\n"
    "              kept, so a second run completes an interrupted one. A failed\n"
    "              file is named in one line and the rest goes on; the status is 0\n"
    "              only if every file was converted or kept\n"
    "  --force     replace the images already in DIR\n"
    "  -j N        N conversions at once (default: one per processor), as many as\n"
    "              the limit of open files allows\n"
    "  --stall=S   end a conversion whose image has not grown for S seconds and\n"
    "              report its file (default 60; 0: never)\n"
    "  --quiet     no progress line and summary on a terminal\n"
#if defined(_WIN32)
    "A folder dropped on brushconv.exe: a PNG beside each brush file in it.\n"
#endif
    "\n"
#if defined(_WIN32)
    // The Windows download carries the manual page as text beside the program.
    "The manual, brushconv.txt, "
#else
    "The manual page, brushconv(1), "
#endif
    "describes the brush format and every message.\n"
    // The one address of the project, set in CMakeLists.txt.
    "Releases, and where to report a problem: " BRUSHCONV_HOMEPAGE "\n",
    BRUSHCONV_VERSION,
    "more than one file named",
    own_options,
#if defined(__EMSCRIPTEN__)
    nullptr,
    nullptr,
#else
    "[--png | --plain] [--force] [-j N] [--stall=S] [--quiet] --output-dir=DIR FILE|FOLDER...",
    "for many files or folders: brushconv --png --output-dir=DIR FILE|FOLDER...",
#endif
};
