// The tests' streams, made with what each C library offers:
// - POSIX: fmemopen and open_memstream for bytes in memory;
// - glibc and FreeBSD: fopencookie, macOS and the other BSDs: funopen, for
//   streams whose reads or writes call functions of our own and so fail on
//   cue; Linux has /dev/full for a full disk;
// - Windows: a temporary file, deleted when closed, for bytes in memory;
//   its C library has no stream over functions of our own.
#include "memory_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace memory {

namespace {

FILE* made(FILE* stream, const char* what)
{
    if (!stream)
        throw std::system_error(errno, std::generic_category(), what);
    return stream;
}

#if defined(_WIN32)
// An empty file of its own in the temporary folder, open for update in
// binary mode; the system deletes it when it is closed, or when the
// process ends.
FILE* temporary_file()
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"bcv", 0, name) == 0) {
        errno = ENOENT;
        return nullptr;
    }
    // T: short-lived, kept in memory where the system can; D: deleted at close.
    FILE* stream = _wfopen(name, L"w+bTD");
    if (!stream)
        DeleteFileW(name);
    return stream;
}
#else
// The bytes and where reading them fails, for failing_input.
struct FailingSource {
    std::string bytes;
    std::size_t fail_at;  // where reads fail
    bool once;            // and whether only the first of them does
    bool failed;
    std::size_t at;

    // As read(2) does: the count of bytes delivered, or -1 with errno set.
    long read(char* buffer, std::size_t size)
    {
        if (at == fail_at && !(once && failed)) {
            failed = true;
            errno = EIO;
            return -1;
        }
        std::size_t n = std::min(size, bytes.size() - at);
        if (at < fail_at)
            n = std::min(n, fail_at - at);
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        return static_cast<long>(n);
    }
};

// The source for failing_input's arguments; the stream that reads it owns it.
[[maybe_unused]] FailingSource* failing_source(std::string bytes, std::size_t fail_at)
{
    const bool once = fail_at != std::string::npos;
    const std::size_t where = once ? fail_at : bytes.size();
    return new FailingSource{std::move(bytes), where, once, false, 0};
}

// What a write to a full disk does: nothing written, and errno says why.
[[maybe_unused]] void fill_disk() { errno = ENOSPC; }

// What closing a file does whose earlier writes failed on the server.
[[maybe_unused]] void fail_late() { errno = EIO; }
#endif

}  // namespace

Input::Input(std::string bytes) : bytes_(std::move(bytes))
{
#if defined(_WIN32)
    stream_ = made(temporary_file(), "temporary file for input");
    if (std::fwrite(bytes_.data(), 1, bytes_.size(), stream_) != bytes_.size() || std::fflush(stream_) != 0)
        throw std::system_error(errno, std::generic_category(), "temporary file for input");
    std::rewind(stream_);
#else
    // fmemopen may refuse an empty buffer.
    stream_ = made(bytes_.empty() ? std::fopen("/dev/null", "rb") : fmemopen(bytes_.data(), bytes_.size(), "rb"),
                   "input in memory");
#endif
}

Input::~Input()
{
    if (stream_)
        std::fclose(stream_);
}

Output::Output()
{
#if defined(_WIN32)
    stream_ = made(temporary_file(), "temporary file for output");
#else
    stream_ = made(open_memstream(&buffer_, &size_), "output in memory");
#endif
}

Output::~Output()
{
    std::fclose(stream_);
    std::free(buffer_);
}

std::string Output::text()
{
    std::fflush(stream_);
#if defined(_WIN32)
    // Read the file back from its start, then go back to its end for any
    // later writes. fseek, unlike rewind, keeps the error indicator.
    const long end = std::ftell(stream_);
    std::string text(end > 0 ? static_cast<std::size_t>(end) : 0, '\0');
    std::fseek(stream_, 0, SEEK_SET);
    text.resize(std::fread(text.data(), 1, text.size(), stream_));
    std::fseek(stream_, 0, SEEK_END);
    return text;
#else
    return std::string(buffer_, size_);
#endif
}

