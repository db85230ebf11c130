// How brushconv describes itself in --help, --version and usage reports.
#include "pbm.h"

const pm_program_info pm_program = {
    "brushconv",
    "[brushfile]",
    "Converts a brush image to a PBM image on standard output. With no brushfile,\n"
    "or when brushfile is -, reads standard input. "
#if defined(_WIN32)
    // The Windows download carries the manual page as text beside the program.
    "The manual, brushconv.txt,\n"
#else
    "The manual page, brushconv(1),\n"
#endif
    "describes the brush format and every message.\n"
    // The one address of the project, set in CMakeLists.txt.
    "Releases, and where to report a problem: " BRUSHCONV_HOMEPAGE "\n",
    BRUSHCONV_VERSION,
    "more than one file named; brushconv takes one file at a time",
};
