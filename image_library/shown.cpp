// Text from outside as reports show it; see shown.h.
#include "shown.h"

#include <cstring>

#include "pbm.h"
#include "platform.h"

namespace {

// On Windows a backslash separates folders and no name holds a control
// byte, so a backslash in a name reads back as it is; elsewhere it is
// doubled, so that the escapes read back.
#if defined(_WIN32)
constexpr bool backslash_is_doubled = false;
#else
constexpr bool backslash_is_doubled = true;
#endif

// The length of the UTF-8 character that starts text, or 0 when what starts
// there is none (a stray continuation byte, an overlong or cut sequence, a
// surrogate, past U+10FFFF), or is a C1 control, which a terminal obeys.
std::size_t character_length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc2 ? 2 : 0;
    if (first >= 0xf5 || length == 0 || text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    const unsigned char second = byte(1);
    if ((first == 0xe0 && second < 0xa0) || (first == 0xed && second >= 0xa0) || (first == 0xf0 && second < 0x90) ||
        (first == 0xf4 && second >= 0x90) || (first == 0xc2 && second < 0xa0))
        return 0;
    return length;
}

// The escape for one byte that is not shown as it is.
std::string_view escape(unsigned char c, char (&octal)[5])
{
    switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
    }
    octal[0] = '\\';
    octal[1] = static_cast<char>('0' + (c >> 6));
    octal[2] = static_cast<char>('0' + ((c >> 3) & 7));
    octal[3] = static_cast<char>('0' + (c & 7));
    octal[4] = '\0';
    return {octal, 4};
}

}  // namespace

std::size_t pm_shown_into(char* out, std::size_t room, std::string_view text, bool name)
{
    std::size_t length = 0;
    const auto put = [&](std::string_view piece) {
        if (length + piece.size() >= room)
            return false;
        for (char c : piece)
            out[length++] = c;
        return true;
    };
    bool cut = false;
    if (name && text.size() > pm_shown_most) {
        std::size_t end = pm_shown_most;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            --end;
        text = text.substr(0, end);
        cut = true;
    }
    bool fits = true;
    for (std::size_t i = 0; i < text.size() && fits;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            fits = c == '\\' && name && backslash_is_doubled ? put("\\\\") : put(text.substr(i, 1));
            ++i;
            continue;
        }
        const std::size_t character = c >= 0x80 ? character_length(text.substr(i)) : 0;
        if (character > 0) {
            fits = put(text.substr(i, character));
            i += character;
            continue;
        }
        char octal[5];
        fits = put(escape(c, octal));
        ++i;
    }
    if (fits && cut)
        put("...");
    if (room > 0)
        out[length] = '\0';
    return length;
}

std::string pm_shown(std::string_view text, bool name)
{
    // Every byte becomes at most four, and the mark takes three.
    std::string shown(text.size() * 4 + 4, '\0');
    shown.resize(pm_shown_into(shown.data(), shown.size(), text, name));
    return shown;
}

std::string pm_folder_fault(std::string_view output, int cause)
{
    std::string_view folder = output.substr(0, platform_name_start(output));
    // Its separator goes, unless it is the root's ("/", "C:\\").
    if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') && folder[folder.size() - 2] != ':')
        folder.remove_suffix(1);
    if (folder.empty())
        folder = ".";
    return "cannot write in the folder '" + pm_shown(folder) + "': " + pm_strerror(cause);
}