#if defined(__GLIBC__) || defined(__FreeBSD__)

FILE* failing_input(std::string bytes, std::size_t fail_at)
{
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
        return static_cast<FailingSource*>(cookie)->read(buffer, size);
    };
    functions.close = [](void* cookie) {
        delete static_cast<FailingSource*>(cookie);
        return 0;
    };
    FailingSource* source = failing_source(std::move(bytes), fail_at);
    FILE* stream = fopencookie(source, "rb", functions);
    if (!stream)
        delete source;
    return made(stream, "failing input");
}

FILE* full_output()
{
#if defined(__linux__)
    return made(std::fopen("/dev/full", "wb"), "/dev/full");
#else
    cookie_io_functions_t functions{};
    // Not -1: fopencookie takes 0 for a failed write, and glibc's stdio
    // miscounts a negative one.
    functions.write = [](void*, const char*, std::size_t) -> ssize_t {
        fill_disk();
        return 0;
    };
    return made(fopencookie(nullptr, "wb", functions), "full output");
#endif
}

FILE* output_failing_at_close()
{
    cookie_io_functions_t functions{};
    functions.write = [](void*, const char*, std::size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
    functions.close = [](void*) {
        fail_late();
        return -1;
    };
    return made(fopencookie(nullptr, "wb", functions), "output failing at close");
}

const char* const why_no_failing_input = nullptr;
const char* const why_no_full_output = nullptr;
const char* const why_no_output_failing_at_close = nullptr;

#elif defined(__APPLE__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)

FILE* failing_input(std::string bytes, std::size_t fail_at)
{
    FailingSource* source = failing_source(std::move(bytes), fail_at);
    FILE* stream = funopen(
        source,
        [](void* cookie, char* buffer, int size) -> int {
            return static_cast<int>(static_cast<FailingSource*>(cookie)->read(buffer, static_cast<std::size_t>(size)));
        },
        nullptr, nullptr,
        [](void* cookie) -> int {
            delete static_cast<FailingSource*>(cookie);
            return 0;
        });
    if (!stream)
        delete source;
    return made(stream, "failing input");
}

FILE* full_output()
{
    FILE* stream = funopen(
        nullptr, nullptr,
        [](void*, const char*, int) -> int {
            fill_disk();
            return -1;
        },
        nullptr, nullptr);
    return made(stream, "full output");
}

FILE* output_failing_at_close()
{
    FILE* stream = funopen(
        nullptr, nullptr, [](void*, const char*, int size) -> int { return size; }, nullptr,
        [](void*) -> int {
            fail_late();
            return -1;
        });
    return made(stream, "output failing at close");
}

const char* const why_no_failing_input = nullptr;
const char* const why_no_full_output = nullptr;
const char* const why_no_output_failing_at_close = nullptr;

#else

FILE* failing_input(std::string, std::size_t) { return nullptr; }
FILE* full_output() { return nullptr; }
FILE* output_failing_at_close() { return nullptr; }

#if defined(_WIN32)
const char* const why_no_failing_input =
    "Windows's C library makes no stream over functions of our own, so no read can be made to fail on cue";
const char* const why_no_full_output =
    "Windows has no device like /dev/full, and its C library makes no stream over functions of our own, "
    "so no write can be made to fail as on a full disk";
const char* const why_no_output_failing_at_close =
    "Windows's C library makes no stream over functions of our own, so no close can be made to fail on cue";
#else
const char* const why_no_failing_input =
    "this C library has neither fopencookie nor funopen, so no read can be made to fail on cue";
const char* const why_no_full_output =
    "this C library has neither fopencookie nor funopen, so no write can be made to fail as on a full disk";
const char* const why_no_output_failing_at_close =
    "this C library has neither fopencookie nor funopen, so no close can be made to fail on cue";
#endif

#endif

}  // namespace memory
