// How brushconv describes itself in --help, --version and usage reports.
#include "pbm.h"

const pm_program_info pm_program = {
    "brushconv",
    "[brushfile]",
    "Converts a brush image to a PBM image on standard output. With no brushfile,\n"
    "or when brushfile is -, reads standard input. The manual page, brushconv(1),\n"
    "describes the brush format and every message.\n",
    BRUSHCONV_VERSION,
};
