// The words for an error number, which a confined run takes before its
// filter goes on.
#include "pbm.h"
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The causes a confined run can meet, reading its input or writing its
// output (and the filter's own refusals), and their texts once kept. A
// quota and a stale network file are unknown to some C libraries
// (Windows').
constexpr int kept_causes[] = {
    EIO,   EAGAIN, EWOULDBLOCK, EINTR,  EBADF,  EINVAL,    ENXIO,    ENODEV,     EISDIR,    ENOENT,
    EPIPE, ENOSPC, EFBIG,       EROFS,  EACCES, EPERM,     ENOMEM,   EOVERFLOW,  ENOTCONN,  ECONNRESET,
    ETIMEDOUT,     ENOSYS,      EFAULT,
#if defined(EDQUOT)
    EDQUOT,
#endif
#if defined(ESTALE)
    ESTALE,
#endif
};
constexpr std::size_t kept_text_size = 96;
char kept_texts[std::size(kept_causes)][kept_text_size];
bool texts_filled = false;
bool texts_kept = false;
char unknown_cause_text[32];

}  // namespace

void pm_fill_error_texts()
{
    if (texts_filled)
        return;
    for (std::size_t i = 0; i < std::size(kept_causes); ++i)
        std::snprintf(kept_texts[i], kept_text_size, "%s", std::strerror(kept_causes[i]));
    texts_filled = true;
}

void pm_keep_error_texts()
{
    pm_fill_error_texts();
    texts_kept = true;
}

const char* pm_strerror(int cause)
{
    if (!texts_kept)
        return std::strerror(cause);
    for (std::size_t i = 0; i < std::size(kept_causes); ++i)
        if (kept_causes[i] == cause)
            return kept_texts[i];
    std::snprintf(unknown_cause_text, sizeof unknown_cause_text, "error %d", cause);
    return unknown_cause_text;
}
