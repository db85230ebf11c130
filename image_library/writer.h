// The PBM and PNG writers as objects. Each holds everything of one image
// under way (its memory included), hands its bytes to a sink of its
// caller's and returns its failures rather than ending the process, so
// that any number of images are written at once, one a thread, inside
// another program's process. The command's pbm_writepbm* and png_writepng*
// functions are one writer of each kind for the whole process (see
// stream_writers.cpp): the bytes are the same whoever writes them.
//
// A writer is large (its block, and for PNG the compressor's memory): one
// of static storage costs nothing at start-up and needs no allocation,
// which a confined run cannot make; elsewhere take one from the heap. Every
// member has its initial value written out, arrays included, so that one of
// static storage is initialized by the compiler: nothing runs at start-up.
#ifndef IMAGE_LIBRARY_WRITER_H
#define IMAGE_LIBRARY_WRITER_H

#include <cstddef>
#include <string_view>

#include "pbm.h"

#if defined(PM_PNG)
#include <zlib.h>
#endif

// The format an output's name asks for, by its ending in any case: ".png"
// or ".pbm"; any other name asks for neither.
enum class pm_named_format { png, pbm, neither };
pm_named_format pm_format_of_name(std::string_view name);

// Where a writer's bytes go.
class pm_sink {
public:
    // Takes size bytes whole. Returns 0, or the system's error number.
    virtual int write(const unsigned char* bytes, std::size_t size) = 0;

protected:
    ~pm_sink() = default;
};

// Why a writer stopped. After a failure every call fails at once, and
// nothing more reaches the sink.
struct pm_writer_failure {
    // The system's error number when the sink refused bytes: a fault of the
    // output, not of the image, so the command's report does not name the
    // input. 0 for anything else.
    int write_error = 0;
    // The report, without the program's or a file's name: "write error:
    // No space left on device", "invalid image size -1 x 2".
    char message[192] = "";
};

// The report of a failed write, as the writers and pm_write_error give it.
void pm_describe_write_error(pm_writer_failure* failure, int cause);

class pbm_writer {
public:
    // The block gathered before it goes to the sink whole.
    static constexpr std::size_t block_size = std::size_t{1} << 18;

    // Starts an image of cols x rows on sink, handing over first whatever
    // another image left unsent. plain: the text variant.
    bool start(pm_sink* sink, int cols, int rows, bool plain);
    // The next row; the last one sends the rest of the image.
    bool write_row(const bit* row, int cols, bool plain);
    // A row for sink without start: an image of one row on it, as the
    // command has always taken a row written to a stream before its header.
    bool write_lone_row(pm_sink* sink, const bit* row, int cols, bool plain);
    // Hands over whatever is held and forgets the sink.
    bool flush();

    pm_sink* sink() const { return sink_; }
    const pm_writer_failure& failure() const { return failure_; }

    // The bytes a row of cols pixels takes after the header.
    static std::size_t row_bytes(int cols, bool plain);

private:
    pm_sink* sink_ = nullptr;
    long rows_to_come_ = 0;
    std::size_t filled_ = 0;
    pm_writer_failure failure_;
    unsigned char block_[block_size]{};

    bool failed() const { return failure_.write_error != 0 || failure_.message[0] != '\0'; }
    bool fail(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    bool flush_block();
    bool make_room(std::size_t bytes);
    bool start_image(pm_sink* sink, int rows);
    bool end_row();
    bool write_raw_row(const bit* row, int cols);
    bool write_plain_row(const bit* row, int cols);
};

#if defined(PM_PNG)
class png_writer {
public:
    // The most compressed bytes one IDAT chunk carries.
    static constexpr std::size_t block_size = std::size_t{1} << 18;

    // Starts an image of cols x rows on sink; an image without rows or
    // columns cannot be a PNG, and then nothing is written.
    bool start(pm_sink* sink, int cols, int rows);
    // The next row; the last one completes the PNG and sends the rest.
    bool write_row(const bit* row, int cols);
    // The end of the image: a failure while rows are still to come (a PNG
    // short of rows is no PNG), nothing to do once the last has come.
    bool flush();

    pm_sink* sink() const { return sink_; }
    const pm_writer_failure& failure() const { return failure_; }

private:
    pm_sink* sink_ = nullptr;
    int cols_ = 0;
    long rows_to_come_ = 0;
    pm_writer_failure failure_;
    // One way of compressing the rows, with its compressor, the compressor's
    // memory and the IDAT chunk it fills (see png.cpp for the two ways).
    struct stream {
        z_stream deflater{};
        bool deflating = false;
        int search_depth = 0;
        // zlib's memory: the compressor may not ask the system for any in
        // a confined run, so it comes from here, taken back whole as each
        // image ends. zlib's deflate takes about 2^(window_bits + 2) +
        // 2^(memory_level + 9) bytes and its own state of some 6 KiB: at
        // most 262 KiB at the settings png.cpp uses, in five pieces.
        std::size_t arena_used = 0;
        alignas(16) unsigned char arena[320 * 1024]{};
        // The chunk being filled: 8 bytes of length and type, the
        // compressed bytes, then room for its CRC and the IEND chunk after
        // the last one.
        unsigned char chunk[8 + block_size + 4 + 12]{};
    };
    // Both ways compress the first rows side by side; then the one that
    // made fewer bytes goes on alone and its chunk is the first sent.
    stream streams_[2];
    // The way that goes on, once chosen. Every member starts as zero, so
    // that the writer, a static object of over a megabyte, takes no room in
    // the program's file.
    bool chosen_ = false;
    int kept_ = 0;
    // One row as PNG stores it: its filter type, then the pixels eight to a
    // byte, unfiltered and as differences from the row above (which, before
    // the first row, is all 0). The widest row has 65535 pixels.
    unsigned char row_[1 + 8192]{};
    unsigned char up_row_[1 + 8192]{};
    unsigned char row_above_[8192]{};

    void set_search_depth(std::size_t bytes, std::size_t cost);
    void choose();
    static voidpf arena_alloc(voidpf self, uInt items, uInt size);
    static void arena_free(voidpf, voidpf) {}

    bool failed() const { return failure_.write_error != 0 || failure_.message[0] != '\0'; }
    bool fail(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    bool write_bytes(const unsigned char* bytes, std::size_t size);
    void start_chunk(int way);
    bool write_chunk(int way, bool last);
    bool compress(int way, int flush);
    void end_stream();
};
#endif

#endif
