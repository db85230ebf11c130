// "Is this a brush file": the core's one sniff, and the MIME type's magic
// held to it byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "brush_decoder.h"
#include "brush_fixture.h"

namespace {

bool looks_like(const std::string& head)
{
    return head.size() >= brush_header_bytes &&
           brush_looks_like(reinterpret_cast<const unsigned char*>(head.data()));
}

TEST(Sniff, HeadersThatAreAndAreNotBrushFiles)
{
    const std::string zeros(10, '\0');
    const struct {
        const char* what;
        std::string head;
        bool brush;
    } cases[] = {
        {"a brush header", fixture::brush(9, 3, ""), true},
        {"the largest size", fixture::brush(65535, 65535, ""), true},
        // Brush files with no pixels: the command converts them.
        {"width 0", fixture::brush(0, 3, ""), true},
        {"height 0", fixture::brush(9, 0, ""), true},
        {"0 x 0", fixture::brush(0, 0, ""), true},
        {"a metafile header", std::string("\x01\x00\x09\x00\x00\x03\x32\x00\x00\x00\x02\x00\x08\x00\x00\x00", 16), false},
        {"unused bytes not zero", fixture::brush(9, 3, "", "0123456789"), false},
        {"the last unused byte not zero", fixture::brush(9, 3, "", std::string(9, '\0') + "\x01"), false},
        {"first magic byte wrong", std::string("\x02\x00\x00\x09\x00\x03", 6) + zeros, false},
        {"second magic byte wrong", std::string("\x01\x01\x00\x09\x00\x03", 6) + zeros, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(looks_like(c.head.substr(0, brush_header_bytes)), c.brush);
    }
}

#if defined(BRUSHCONV_MIME_XML)
// A string value of shared-mime-info's magic: \xNN escapes, \\, and other
// bytes as they stand.
std::string unescaped(const std::string& value)
{
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x') {
            bytes += static_cast<char>(std::stoi(value.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else if (value[i] == '\\' && i + 1 < value.size()) {
            bytes += value[++i];
        } else {
            bytes += value[i];
        }
    }
    return bytes;
}
#endif

// The MIME type's magic is one chain of nested matches, all of which must
// hold: as a pattern and a mask, it is the core's sniff.
TEST(Sniff, TheMimeTypesMagicIsTheCoresSniff)
{
#if !defined(BRUSHCONV_MIME_XML)
    GTEST_SKIP() << "the source's MIME type is on another machine";
#else
    std::ifstream file(BRUSHCONV_MIME_XML);
    ASSERT_TRUE(file) << BRUSHCONV_MIME_XML;
    std::stringstream text;
    text << file.rdbuf();
    const std::string xml = text.str();

    const std::size_t magic = xml.find("<magic");
    const std::size_t magic_end = xml.find("</magic>");
    ASSERT_NE(magic, std::string::npos);
    ASSERT_NE(magic_end, std::string::npos);
    EXPECT_EQ(xml.find("<magic", magic + 1), std::string::npos) << "one magic, one chain";
    const std::string chain = xml.substr(magic, magic_end - magic);
    // A match closed before the next opens would be another way to match,
    // not a further condition.
    const std::size_t last_open = chain.rfind("<match");
    const std::size_t first_close = chain.find("</match>");
    EXPECT_TRUE(first_close == std::string::npos || first_close > last_open) << "the matches nest";

    unsigned char pattern[brush_header_bytes] = {};
    unsigned char mask[brush_header_bytes] = {};
    const std::regex match("<match type=\"string\" offset=\"(\\d+)\" value=\"([^\"]*)\"");
    int matches = 0;
    for (auto it = std::sregex_iterator(chain.begin(), chain.end(), match); it != std::sregex_iterator();
         ++it, ++matches) {
        const std::size_t offset = std::stoul((*it)[1]);
        const std::string bytes = unescaped((*it)[2]);
        ASSERT_LE(offset + bytes.size(), static_cast<std::size_t>(brush_header_bytes)) << it->str();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            EXPECT_EQ(mask[offset + i], 0) << "byte " << offset + i << " matched twice";
            pattern[offset + i] = static_cast<unsigned char>(bytes[i]);
            mask[offset + i] = 0xff;
        }
    }
    // Every match in the magic is a string match the pattern above read.
    std::size_t opened = 0;
    for (std::size_t at = chain.find("<match"); at != std::string::npos; at = chain.find("<match", at + 1))
        ++opened;
    EXPECT_EQ(opened, static_cast<std::size_t>(matches));
    for (int i = 0; i < brush_header_bytes; ++i) {
        SCOPED_TRACE("byte " + std::to_string(i));
        EXPECT_EQ(mask[i], brush_sniff_mask[i]);
        EXPECT_EQ(pattern[i], brush_sniff_pattern[i]);
    }
#endif
}

}  // namespace
