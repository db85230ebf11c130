// The library's PBM writer and stream closing.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "heap_in_use.h"
#include "convert.h"
#include "memory_stream.h"
#include "pbm.h"
#include "platform.h"
#include "writer.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// The library reports a failed allocation itself; the sanitizer's allocator
// must hand back null as malloc does instead of ending the process first.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Packs a row the slow way: one bit at a time, last byte filled with 0.
std::string packed_bit_by_bit(const std::vector<bit>& row)
{
    std::string packed((row.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i] & 1)
            packed[i / 8] = static_cast<char>(packed[i / 8] | (0x80 >> (i % 8)));
    return packed;
}

TEST(WriteRaw, RowsEqualBitByBitPacking)
{
    std::mt19937 rng(21);
    std::vector<int> widths;
    for (int width = 0; width <= 70; ++width)
        widths.push_back(width);
    widths.insert(widths.end(), {4095 * 8, 4096 * 8 + 3, 65535});
    for (int width : widths) {
        std::vector<bit> first(static_cast<std::size_t>(width));
        std::vector<bit> second(static_cast<std::size_t>(width));
        // Any byte value: only the lowest bit says black.
        for (bit& pixel : first)
            pixel = static_cast<bit>(rng());
        for (bit& pixel : second)
            pixel = static_cast<bit>(rng() & 1);
        memory::Output out;
        pbm_writepbminit(out.get(), width, 2, 0);
        pbm_writepbmrow(out.get(), first.data(), width, 0);
        pbm_writepbmrow(out.get(), second.data(), width, 0);
        EXPECT_EQ(out.text(), "P4\n" + std::to_string(width) + " 2\n" + packed_bit_by_bit(first) +
                                  packed_bit_by_bit(second))
            << "width " << width;
    }
}

TEST(WriteRaw, ImagesLargerThanTheWritersBlock)
{
    // Rows that straddle the writer's blocks, in images written one after
    // another to one stream. Each image starts a block; in the last, the
    // whole bytes of row 65533 end exactly at a block's end, and its last
    // byte, partly used, starts the next.
    std::mt19937 rng(22);
    memory::Output out;
    std::string expected;
    const struct {
        int width;
        int height;
    } sizes[] = {{65535, 70}, {8 * 1000 + 5, 70}, {25, 100000}};
    for (const auto [width, height] : sizes) {
        pbm_writepbminit(out.get(), width, height, 0);
        expected += "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
        std::vector<bit> row(static_cast<std::size_t>(width));
        for (int r = 0; r < height; ++r) {
            for (bit& pixel : row)
                pixel = static_cast<bit>(rng() & 1);
            pbm_writepbmrow(out.get(), row.data(), width, 0);
            expected += packed_bit_by_bit(row);
        }
    }
    EXPECT_TRUE(out.text() == expected);
}

TEST(WritePlain, EveryWidthEqualsDigitByDigit)
{
    std::mt19937 rng(23);
    for (int width = 0; width <= 215; ++width) {
        std::vector<bit> row(static_cast<std::size_t>(width));
        std::string expected = "P1\n" + std::to_string(width) + " 1\n";
        for (int col = 0; col < width; ++col) {
            row[static_cast<std::size_t>(col)] = static_cast<bit>(rng());  // only the lowest bit counts
            expected += (row[static_cast<std::size_t>(col)] & 1) ? '1' : '0';
            if ((col + 1) % 70 == 0 || col + 1 == width)
                expected += '\n';
        }
        memory::Output out;
        pbm_writepbminit(out.get(), width, 1, 1);
        pbm_writepbmrow(out.get(), row.data(), width, 1);
        ASSERT_EQ(out.text(), expected) << "width " << width;
    }
}

