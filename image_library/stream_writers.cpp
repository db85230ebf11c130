// The command's writers: pbm_writepbm* and png_writepng* are one writer of
// each kind for the whole process, writing to the stream each call names,
// with the library's fatal reports for their failures. Each writer tells
// pm_close, once it has been used, how to finish a stream it writes to.
#include "internal.h"
#include "platform.h"
#include "writer.h"

#include <cerrno>

namespace {

// A stream as a writer's sink, through the seam's unbuffered write.
class stream_sink final : public pm_sink {
public:
    FILE* stream = nullptr;

    int write(const unsigned char* bytes, std::size_t size) override
    {
        if (platform_write(bytes, size, stream) == size)
            return 0;
        return errno != 0 ? errno : EIO;
    }
};

[[noreturn]] void fail(const pm_writer_failure& failure)
{
    if (failure.write_error != 0)
        pm_write_error(failure.write_error);
    pm_error("%s", failure.message);
}

// A pipe of one block takes each block in one piece. A larger one keeps
// pace no better, and every pipe page counts against the user's quota
// (fs.pipe-user-pages-soft), beyond which new pipes of that user shrink.
constexpr std::size_t pbm_pipe_size = pbm_writer::block_size;

pbm_writer pbm;
stream_sink pbm_sink;
bool pbm_known = false;

// The stream the PBM writer holds bytes for, or null.
FILE* pbm_stream() { return pbm.sink() ? pbm_sink.stream : nullptr; }

bool pbm_finish(FILE* stream)
{
    if (stream != pbm_stream())
        return false;
    if (!pbm.flush())
        fail(pbm.failure());
    return true;
}

// Points the sink at file, handing the previous stream what it is owed.
void pbm_switch_to(FILE* file)
{
    if (pbm_stream() && pbm_stream() != file && !pbm.flush())
        fail(pbm.failure());
    pbm_sink.stream = file;
    if (!pbm_known) {
        pm_register_writer(pbm_finish);
        pbm_known = true;
    }
}

}  // namespace

void pbm_writepbminit(FILE* file, int cols, int rows, int forceplain)
{
    if (cols < 0 || rows < 0)
        pm_error("invalid image size %d x %d", cols, rows);
    // Room in a pipe for a whole block, so that the converter goes on
    // while the next program reads.
    platform_enlarge_pipe(file, pbm_pipe_size);
    pbm_switch_to(file);
    if (!pbm.start(&pbm_sink, cols, rows, forceplain || pm_plain_output))
        fail(pbm.failure());
}

void pbm_writepbmrow(FILE* file, const bit* row, int cols, int forceplain)
{
    const bool plain = forceplain || pm_plain_output;
    bool written;
    if (file != pbm_stream()) {
        pbm_switch_to(file);
        written = pbm.write_lone_row(&pbm_sink, row, cols, plain);
    } else {
        written = pbm.write_row(row, cols, plain);
    }
    if (!written)
        fail(pbm.failure());
}

#if defined(PM_PNG)
namespace {

png_writer png;
stream_sink png_sink;
bool png_known = false;

// The stream the PNG writer has written to since pm_close last finished
// one, or null.
FILE* png_stream() { return png.sink() ? png_sink.stream : nullptr; }

bool png_finish(FILE* stream)
{
    if (stream != png_stream())
        return false;
    if (!png.flush())
        fail(png.failure());
    return true;
}

}  // namespace

void png_writepnginit(FILE* file, int cols, int rows)
{
    if (!png_known) {
        pm_register_writer(png_finish);
        png_known = true;
    }
    if (cols > 0 && rows > 0 && cols <= 65535)
        platform_enlarge_pipe(file, png_writer::block_size);
    png_sink.stream = file;
    if (!png.start(&png_sink, cols, rows))
        fail(png.failure());
}

void png_writepngrow(FILE* file, const bit* row, int cols)
{
    if (file != png_stream())
        pm_error("a PNG row of %d pixels that the image has no room for", cols);
    if (!png.write_row(row, cols))
        fail(png.failure());
}

#else

void png_writepnginit(FILE*, int, int) { pm_error("PNG output is not built into this brushconv"); }

void png_writepngrow(FILE*, const bit*, int) { pm_error("PNG output is not built into this brushconv"); }

#endif
