// Text from outside the program (a file's name, a worker's words) as a
// report shows it on a terminal or in a log: never a byte that a terminal
// takes as a command. Needs no memory of its own, so that a run that can no
// longer allocate still reports with it.
#ifndef IMAGE_LIBRARY_SHOWN_H
#define IMAGE_LIBRARY_SHOWN_H

#include <cstddef>
#include <string>
#include <string_view>

// The most of a name a report shows, in bytes of the name: past it, the
// name is cut where a UTF-8 character begins and "..." follows.
constexpr std::size_t pm_shown_most = 1024;

// Writes text into out (room bytes, at least 1, always ended by a 0) as
// GNU tools and ls -b show a name: each control byte, C1 control and byte
// that is not part of a UTF-8 character as a backslash escape (\n, \r, \t,
// \a, \b, \f, \v, or three octal digits: \033), and with name, a backslash
// as \\ so that the escapes read back (not on Windows, where it separates
// folders); a name over pm_shown_most bytes cut
// once. Returns the length written; what does not fit is left out, never
// half an escape.
std::size_t pm_shown_into(char* out, std::size_t room, std::string_view text, bool name);

// The same as a string.
std::string pm_shown(std::string_view text, bool name = true);

// The words for an output that cannot be made because of its folder, after
// the output's name: "cannot write in the folder 'FOLDER': REASON", the
// folder shown as above ("." for the working folder).
std::string pm_folder_fault(std::string_view output, int cause);

#endif
