// A raw PBM image to a 1-bit grayscale PNG with libpng, at the settings a
// program built on libpng picks: the zlib level, the row filter (none, or
// libpng's adaptive choice among all five) and zlib's strategy. A peer for
// bench/png_versus_peers where the program itself cannot be had.
//
//   png_libpng IN.pbm OUT.png LEVEL none|adaptive default|filtered
//
// Writes only the chunks the pixels need (IHDR, IDAT, IEND), as small as
// such a program's file can be with those settings.
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "png_libpng: %s\n", what);
    std::exit(1);
}

struct closing {
    std::FILE* file;
    ~closing()
    {
        if (file)
            std::fclose(file);
    }
};

struct settings {
    int level;
    bool adaptive;
    bool filtered;
};

// The rows of in, width x height from its current place, to out. Holds no
// object with a destructor: libpng reports a failure by longjmp.
void write_png(std::FILE* in, std::FILE* out, unsigned width, unsigned height, unsigned char* row, settings how)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info)
        fail("libpng cannot start");
    if (setjmp(png_jmpbuf(png)))
        fail("libpng failed");
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, how.level);
    png_set_compression_strategy(png, how.filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, how.adaptive ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
    png_write_info(png, info);
    const std::size_t row_bytes = (width + 7) / 8;
    for (unsigned y = 0; y < height; ++y) {
        if (std::fread(row, 1, row_bytes, in) != row_bytes)
            fail("the PBM image ends early");
        // A PBM row has black as 1; a 1-bit grayscale PNG has white as 1.
        for (std::size_t i = 0; i < row_bytes; ++i)
            row[i] = static_cast<unsigned char>(~row[i]);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 6)
        fail("usage: png_libpng IN.pbm OUT.png LEVEL none|adaptive default|filtered");
    const settings how{std::atoi(argv[3]), std::strcmp(argv[4], "adaptive") == 0,
                       std::strcmp(argv[5], "filtered") == 0};
    closing in{std::fopen(argv[1], "rb")};
    if (!in.file)
        fail("cannot open the PBM image");
    unsigned width = 0;
    unsigned height = 0;
    if (std::fscanf(in.file, "P4 %u %u", &width, &height) != 2 || std::fgetc(in.file) == EOF)
        fail("not a raw PBM image");
    closing out{std::fopen(argv[2], "wb")};
    if (!out.file)
        fail("cannot make the PNG file");
    std::vector<unsigned char> row((width + 7) / 8 + 1);
    write_png(in.file, out.file, width, height, row.data(), how);
    return 0;
}
