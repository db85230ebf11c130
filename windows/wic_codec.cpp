// brushwic.dll: brush files for every program that reads pictures through
// Windows' imaging component (WIC), and their thumbnails in Explorer.
//
// A COM in-process server with two classes: the WIC decoder (one frame,
// black and white at 96 dpi, and reduced frames in grey through
// IWICBitmapSourceTransform) and the shell's thumbnail provider. Both are
// thin: the reading is stream_image.cpp's, on the shared decoder core.
//
// It runs inside other programs, Explorer among them: no exception leaves
// it (each method that can meet one turns it into an HRESULT), nothing
// exits or aborts, and its memory is one row's worth, or the reduced
// picture's row counters, whatever the image's size. Errors are WIC's own
// codes, so that a program tells "not a brush file" from a broken one.
//
// The stream belongs to the program, which may move its position between
// our calls and may hand the same stream to other decoders: every read
// seeks first (stream_image.cpp reads at offsets), and QueryCapability puts
// the position back where it found it. Objects are free-threaded
// (ThreadingModel Both): a decoder and its frame share one lock.
#include <windows.h>
#include <shlobj.h>
#include <thumbcache.h>
#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "brush_decoder.h"
#include "source_transform.h"
#include "stream_image.h"
#include "wic_ids.h"

namespace {

HMODULE this_module = nullptr;

// IThumbnailProvider's identity, which MinGW-w64's uuid library lacks.
constexpr IID iid_thumbnail_provider = {0xe357fccd, 0xa995, 0x4576, {0xb0, 0x1f, 0x23, 0x46, 0x30, 0x15, 0x4e, 0x96}};
// Live objects and server locks: the DLL may be unloaded when both are 0.
std::atomic<long> live_objects{0};
std::atomic<long> server_locks{0};

// {E357FCCD-A995-4576-B01F-234630154E96}: the shell's IThumbnailProvider,
// under which a file type names its thumbnail handler.
constexpr const wchar_t* thumbnail_handler_key = L".brush\\ShellEx\\{E357FCCD-A995-4576-B01F-234630154E96}";
// {7ED96837-96F0-4812-B211-F13C24117ED3}: WIC's category of decoders.
constexpr const wchar_t* decoder_instance_key =
    L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\" BRUSH_DECODER_CLSID_TEXT;
constexpr const wchar_t* kind_map_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";

HRESULT to_hresult(stream_status status)
{
    switch (status) {
    case stream_status::ok:
        return S_OK;
    case stream_status::not_brush:
        return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    case stream_status::bad_header:
        return WINCODEC_ERR_BADHEADER;
    case stream_status::read_failed:
        return WINCODEC_ERR_STREAMREAD;
    case stream_status::bad_argument:
        return E_INVALIDARG;
    case stream_status::buffer_too_small:
        return WINCODEC_ERR_INSUFFICIENTBUFFER;
    case stream_status::out_of_memory:
        return E_OUTOFMEMORY;
    }
    return E_UNEXPECTED;
}

// Runs work, turning any exception into an HRESULT: none may reach the
// program that called us.
template <typename Work>
HRESULT guarded(Work work) noexcept
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// QueryInterface's answer: the interface found for the identity asked,
// with a reference added, or none (nullptr) for an identity we lack.
HRESULT hand_out(IUnknown* found, void** out)
{
    if (!out)
        return E_POINTER;
    *out = found;
    if (!found)
        return E_NOINTERFACE;
    found->AddRef();
    return S_OK;
}

// What the decoder and its frame both lack: the object asked for is none,
// for the reason given.
template <typename Object>
HRESULT none(Object** out, HRESULT reason)
{
    if (out)
        *out = nullptr;
    return reason;
}

// Neither the decoder nor its frame has colour contexts: none, counted.
HRESULT no_color_contexts(UINT* actual)
{
    if (!actual)
        return E_INVALIDARG;
    *actual = 0;
    return S_OK;
}

// An IStream read at offsets: a seek before every read, short reads passed
// on; S_FALSE with fewer bytes is the end.
class istream_source final : public brush_byte_source {
public:
    explicit istream_source(IStream* stream) : stream_(stream) {}

