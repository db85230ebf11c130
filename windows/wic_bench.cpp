// What the figures in doc/windows-codec.md time: a brush file decoded
// whole through Windows' imaging component, 64 rows a call, as a viewer
// would; or Explorer's thumbnail of it. Run under hyperfine and GNU time
// with brushwic.dll registered:
//
//   wic_bench decode FILE
//   wic_bench thumbnail SIDE FILE
//
// It prints the size and a checksum of the pixels, so that nothing is
// optimized away and runs can be compared.
#include <windows.h>
#include <shlwapi.h>
#include <thumbcache.h>
#include <wincodec.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "wic_ids.h"

namespace {

// Spelled out because MinGW-w64's uuid library lacks this identity. It must equal the one the
// provider's QueryInterface compares with, or creation ends in E_NOINTERFACE.
constexpr IID iid_thumbnail_provider = {0xe357fccd, 0xa995, 0x4576, {0xb0, 0x1f, 0x23, 0x46, 0x30, 0x15, 0x4e, 0x96}};
constexpr IID iid_initialize_with_stream = {0xb824b49d, 0x22ac, 0x4161, {0xac, 0x8a, 0x99, 0x16, 0xe8, 0xfa, 0x3f, 0x7f}};

// Returns 1 so that callers can report and leave in one statement; wmain passes it on as the exit
// code.
int fail(const char* what, HRESULT result)
{
    std::fprintf(stderr, "wic_bench: %s failed: 0x%08lx\n", what, static_cast<unsigned long>(result));
    return 1;
}

// The factory picks the decoder from what is registered, so this times the route a viewer takes,
// the choice of codec included.
int decode(const wchar_t* path)
{
    IWICImagingFactory* factory = nullptr;
    HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void**>(&factory));
    if (FAILED(result))
        return fail("the imaging factory", result);
    IWICBitmapDecoder* decoder = nullptr;
    result = factory->CreateDecoderFromFilename(path, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand, &decoder);
    if (FAILED(result))
        return fail("CreateDecoderFromFilename", result);
    IWICBitmapFrameDecode* frame = nullptr;
    result = decoder->GetFrame(0, &frame);
    if (FAILED(result))
        return fail("GetFrame", result);
    UINT width = 0;
    UINT height = 0;
    frame->GetSize(&width, &height);
    constexpr UINT band = 64;
    // One bit a pixel, rounded up to whole bytes: a width of 9 gives a stride of 2.
    const UINT stride = (width + 7) / 8;
    // One band's buffer serves the whole picture. The extra byte keeps data() from being null when
    // the width is 0, as CopyPixels refuses a null buffer.
    std::vector<BYTE> rows(static_cast<std::size_t>(stride) * band + 1);
    unsigned long sum = 0;
    for (UINT y = 0; y < height; y += band) {
        // The last band may be short: a height of 150 is read as 64, 64 and 22 rows. The loop
        // keeps y below height, so the subtraction cannot wrap.
        const UINT count = height - y < band ? height - y : band;
        const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(width), static_cast<INT>(count)};
        result = frame->CopyPixels(&rect, stride, stride * count, rows.data());
        if (FAILED(result))
            return fail("CopyPixels", result);
        // The sum depends on byte order as well as values, and wraps harmlessly because it is
        // unsigned.
        for (UINT i = 0; i < stride * count; ++i)
            sum = sum * 31 + rows[i];
    }
    std::printf("%u x %u, %08lx\n", width, height, sum);
    frame->Release();
    decoder->Release();
    factory->Release();
    return 0;
}

// Creates the provider by its class, without going through Explorer. A SIDE that is not a number
// arrives as 0, which GetThumbnail rejects.
int thumbnail(UINT side, const wchar_t* path)
{
    IThumbnailProvider* provider = nullptr;
    HRESULT result = CoCreateInstance(brush_thumbnail_clsid, nullptr, CLSCTX_INPROC_SERVER, iid_thumbnail_provider,
                                      reinterpret_cast<void**>(&provider));
    if (FAILED(result))
        return fail("the thumbnail provider", result);
    IInitializeWithStream* initialize = nullptr;
    provider->QueryInterface(iid_initialize_with_stream, reinterpret_cast<void**>(&initialize));
    IStream* stream = nullptr;
    result = SHCreateStreamOnFileEx(path, STGM_READ | STGM_SHARE_DENY_WRITE, 0, FALSE, nullptr, &stream);
    if (FAILED(result))
        return fail("opening the file", result);
    // Has to come before GetThumbnail. It only stores the stream; the header is first read in
    // GetThumbnail, so a file that is not a brush fails there.
    result = initialize->Initialize(stream, STGM_READ);
    if (FAILED(result))
        return fail("Initialize", result);
    HBITMAP bitmap = nullptr;
    // Not used afterwards, but the provider refuses a null pointer for it.
    WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
    result = provider->GetThumbnail(side, &bitmap, &alpha);
    if (FAILED(result))
        return fail("GetThumbnail", result);
    DIBSECTION section{};
    GetObjectW(bitmap, sizeof section, &section);
    // These bytes belong to the bitmap, so they must be summed before DeleteObject.
    const auto* pixels = static_cast<const BYTE*>(section.dsBm.bmBits);
    unsigned long sum = 0;
    for (long i = 0; i < static_cast<long>(section.dsBm.bmWidthBytes) * section.dsBm.bmHeight; ++i)
        sum = sum * 31 + pixels[i];
    std::printf("%ld x %ld, %08lx\n", section.dsBm.bmWidth, section.dsBm.bmHeight, sum);
    DeleteObject(bitmap);
    stream->Release();
    initialize->Release();
    provider->Release();
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    // Exit codes: 0 for success, 1 for a failed call, 2 for wrong arguments.
    int status = 2;
    if (argc == 3 && std::wcscmp(argv[1], L"decode") == 0)
        status = decode(argv[2]);
    else if (argc == 4 && std::wcscmp(argv[1], L"thumbnail") == 0)
        status = thumbnail(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)), argv[3]);
    else
        std::fprintf(stderr, "usage: wic_bench decode FILE | wic_bench thumbnail SIDE FILE\n");
    CoUninitialize();
    return status;
}
