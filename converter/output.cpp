// Naming, making, committing and abandoning an image; see output.h.
#include "output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "shown.h"
#include "writer.h"

namespace {

constexpr std::string_view brush_suffix = ".brush";

// A pending file's name, while it needs one; the count is the process's,
// whichever thread asks.
std::atomic<long> temporaries{0};

std::string temporary_name(const std::string& folder) { return platform_temporary_name(folder, temporaries++); }

std::string folder_of(const std::string& target) { return target.substr(0, platform_name_start(target)); }

// Gives the pending file fresh temporary names in folder until name_it
// takes one: its first answer other than EEXIST.
template <typename Name>
int under_fresh_name(const std::string& folder, output_pending* pending, Name name_it)
{
    int cause = EEXIST;
    for (int attempt = 0; attempt < 100 && cause == EEXIST; ++attempt) {
        pending->temporary = temporary_name(folder);
        cause = name_it(pending->temporary.c_str());
    }
    return cause;
}

// Makes the file in folder (empty: the working folder), unnamed where the
// system can, else under a fresh name.
int create_in(const std::string& folder, const std::string& target, bool replace, bool named, output_pending* pending)
{
    const char* replaced = replace ? target.c_str() : nullptr;
    int cause = named ? EOPNOTSUPP : platform_create_unnamed(folder.c_str(), replaced, &pending->fd);
    if (cause != EOPNOTSUPP)
        return cause;
    cause = under_fresh_name(
        folder, pending, [&](const char* name) { return platform_create_named(name, replaced, &pending->fd); });
    if (cause != 0)
        pending->temporary.clear();
    return cause;
}

void close_pending(output_pending* pending)
{
    if (pending->fd >= 0)
        platform_close(pending->fd);
    pending->fd = -1;
}

// The number that follows at in text, and where it ends; -1 when none. It
// stops growing past any size a header can give.
long number_at(const char* text, std::size_t size, std::size_t* at)
{
    while (*at < size && (text[*at] == ' ' || text[*at] == '\n'))
        ++*at;
    long value = -1;
    for (; *at < size && text[*at] >= '0' && text[*at] <= '9' && value < 1000000; ++*at)
        value = (value < 0 ? 0 : value * 10) + (text[*at] - '0');
    return value;
}

}  // namespace

bool output_is_brush_name(std::string_view name)
{
    if (name.size() < brush_suffix.size())
        return false;
    name.remove_prefix(name.size() - brush_suffix.size());
    // ASCII letters alone fold: or-ing in the case bit would fold other
    // bytes too, and take "a\x0ebrush" for "a.brush".
    for (std::size_t i = 0; i < brush_suffix.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != brush_suffix[i])
            return false;
    }
    return true;
}

std::string output_fold(std::string_view name)
{
    if (output_is_brush_name(name))
        name.remove_suffix(brush_suffix.size());
    return std::string(name);
}

std::string output_image_name(std::string_view name, bool png) { return output_fold(name) + (png ? ".png" : ".pbm"); }

int output_create(const std::string& target, bool replace, output_pending* pending, bool single)
{
    *pending = output_pending{target, {}, -1};
    const std::string folder = folder_of(target);
    int cause = create_in(folder, target, replace, single, pending);
    if (cause == ENOENT && !folder.empty() && !single) {
        cause = platform_make_folders(folder.substr(0, folder.size() - 1));
        if (cause == 0)
            cause = create_in(folder, target, replace, single, pending);
    }
    return cause;
}

output_outcome output_commit(output_pending* pending, bool replace, int* failure)
{
    int cause = 0;
    if (pending->temporary.empty() && !replace) {
        cause = platform_name_unnamed(pending->fd, pending->target.c_str());
    } else {
        // A file replaced in one step needs a name of its own first.
        if (pending->temporary.empty())
            cause = under_fresh_name(folder_of(pending->target), pending,
                                     [&](const char* name) { return platform_name_unnamed(pending->fd, name); });
        if (cause == 0)
            cause = platform_move(pending->temporary.c_str(), pending->target.c_str(), replace);
        // Moved: the temporary name is gone with it, and nothing is left to remove.
        if (cause == 0)
            pending->temporary.clear();
    }
    output_abandon(pending);
    if (cause == EEXIST && !replace)
        return output_outcome::kept;
    if (cause == 0)
        return output_outcome::committed;
    *failure = cause;
    return output_outcome::failed;
}

void output_abandon(output_pending* pending)
{
    close_pending(pending);
    // Nothing is left where it was moved, and an unnamed file had none.
    if (!pending->temporary.empty())
        platform_remove(pending->temporary.c_str());
    pending->temporary.clear();
}

bool output_looks_whole(const output_pending& pending, bool png)
{
    const long long length = platform_file_length(pending.fd);
    char head[40] = {};
    const long got = platform_read_at(pending.fd, head, sizeof head, 0);
    if (length <= 0 || got <= 0)
        return false;
    const std::size_t size = static_cast<std::size_t>(got);
    if (png) {
        static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        static const unsigned char last_chunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
        unsigned char tail[12] = {};
        return size >= 8 && std::memcmp(head, signature, 8) == 0 && length >= 20 &&
               platform_read_at(pending.fd, tail, 12, length - 12) == 12 && std::memcmp(tail, last_chunk, 12) == 0;
    }
    if (size < 3 || head[0] != 'P' || (head[1] != '4' && head[1] != '1') || head[2] != '\n')
        return false;
    std::size_t at = 3;
    const long cols = number_at(head, size, &at);
    const long rows = number_at(head, size, &at);
    if (cols < 0 || rows < 0 || cols > 65535 || rows > 65535 || at >= size || head[at] != '\n')
        return false;
    const std::size_t row = pbm_writer::row_bytes(static_cast<int>(cols), head[1] == '1');
    return static_cast<unsigned long long>(length) == at + 1 + row * static_cast<unsigned long long>(rows);
}

const char* output_incomplete_words() { return "the conversion ended well but left its image incomplete"; }

std::string output_clash_words(const std::string& target)
{
    return pm_shown(target) + ": already written from another file in this run";
}

std::string output_folder_words(const std::string& target, int cause)
{
    return pm_shown(target) + ": " + pm_folder_fault(target, cause);
}

std::string output_failure_words(const std::string& target, int cause)
{
    return pm_shown(target) + ": " + std::strerror(cause);
}
