// The decoder driven as the front ends drive it: the file handed over in
// pieces, and finish() once the file has run out.
#ifndef TESTS_FEED_DECODER_H
#define TESTS_FEED_DECODER_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "brush_decoder.h"

namespace feed {

// Feeds file to decoder in pieces of piece bytes (0: the whole file at
// once), calling finish() once the file has run out, and hands every event
// but need_more to on_event until on_event returns false. Returns the bytes
// the decoder took.
template <typename OnEvent>
std::size_t in_pieces(brush_decoder& decoder, const std::string& file, std::size_t piece, OnEvent on_event)
{
    using event = brush_decoder::event;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    std::size_t at = 0;
    bool ended = false;
    for (;;) {
        event e;
        if (!ended) {
            std::size_t size = file.size() - at;
            if (piece != 0 && size > piece)
                size = piece;
            std::size_t used = 0;
            e = decoder.feed(bytes + at, size, &used);
            EXPECT_LE(used, size);
            at += used;
            if (e == event::need_more && at == file.size()) {
                ended = true;
                e = decoder.finish();
            }
        } else {
            e = decoder.finish();
        }
        if (e != event::need_more && !on_event(e))
            return at;
    }
}

}  // namespace feed

#endif
