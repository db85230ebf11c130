// Run at configure time: prints where MagickCore looks for coder modules
// and its major version, as its own headers have them. They name the
// folder only on the systems that say they are POSIX, as ImageMagick's
// own build does.
#define MAGICKCORE_POSIX_SUPPORT 1
#if __has_include(<MagickCore/MagickCore.h>)
#include <MagickCore/MagickCore.h>
#else
#include <magick/MagickCore.h>
#endif

#include <cstdio>

int main()
{
    std::printf("major=%d\ncoders=%s\n", MagickLibVersion >> 8, MAGICKCORE_CODER_PATH);
}
