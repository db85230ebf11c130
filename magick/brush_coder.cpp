// An ImageMagick coder module for brush images, one source for ImageMagick 6
// and 7, so that `convert x.brush x.png`, `identify`, `mogrify` and every
// program on ImageMagick's library read brush files.
//
// It is made as ImageMagick's own coders are: RegisterBRUSHImage() and
// UnregisterBRUSHImage(), and a reader that takes the file through
// ImageMagick's blob, so that a named file, standard input (`brush:-`) and a
// picture in memory all read the same way, in one forward pass. The coder
// says it reads no blob in memory: ImageMagick then reads a named file
// through the C library's stream instead of mapping it, so that a file cut
// while it is read ends white, as a file cut before, rather than with a
// SIGBUS in the caller's process; a picture handed over in memory goes
// through a temporary file of ImageMagick's.
//
// - The image is what ImageMagick's own PBM reader makes of a raw PBM image:
//   grey, depth 1, bilevel, black 0 and white the quantum's maximum, so that
//   `convert x.brush x.png` and `brushconv x.brush | convert pbm:- x.png`
//   give the same picture.
// - Data that ends early leaves the rest white, as the command does; a bad
//   header fails with the command's words; a picture with no pixels is
//   refused, as ImageMagick refuses one in any format.
// - identify (ping mode) stops after the header, whatever the size.
// - Sizes are ImageMagick's to allow: its policy's limits on width, height,
//   area and memory apply, with its own messages.
// - The format is explicit: a file named *.brush, or given as brush:NAME,
//   comes here even where ImageMagick's table of magic bytes would take it
//   for another format (a brush file 2304 pixels wide starts as a WMF file
//   does). There is no magic test of our own: ImageMagick consults only the
//   coders it has already loaded, so whether a file without the name were
//   taken for a brush file would depend on what was read before it.
//
// It runs inside someone else's process: built without exceptions, it
// reports every failure through the ExceptionInfo it is given.
#if __has_include(<MagickCore/MagickCore.h>)
#include <MagickCore/MagickCore.h>
#define BRUSH_MAGICK 7
#else
#include <magick/MagickCore.h>
#define BRUSH_MAGICK 6
#endif

#include <sys/types.h>

#include <cstddef>
#include <new>

#include "brush_decoder.h"
#include "brush_feed.h"

// ImageMagick's blob reading, which its own coders use: exported by
// MagickCore but declared only in a header it does not install.
extern "C" {
typedef enum { UndefinedBlobMode, ReadBlobMode, ReadBinaryBlobMode } BlobMode;
MagickBooleanType OpenBlob(const ImageInfo*, Image*, const BlobMode, ExceptionInfo*);
#if BRUSH_MAGICK == 7
ssize_t ReadBlob(Image*, const size_t, void*);
#else
ssize_t ReadBlob(Image*, const size_t, unsigned char*);
#endif
MagickBooleanType CloseBlob(Image*);
}

