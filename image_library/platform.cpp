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

#if defined(PM_CONFINE) && defined(__linux__)
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#elif defined(PM_CONFINE) && defined(__FreeBSD__)
#include <sys/capsicum.h>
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

void platform_confine([[maybe_unused]] FILE* in)
{
#if defined(PM_CONFINE) && defined(__linux__)
    // A filter of system calls: any call not listed kills the whole process
    // at once. Refusing it instead would leave the program to carry on, and
    // a run could end with status 0 and its input left in the wrong place.
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!filter)
        return;
    const auto is = [](unsigned arg, scmp_datum_t value) { return scmp_arg_cmp{arg, SCMP_CMP_EQ, value, 0}; };
    const scmp_arg_cmp not_executable{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0};
    // An int argument of -1: no file behind the mapping.
    const scmp_arg_cmp no_file{4, SCMP_CMP_MASKED_EQ, 0xffffffff, 0xffffffff};
    const scmp_arg_cmp none{};
    const scmp_datum_t input = static_cast<scmp_datum_t>(fileno(in));
    // Where a C library makes another call for the same work, that call is
    // listed too, with the same checks: the vector forms readv and writev
    // (musl's streams use them) and, where the system has them, 32-bit
    // systems' fcntl64, _llseek and mmap2.
    const struct {
        int call;
        unsigned checked;
        scmp_arg_cmp checks[2];
    } allowed[] = {
        // The input: its bytes, where it stands, and giving back what the
        // image did not use.
        {SCMP_SYS(read), 1, {is(0, input), none}},
        {SCMP_SYS(readv), 1, {is(0, input), none}},
        {SCMP_SYS(lseek), 1, {is(0, input), none}},
#if defined(__NR__llseek)
        {SCMP_SYS(_llseek), 1, {is(0, input), none}},
#endif
        // The image and the reports.
        {SCMP_SYS(write), 1, {is(0, 1), none}},
        {SCMP_SYS(write), 1, {is(0, 2), none}},
        {SCMP_SYS(writev), 1, {is(0, 1), none}},
        {SCMP_SYS(writev), 1, {is(0, 2), none}},
#if defined(F_SETPIPE_SZ)
        // The size of an output pipe.
        {SCMP_SYS(fcntl), 2, {is(0, 1), is(1, F_GETPIPE_SZ)}},
        {SCMP_SYS(fcntl), 2, {is(0, 1), is(1, F_SETPIPE_SZ)}},
#if defined(__NR_fcntl64)
        {SCMP_SYS(fcntl64), 2, {is(0, 1), is(1, F_GETPIPE_SZ)}},
        {SCMP_SYS(fcntl64), 2, {is(0, 1), is(1, F_SETPIPE_SZ)}},
#endif
#endif
        // Closing the streams.
        {SCMP_SYS(close), 0, {none, none}},
        // Memory for the row: the heap, or an anonymous mapping that is
        // never executable; no mprotect, which could make the read-only
        // parts of the program writable again, and no mapping of a file,
        // which would read a descriptor other than the input. malloc draws
        // random bytes on its first use (building this filter is usually
        // that use already).
        {SCMP_SYS(brk), 0, {none, none}},
        {SCMP_SYS(mmap), 2, {not_executable, no_file}},
#if defined(__NR_mmap2)
        {SCMP_SYS(mmap2), 2, {not_executable, no_file}},
#endif
        {SCMP_SYS(munmap), 0, {none, none}},
        {SCMP_SYS(getrandom), 0, {none, none}},
        {SCMP_SYS(exit_group), 0, {none, none}},
    };
    // All or nothing: a filter with a rule missing would kill a sound run.
    // seccomp_load also sets no_new_privs, without which an unprivileged
    // process may not install a filter; a kernel without seccomp (as under
    // an emulator) refuses it, and the run goes on unconfined.
    bool complete = true;
#if SCMP_VER_MAJOR > 2 || (SCMP_VER_MAJOR == 2 && SCMP_VER_MINOR >= 5)
    // Calls sorted into a tree rather than tested one after another: the
    // kernel runs the filter for every call number as it installs it, and
    // took a fifth less time to install the tree.
    seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
#endif
    for (const auto& rule : allowed)
        complete = complete && seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, rule.call, rule.checked, rule.checks) == 0;
    if (complete)
        seccomp_load(filter);
    seccomp_release(filter);
#elif defined(PM_CONFINE) && defined(__OpenBSD__)
    // "stdio" keeps reading, writing and seeking the descriptors already
    // open, memory that is not executable, and exit; any other call ends
    // the process.
    pledge("stdio", nullptr);
#elif defined(PM_CONFINE) && defined(__FreeBSD__)
    // Each standard stream keeps only what the run does with it (standard
    // input nothing, unless it is the input); capability mode then shuts
    // every name space, so no file, socket or process can be reached. A
    // call outside fails with ENOTCAPABLE or ECAPMODE.
    cap_rights_t rights;
    if (fileno(in) != 0)
        cap_rights_limit(0, cap_rights_init(&rights));
    cap_rights_limit(fileno(in), cap_rights_init(&rights, CAP_READ, CAP_SEEK));
    cap_rights_limit(1, cap_rights_init(&rights, CAP_WRITE));
    cap_rights_limit(2, cap_rights_init(&rights, CAP_WRITE));
    cap_enter();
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