TEST(WritePlain, DigitsInLinesOfAtMostSeventy)
{
    memory::Output small;
    const bit rows[2][3] = {{1, 0, 1}, {0, 0, 2}};
    pbm_writepbminit(small.get(), 3, 2, 1);
    pbm_writepbmrow(small.get(), rows[0], 3, 1);
    pbm_writepbmrow(small.get(), rows[1], 3, 1);
    EXPECT_EQ(small.text(), "P1\n3 2\n101\n000\n");

    std::vector<bit> wide(150);
    for (std::size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<bit>(i % 3 == 0);
    memory::Output out;
    pbm_writepbminit(out.get(), 150, 1, 1);
    pbm_writepbmrow(out.get(), wide.data(), 150, 1);
    std::string digits;
    for (bit pixel : wide)
        digits += pixel ? '1' : '0';
    EXPECT_EQ(out.text(), "P1\n150 1\n" + digits.substr(0, 70) + "\n" + digits.substr(70, 70) + "\n" +
                              digits.substr(140) + "\n");
}

// The writer hands its bytes over in blocks; a line of digits is written
// whole, so one that would cross a block's end starts the next block. Rows
// of 71 to 140 pixels (a full line and a shorter one) over a few hundred
// kilobytes bring a line to a block's end at every offset, the last few
// bytes before it included.
TEST(WritePlain, LinesThatMeetTheEndOfTheWritersBlock)
{
    std::mt19937 rng(29);
    for (int width = 71; width <= 140; ++width) {
        const int height = 600000 / (width + 2);
        std::vector<bit> row(static_cast<std::size_t>(width));
        std::string line_digits;
        for (int col = 0; col < width; ++col) {
            row[static_cast<std::size_t>(col)] = static_cast<bit>(rng() & 1);
            line_digits += row[static_cast<std::size_t>(col)] ? '1' : '0';
        }
        const std::string row_text = line_digits.substr(0, 70) + "\n" + line_digits.substr(70) + "\n";
        std::string expected = "P1\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
        memory::Output out;
        pbm_writepbminit(out.get(), width, height, 1);
        for (int r = 0; r < height; ++r) {
            pbm_writepbmrow(out.get(), row.data(), width, 1);
            expected += row_text;
        }
        ASSERT_TRUE(out.text() == expected) << "width " << width;
    }
}

TEST(Write, TwoImagesRowByRowInTurnToTwoStreams)
{
    memory::Output raw;
    memory::Output plain;
    const bit wide[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
    const bit narrow[3] = {0, 1, 0};
    pbm_writepbminit(raw.get(), 9, 2, 0);
    pbm_writepbminit(plain.get(), 3, 2, 1);
    for (int row = 0; row < 2; ++row) {
        pbm_writepbmrow(raw.get(), wide, 9, 0);
        pbm_writepbmrow(plain.get(), narrow, 3, 1);
    }
    EXPECT_EQ(raw.text(), std::string("P4\n9 2\n\x80\x80\x80\x80", 11));
    EXPECT_EQ(plain.text(), "P1\n3 2\n010\n010\n");
}

TEST(Streams, FilesOpenedAndClosedInTurnKeepTheirOwnBytes)
{
    // The library lends its input buffer to one file at a time: here to
    // the first, which B's closing must not take it from, so that the third
    // gets a buffer of its own while the first is still read. Each file is
    // larger than the buffer.
    std::mt19937 rng(24);
    std::string contents[3];
    std::string paths[3];
    // Names of this run's own, so that runs side by side do not share them.
    const std::string run = std::to_string(std::random_device{}());
    for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < 300000; ++n)
            contents[i] += static_cast<char>(rng());
        paths[i] = testing::TempDir() + "open-in-turn-" + run + "-" + std::to_string(i);
        std::ofstream(paths[i], std::ios::binary) << contents[i];
    }
    FILE* a = pm_openr(paths[0].c_str());
    pm_close(pm_openr(paths[1].c_str()));
    FILE* c = pm_openr(paths[2].c_str());
    FILE* files[2] = {a, c};
    std::string read[2];
    char chunk[1000];
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < 2; ++i) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, files[i]);
            read[i].append(chunk, got);
            more = more || got > 0;
        }
    }
    pm_close(a);
    pm_close(c);
    for (const std::string& path : paths)
        std::remove(path.c_str());
    EXPECT_TRUE(read[0] == contents[0]) << "the first file";
    EXPECT_TRUE(read[1] == contents[2]) << "the third file";
}

