// How brushconv describes itself in --help, --version and usage reports.
#include "pbm.h"

const pm_program_info pm_program = {
    "[brushfile]",
    "Converts a brush image to a PBM image on standard output.\n"
    "With no brushfile, or when brushfile is -, reads standard input.\n",
    BRUSHCONV_VERSION,
};
