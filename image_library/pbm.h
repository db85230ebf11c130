// The image library: command-line start-up, fatal reports, stream handling,
// row buffers and the PBM writer. It knows nothing of any input format; a
// program describes itself through pm_program (see below).
#ifndef IMAGE_LIBRARY_PBM_H
#define IMAGE_LIBRARY_PBM_H

#include <cstdio>

// One pixel of a PBM row: PBM_BLACK or PBM_WHITE. Only the lowest bit counts.
typedef unsigned char bit;
constexpr bit PBM_WHITE = 0;
constexpr bit PBM_BLACK = 1;

// An option of the program's own, which pbm_init takes out of the argument
// vector beside the library's. A name of one letter ("-j") takes its value
// joined or as the next argument (-j4, -j 4), a long one ("--output-dir")
// after "=" or as the next argument.
struct pm_option {
    const char* name;
    const char* value;  // what its value is, for "option '-j' needs VALUE";
                        // null for an option without one
};

// What a program tells the library about itself. Every program that uses
// the library defines pm_program; the library has no default, so a program
// that forgets it does not link.
struct pm_program_info {
    const char* name;         // the product's name: --version prints it, and
                              // reports use it when the program was started
                              // under no usable name
    const char* synopsis;     // arguments after the options, e.g. "[file]"
    const char* description;  // what --help prints between usage and options
    const char* version;
    const char* misuse;       // what pm_usage says is wrong with the command
                              // line, e.g. "more than one file named"
    // The program's own options, ended by one with a null name. Any of them
    // on the command line asks for the program's other mode (a batch of
    // files, say), whose usage a wrong command line then gets.
    const pm_option* options;
    const char* other_synopsis;  // that mode's whole command line after the
                                 // name, shown under the usage in --help
    // How to convert many files, as one clause ("for many files: ..."):
    // added to the report when a run meant for one file is given several,
    // a folder, or an option asking to walk folders (-r).
    const char* many_files;
};
extern const pm_program_info pm_program;

// Starts the library: puts the standard streams in binary mode, records the
// name the program was started under and takes the library's own options
// (--help or -h, --version, --plain, --png, -o FILE or --output=FILE, --)
// and the program's (pm_program_info::options) out of the argument vector,
// lowering *argcP to match: what is left are the file names. The whole
// command line is read before any report, so that a wrong option is
// reported with the usage of the mode the rest asks for. Call it before
// anything else.
void pbm_init(int* argcP, char* argv[]);

// After pbm_init: whether the command line holds any of the program's own
// options (see pm_program_info::options), and how often it gives the option
// named name, the library's or the program's, with the value it was given
// last (null when none, "" for an option without a value). Both forms of an
// option of the library count under the first name pbm_init's list shows:
// "-o" for --output too.
bool pm_other_mode();
int pm_option_count(const char* name);
const char* pm_option_value(const char* name);

// A wrong command line, said in one line, "NAME: MESSAGE", then the usage
// of the mode the command line asks for (see pm_other_mode) and a pointer
// to --help; status 1. pm_option_misused says that the option named needs
// the value its table entry describes.
[[noreturn]] void pm_misused(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
[[noreturn]] void pm_option_misused(const char* name);

// Fatal reports on standard error, each written at once, then exit status 1.
// pm_error prints one line, "NAME: MESSAGE", or "NAME: FILE: MESSAGE" while
// the input is a file pm_openr opened: the message is then taken to be about
// that file. pm_usage prints pm_program.misuse, the usage line
// "usage: NAME [--plain] [--] SYNOPSIS" and a pointer to --help.
[[noreturn]] void pm_usage(const char* synopsis);
[[noreturn]] void pm_error(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The words for an error number, as strerror gives them. Once pm_confine
// has run, they are the texts taken before the filter went on, for the
// causes a read or a write can meet; any other is "error N".
const char* pm_strerror(int cause);

// Opens a named file for binary reading; "-" is standard input. Never
// returns without a stream: a file that cannot be read is a fatal error.
FILE* pm_openr(const char* name);

// Finishes with a stream. Output is flushed and checked; a stream that has
// seen a read or write error is a fatal error rather than a silent success.
// A seekable input is left just after the last byte consumed. Once the
// process is confined, closing an input closes its descriptor only: the
// stream and its buffer stay until the process ends, since freeing them
// could take calls the confinement forbids.
void pm_close(FILE* stream);

// Readies standard output, then gives up every right the run no longer
// needs once in is open (see platform_confine): it may then read in, write
// standard output and standard error, close them and exit. Where the system
// offers confinement and installing it fails, says so in one line on
// standard error and goes on unconfined.
//
// Standard output first: with -o FILE it becomes a temporary file beside
// FILE, which takes FILE's place only once the run has ended with status 0
// (through the program's output part), and is removed on any failure. Without it,
// a binary image (raw PBM or PNG) is not written to a terminal: that is a
// fatal error that says how to get the image.
void pm_confine(FILE* in);

// In a batch's worker, whose standard output is already its image's
// temporary file: confines as pm_confine does, with the filter the batch
// prepared before its first worker (see platform_prepare_confinement).
void pm_confine_worker(FILE* in);

// Whether the run writes PNG rather than PBM: --png, or an output named
// with .png. Only where pm_png_built.
bool pm_png_output();
// Whether this build has the PNG writer (it needs zlib).
extern const bool pm_png_built;

// Room for cols elements of size bytes each, starting on a 64-byte boundary
// (a cache line); fatal when memory runs out. pm_freerow takes only what
// pm_allocrow returned. One row of up to 65535 bytes at a time comes from
// the library's own memory, so a confined run can have it.
void* pm_allocrow(int cols, int size);
void pm_freerow(void* row);

// The PBM writer. A non-zero forceplain, or --plain on the command line,
// selects the plain (text) variant; otherwise the raw variant is written.
// The writer gathers the image into large blocks of its own and hands each
// to the stream whole; the last block goes with the last row. A failed
// write is a fatal error reported at once.
void pbm_writepbminit(FILE* file, int cols, int rows, int forceplain);
void pbm_writepbmrow(FILE* file, const bit* row, int cols, int forceplain);

// The PNG writer, of the same shape: greyscale, one bit a pixel, written as
// the rows come, with memory of its own fixed from the start, so that a
// confined run can write one. The PNG is complete with its last row;
// pm_close then checks the stream. An image without rows or columns cannot
// be a PNG: that is a fatal error, and nothing is written. A build without
// zlib has the writer's names, and any use of them is a fatal error.
void png_writepnginit(FILE* file, int cols, int rows);
void png_writepngrow(FILE* file, const bit* row, int cols);

#endif
