// A brush image made into a grey picture of another size as its rows
// arrive: what every front end that shows pictures (a viewer's loader, the
// Qt plugin, Python's draft, Windows' scaled frames and thumbnails) hands
// its decoded rows to, and takes grey rows back from.
//
// Each picture pixel covers a box of image pixels (brush_scale.h says which)
// and is the rounded share of white among them, 0 black to 255 white. A
// picture smaller than the image along an axis sums boxes of several pixels
// along it; a larger one repeats pixels. The reducer keeps, per picture
// column, one counter of the black pixels seen so far in the picture row in
// progress and where the column's box starts: nothing else, and no picture.
//
// Once the input has ended every image row not yet added is white, so the
// picture rows left follow from the counts alone: a header declaring 65535
// x 65535 pixels and nothing after it reduces at once, not row by row.
//
// It runs inside other programs' processes: it never throws, exits or
// aborts, takes its memory once, in start(), and says when it cannot have
// it. Calls out of turn are refused, not acted on.
#ifndef CONVERTER_BRUSH_REDUCER_H
#define CONVERTER_BRUSH_REDUCER_H

#include <cstdint>
#include <cstdlib>
#include <memory>

class brush_reducer {
public:
    // Sets up the reduction of a width x height image (1 to 65535 each) to
    // an out_width x out_height picture (1 or more each). False, with the
    // reducer left unset, when a size is out of range or the counters'
    // memory (8 bytes per picture column) cannot be had. Drops any earlier
    // reduction.
    bool start(int width, int height, int out_width, int out_height);

    // Counts the next image row, brush_row_bytes(width) bytes as the file
    // holds them (pad bits are not looked at). Refused (false, nothing
    // counted) before start(), after end_input() or the image's last row,
    // and while a picture row is ready: write those first.
    bool add_row(const unsigned char* row);

    // The input has ended: every image row not added is white. Every
    // picture row left is then ready.
    void end_input();

    // Whether picture row rows_out() is complete: the last image row of its
    // box has been added, or the input has ended.
    bool row_ready() const;

    // Writes picture row rows_out() to out, out_width() bytes, and moves on
    // to the next. False, with nothing written, when no row is ready.
    bool write_row(unsigned char* out);

    // Whether every picture row from rows_out() on is known to be white
    // without writing it: the input has ended and none of them covers an
    // image row that was added. A front end whose picture starts white may
    // stop here.
    bool rest_white() const;

    int width() const { return width_; }
    int height() const { return height_; }
    int out_width() const { return out_width_; }
    int out_height() const { return out_height_; }
    int rows_in() const { return rows_in_; }    // image rows added
    int rows_out() const { return rows_out_; }  // picture rows written
    bool done() const { return started() && rows_out_ == out_height_; }

private:
    int width_ = 0;
    int height_ = 0;
    int out_width_ = 0;
    int out_height_ = 0;
    int rows_in_ = 0;
    int rows_out_ = 0;
    bool input_ended_ = false;
    // From the C allocator, which reports failure and, unlike new, needs no
    // C++ runtime in the viewer loader that links this.
    struct c_free {
        void operator()(void* memory) const { std::free(memory); }
    };
    std::unique_ptr<std::uint32_t[], c_free> black_;  // per picture column: black pixels in its box so far
    std::unique_ptr<int[], c_free> column_start_;     // out_width + 1: where each column's box starts, then width

    bool started() const { return out_width_ > 0; }
    int column_end(int x) const;
};

#endif
