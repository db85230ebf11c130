// The decoder fed from a source that is read, rather than one that hands
// over its bytes: a host's stream (ImageMagick's blob, GIMP's file) read in
// pieces into a buffer of the feed's own, until the decoder's next event.
//
// The header is read alone first, so that a caller wanting only the size
// reads no further; then pieces of a buffer's size. Once the source has
// ended, each event comes from the decoder's finish().
#ifndef CONVERTER_BRUSH_FEED_H
#define CONVERTER_BRUSH_FEED_H

#include <cstddef>

#include "brush_decoder.h"

// Read is called as read(buffer, size) and returns the bytes it put there,
// 0 at the end of the source, or less than 0 when the source failed.
template <typename Read>
class brush_feed {
public:
    explicit brush_feed(Read read) : read_(read) {}

    // The decoder's next event other than need_more; error also when the
    // source failed, which read_failed() tells apart.
    brush_decoder::event next(brush_decoder& decoder)
    {
        for (;;) {
            if (ended_)
                return decoder.finish();
            if (at_ == size_) {
                const auto got = read_(buffer_, want_);
                if (got < 0) {
                    read_failed_ = true;
                    return brush_decoder::event::error;
                }
                at_ = 0;
                size_ = static_cast<std::size_t>(got);
                ended_ = size_ == 0;
                continue;
            }
            std::size_t used = 0;
            const brush_decoder::event event = decoder.feed(buffer_ + at_, size_ - at_, &used);
            at_ += used;
            if (event == brush_decoder::event::header)
                want_ = sizeof buffer_;
            if (event != brush_decoder::event::need_more)
                return event;
        }
    }

    bool read_failed() const { return read_failed_; }

private:
    Read read_;
    unsigned char buffer_[65536];
    std::size_t at_ = 0;
    std::size_t size_ = 0;
    std::size_t want_ = brush_header_bytes;
    bool ended_ = false;
    bool read_failed_ = false;
};

#endif