    bool read_at(std::uint64_t offset, unsigned char* data, std::size_t size, std::size_t* got) override
    {
        if (offset > static_cast<std::uint64_t>(INT64_MAX))
            return false;
        LARGE_INTEGER to;
        to.QuadPart = static_cast<LONGLONG>(offset);
        if (FAILED(stream_->Seek(to, STREAM_SEEK_SET, nullptr)))
            return false;
        const ULONG ask = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        ULONG n = 0;
        if (FAILED(stream_->Read(data, ask, &n)) || n > ask)
            return false;
        *got = n;
        return true;
    }

private:
    IStream* stream_;
};

class srw_guard {
public:
    explicit srw_guard(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
    ~srw_guard() { ReleaseSRWLockExclusive(lock_); }
    srw_guard(const srw_guard&) = delete;
    srw_guard& operator=(const srw_guard&) = delete;

private:
    SRWLOCK* lock_;
};

// The reference count and the DLL's count of live objects, for each class.
class counted {
protected:
    counted() { ++live_objects; }
    virtual ~counted() { --live_objects; }
    ULONG add_ref() { return static_cast<ULONG>(++references_); }
    ULONG release()
    {
        const long left = --references_;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

private:
    std::atomic<long> references_{1};
};

// What a decoder knows once initialized, shared with its frame.
class brush_wic_decoder;

class brush_wic_frame final : public IWICBitmapFrameDecode, public IWICBitmapSourceTransform, private counted {
public:
    explicit brush_wic_frame(brush_wic_decoder* decoder);
    ~brush_wic_frame() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        IUnknown* found = nullptr;
        if (iid == IID_IUnknown || iid == IID_IWICBitmapSource || iid == IID_IWICBitmapFrameDecode)
            found = static_cast<IWICBitmapFrameDecode*>(this);
        else if (iid == brush_iid_source_transform)
            found = static_cast<IWICBitmapSourceTransform*>(this);
        return hand_out(found, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    // IWICBitmapSource
    HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override;
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID* format) override
    {
        if (!format)
            return E_INVALIDARG;
        *format = GUID_WICPixelFormatBlackWhite;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResolution(double* x, double* y) override
    {
        if (!x || !y)
            return E_INVALIDARG;
        // The format stores none; 96 dpi is Windows' own default.
        *x = 96.0;
        *y = 96.0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer) override;

    // IWICBitmapFrameDecode
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override
    {
        return none(reader, WINCODEC_ERR_UNSUPPORTEDOPERATION);
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* actual) override
    {
        return no_color_contexts(actual);
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override
    {
        return none(thumbnail, WINCODEC_ERR_CODECNOTHUMBNAIL);
    }

    // IWICBitmapSourceTransform: the picture at any size up to the image's,
    // black and white or grey, unrotated.
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT width, UINT height, WICPixelFormatGUID* format,
                                         WICBitmapTransformOptions transform, UINT stride, UINT size,
                                         BYTE* buffer) override;
    HRESULT STDMETHODCALLTYPE GetClosestSize(UINT* width, UINT* height) override;
    HRESULT STDMETHODCALLTYPE GetClosestPixelFormat(WICPixelFormatGUID* format) override
    {
        if (!format)
            return E_INVALIDARG;
        if (*format != GUID_WICPixelFormatBlackWhite)
            *format = GUID_WICPixelFormat8bppGray;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DoesSupportTransform(WICBitmapTransformOptions transform, BOOL* supported) override
    {
        if (!supported)
            return E_INVALIDARG;
        *supported = transform == WICBitmapTransformRotate0;
        return S_OK;
    }

private:
    brush_wic_decoder* decoder_;
};

class brush_wic_decoder final : public IWICBitmapDecoder, private counted {
public:
    brush_wic_decoder() { InitializeSRWLock(&lock_); }
    ~brush_wic_decoder() override
    {
        image_.reset();
        if (stream_)
            stream_->Release();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return hand_out(iid == IID_IUnknown || iid == IID_IWICBitmapDecoder ? this : nullptr, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE QueryCapability(IStream* stream, DWORD* capability) override
    {
        if (!stream || !capability)
            return E_INVALIDARG;
        return guarded([&] {
            const LARGE_INTEGER zero{};
            ULARGE_INTEGER position{};
            HRESULT result = stream->Seek(zero, STREAM_SEEK_CUR, &position);
            if (FAILED(result))
                return result;
            istream_source source(stream);
            int width = 0;
            int height = 0;
            const stream_status status = brush_stream_header(source, &width, &height);
            LARGE_INTEGER back;
            back.QuadPart = static_cast<LONGLONG>(position.QuadPart);
            result = stream->Seek(back, STREAM_SEEK_SET, nullptr);
            if (FAILED(result))
                return result;
            if (status == stream_status::read_failed)
                return WINCODEC_ERR_STREAMREAD;
            *capability = status == stream_status::ok
                              ? WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages
                              : 0;
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, WICDecodeOptions) override
    {
        if (!stream)
            return E_INVALIDARG;
        srw_guard guard(&lock_);
        if (stream_)
            return WINCODEC_ERR_WRONGSTATE;
        return guarded([&] {
            // Read from offset 0 whatever the position: a factory that has
            // just matched the pattern leaves it after the pattern.
            source_.emplace(stream);
            int width = 0;
            int height = 0;
            const stream_status status = brush_stream_header(*source_, &width, &height);
            if (status != stream_status::ok) {
                source_.reset();
                return to_hresult(status);
            }
            stream->AddRef();
            stream_ = stream;
            image_.emplace(*source_, width, height);
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID* format) override
    {
        if (!format)
            return E_INVALIDARG;
        *format = brush_container_format;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo** info) override
    {
        if (!info)
            return E_INVALIDARG;
        *info = nullptr;
        IWICImagingFactory* factory = nullptr;
        HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IWICImagingFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(result))
            return result;
        IWICComponentInfo* component = nullptr;
        result = factory->CreateComponentInfo(brush_decoder_clsid, &component);
        if (SUCCEEDED(result)) {
            result = component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void**>(info));
            component->Release();
        }
        factory->Release();
        return result;
    }

    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette*) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader** reader) override
    {
        return none(reader, WINCODEC_ERR_UNSUPPORTEDOPERATION);
    }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource** preview) override
    {
        return none(preview, WINCODEC_ERR_UNSUPPORTEDOPERATION);
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext**, UINT* actual) override
    {
        return no_color_contexts(actual);
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource** thumbnail) override
    {
        return none(thumbnail, WINCODEC_ERR_CODECNOTHUMBNAIL);
    }

    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) override
    {
        if (!count)
            return E_INVALIDARG;
        if (!initialized())
            return WINCODEC_ERR_NOTINITIALIZED;
        *count = 1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) override
    {
        if (!frame)
            return E_INVALIDARG;
        *frame = nullptr;
        if (!initialized())
            return WINCODEC_ERR_NOTINITIALIZED;
        if (index != 0)
            return WINCODEC_ERR_FRAMEMISSING;
        auto* made = new (std::nothrow) brush_wic_frame(this);
        if (!made)
            return E_OUTOFMEMORY;
        *frame = made;
        return S_OK;
    }

private:
    friend class brush_wic_frame;

    // Whether Initialize has taken a brush file, asked under the lock that
    // Initialize holds while it does.
    bool initialized()
    {
        srw_guard guard(&lock_);
        return image_.has_value();
    }

    SRWLOCK lock_;
    IStream* stream_ = nullptr;
    std::optional<istream_source> source_;
    std::optional<brush_stream_image> image_;
};

brush_wic_frame::brush_wic_frame(brush_wic_decoder* decoder) : decoder_(decoder) { decoder_->AddRef(); }
brush_wic_frame::~brush_wic_frame() { decoder_->Release(); }

HRESULT brush_wic_frame::GetSize(UINT* width, UINT* height)
{
    if (!width || !height)
        return E_INVALIDARG;
    *width = static_cast<UINT>(decoder_->image_->width());
    *height = static_cast<UINT>(decoder_->image_->height());
    return S_OK;
}

// A rectangle as WIC gives it, or the whole picture for none.
stream_rect rect_of(const WICRect* rect, int width, int height)
{
    if (!rect)
        return {0, 0, width, height};
    return {rect->X, rect->Y, rect->Width, rect->Height};
}

HRESULT brush_wic_frame::CopyPixels(const WICRect* rect, UINT stride, UINT size, BYTE* buffer)
{
    if (!buffer)
        return E_INVALIDARG;
    return guarded([&] {
        srw_guard guard(&decoder_->lock_);
        brush_stream_image& image = *decoder_->image_;
        const stream_rect area = rect_of(rect, image.width(), image.height());
        stream_status status = brush_stream_check(area, image.width(), image.height(), 1, stride, size);
        if (status == stream_status::ok)
            status = image.copy_bits(area, stride, buffer);
        return to_hresult(status);
    });
}

HRESULT brush_wic_frame::GetClosestSize(UINT* width, UINT* height)
{
    if (!width || !height)
        return E_INVALIDARG;
    const auto closest = [](UINT asked, int full) {
        if (full == 0)
            return UINT{0};
        return asked < 1 ? UINT{1} : asked > static_cast<UINT>(full) ? static_cast<UINT>(full) : asked;
    };
    *width = closest(*width, decoder_->image_->width());
    *height = closest(*height, decoder_->image_->height());
    return S_OK;
}

HRESULT brush_wic_frame::CopyPixels(const WICRect* rect, UINT width, UINT height, WICPixelFormatGUID* format,
                                    WICBitmapTransformOptions transform, UINT stride, UINT size, BYTE* buffer)
{
    if (!buffer)
        return E_INVALIDARG;
    if (transform != WICBitmapTransformRotate0)
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    const bool grey = format && *format == GUID_WICPixelFormat8bppGray;
    if (format && !grey && *format != GUID_WICPixelFormatBlackWhite)
        return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    return guarded([&] {
        srw_guard guard(&decoder_->lock_);
        brush_stream_image& image = *decoder_->image_;
        if (width < 1 || height < 1 || width > static_cast<UINT>(image.width()) ||
            height > static_cast<UINT>(image.height()))
            return E_INVALIDARG;
        const int picture_width = static_cast<int>(width);
        const int picture_height = static_cast<int>(height);
        const stream_rect area = rect_of(rect, picture_width, picture_height);
        stream_status status = brush_stream_check(area, picture_width, picture_height, grey ? 8 : 1, stride, size);
        if (status != stream_status::ok)
            return to_hresult(status);
        if (grey)
            return to_hresult(image.copy_grey(picture_width, picture_height, area, stride, buffer));
        if (picture_width == image.width() && picture_height == image.height())
            return to_hresult(image.copy_bits(area, stride, buffer));
        // Black and white at a reduced size: each pixel white where most of
        // what it covers is, one row at a time.
        std::vector<unsigned char> row(static_cast<std::size_t>(area.width));
        for (int y = 0; y < area.height; ++y) {
            status = image.copy_grey(picture_width, picture_height, {area.x, area.y + y, area.width, 1}, row.size(),
                                     row.data());
            if (status != stream_status::ok)
                return to_hresult(status);
            BYTE* out = buffer + static_cast<std::size_t>(y) * stride;
            for (int x = 0; x < area.width; x += 8) {
                unsigned bits = 0;
                for (int i = 0; i < 8; ++i)
                    bits = bits << 1 | (x + i < area.width && row[static_cast<std::size_t>(x + i)] >= 128);
                out[x / 8] = static_cast<BYTE>(bits);
            }
        }
        return S_OK;
    });
}

// Explorer's thumbnail of a brush file, reduced while reading.
class brush_thumbnail_provider final : public IThumbnailProvider, public IInitializeWithStream, private counted {
public:
    brush_thumbnail_provider() { InitializeSRWLock(&lock_); }
    ~brush_thumbnail_provider() override
    {
        if (stream_)
            stream_->Release();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        IUnknown* found = nullptr;
        if (iid == IID_IUnknown || iid == iid_thumbnail_provider)
            found = static_cast<IThumbnailProvider*>(this);
        else if (iid == IID_IInitializeWithStream)
            found = static_cast<IInitializeWithStream*>(this);
        return hand_out(found, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE Initialize(IStream* stream, DWORD) override
    {
        if (!stream)
            return E_INVALIDARG;
        srw_guard guard(&lock_);
        if (stream_)
            return HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
        stream->AddRef();
        stream_ = stream;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetThumbnail(UINT side, HBITMAP* bitmap, WTS_ALPHATYPE* alpha) override
    {
        if (!bitmap || !alpha || side == 0)
            return E_INVALIDARG;
        *bitmap = nullptr;
        srw_guard guard(&lock_);
        if (!stream_)
            return WINCODEC_ERR_NOTINITIALIZED;
        return guarded([&] { return make(side, bitmap, alpha); });
    }

private:
    SRWLOCK lock_;
    IStream* stream_ = nullptr;

    HRESULT make(UINT side, HBITMAP* bitmap, WTS_ALPHATYPE* alpha)
    {
        istream_source source(stream_);
        int width = 0;
        int height = 0;
        stream_status status = brush_stream_header(source, &width, &height);
        if (status != stream_status::ok)
            return to_hresult(status);
        if (width == 0 || height == 0)
            return WINCODEC_ERR_BADIMAGE;
        // The longer side at most side pixels, never enlarged; the shorter
        // in proportion, at least one pixel.
        const std::uint64_t longer = width > height ? width : height;
        const std::uint64_t fit = side < longer ? side : longer;
        const int out_width = static_cast<int>(std::max<std::uint64_t>(1, (width * fit + longer / 2) / longer));
        const int out_height = static_cast<int>(std::max<std::uint64_t>(1, (height * fit + longer / 2) / longer));

        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = out_width;
        info.bmiHeader.biHeight = -out_height;  // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP made = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!made)
            return E_OUTOFMEMORY;
        brush_stream_image image(source, width, height);
        std::vector<unsigned char> grey;
        try {
            grey.resize(static_cast<std::size_t>(out_width));
        } catch (...) {
            DeleteObject(made);
            throw;
        }
        auto* pixels = static_cast<std::uint32_t*>(bits);
        for (int y = 0; y < out_height; ++y) {
            status = image.copy_grey(out_width, out_height, {0, y, out_width, 1}, grey.size(), grey.data());
            if (status != stream_status::ok) {
                DeleteObject(made);
                return to_hresult(status);
            }
            std::uint32_t* line = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(out_width);
            for (int x = 0; x < out_width; ++x) {
                const std::uint32_t g = grey[static_cast<std::size_t>(x)];
                line[x] = 0xff000000u | g << 16 | g << 8 | g;
            }
        }
        *bitmap = made;
        *alpha = WTSAT_RGB;
        return S_OK;
    }
};

template <typename Object>
class class_factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        return hand_out(iid == IID_IUnknown || iid == IID_IClassFactory ? this : nullptr, out);
    }
    // One static factory per class, alive with the DLL.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) Object;
        if (!object)
            return E_OUTOFMEMORY;
        const HRESULT result = object->QueryInterface(iid, out);
        object->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            ++server_locks;
        else
            --server_locks;
        return S_OK;
    }
};

class_factory<brush_wic_decoder> decoder_factory;
class_factory<brush_thumbnail_provider> thumbnail_factory;

// Registration: where in the registry, and what.
enum class scope { machine, user };

HKEY root_of(scope where) { return where == scope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

struct entry {
    const wchar_t* key;    // under Software\Classes
    const wchar_t* name;   // nullptr: the key's default value
    DWORD type;            // REG_SZ, REG_DWORD or REG_BINARY; 0: the key alone
    const wchar_t* text;   // REG_SZ; nullptr: the DLL's path
    DWORD number;          // REG_DWORD
    const BYTE* bytes;     // REG_BINARY
    DWORD size;
};


#define DECODER_KEY L"CLSID\\" BRUSH_DECODER_CLSID_TEXT
#define THUMBNAIL_KEY L"CLSID\\" BRUSH_THUMBNAIL_CLSID_TEXT

const entry class_entries[] = {
    {DECODER_KEY, nullptr, REG_SZ, L"Brush image decoder", 0, nullptr, 0},
    {DECODER_KEY, L"FriendlyName", REG_SZ, L"Brush image decoder", 0, nullptr, 0},
    {DECODER_KEY, L"Author", REG_SZ, L"brushconv developers", 0, nullptr, 0},
    {DECODER_KEY, L"Vendor", REG_SZ, BRUSH_VENDOR_TEXT, 0, nullptr, 0},
    {DECODER_KEY, L"ContainerFormat", REG_SZ, BRUSH_CONTAINER_TEXT, 0, nullptr, 0},
    {DECODER_KEY, L"Version", REG_SZ, L"1.0.0.0", 0, nullptr, 0},
    {DECODER_KEY, L"SpecVersion", REG_SZ, L"1.0.0.0", 0, nullptr, 0},
    {DECODER_KEY, L"ColorManagementVersion", REG_SZ, L"1.0.0.0", 0, nullptr, 0},
    {DECODER_KEY, L"MimeTypes", REG_SZ, L"image/x-brush", 0, nullptr, 0},
    {DECODER_KEY, L"FileExtensions", REG_SZ, L".brush", 0, nullptr, 0},
    {DECODER_KEY, L"SupportsAnimation", REG_DWORD, nullptr, 0, nullptr, 0},
    {DECODER_KEY, L"SupportChromakey", REG_DWORD, nullptr, 0, nullptr, 0},
    {DECODER_KEY, L"SupportLossless", REG_DWORD, nullptr, 1, nullptr, 0},
    {DECODER_KEY, L"SupportMultiframe", REG_DWORD, nullptr, 0, nullptr, 0},
    {DECODER_KEY L"\\InprocServer32", nullptr, REG_SZ, nullptr, 0, nullptr, 0},
    {DECODER_KEY L"\\InprocServer32", L"ThreadingModel", REG_SZ, L"Both", 0, nullptr, 0},
    {DECODER_KEY L"\\Formats\\{6FDDC324-4E03-4BFE-B185-3D77768DC905}", nullptr, 0, nullptr, 0, nullptr, 0},
    {DECODER_KEY L"\\Patterns\\0", L"Position", REG_DWORD, nullptr, 0, nullptr, 0},
    {DECODER_KEY L"\\Patterns\\0", L"Length", REG_DWORD, nullptr, brush_header_bytes, nullptr, 0},
    // The pattern WIC picks the decoder by: the core's sniff
    // (brush_looks_like), whose pattern and mask are WIC's own form.
    {DECODER_KEY L"\\Patterns\\0", L"Pattern", REG_BINARY, nullptr, 0, brush_sniff_pattern, brush_header_bytes},
    {DECODER_KEY L"\\Patterns\\0", L"Mask", REG_BINARY, nullptr, 0, brush_sniff_mask, brush_header_bytes},
    {DECODER_KEY L"\\Patterns\\0", L"EndOfStream", REG_DWORD, nullptr, 0, nullptr, 0},
    {decoder_instance_key, L"CLSID", REG_SZ, BRUSH_DECODER_CLSID_TEXT, 0, nullptr, 0},
    {decoder_instance_key, L"FriendlyName", REG_SZ, L"Brush image decoder", 0, nullptr, 0},
    {THUMBNAIL_KEY, nullptr, REG_SZ, L"Brush image thumbnail provider", 0, nullptr, 0},
    {THUMBNAIL_KEY L"\\InprocServer32", nullptr, REG_SZ, nullptr, 0, nullptr, 0},
    // Both, not Apartment: the shell has no proxy for IThumbnailProvider, so
    // a multithreaded caller could not create an apartment-only provider.
    {THUMBNAIL_KEY L"\\InprocServer32", L"ThreadingModel", REG_SZ, L"Both", 0, nullptr, 0},
    {L".brush", L"Content Type", REG_SZ, L"image/x-brush", 0, nullptr, 0},
    {L".brush", L"PerceivedType", REG_SZ, L"image", 0, nullptr, 0},
    {thumbnail_handler_key, nullptr, REG_SZ, BRUSH_THUMBNAIL_CLSID_TEXT, 0, nullptr, 0},
    {L"MIME\\Database\\Content Type\\image/x-brush", L"Extension", REG_SZ, L".brush", 0, nullptr, 0},
};

std::wstring classes_key(const wchar_t* key) { return std::wstring(L"Software\\Classes\\") + key; }

HRESULT from_win32(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

HRESULT set_value(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type, const BYTE* data, DWORD size)
{
    HKEY opened = nullptr;
    LSTATUS status = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr);
    if (status != ERROR_SUCCESS)
        return from_win32(status);
    if (type != 0)
        status = RegSetValueExW(opened, name, 0, type, data, size);
    RegCloseKey(opened);
    return from_win32(status);
}

// Deletes key when nothing is left in it: what other programs put under a
// shared key (.brush, its ShellEx) stays.
void delete_if_empty(HKEY root, const std::wstring& key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
        return;
    DWORD subkeys = 0;
    DWORD values = 0;
    const LSTATUS status =
        RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(opened);
    if (status == ERROR_SUCCESS && subkeys == 0 && values == 0)
        RegDeleteKeyW(root, key.c_str());
}

// Deletes a value of a shared key only while it still says what we wrote.
void delete_our_value(HKEY root, const std::wstring& key, const wchar_t* name, const wchar_t* ours)
{
    wchar_t value[64] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS &&
        _wcsicmp(value, ours) == 0)
        RegDeleteKeyValueW(root, key.c_str(), name);
}

HRESULT unregister(scope where)
{
    const HKEY root = root_of(where);
    RegDeleteTreeW(root, classes_key(DECODER_KEY).c_str());
    RegDeleteTreeW(root, classes_key(THUMBNAIL_KEY).c_str());
    RegDeleteTreeW(root, classes_key(decoder_instance_key).c_str());
    delete_our_value(root, classes_key(thumbnail_handler_key), nullptr, BRUSH_THUMBNAIL_CLSID_TEXT);
    delete_if_empty(root, classes_key(thumbnail_handler_key));
    delete_if_empty(root, classes_key(L".brush\\ShellEx"));
    delete_our_value(root, classes_key(L".brush"), L"Content Type", L"image/x-brush");
    delete_our_value(root, classes_key(L".brush"), L"PerceivedType", L"image");
    delete_if_empty(root, classes_key(L".brush"));
    delete_our_value(root, classes_key(L"MIME\\Database\\Content Type\\image/x-brush"), L"Extension", L".brush");
    delete_if_empty(root, classes_key(L"MIME\\Database\\Content Type\\image/x-brush"));
    delete_our_value(root, kind_map_key, L".brush", L"picture");
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return S_OK;
}

HRESULT register_in(scope where)
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(this_module, path, sizeof path / sizeof path[0]);
    if (length == 0 || length >= sizeof path / sizeof path[0])
        return E_FAIL;
    const HKEY root = root_of(where);
    HRESULT result = S_OK;
    for (const entry& e : class_entries) {
        const BYTE* data = e.bytes;
        DWORD size = e.size;
        const wchar_t* text = e.text ? e.text : path;
        if (e.type == REG_SZ) {
            data = reinterpret_cast<const BYTE*>(text);
            size = static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t));
        } else if (e.type == REG_DWORD) {
            data = reinterpret_cast<const BYTE*>(&e.number);
            size = sizeof e.number;
        }
        result = set_value(root, classes_key(e.key), e.name, e.type, data, size);
        if (FAILED(result))
            break;
    }
    if (SUCCEEDED(result)) {
        constexpr wchar_t kind[] = L"picture";
        result = set_value(root, kind_map_key, L".brush", REG_SZ, reinterpret_cast<const BYTE*>(kind), sizeof kind);
    }
    if (FAILED(result)) {
        // Half a registration would leave WIC or Explorer finding a decoder
        // that cannot be created: none at all.
        unregister(where);
        return result;
    }
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return S_OK;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        this_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (clsid == brush_decoder_clsid)
        return decoder_factory.QueryInterface(iid, out);
    if (clsid == brush_thumbnail_clsid)
        return thumbnail_factory.QueryInterface(iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return live_objects == 0 && server_locks == 0 ? S_OK : S_FALSE;
}

// regsvr32 brushwic.dll: for every user of the machine (an administrator's).
HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return guarded([] { return register_in(scope::machine); });
}

HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return guarded([] { return unregister(scope::machine); });
}

// regsvr32 /n /i:user brushwic.dll (and /u to remove): for the current user
// alone, with no administrator's rights. Without "user", the machine.
HRESULT STDAPICALLTYPE DllInstall(BOOL install, PCWSTR command_line)
{
    scope where = scope::machine;
    if (command_line && *command_line) {
        if (_wcsicmp(command_line, L"user") == 0)
            where = scope::user;
        else if (_wcsicmp(command_line, L"machine") != 0)
            return E_INVALIDARG;
    }
    return guarded([&] { return install ? register_in(where) : unregister(where); });
}

}  // extern "C"