#if defined(__linux__)
TEST(Streams, EachNamedInputInTurnIsReadInLargePieces)
{
    // The library's large input buffer goes to each named file in turn
    // once the one before is closed: stdio's own would take a system call
    // every few kilobytes.
    const std::string path = testing::TempDir() + "large-pieces-" + std::to_string(std::random_device{}());
    std::ofstream(path, std::ios::binary) << std::string(300000, 'b');
    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        FILE* in = pm_openr(path.c_str());
        EXPECT_EQ(std::getc(in), 'b');
        EXPECT_GE(lseek(fileno(in), 0, SEEK_CUR), 65536) << "the first read's size";
        pm_close(in);
    }
    std::remove(path.c_str());
}

TEST(Streams, ClosingANamedInputClosesItsDescriptor)
{
    // A caller converting file after file in one process would otherwise
    // run out of descriptors.
    const std::string path = testing::TempDir() + "descriptor-" + std::to_string(std::random_device{}());
    std::ofstream(path, std::ios::binary) << "bytes";
    FILE* in = pm_openr(path.c_str());
    const int fd = fileno(in);
    ASSERT_GE(fcntl(fd, F_GETFD), 0);
    pm_close(in);
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    std::remove(path.c_str());
}
#endif

using RowMemoryDeathTest = testing::Test;

TEST_F(RowMemoryDeathTest, NegativeSizesAndAFailedAllocationAreFatal)
{
    const struct {
        void (*call)();
        const char* message;
    } cases[] = {
        {[] { pbm_writepbminit(memory::Output().get(), -1, 2, 0); }, "invalid image size -1 x 2"},
        {[] { pbm_writepbminit(memory::Output().get(), 2, -1, 0); }, "invalid image size 2 x -1"},
        {[] { pm_allocrow(-1, 1); }, "invalid row size -1 x 1"},
        {[] { pm_allocrow(1, -1); }, "invalid row size 1 x -1"},
        {[] { pm_allocrow(INT_MAX, INT_MAX); }, "out of memory allocating a row of 2147483647 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT((c.call(), std::exit(0)), testing::ExitedWithCode(1), c.message);
    }
}

TEST(AllocRow, RowsStartOnACacheLineAndHoldEveryElement)
{
    // Allocations of odd sizes in between leave malloc's next block at
    // every 16-byte offset; each row must still start on a line.
    std::vector<void*> rows;
    std::vector<void*> odd;
    for (int cols : {0, 1, 15, 16, 17, 63, 64, 65, 4097, 65535}) {
        for (int size : {1, 3}) {
            odd.push_back(std::malloc(static_cast<std::size_t>(cols % 48) + 1));
            void* row = pm_allocrow(cols, size);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(row) % 64, 0u) << cols << " x " << size;
            std::memset(row, 0xee, static_cast<std::size_t>(cols) * static_cast<std::size_t>(size));
            rows.push_back(row);
        }
    }
    for (void* row : rows)
        pm_freerow(row);
    for (void* block : odd)
        std::free(block);
}

TEST(AllocRow, ConversionsOfTheWidestImageOneAfterAnotherKeepTheHeapFlat)
{
    if (heap_in_use() < 0)
        GTEST_SKIP() << "this C library does not say how much of the heap is in use";
    // Every conversion takes a row of 64 KiB and must give it back; one
    // kept would show here as 64 KiB more for each of the later ones. The
    // row is the library's own unless the caller holds that one, and then
    // it comes from the heap.
    const std::string widest = fixture::brush(65535, 2, "");
    const auto convert = [&] {
        memory::Input in(widest);
        memory::Output out;
        brush_to_pbm(in.get(), out.get());
        return out.text().size();
    };
    for (bool hold_a_row : {false, true}) {
        SCOPED_TRACE(hold_a_row ? "a row held by the caller" : "no row held");
        void* held = hold_a_row ? pm_allocrow(65535, 1) : nullptr;
        convert();
        const long before = heap_in_use();
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(convert(), std::string("P4\n65535 2\n").size() + 2 * 8192);
        EXPECT_LT(heap_in_use() - before, 65535);
        if (held)
            pm_freerow(held);
    }
}

