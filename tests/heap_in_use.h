// How many bytes the heap holds for the program, for tests that a piece of
// work gives back all it takes.
#ifndef TESTS_HEAP_IN_USE_H
#define TESTS_HEAP_IN_USE_H

#include <cstddef>

#if defined(__has_feature)
#define PM_HAS_ADDRESS_SANITIZER __has_feature(address_sanitizer)
#else
#define PM_HAS_ADDRESS_SANITIZER 0
#endif
#if defined(__SANITIZE_ADDRESS__) || PM_HAS_ADDRESS_SANITIZER
// The sanitizer's allocator keeps the heap; GCC ships no header for this.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

// Bytes the heap holds for the program, or -1 where the test cannot ask.
inline long heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__) || PM_HAS_ADDRESS_SANITIZER
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<long>(heap.uordblks + heap.hblkhd);
#else
    return -1;
#endif
}

#endif
