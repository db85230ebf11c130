// Brush files built in memory, and the PBM image and the reduced grey
// picture each one should become, computed bit by bit straight from the
// formats.
#ifndef TESTS_BRUSH_FIXTURE_H
#define TESTS_BRUSH_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fixture {

// Bytes of one padded brush row.
inline std::size_t row_bytes(int width) { return static_cast<std::size_t>((width + 15) / 16) * 2; }

// A brush header for width x height, then data as given (which may be short
// of, or run past, what the header promises).
inline std::string brush(int width, int height, const std::string& data,
                         const std::string& unused10 = std::string(10, '\0'))
{
    std::string file;
    file += '\x01';
    file += '\x00';
    file += static_cast<char>(width >> 8);
    file += static_cast<char>(width & 0xff);
    file += static_cast<char>(height >> 8);
    file += static_cast<char>(height & 0xff);
    file += unused10;
    return file + data;
}

inline std::string random_bytes(std::size_t count, std::mt19937& rng)
{
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(rng() & 0xff);
    return bytes;
}

// count random bytes, the same for the same seed.
inline std::string random_bytes(std::size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    return random_bytes(count, rng);
}

// The raw PBM image for width x height pixels taken from brush data: bit
// (row * padded row bits + col) of the data, clear meaning black; any bit
// beyond the data is white.
inline std::string expected_pbm(int width, int height, const std::string& data)
{
    std::string out = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    const std::size_t row_bits = row_bytes(width) * 8;
    for (int row = 0; row < height; ++row) {
        std::string packed((static_cast<std::size_t>(width) + 7) / 8, '\0');
        for (int col = 0; col < width; ++col) {
            const std::size_t bit_index = static_cast<std::size_t>(row) * row_bits + static_cast<std::size_t>(col);
            const std::size_t byte_index = bit_index / 8;
            bool white = true;
            if (byte_index < data.size())
                white = (static_cast<unsigned char>(data[byte_index]) >> (7 - bit_index % 8)) & 1;
            if (!white)
                packed[static_cast<std::size_t>(col) / 8] = static_cast<char>(
                    packed[static_cast<std::size_t>(col) / 8] | (0x80 >> (col % 8)));
        }
        out += packed;
    }
    return out;
}

// A brush image and the PBM image it must become.
struct Picture {
    int width;
    int height;
    std::string data;
    std::string brush() const { return fixture::brush(width, height, data); }
    std::string pbm() const { return expected_pbm(width, height, data); }
};

// Whether pixel (x, y) of the picture is white, straight from the format:
// a set bit, or a bit beyond the data.
inline bool white(const Picture& picture, int x, int y)
{
    const std::size_t bit = static_cast<std::size_t>(y) * row_bytes(picture.width) * 8 + static_cast<std::size_t>(x);
    if (bit / 8 >= picture.data.size())
        return true;
    return (static_cast<unsigned char>(picture.data[bit / 8]) >> (7 - bit % 8)) & 1;
}

// Pixel (px, py) of the grey picture of out_width x out_height that a
// brush picture becomes: it covers image columns from the integer part of
// px * width / out_width up to that of (px + 1) * width / out_width, at
// least one, and rows likewise; it is the share of white among them times
// 255, rounded half up.
inline unsigned char box_grey(const Picture& picture, int out_width, int out_height, int px, int py)
{
    const auto box = [](std::int64_t i, std::int64_t n, std::int64_t full, std::int64_t* first, std::int64_t* last) {
        *first = i * full / n;
        *last = (i + 1) * full / n;
        if (*last <= *first)
            *last = *first + 1;
    };
    std::int64_t x0, x1, y0, y1;
    box(px, out_width, picture.width, &x0, &x1);
    box(py, out_height, picture.height, &y0, &y1);
    std::int64_t whites = 0;
    for (std::int64_t y = y0; y < y1; ++y)
        for (std::int64_t x = x0; x < x1; ++x)
            whites += white(picture, static_cast<int>(x), static_cast<int>(y));
    const std::int64_t area = (y1 - y0) * (x1 - x0);
    return static_cast<unsigned char>((510 * whites + area) / (2 * area));
}

// The whole grey picture of out_width x out_height that brush data
// becomes, row by row.
inline std::vector<unsigned char> box_average(int width, int height, const std::string& data, int out_width,
                                              int out_height)
{
    const Picture picture{width, height, data};
    std::vector<unsigned char> grey;
    for (int py = 0; py < out_height; ++py)
        for (int px = 0; px < out_width; ++px)
            grey.push_back(box_grey(picture, out_width, out_height, px, py));
    return grey;
}

// A picture of random pixels, pad bits included.
inline Picture random_picture(int width, int height, std::mt19937& rng)
{
    return {width, height, random_bytes(row_bytes(width) * static_cast<std::size_t>(height), rng)};
}

// A drawing that the PNG writer keeps per row, as drawings are: lines
// straight lines, black on white, between random points, and a band of 20
// rows at each of band_rows where one pattern of random pixels holds from
// row to row over them. In a band, a row as it is is random bytes, and its
// difference from the row above is only where the lines move.
inline Picture line_drawing(int width, int height, int lines, const std::vector<int>& band_rows, std::mt19937& rng)
{
    Picture picture{width, height, std::string(row_bytes(width) * static_cast<std::size_t>(height), '\xff')};
    const auto black = [&](int x, int y) {
        char& byte = picture.data[static_cast<std::size_t>(y) * row_bytes(width) + static_cast<std::size_t>(x) / 8];
        byte = static_cast<char>(byte & ~(0x80 >> (x % 8)));
    };
    for (int line = 0; line < lines; ++line) {
        int x = static_cast<int>(rng() % static_cast<unsigned>(width));
        int y = static_cast<int>(rng() % static_cast<unsigned>(height));
        const int to_x = static_cast<int>(rng() % static_cast<unsigned>(width));
        const int to_y = static_cast<int>(rng() % static_cast<unsigned>(height));
        const int dx = to_x > x ? to_x - x : x - to_x;
        const int dy = to_y > y ? y - to_y : to_y - y;
        for (int error = dx + dy;;) {
            black(x, y);
            if (x == to_x && y == to_y)
                break;
            if (2 * error >= dy) {
                error += dy;
                x += x < to_x ? 1 : -1;
            }
            if (2 * error <= dx) {
                error += dx;
                y += y < to_y ? 1 : -1;
            }
        }
    }
    for (int band : band_rows) {
        std::vector<bool> pattern(static_cast<std::size_t>(width));
        for (std::size_t x = 0; x < pattern.size(); ++x)
            pattern[x] = rng() & 1;
        for (int y = band; y < band + 20 && y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (pattern[static_cast<std::size_t>(x)])
                    black(x, y);
    }
    return picture;
}

}  // namespace fixture

#endif