TEST(AllocRow, TheLibrarysOwnRowIsLentAgainOnceGivenBack)
{
    if (heap_in_use() < 0)
        GTEST_SKIP() << "this C library does not say how much of the heap is in use";
    // A confined run can take no memory from the heap: a row given back
    // must be the library's own to lend again, each time.
    // Any row that fits the library's own, to its last byte.
    const struct {
        int cols;
        int size;
    } rows[] = {{65535, 1}, {65536, 1}, {16384, 4}, {1, 1}};
    for (const auto& r : rows)
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << r.cols << " x " << r.size << ", round " << round);
            const long before = heap_in_use();
            void* row = pm_allocrow(r.cols, r.size);
            EXPECT_LT(heap_in_use() - before, 65535);
            pm_freerow(row);
        }
}

void write_small_image_and_close(FILE* file)
{
    const bit row[8] = {1, 0, 1, 0, 1, 0, 1, 0};
    pbm_writepbminit(file, 8, 1, 0);
    pbm_writepbmrow(file, row, 8, 0);
    pm_close(file);
}

void write_large_image(FILE* file)
{
    std::vector<bit> row(65535);
    pbm_writepbminit(file, 65535, 1000, 0);
    for (int i = 0; i < 1000; ++i)
        pbm_writepbmrow(file, row.data(), 65535, 0);
}

// A sink in memory that refuses, as a full disk, whatever would take it
// past limit bytes.
class memory_sink final : public pm_sink {
public:
    explicit memory_sink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
    std::string bytes;

    int write(const unsigned char* data, std::size_t size) override
    {
        if (size > limit_ - bytes.size())
            return ENOSPC;
        bytes.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }

private:
    std::size_t limit_;
};

std::vector<std::vector<bit>> random_rows(int width, int height, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<bit>> rows(static_cast<std::size_t>(height), std::vector<bit>(static_cast<std::size_t>(width)));
    for (auto& row : rows)
        for (bit& pixel : row)
            pixel = static_cast<bit>(rng() & 1);
    return rows;
}

enum class kind { raw, plain, png };

// The image as the command's process-wide writer gives it.
std::string written_by_the_command(kind format, const std::vector<std::vector<bit>>& rows, int width)
{
    memory::Output out;
    const int height = static_cast<int>(rows.size());
    if (format == kind::png)
        png_writepnginit(out.get(), width, height);
    else
        pbm_writepbminit(out.get(), width, height, format == kind::plain);
    for (const auto& row : rows) {
        if (format == kind::png)
            png_writepngrow(out.get(), row.data(), width);
        else
            pbm_writepbmrow(out.get(), row.data(), width, format == kind::plain);
    }
    return out.text();
}

// One writer object of either kind behind one shape.
struct any_writer {
    kind format;
    std::unique_ptr<pbm_writer> pbm = std::make_unique<pbm_writer>();
#if defined(PM_PNG)
    std::unique_ptr<png_writer> png = std::make_unique<png_writer>();
#endif

    bool start(pm_sink* sink, int cols, int rows)
    {
#if defined(PM_PNG)
        if (format == kind::png)
            return png->start(sink, cols, rows);
#endif
        return pbm->start(sink, cols, rows, format == kind::plain);
    }
    bool write_row(const bit* row, int cols)
    {
#if defined(PM_PNG)
        if (format == kind::png)
            return png->write_row(row, cols);
#endif
        return pbm->write_row(row, cols, format == kind::plain);
    }
    bool flush()
    {
#if defined(PM_PNG)
        if (format == kind::png)
            return png->flush();
#endif
        return pbm->flush();
    }
    const pm_writer_failure& failure() const
    {
#if defined(PM_PNG)
        if (format == kind::png)
            return png->failure();
#endif
        return pbm->failure();
    }
};

