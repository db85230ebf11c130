// How brushconv describes itself in --help, --version and usage reports.
#include "pbm.h"

const pm_program_info pm_program = {
    "[brushfile]",
    "Converts a brush image to a PBM image on standard output. With no brushfile,\n"
    "or when brushfile is -, reads standard input.\n"
    "\n"
    "A brush file is a 16-byte header (0x01, 0x00, the width and the height as\n"
    "big-endian 16-bit numbers, then 10 ignored bytes) followed by the rows, top\n"
    "first: one bit per pixel, most significant bit first, a set bit white, each\n"
    "row padded to a multiple of 16 bits. Input that ends early leaves the rest\n"
    "of the image white.\n",
    BRUSHCONV_VERSION,
};
