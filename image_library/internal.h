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

// Opens a file a walk found, as pm_openr opens a named one, but refuses,
// with pm_not_regular, anything that is not a regular file once opened: a
// pipe, a device or a terminal put in its place since.
FILE* pm_open_found(const char* name);
constexpr const char* pm_not_regular = "not a regular file";

// Takes the texts pm_strerror gives from then on, for the causes a
// confined run can meet: strerror may need memory for its answer (glibc
// looks every text up in its message catalogue, allocating as it does),
// which a confined run cannot have. Called just before the filter goes on.
void pm_keep_error_texts();

// Looks the texts up without taking them yet: a batch does it once, and each
// worker it forks has them from the start.
void pm_fill_error_texts();

// How a single run's named output (-o NAME) is made: the program's own way
// (its output part). start returns in the process that converts, with
// standard output on the pending file, 0 or the system's error number,
// *folder_at_fault set when name's folder is the cause, and *forked set
// when that process is a child forked for the conversion. finish, where the
// program has one (no parent stays behind to do it), is called once
// standard output is closed: with complete, to put the file in place (0 or
// the system's error number), otherwise to drop it. Set before pbm_init;
// without it, -o fails with "Function not implemented".
using pm_named_output = int (*)(const char* name, const char* report_prefix, bool* folder_at_fault, bool* forked);
using pm_named_output_finish = int (*)(bool complete);
void pm_set_named_output(pm_named_output start, pm_named_output_finish finish = nullptr);

// A failed write to the output, reported and fatal. Unlike pm_error it does
// not name the input file: the fault is not in what the input holds.
[[noreturn]] void pm_write_error(int cause);

// The name of the PNG made for a file dropped on the program: NAME.png
// beside it on the first attempt, "NAME (2).png" on the second and so on,
// NAME being the dropped file's name without its last extension.
std::string pm_png_name_beside(std::string_view dropped, int attempt);


#endif