std::vector<kind> formats()
{
    std::vector<kind> all{kind::raw, kind::plain};
    if (pm_png_built)
        all.push_back(kind::png);
    return all;
}

TEST(WriterObjects, TwoImagesAtOnceGetTheCommandsBytes)
{
    // Larger than a block, so that each writer hands over several while the
    // other is part way through its own.
    const auto first = random_rows(4000, 300, 1);
    const auto second = random_rows(977, 1200, 2);
    for (kind format : formats()) {
        SCOPED_TRACE(static_cast<int>(format));
        any_writer a{format};
        any_writer b{format};
        memory_sink a_out;
        memory_sink b_out;
        ASSERT_TRUE(a.start(&a_out, 4000, 300));
        ASSERT_TRUE(b.start(&b_out, 977, 1200));
        for (std::size_t i = 0; i < second.size(); ++i) {
            if (i < first.size()) {
                ASSERT_TRUE(a.write_row(first[i].data(), 4000));
            }
            ASSERT_TRUE(b.write_row(second[i].data(), 977));
        }
        EXPECT_TRUE(a.flush());
        EXPECT_TRUE(b.flush());
        EXPECT_EQ(a_out.bytes, written_by_the_command(format, first, 4000));
        EXPECT_EQ(b_out.bytes, written_by_the_command(format, second, 977));
    }
}

TEST(WriterObjects, AFailedWriteIsReturnedAndNothingMoreIsWritten)
{
    const auto rows = random_rows(3000, 400, 3);
    const std::string full_disk = std::string("write error: ") + std::strerror(ENOSPC);
    // Refused from the first byte, and part way through the image.
    for (std::size_t limit : {std::size_t{0}, std::size_t{100000}}) {
        for (kind format : formats()) {
            SCOPED_TRACE(std::to_string(limit) + " bytes, format " + std::to_string(static_cast<int>(format)));
            any_writer writer{format};
            memory_sink out(limit);
            bool ok = writer.start(&out, 3000, 400);
            for (const auto& row : rows)
                ok = ok && writer.write_row(row.data(), 3000);
            ok = ok && writer.flush();
            EXPECT_FALSE(ok);
            EXPECT_EQ(writer.failure().write_error, ENOSPC);
            EXPECT_EQ(writer.failure().message, full_disk);
            // A failed writer stays failed and hands over nothing more.
            const std::size_t taken = out.bytes.size();
            EXPECT_FALSE(writer.write_row(rows[0].data(), 3000));
            EXPECT_FALSE(writer.flush());
            EXPECT_EQ(out.bytes.size(), taken);
        }
    }
}

// A writer that has failed, by a size it refused or a sink that refused its
// bytes, refuses every call after, on its old sink or a new one, and hands
// nothing to either: its failure is what its caller reports.
TEST(WriterObjects, AFailedWriterStaysFailedOnANewSink)
{
    const std::vector<bit> row(8, 1);
    const struct {
        const char* name;
        int cols;                // the first image's width: below 0 is refused
        std::size_t sink_limit;  // the first sink's room
    } failures[] = {
        {"a refused size", -1, SIZE_MAX},
        {"a sink that refuses its bytes", 8, 0},
    };
    for (const auto& f : failures)
        for (kind format : formats()) {
            SCOPED_TRACE(std::string(f.name) + ", format " + std::to_string(static_cast<int>(format)));
            any_writer writer{format};
            memory_sink first(f.sink_limit);
            bool ok = writer.start(&first, f.cols, 2);
            for (int i = 0; ok && i < 2; ++i)
                ok = writer.write_row(row.data(), 8);
            ok = ok && writer.flush();
            ASSERT_FALSE(ok);
            const std::string message = writer.failure().message;
            memory_sink second;
            EXPECT_FALSE(writer.start(&second, 8, 2));
            EXPECT_FALSE(writer.write_row(row.data(), 8));
            if (format != kind::png) {
                EXPECT_FALSE(writer.pbm->write_lone_row(&second, row.data(), 8, format == kind::plain));
            }
            EXPECT_FALSE(writer.flush());
            EXPECT_EQ(first.bytes, "");
            EXPECT_EQ(second.bytes, "");
            EXPECT_EQ(writer.failure().message, message);
        }
}

