// Loads one picture through glycin, as Loupe does, and says what came back
// and what it cost: for measuring the loader in glycin's sandbox, and for
// trying a file by hand. Not installed.
//
//   glycin_load FILE
//
// Prints the frame's size and memory format, the seconds the load took,
// this program's peak resident memory and the largest of its children's
// (bubblewrap's and the loader's, counted once the loader has ended).
#include <glycin.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: glycin_load FILE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    GFile* file = g_file_new_for_commandline_arg(argv[1]);
    GlyLoader* loader = gly_loader_new(file);
    GError* error = nullptr;
    GlyImage* image = gly_loader_load(loader, &error);
    GlyFrame* frame = image ? gly_image_next_frame(image, &error) : nullptr;
    if (!frame) {
        std::fprintf(stderr, "glycin_load: %s\n", error->message);
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%u x %u, memory format %d, %zu bytes, %.3f s\n", gly_frame_get_width(frame),
                gly_frame_get_height(frame), static_cast<int>(gly_frame_get_memory_format(frame)),
                g_bytes_get_size(gly_frame_get_buf_bytes(frame)), seconds);
    g_object_unref(frame);
    g_object_unref(image);
    g_object_unref(loader);
    g_object_unref(file);
    // glycin reaps the loader once its connection has gone.
    rusage self{}, children{};
    for (int tries = 0; tries < 50 && children.ru_maxrss == 0; ++tries) {
        usleep(100000);
        getrusage(RUSAGE_CHILDREN, &children);
    }
    getrusage(RUSAGE_SELF, &self);
    std::printf("peak memory: this program %ld KiB, its largest child %ld KiB\n", self.ru_maxrss, children.ru_maxrss);
    return 0;
}
