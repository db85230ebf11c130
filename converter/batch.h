// The command's batch mode: files and folders of brush files to a folder of
// images, each converted by a confined worker of its own exactly as a single
// run converts it.
#ifndef CONVERTER_BATCH_H
#define CONVERTER_BATCH_H

// Whether the command line asks for a batch: --output-dir, --force, -j or
// --quiet before any "--".
bool batch_asked(int argc, char* argv[]);

// Runs the batch the command line describes and ends the process: status 0
// when every input was converted or its image kept, 1 otherwise.
[[noreturn]] void batch_main(int argc, char* argv[]);

// A folder dropped on the program where it has a console of its own
// (Windows): every brush file in it becomes a PNG beside itself, under the
// first name not taken. Ends the process as batch_main does.
[[noreturn]] void batch_dropped_folder(int argc, char* argv[]);

#endif
