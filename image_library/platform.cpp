// The system-dependent half of the library; see platform.h.
#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <malloc.h>  // _aligned_malloc, _aligned_free
#include <stdlib.h>  // _fmode, _set_fmode
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(PM_X86_VECTORS)
#include <cpuid.h>
#endif

void platform_binary_streams()
{
#if defined(_WIN32)
    // In text mode the C library would turn every 0x0A written into 0x0D
    // 0x0A, fold 0x0D 0x0A read into 0x0A and stop reading at 0x1A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#if defined(_MSC_VER)
    _set_fmode(_O_BINARY);
#else
    _fmode = _O_BINARY;  // MinGW's msvcrt has no _set_fmode
#endif
#endif
}

void* platform_allocate_aligned(std::size_t size, std::size_t alignment)
{
#if defined(_WIN32)
    return _aligned_malloc(size, alignment);
#else
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
#endif
}

void platform_free_aligned(void* block)
{
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

std::size_t platform_read(void* buffer, std::size_t size, FILE* stream)
{
#if defined(__GLIBC__)
    return fread_unlocked(buffer, 1, size, stream);
#else
    return std::fread(buffer, 1, size, stream);
#endif
}

std::size_t platform_write(const void* buffer, std::size_t size, FILE* stream)
{
#if defined(__GLIBC__)
    return fwrite_unlocked(buffer, 1, size, stream);
#else
    return std::fwrite(buffer, 1, size, stream);
#endif
}

std::string_view platform_short_name(const char* path)
{
#if defined(_WIN32)
    const char* separators = "/\\";
#else
    const char* separators = "/";
#endif
    std::string_view name = path;
    const std::size_t cut = name.find_last_of(separators);
    if (cut != std::string_view::npos)
        name.remove_prefix(cut + 1);
#if defined(_WIN32)
    if (name.size() > 4) {
        const std::string_view suffix = name.substr(name.size() - 4);
        bool exe = suffix[0] == '.';
        for (std::size_t i = 1; i < 4; ++i)
            exe = exe && (suffix[i] | 0x20) == ".exe"[i];
        if (exe)
            name.remove_suffix(4);
    }
#endif
    return name;
}

bool platform_is_directory(const char* path)
{
#if defined(_WIN32)
    // The C library finds no file at all for a folder named with a trailing
    // separator (dir\ or dir/) unless it is a drive's root (C:\ or \ alone),
    // so the separators go before asking.
    std::string_view name = path;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\') && name[name.size() - 2] != ':')
        name.remove_suffix(1);
    const std::string trimmed(name);
    struct _stat64 info;
    return _stat64(trimmed.c_str(), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR;
#else
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

void platform_give_back_unread(FILE* in)
{
#if defined(_WIN32)
    const __int64 consumed = _ftelli64(in);
    if (consumed < 0)
        return;
    _lseeki64(_fileno(in), consumed, SEEK_SET);
#else
    const off_t consumed = ftello(in);
    if (consumed < 0)
        return;  // not seekable
    // Where the C library follows POSIX, this already moves the offset back
    // and empties the buffer, so that closing the stream moves it no
    // further; elsewhere it does nothing for an input, and the seek below
    // does the work.
    std::fflush(in);
    lseek(fileno(in), consumed, SEEK_SET);
#endif
}

void platform_close_descriptor(FILE* stream)
{
#if defined(_WIN32)
    _close(_fileno(stream));
#else
    close(fileno(stream));
#endif
}

void platform_enlarge_pipe([[maybe_unused]] FILE* out, [[maybe_unused]] std::size_t bytes)
{
#if defined(F_SETPIPE_SZ)
    // Asking for the size is the test: it fails on anything but a pipe.
    const int fd = fileno(out);
    if (fd < 0)
        return;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size >= 0 && size < static_cast<int>(bytes))
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#endif
}

#if defined(PM_X86_VECTORS)
namespace {
bool vectors_asked = false;
platform_vectors vectors{};
}  // namespace

platform_vectors platform_x86_vectors()
{
    // Three questions to the processor and one to its control register,
    // rather than the compiler runtime's survey of every feature at start-up,
    // which took a dozen more CPUID instructions from every run.
    if (vectors_asked)
        return vectors;
    vectors_asked = true;
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    if (a < 7)
        return vectors;
    __cpuid(1, a, b, c, d);
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX))
        return vectors;
    // The registers the system saves: bits 1 and 2 for the 128- and 256-bit
    // halves, 5 to 7 for the mask registers and the 512-bit ones.
    unsigned saved, high;
    __asm__("xgetbv" : "=a"(saved), "=d"(high) : "c"(0));
    __cpuid_count(7, 0, a, b, c, d);
    vectors.avx2 = (saved & 0x06) == 0x06 && (b & bit_AVX2);
    vectors.avx512bw = vectors.avx2 && (saved & 0xe0) == 0xe0 && (b & bit_AVX512F) && (b & bit_AVX512BW);
    return vectors;
}
#endif
