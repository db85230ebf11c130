// Library settings taken from the command line by pbm_init.
#ifndef IMAGE_LIBRARY_OPTIONS_H
#define IMAGE_LIBRARY_OPTIONS_H

// Set by --plain: every PBM image is written in the plain variant.
extern bool pm_plain_output;

#endif
