// Preloaded by the tests of outputs on a file system without links (vfat,
// some network file systems): no unnamed files (O_TMPFILE fails with
// EOPNOTSUPP), link and linkat fail with EPERM, and renameat2 with any flag
// fails with EINVAL, as those file systems answer. Everything else goes
// through. The real calls are looked up when the library is loaded, before
// any filter could refuse what dlsym does.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace {

using open_function = int (*)(const char*, int, ...);
using openat_function = int (*)(int, const char*, int, ...);
using syscall_function = long (*)(long, ...);
using renameat2_function = int (*)(int, const char*, int, const char*, unsigned);

open_function next_open;
openat_function next_openat;
syscall_function next_syscall;
renameat2_function next_renameat2;

__attribute__((constructor)) void find_the_real_calls()
{
    next_open = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "open"));
    next_openat = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, "openat"));
    next_syscall = reinterpret_cast<syscall_function>(dlsym(RTLD_NEXT, "syscall"));
    next_renameat2 = reinterpret_cast<renameat2_function>(dlsym(RTLD_NEXT, "renameat2"));
}

bool unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

int refused(int cause)
{
    errno = cause;
    return -1;
}

mode_t mode_of(int flags, va_list arguments)
{
    return (flags & O_CREAT) || unnamed(flags) ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return unnamed(flags) ? refused(EOPNOTSUPP) : next_open(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return unnamed(flags) ? refused(EOPNOTSUPP) : next_openat(folder, path, flags, mode);
}

// The names a program built for large files calls.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));

int link(const char*, const char*) { return refused(EPERM); }

int linkat(int, const char*, int, const char*, int) { return refused(EPERM); }

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags)
{
    return flags != 0 ? refused(EINVAL) : next_renameat2(from_folder, from, to_folder, to, flags);
}

// Six words are taken whatever the call, as the C library's own syscall
// does: the ones a call does not have are never looked at by the kernel.
long syscall(long number, ...)
{
    va_list arguments;
    va_start(arguments, number);
    long word[6];
    for (long& each : word)
        each = va_arg(arguments, long);
    va_end(arguments);
#if defined(SYS_renameat2)
    if (number == SYS_renameat2 && word[4] != 0)
        return refused(EINVAL);
#endif
#if defined(SYS_linkat)
    if (number == SYS_linkat)
        return refused(EPERM);
#endif
    return next_syscall(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}

}  // extern "C"
