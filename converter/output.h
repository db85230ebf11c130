// Writing an image: how it is named from its source, a pending file made
// beside its target, then committed (replacing what is there, or keeping
// it) or abandoned, so that an image is whole or absent; the rule by which
// two sources clash; and the words of each failure. The batch, a single
// run's -o, a dropped folder and the Python package all write through it.
#ifndef CONVERTER_OUTPUT_H
#define CONVERTER_OUTPUT_H

#include <string>
#include <string_view>

// Whether name (a file's own name) ends in ".brush", in any case.
bool output_is_brush_name(std::string_view name);

// The one fold of a source's name that its image's name comes from: the
// name without its final ".brush", in any case. Two sources whose images
// land in one folder clash exactly when their folds are equal.
std::string output_fold(std::string_view name);

// The image's name for a source named name (its last component): its fold
// with ".png" or ".pbm".
std::string output_image_name(std::string_view name, bool png);

// A file being written that is to become target.
struct output_pending {
    std::string target;
    std::string temporary;  // empty while the file has no name
    int fd = -1;
};

// Makes the pending file for target, beside it, with the folders above it
// made as needed; where replace, it takes what it can of the owner, group
// and permissions of a file at target. Returns 0 with *pending ready, or the
// system's error number (see output_folder_words). single: a single run's
// -o, which makes no folder, and whose pending file has a name from the
// start, as its users have always seen it.
int output_create(const std::string& target, bool replace, output_pending* pending, bool single = false);

#if !defined(_WIN32)
// A single run's named output (-o NAME): its pending file made beside NAME,
// and the process split in two. It returns only in the child, whose
// standard output is then the pending file; the calling process stays
// behind as a parent that never reads the input. The parent waits; on the
// child's status 0 it puts the file in place (replacing a file there, not
// writing through it), otherwise it drops it and ends as the child did,
// with its status or its signal. Any signal to the parent whose default
// action ends a process and that can be caught ends the child, drops the
// file, then ends the parent by that signal; only SIGKILL to the parent
// leaves the file behind. So the process that reads the input never needs
// to create, rename or remove a file.
//
// Returns 0 in the child. Without a child it returns the system's error
// number: the pending file cannot be made, with *folder_at_fault set when
// name's folder is the cause (missing, not writable, full) rather than
// name itself, or the fork failed. *forked is set in the child, which has
// one thread whatever the process had. The parent's own failure to put the
// file in place is reported in one line after report_prefix ("NAME: FILE: ").
// The parent is the supervisor's (supervisor.h), as the batch's is.
int output_start_single(const char* name, const char* report_prefix, bool* folder_at_fault, bool* forked);
#elif !defined(__EMSCRIPTEN__)
// Where processes do not fork (Windows): the same pending file, made
// standard output of the process itself, which converts; output_finish_single,
// once standard output is closed, commits it (replacing a file there) when
// complete, else drops it, and a console's Ctrl+C or its window closing
// drops it too. Returns and reports as on POSIX; finish returns 0 or the
// system's error number; *forked is never set.
int output_start_single(const char* name, const char* report_prefix, bool* folder_at_fault, bool* forked);
int output_finish_single(bool complete);
#endif

// The pending file, once whole and closed by whoever wrote it (its
// descriptor stays the caller's until commit or abandon), becomes target:
// with replace whatever is there is replaced; without, a file that is there
// (or appears meanwhile) is kept and never replaced. Either way nothing of
// the pending file is left.
// On failure *cause is the system's error number (see output_failure_words).
enum class output_outcome { committed, kept, failed };
output_outcome output_commit(output_pending* pending, bool replace, int* cause);

// Drops the pending file: nothing of it is left.
void output_abandon(output_pending* pending);

// Whether the pending file holds a whole image of its kind, as far as its
// length and framing say: a raw PBM as long as its header's rows make it, a
// PNG that ends with its last chunk. A worker that writes a short image and
// says it succeeded does not get it committed.
bool output_looks_whole(const output_pending& pending, bool png);

// The words for an image whose writer said it was whole and that
// output_looks_whole finds is not, after the name a report begins with.
const char* output_incomplete_words();

// The words of a failure, after the source's name, each beginning with the
// target's name as a report shows it: a clash with another source, a
// pending file that cannot be made (the folder is at fault), one that
// cannot be put in place.
std::string output_clash_words(const std::string& target);
std::string output_folder_words(const std::string& target, int cause);
std::string output_failure_words(const std::string& target, int cause);

#endif