#if defined(PM_PNG)
TEST(WriterObjects, APngThatCannotBeCompleteIsAFailureWithTheCommandsMessage)
{
    const struct {
        int cols, rows, rows_written;
        const char* message;
    } cases[] = {
        {0, 5, 0, "an image of 0 x 5 pixels cannot be a PNG, which needs at least one row and one column"},
        {70000, 1, 0, "invalid image width 70000"},
        {8, 5, 2, "the PNG image ended 3 rows short"},
    };
    const std::vector<bit> row(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto writer = std::make_unique<png_writer>();
        memory_sink out;
        bool ok = writer->start(&out, c.cols, c.rows);
        for (int i = 0; ok && i < c.rows_written; ++i)
            ok = writer->write_row(row.data(), 8);
        ok = ok && writer->flush();
        EXPECT_FALSE(ok);
        EXPECT_EQ(writer->failure().write_error, 0);
        EXPECT_STREQ(writer->failure().message, c.message);
        if (c.rows_written == 0) {
            EXPECT_EQ(out.bytes, "");
        }
    }
}

// The filter type in front of each row of a PNG's pixels, read back through
// zlib from its IDAT chunks.
std::vector<int> png_filter_types(const std::string& png, int cols, int rows)
{
    std::string compressed;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(png[i])}; };
        const std::size_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (png.compare(at + 4, 4, "IDAT") == 0)
            compressed += png.substr(at + 8, length);
        at += 12 + length;
    }
    const std::size_t stride = 1 + (static_cast<std::size_t>(cols) + 7) / 8;
    std::string pixels(stride * static_cast<std::size_t>(rows), '\0');
    uLongf size = static_cast<uLongf>(pixels.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(pixels.data()), &size,
                         reinterpret_cast<const Bytef*>(compressed.data()), static_cast<uLong>(compressed.size())),
              Z_OK);
    EXPECT_EQ(size, pixels.size());
    std::vector<int> types;
    for (std::size_t row = 0; row < static_cast<std::size_t>(rows); ++row)
        types.push_back(static_cast<unsigned char>(pixels[row * stride]));
    return types;
}

TEST(PngFilters, RowsThatCarryOnTheRowAboveGoAsDifferencesOthersAsTheyAre)
{
    // In a band, a row as it is is random bytes, its difference from the
    // row above only where the lines move: up. The row after a band is a
    // few lines on white as it is, random as a difference: none.
    constexpr int cols = 400;
    constexpr int rows = 2000;
    const std::vector<int> bands{200, 600, 1000, 1400, 1800};
    std::mt19937 rng(5);
    const fixture::Picture drawing = fixture::line_drawing(cols, rows, 100, bands, rng);
    auto writer = std::make_unique<png_writer>();
    memory_sink out;
    ASSERT_TRUE(writer->start(&out, cols, rows));
    std::vector<bit> row(cols);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x)
            row[static_cast<std::size_t>(x)] = fixture::white(drawing, x, y) ? 0 : 1;
        ASSERT_TRUE(writer->write_row(row.data(), cols));
    }
    ASSERT_TRUE(writer->flush());
    const std::vector<int> types = png_filter_types(out.bytes, cols, rows);
    ASSERT_EQ(types.size(), std::size_t{rows});
    for (int band : bands) {
        SCOPED_TRACE("the band from row " + std::to_string(band));
        for (int y = band + 1; y < band + 20; ++y)
            EXPECT_EQ(types[static_cast<std::size_t>(y)], 2) << "row " << y;
        EXPECT_EQ(types[static_cast<std::size_t>(band + 20)], 0) << "the row after it";
    }
}
#endif

using WriteFailureDeathTest = testing::Test;

