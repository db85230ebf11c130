// brushconv: converts a brush file, named or on standard input, to a PBM
// or PNG image on standard output or in a named file; or, in its batch mode,
// files and folders of them to a folder of images.
#include <cstdio>
#include <cstdlib>

#if !defined(__EMSCRIPTEN__)
#include "batch.h"
#endif
#include "convert.h"
#include "internal.h"  // pm_set_named_output
#include "output.h"
#include "pbm.h"
#include "platform.h"

int main(int argc, char* argv[])
{
#if defined(_WIN32)
    // -o NAME: the output part's pending file, put in place once the run
    // has written it whole.
    pm_set_named_output(output_start_single, output_finish_single);
#elif !defined(__EMSCRIPTEN__)
    // -o NAME: the output part's pending file, put in place by a parent
    // that stays behind, as the batch's images are.
    pm_set_named_output(output_start_single);
#endif
    // The whole command line, the batch mode's options too, read once.
    pbm_init(&argc, argv);

#if !defined(__EMSCRIPTEN__)
    // Many files, or folders of them, to a folder of images.
    if (pm_other_mode())
        batch_main(argc, argv);
#endif
#if defined(_WIN32)
    // A folder dropped on the program in Explorer: a PNG beside each brush
    // file in it.
    if (argc == 2 && platform_own_console() && platform_is_directory(argv[1]))
        batch_dropped_folder(argc, argv);
#endif

    if (argc > 2)
        pm_usage("[brushfile]");

    FILE* in = argc == 2 ? pm_openr(argv[1]) : stdin;

    // Whatever the input holds, from here on the process can touch nothing
    // but its three streams.
    pm_confine(in);

    if (pm_png_output())
        brush_to_png(in, stdout);
    else
        brush_to_pbm(in, stdout);

    pm_close(in);
    pm_close(stdout);
    std::exit(0);
}
