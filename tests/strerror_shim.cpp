// Preloaded by the confinement tests: strerror as some C libraries make it
// (glibc 2.41 looks every text up in its message catalogue), taking memory
// and giving it back on every call. Under an allocator that maps and unmaps
// every block, a confined run that asks it for a text is killed.
#include <dlfcn.h>

#include <cstdlib>

extern "C" char* strerror(int cause)
{
    using strerror_function = char* (*)(int);
    static const auto next = reinterpret_cast<strerror_function>(dlsym(RTLD_NEXT, "strerror"));
    // Kept where the compiler cannot see it unused, so that the pair stays.
    void* volatile taken = std::malloc(64);
    std::free(taken);
    return next(cause);
}
