// The command's batch mode: files and folders of brush files to a folder of
// images, each converted by a confined worker of its own exactly as a single
// run converts it.
#ifndef CONVERTER_BATCH_H
#define CONVERTER_BATCH_H

// Runs the batch the command line describes and ends the process: status 0
// when every input was converted or its image kept, 1 otherwise. Called
// once pbm_init has found the batch's options (--output-dir, --force, -j,
// --stall, --quiet) and left the files and folders in argv.
[[noreturn]] void batch_main(int argc, char* argv[]);

// A folder dropped on the program where it has a console of its own
// (Windows): every brush file in it becomes a PNG beside itself, NAME.png,
// and an image already there is kept, as the batch keeps it, so that a
// second drop finishes the folder. Files whose names differ in the case of
// ".brush" alone are numbered in the order of their names ("NAME (2).png").
// Ends the process as batch_main does.
[[noreturn]] void batch_dropped_folder(int argc, char* argv[]);

#endif
