// How brushconv describes itself in --help, --version and usage reports.
#include "pbm.h"

const pm_program_info pm_program = {
    "brushconv",
    "[brushfile]",
    "Converts a brush image to a PNG or PBM image. To get a PNG picture:\n"
    "  brushconv -o picture.png picture.brush\n"
    "Without -o the image goes to standard output: PBM, or PNG with --png.\n"
    "With no brushfile, or when brushfile is -, reads standard input (with no\n"
    "brushfile, never a terminal).\n"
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
    "more than one file named; brushconv takes one file at a time",
};
