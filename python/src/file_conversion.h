// One brush image from a descriptor to a PNG or raw PBM image on another,
// with the command's writers, so that the bytes are the command's. Runs
// without the GIL: it touches no Python object.
#ifndef PYTHON_SRC_FILE_CONVERSION_H
#define PYTHON_SRC_FILE_CONVERSION_H

#include "writer.h"

struct conversion_result {
    // When its message is not empty, why the image was refused or not
    // written: the decoder's or the writer's report, as the command gives
    // it. write_error holds the system's error number of a failed write, and
    // system_error that of a failed read too.
    pm_writer_failure failure;
    int system_error = 0;
    bool out_of_memory = false;
};

// Reads in_fd to its end (or the end of the image) and writes the image to
// out_fd. Memory: the writer (about 600 KiB for PNG, 256 KiB for PBM), one
// row and a read buffer, all from the heap and given back.
conversion_result convert_descriptor(int in_fd, int out_fd, bool png);

#endif