namespace {

// What ImageMagick 6 and 7 call differently.
#if BRUSH_MAGICK == 7
Image* new_image(const ImageInfo* info, ExceptionInfo* exception) { return AcquireImage(info, exception); }
bool make_grey(Image* image, ExceptionInfo* exception)
{
    return SetImageColorspace(image, GRAYColorspace, exception) != MagickFalse;
}
bool set_extent(Image* image, ExceptionInfo* exception)
{
    return SetImageExtent(image, image->columns, image->rows, exception) != MagickFalse;
}
using pixel = Quantum;
void set_grey(const Image* image, Quantum value, Quantum* p) { SetPixelGray(image, value, p); }
std::size_t pixel_step(const Image* image) { return GetPixelChannels(image); }
#else
Image* new_image(const ImageInfo* info, ExceptionInfo*) { return AcquireImage(info); }
bool make_grey(Image* image, ExceptionInfo* exception)
{
    if (SetImageColorspace(image, GRAYColorspace) != MagickFalse)
        return true;
    InheritException(exception, &image->exception);
    return false;
}
bool set_extent(Image* image, ExceptionInfo* exception)
{
    if (SetImageExtent(image, image->columns, image->rows) != MagickFalse)
        return true;
    InheritException(exception, &image->exception);
    return false;
}
using pixel = PixelPacket;
void set_grey(const Image*, Quantum value, PixelPacket* p) { SetPixelGray(p, value); }
std::size_t pixel_step(const Image*) { return 1; }
#endif

// Ends a read that failed, with the exception already set.
Image* fail(Image* image)
{
    (void)CloseBlob(image);
    return DestroyImageList(image);
}

// Ends a read that failed in the decoder's words.
Image* fail(Image* image, ExceptionInfo* exception, const char* reason)
{
    (void)ThrowException(exception, CorruptImageError, reason, image->filename);
    return fail(image);
}

// Ends a read that failed in ImageMagick's own words: tag is one of the
// tags its messages are translated from.
Image* fail_as_magick(Image* image, ExceptionInfo* exception, ExceptionType severity, const char* tag)
{
    (void)ThrowMagickException(exception, GetMagickModule(), severity, tag, "`%s'", image->filename);
    return fail(image);
}

// The decoder fed from the blob.
struct blob_reader {
    Image* image;
    ssize_t operator()(unsigned char* buffer, std::size_t size) const { return ReadBlob(image, size, buffer); }
};
using blob_feed = brush_feed<blob_reader>;

// Writes one decoded row into row y of the image: a set bit white.
bool store_row(Image* image, int y, const unsigned char* row, ExceptionInfo* exception)
{
    pixel* p = QueueAuthenticPixels(image, 0, y, image->columns, 1, exception);
    if (!p)
        return false;
    const std::size_t step = pixel_step(image);
    for (std::size_t x = 0; x < image->columns; ++x, p += step) {
        const bool white = (row[x / 8] >> (7 - x % 8)) & 1;
        set_grey(image, white ? QuantumRange : 0, p);
    }
    return SyncAuthenticPixels(image, exception) != MagickFalse;
}

Image* read_brush(const ImageInfo* info, ExceptionInfo* exception)
{
    Image* image = new_image(info, exception);
    if (!image)
        return nullptr;
    if (OpenBlob(info, image, ReadBinaryBlobMode, exception) == MagickFalse)
        return DestroyImageList(image);

    // On the heap: the decoder holds a row of the widest image, and the
    // feed a buffer; a coder should not ask that much of its caller's stack.
    auto* decoder = static_cast<brush_decoder*>(AcquireMagickMemory(sizeof(brush_decoder)));
    auto* feed = static_cast<blob_feed*>(AcquireMagickMemory(sizeof(blob_feed)));
    if (!decoder || !feed) {
        RelinquishMagickMemory(decoder);
        RelinquishMagickMemory(feed);
        return fail_as_magick(image, exception, ResourceLimitError, "MemoryAllocationFailed");
    }
    new (decoder) brush_decoder;
    new (feed) blob_feed(blob_reader{image});
    const auto release = [&] {
        RelinquishMagickMemory(decoder);
        RelinquishMagickMemory(feed);
    };

    brush_decoder::event event = feed->next(*decoder);
    if (event == brush_decoder::event::error && feed->read_failed()) {
        release();
        return fail_as_magick(image, exception, CorruptImageError, "UnableToReadImageData");
    }
    if (event == brush_decoder::event::error) {
        const char* reason = brush_error_message(decoder->error());
        release();
        return fail(image, exception, reason);
    }
    image->columns = static_cast<std::size_t>(decoder->width());
    image->rows = static_cast<std::size_t>(decoder->height());
    image->depth = 1;
    if (image->columns == 0 || image->rows == 0) {
        release();
        return fail_as_magick(image, exception, CorruptImageError, "NegativeOrZeroImageSize");
    }
    image->type = BilevelType;
    if (info->ping != MagickFalse) {
        // The size is all that is asked for: no pixels are made.
        image->colorspace = GRAYColorspace;
        release();
        (void)CloseBlob(image);
        return image;
    }
    // Grey once the pixels exist, as ImageMagick's PBM reader makes it:
    // setting the colour space makes ImageMagick set up the pixels.
    if (!set_extent(image, exception) || !make_grey(image, exception)) {
        release();
        return fail(image);
    }

    bool stored = true;
    while (stored && (event = feed->next(*decoder)) == brush_decoder::event::row)
        stored = store_row(image, decoder->rows_done() - 1, decoder->row(), exception);
    const bool read_failed = feed->read_failed();
    release();
    if (read_failed)
        return fail_as_magick(image, exception, CorruptImageError, "UnableToReadImageData");
    if (!stored)
        return fail(image);
    (void)CloseBlob(image);
    return GetFirstImageInList(image);
}

}  // namespace

extern "C" {

ModuleExport size_t RegisterBRUSHImage(void);
ModuleExport void UnregisterBRUSHImage(void);

size_t RegisterBRUSHImage(void)
{
#if BRUSH_MAGICK == 7
    MagickInfo* entry = AcquireMagickInfo("BRUSH", "BRUSH", "Brush image (one bit a pixel)");
    entry->flags &= ~static_cast<unsigned>(CoderAdjoinFlag | CoderBlobSupportFlag);
#else
    MagickInfo* entry = SetMagickInfo("BRUSH");
    entry->description = ConstantString("Brush image (one bit a pixel)");
    entry->magick_module = ConstantString("BRUSH");
    entry->adjoin = MagickFalse;
    entry->blob_support = MagickFalse;
#endif
    entry->decoder = read_brush;
    entry->mime_type = ConstantString("image/x-brush");
    entry->format_type = ExplicitFormatType;
    (void)RegisterMagickInfo(entry);
    return MagickImageCoderSignature;
}

void UnregisterBRUSHImage(void) { (void)UnregisterMagickInfo("BRUSH"); }

}  // extern "C"
