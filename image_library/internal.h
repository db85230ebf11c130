// What the library's own files share and a program does not see.
#ifndef IMAGE_LIBRARY_INTERNAL_H
#define IMAGE_LIBRARY_INTERNAL_H

#include <cstdio>
#include <string>
#include <string_view>

// Set by --plain: every PBM image is written in the plain variant.
extern bool pm_plain_output;

// How a writer finishes a stream when pm_close closes it: hands over what
// it still holds for the stream (a fatal error when that fails, or when the
// image cannot be complete) and returns whether it writes to that stream,
// which makes the stream an output. False for any other stream.
using pm_writer_finish = bool (*)(FILE* stream);

// A writer, once used, registers its finish; pm_close asks each in turn.
// Registering one twice has no effect.
void pm_register_writer(pm_writer_finish finish);

// Takes the texts pm_strerror gives from then on, for the causes a
// confined run can meet: strerror may need memory for its answer (glibc
// looks every text up in its message catalogue, allocating as it does),
// which a confined run cannot have. Called just before the filter goes on.
void pm_keep_error_texts();

// A failed write to the output, reported and fatal. Unlike pm_error it does
// not name the input file: the fault is not in what the input holds.
[[noreturn]] void pm_write_error(int cause);

// The name of the PNG made for a file dropped on the program: NAME.png
// beside it on the first attempt, "NAME (2).png" on the second and so on,
// NAME being the dropped file's name without its last extension.
std::string pm_png_name_beside(std::string_view dropped, int attempt);

// The words for an output that cannot be made because of its folder, after
// the output's name: "cannot write in the folder 'FOLDER': REASON".
std::string pm_folder_fault(std::string_view output, int cause);

#endif
