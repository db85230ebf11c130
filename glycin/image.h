// The brush image behind one glycin loader: read from the descriptor glycin
// hands over with Init, decoded by the core, and made into one frame of
// grey bytes (glycin's G8: 0 black, 255 white) in a memfd, at full size or
// at the size a Frame request asks for, through the core's reducer.
//
// Memory: the decoder's row, 64 KiB of input, the reducer's counters and
// one picture row; the frame itself lives in the memfd, written with
// write() and never mapped, so that glycin can seal it. A picture of more
// than 16384 x 16384 pixels (or as many in another shape) is refused.
#ifndef GLYCIN_IMAGE_H
#define GLYCIN_IMAGE_H

#include <glib.h>

#include <cstddef>

#include "brush_decoder.h"

// The failures a request can end in, each answered with glycin's error of
// that name.
enum class image_failure {
    loading,        // org.gnome.glycin.Error.LoadingError: not a brush file, nothing to show, ...
    out_of_memory,  // org.gnome.glycin.Error.OutOfMemory: too large, or memory refused
};
GQuark image_failure_quark();
const char* image_failure_name(int code);

struct brush_image {
    int fd = -1;  // the file's bytes, until everything has been read
    brush_decoder decoder;
    bool header_read = false;
    bool frame_made = false;
    bool input_ended = false;  // read() has said end of file, or failed
    std::size_t start = 0;     // the bytes of input not yet fed: [start, end)
    std::size_t end = 0;
    unsigned char input[64 * 1024];
};

struct brush_frame {
    int width = 0;
    int height = 0;
    int stride = 0;
    int memfd = -1;  // the caller's to close
};

// Reads the header from fd, which the image takes over. False with error
// set (domain image_failure_quark()) for a bad header or an empty image;
// every byte of the input has then been read and fd closed.
bool image_open(brush_image& image, int fd, GError** error);

// The picture at full size (scale_width and scale_height 0) or at the size
// asked, never larger than the image along either axis. Once only, after
// image_open: every byte of the input has been read and the descriptor
// closed when it returns, made or not.
bool image_frame(brush_image& image, int scale_width, int scale_height, brush_frame* frame, GError** error);

// Reads what is left of the input and closes its descriptor: glycin writes
// the whole file, and the program it runs in may die of SIGPIPE should the
// loader stop reading early.
void image_close(brush_image& image);

#endif
