// What the library's own files share and a program does not see.
#ifndef IMAGE_LIBRARY_INTERNAL_H
#define IMAGE_LIBRARY_INTERNAL_H

#include <cstdio>
#include <string>
#include <string_view>

// Set by --plain: every PBM image is written in the plain variant.
extern bool pm_plain_output;

// Hands the stream whatever the PBM writer still holds for it. Returns
// whether the writer has written to that stream, which makes it an output.
bool pbm_flush_writer(FILE* stream);
// The same for the PNG writer, which hands over everything with the last
// row: a PNG still waiting for rows is a fatal error.
bool png_flush_writer(FILE* stream);

// A failed write to the output, reported and fatal. Unlike pm_error it does
// not name the input file: the fault is not in what the input holds.
[[noreturn]] void pm_write_error(int cause);

// The name of the PNG made for a file dropped on the program: NAME.png
// beside it on the first attempt, "NAME (2).png" on the second and so on,
// NAME being the dropped file's name without its last extension.
std::string pm_png_name_beside(std::string_view dropped, int attempt);

#endif