TEST_F(WriteFailureDeathTest, AFullDiskIsFatal)
{
    if (memory::why_no_full_output)
        GTEST_SKIP() << memory::why_no_full_output;
    // Small: the failure shows only when the buffer is flushed at close.
    EXPECT_EXIT((write_small_image_and_close(memory::full_output()), std::exit(0)), testing::ExitedWithCode(1),
                "write error: No space left on device");
    // Large: the row that overflows the buffer fails at once.
    EXPECT_EXIT((write_large_image(memory::full_output()), std::exit(0)), testing::ExitedWithCode(1),
                "write error: No space left on device");
}

TEST_F(WriteFailureDeathTest, AFailedCloseAfterACleanFlushIsFatal)
{
    if (memory::why_no_output_failing_at_close)
        GTEST_SKIP() << memory::why_no_output_failing_at_close;
    EXPECT_EXIT((write_small_image_and_close(memory::output_failing_at_close()), std::exit(0)),
                testing::ExitedWithCode(1), "write error: Input/output error");
    // The same once the input is closed, as the command closes it first:
    // there is no input left to give back on the way out.
    const std::string path = testing::TempDir() + "closed-input-" + std::to_string(std::random_device{}());
    std::ofstream(path, std::ios::binary) << fixture::brush(8, 1, "");
    const auto close_input_then_output = [&] {
        pm_close(pm_openr(path.c_str()));
        write_small_image_and_close(memory::output_failing_at_close());
    };
    EXPECT_EXIT((close_input_then_output(), std::exit(0)), testing::ExitedWithCode(1),
                "write error: Input/output error");
    std::remove(path.c_str());
}

#if defined(PM_PNG)
// Closing a PNG before its last row leaves no image that could pass for whole.
TEST_F(WriteFailureDeathTest, APngClosedShortOfRowsIsFatal)
{
    const auto write_two_of_five_rows = [] {
        FILE* file = std::tmpfile();
        const bit row[8] = {1, 0, 1, 0, 1, 0, 1, 0};
        png_writepnginit(file, 8, 5);
        png_writepngrow(file, row, 8);
        png_writepngrow(file, row, 8);
        pm_close(file);
    };
    EXPECT_EXIT((write_two_of_five_rows(), std::exit(0)), testing::ExitedWithCode(1),
                "the PNG image ended 3 rows short");
}
#endif

#if defined(F_GETPIPE_SZ)
TEST(Platform, AnOutputPipeIsEnlargedWhateverItsDescriptor)
{
    // Descriptor 0 too: only a stream without one (fileno -1) is left alone.
    for (bool on_descriptor_0 : {false, true}) {
        SCOPED_TRACE(on_descriptor_0 ? "descriptor 0" : "a descriptor above 2");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const int saved_stdin = on_descriptor_0 ? dup(0) : -1;
        if (on_descriptor_0) {
            dup2(ends[1], 0);
            close(ends[1]);
            ends[1] = 0;
        }
        FILE* out = fdopen(ends[1], "wb");
        ASSERT_NE(out, nullptr);
        platform_enlarge_pipe(out, 1 << 18);
        EXPECT_GE(fcntl(ends[1], F_GETPIPE_SZ), 1 << 18);
        std::fclose(out);
        close(ends[0]);
        if (on_descriptor_0) {
            dup2(saved_stdin, 0);
            close(saved_stdin);
        }
    }
}
#endif

TEST(Platform, ShortNameIsWhatFollowsTheLastSeparator)
{
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"brushconv", "brushconv"}, {"/usr/bin/brushconv", "brushconv"}, {"./bin/other", "other"},
        {"dir/", ""},               {"", ""},
#if defined(_WIN32)
        {"C:\\tools\\brushconv.exe", "brushconv"}, {"a/b\\Brushconv.EXE", "Brushconv"}, {".exe", ".exe"},
#else
        {"dir\\name.exe", "dir\\name.exe"},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform_short_name(c.path), c.name) << c.path;
}

}  // namespace
