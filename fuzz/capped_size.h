// The fuzzer's bytes as a brush file whose width and height are brought
// within bounds, so that a run spends its time on rows rather than on a
// few huge images; and the choices a fuzzer makes from them.
#ifndef FUZZ_CAPPED_SIZE_H
#define FUZZ_CAPPED_SIZE_H

#include <cstddef>
#include <vector>

// Sets file's width to its width modulo max_width + 1, and its height
// likewise; a file too short to hold both is left as it is.
inline void cap_size(std::vector<unsigned char>& file, int max_width, int max_height)
{
    if (file.size() < 6)
        return;
    const int width = ((file[2] << 8) | file[3]) % (max_width + 1);
    const int height = ((file[4] << 8) | file[5]) % (max_height + 1);
    file[2] = static_cast<unsigned char>(width >> 8);
    file[3] = static_cast<unsigned char>(width & 0xff);
    file[4] = static_cast<unsigned char>(height >> 8);
    file[5] = static_cast<unsigned char>(height & 0xff);
}

// The fuzzer's choice number i: its bytes read from the end, so that the
// choices cost it no header bytes; 0 for a choice past their start.
inline unsigned fuzz_choice(const std::vector<unsigned char>& file, std::size_t i)
{
    return file.size() > i ? file[file.size() - 1 - i] : 0;
}

#endif
