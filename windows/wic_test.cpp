// brushwic.dll through Windows' imaging component, as programs use it:
// the factory finds it by content, by container and by enumeration; its
// frames give the bit-by-bit reading of each fixture, whole, in rectangles
// and row by row from the bottom, from files and from streams that give a
// few bytes a read; its reduced frames and Explorer's thumbnails are the
// share of white; bad files get WIC's error codes; any apartment and four
// threads on one decoder; and registration leaves nothing behind.
//
// The DLL must be registered for the machine first (regsvr32 brushwic.dll).
#include <windows.h>
#include <shlwapi.h>
#include <thumbcache.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brush_fixture.h"
#include "source_transform.h"
#include "wic_ids.h"

namespace {

// The same GUID is spelled as text in the ShellEx entry of the registered table below, the place
// where Explorer looks up a thumbnail handler for an extension. The two spellings must agree.
constexpr IID iid_thumbnail_provider = {0xe357fccd, 0xa995, 0x4576, {0xb0, 0x1f, 0x23, 0x46, 0x30, 0x15, 0x4e, 0x96}};
constexpr IID iid_initialize_with_stream = {0xb824b49d, 0x22ac, 0x4161, {0xac, 0x8a, 0x99, 0x16, 0xe8, 0xfa, 0x3f, 0x7f}};

// A COM pointer released when it goes.
template <typename T>
class com {
public:
    com() = default;
    // A copy would hold the same pointer without a reference of its own, and both destructors
    // would release it. Owners are therefore passed by reference or read through get().
    com(const com&) = delete;
    com& operator=(const com&) = delete;
    ~com()
    {
        if (p)
            p->Release();
    }
    // Gives out the address of the raw pointer without releasing what is held, so call it on an
    // empty com or after reset(). The loops below declare their com objects inside the body, so
    // each round starts with an empty one. A pointer written through it must carry a reference,
    // which this object then owns.
    T** put() { return &p; }
    // Releases early, for when the reference must go before the end of the scope. Setting the
    // pointer to null afterwards keeps the destructor from releasing it a second time.
    void reset()
    {
        if (p)
            p->Release();
        p = nullptr;
    }
    // The untyped form of put(), for QueryInterface and CoCreateInstance. The compiler can't check
    // the type here: the IID passed beside it must name T or an interface derived from it.
    void** put_void() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }

private:
    T* p = nullptr;
};

// An IStream over bytes in memory that gives at most piece bytes a read
// (0: all asked for), as network and archive streams do.
class trickle_stream final : public IStream {
public:
    // The count starts at 1, so the creator already owns a reference. Writing a new stream
    // straight into com::put() hands that reference over, with no AddRef needed.
    trickle_stream(std::string bytes, ULONG piece) : bytes_(std::move(bytes)), piece_(piece) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
            *out = this;
            // The caller gets a reference of its own and must release it, as COM asks of every
            // successful QueryInterface.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local because delete this destroys references_, and reading the
        // member for the return value would then touch freed memory.
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Read(void* data, ULONG size, ULONG* got) override
    {
        // At or past the end nothing is left, and the test also keeps the unsigned subtraction
        // from wrapping round. Otherwise the read gives the smaller of what was asked for and what
        // remains.
        ULONG n = position_ >= bytes_.size() ? 0 : static_cast<ULONG>(std::min<std::uint64_t>(size, bytes_.size() - position_));
        if (piece_ != 0)
            n = std::min(n, piece_);
        std::memcpy(data, bytes_.data() + position_, n);
        position_ += n;
        if (got)
            *got = n;
        // A short read returns S_FALSE even when more bytes follow, so a reader must go by got and
        // ask again. With 20 bytes and a piece of 7, a request for 16 gives 7 and S_FALSE; further
        // requests give 7, then 6, then 0.
        return n < size ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* to) override
    {
        // Any origin other than the start or the current position counts from the end.
        LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                                                                                  : static_cast<LONGLONG>(bytes_.size());
        // A position before the start is refused and the old one kept. One past the end is
        // accepted, and Read then reports 0 bytes.
        if (base + move.QuadPart < 0)
            return STG_E_INVALIDFUNCTION;
        position_ = static_cast<std::uint64_t>(base + move.QuadPart);
        if (to)
            to->QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override
    {
        // Clearing the structure also leaves the name pointer null, so the caller has no string to
        // free whatever flag it passed.
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = bytes_.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

    // Lets a test see where the stream stands without a call to Seek. It is not part of IStream,
    // so the test needs a pointer to this class.
    std::uint64_t position() const { return position_; }

private:
    // Atomic because FourThreadsOnOneDecoder shares one stream between threads. The position below
    // is a plain integer, so Seek and Read must be serialized by whoever shares the stream.
    std::atomic<ULONG> references_{1};
    std::string bytes_;
    ULONG piece_;
    std::uint64_t position_ = 0;
};

// The fixtures: the example, odd widths, a file cut short in its rows and
// one cut among its unused header bytes.
std::vector<fixture::Picture> fixtures()
{
    // The fixed seed gives the same random sequence at each call, so a failure can be repeated.
    std::mt19937 rng(32);
    std::vector<fixture::Picture> pictures;
    // Widths 1, 9, 17 and 33 leave one pixel in a row's last byte, 100 leaves four and 640 fills
    // its bytes exactly. Only the first pair names its type; the others take theirs from it.
    for (const auto& [width, height] : {std::pair{1, 1}, {9, 5}, {17, 3}, {33, 7}, {100, 20}, {640, 48}})
        pictures.push_back(fixture::random_picture(width, height, rng));
    fixture::Picture cut = fixture::random_picture(45, 11, rng);
    // Only the data shrinks. Width and height stay as they were, so the header promises more rows
    // than the file holds.
    cut.data.resize(cut.data.size() / 2 + 1);
    pictures.push_back(cut);
    return pictures;
}

// GetTempPathW ends the path with a backslash, which is why write_file can append a name directly.
std::wstring temp_folder()
{
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, path);
    return path;
}

std::wstring write_file(const std::wstring& name, const std::string& bytes)
{
    const std::wstring path = temp_folder() + name;
    // CREATE_ALWAYS replaces a file left by an earlier run. The handle shares nothing, so it has
    // to be closed before the path goes to a decoder.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // EXPECT, because ASSERT returns without a value and can't be used in a function that returns
    // a string.
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return path;
}

// Gives each test an initialized COM and a fresh imaging factory. The test's own thread is in the
// multithreaded apartment, so a test that needs another model must start a thread for it.
class Wic : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                                  IID_IWICImagingFactory, factory.put_void()));
    }
    void TearDown() override
    {
        // The factory has to go while COM is still initialized. Left to the member's destructor,
        // it would be released only after CoUninitialize.
        factory.reset();
        CoUninitialize();
    }
    com<IWICImagingFactory> factory;
};

// Checks every pixel of frame against picture: whole, in rectangles
// starting at odd columns, and row by row from the bottom.
void expect_pixels(IWICBitmapFrameDecode* frame, const fixture::Picture& picture)
{
    UINT width = 0;
    UINT height = 0;
    // The size is compared first because the rectangles below are built from picture. A failed
    // ASSERT leaves this function only; the test that called it goes on.
    ASSERT_HRESULT_SUCCEEDED(frame->GetSize(&width, &height));
    ASSERT_EQ(width, static_cast<UINT>(picture.width));
    ASSERT_EQ(height, static_cast<UINT>(picture.height));
    WICPixelFormatGUID format{};
    ASSERT_HRESULT_SUCCEEDED(frame->GetPixelFormat(&format));
    EXPECT_TRUE(format == GUID_WICPixelFormatBlackWhite);
    double x_dpi = 0;
    double y_dpi = 0;
    ASSERT_HRESULT_SUCCEEDED(frame->GetResolution(&x_dpi, &y_dpi));
    EXPECT_EQ(x_dpi, 96.0);
    EXPECT_EQ(y_dpi, 96.0);

    const auto check = [&](const WICRect& rect, bool bottom_up) {
        // Three bytes more than a row needs, so a decoder that packs rows tightly instead of
        // honouring the stride puts the second row in the wrong place. A width of 9 needs 2 bytes
        // and gets a stride of 5.
        const UINT stride = static_cast<UINT>(rect.Width + 7) / 8 + 3;
        // The filler 0x5a is 01011010 in bits, so bytes that CopyPixels leaves unwritten look
        // neither plain white nor plain black when they are compared.
        std::vector<BYTE> out(stride * static_cast<std::size_t>(rect.Height), 0x5a);
        if (bottom_up) {
            // Reads single rows in falling order, so a decoder can't rely on reading the file
            // forwards only. Each call is given a buffer of exactly one stride, and its row lands
            // where the whole read would put it, so one comparison serves both ways.
            for (int y = rect.Height - 1; y >= 0; --y) {
                const WICRect row{rect.X, rect.Y + y, rect.Width, 1};
                ASSERT_HRESULT_SUCCEEDED(frame->CopyPixels(&row, stride, stride, out.data() + stride * static_cast<UINT>(y)));
            }
        } else {
            ASSERT_HRESULT_SUCCEEDED(frame->CopyPixels(&rect, stride, static_cast<UINT>(out.size()), out.data()));
        }
        for (int y = 0; y < rect.Height; ++y)
            for (int i = 0; i < rect.Width; ++i) {
                // The leftmost pixel is the highest bit of its byte, and a set bit is white. Pixel
                // 10 is in byte 1, shifted down by 7 - 2 = 5.
                const bool set = (out[stride * static_cast<UINT>(y) + static_cast<UINT>(i / 8)] >> (7 - i % 8)) & 1;
                ASSERT_EQ(set, fixture::white(picture, rect.X + i, rect.Y + y))
                    << picture.width << "x" << picture.height << " rect " << rect.X << "," << rect.Y << " "
                    << rect.Width << "x" << rect.Height << " pixel " << i << "," << y;
            }
    };
    check({0, 0, picture.width, picture.height}, false);
    check({0, 0, picture.width, picture.height}, true);
    // Varies the starting bit and the width together, over the lower half of the picture. For 17x3
    // the pairs of start and width are 1 and 2, 4 and 5, 7 and 8, 10 and 7, 13 and 3, 16 and 1. A
    // picture one pixel wide skips the loop.
    for (int x = 1; x < picture.width; x += 3)
        check({x, picture.height / 2, std::min(picture.width - x, 1 + x % 11), picture.height - picture.height / 2}, false);
    // None for the whole frame.
    const UINT stride = static_cast<UINT>(picture.width + 7) / 8;
    std::vector<BYTE> whole(stride * height);
    ASSERT_HRESULT_SUCCEEDED(frame->CopyPixels(nullptr, stride, static_cast<UINT>(whole.size()), whole.data()));
    // Only the bottom right pixel is compared, which shows that the copy reached the last row and
    // column. For a width of 9 it is the top bit of the last byte, since (9 - 1) % 8 is 0.
    EXPECT_EQ(((whole.back() >> (7 - (picture.width - 1) % 8)) & 1) != 0,
              fixture::white(picture, picture.width - 1, picture.height - 1));
}

TEST_F(Wic, FilesOpenByContentWithTheCommandsPixels)
{
    int n = 0;
    for (const fixture::Picture& picture : fixtures()) {
        // The counter gives each fixture a file name of its own, so a file still held open from
        // one round can't block the next.
        const std::wstring path = write_file(L"wic-fixture-" + std::to_wstring(n++) + L".brush", picture.brush());
        com<IWICBitmapDecoder> decoder;
        // No vendor is preferred and no container named, so WIC has to choose the decoder itself.
        // The container format read next shows that it chose this one.
        ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                                    WICDecodeMetadataCacheOnDemand, decoder.put()));
        GUID container{};
        ASSERT_HRESULT_SUCCEEDED(decoder->GetContainerFormat(&container));
        EXPECT_TRUE(container == brush_container_format);
        UINT frames = 0;
        ASSERT_HRESULT_SUCCEEDED(decoder->GetFrameCount(&frames));
        EXPECT_EQ(frames, 1u);
        com<IWICBitmapFrameDecode> frame;
        ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));
        expect_pixels(frame.get(), picture);
        com<IWICBitmapFrameDecode> second;
        // Frames count from 0 and there is one, so index 1 is the first that is missing.
        EXPECT_EQ(decoder->GetFrame(1, second.put()), WINCODEC_ERR_FRAMEMISSING);
        DeleteFileW(path.c_str());
    }
}

// What the decoder and its frame have none of, and the identities no
// object of ours answers to: every refusal leaves the caller's pointer
// null, and every interface handed out holds a reference of its own.
TEST_F(Wic, WhatItHasNoneOf)
{
    com<IWICBitmapDecoder> decoder;
    ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoder(brush_container_format, nullptr, decoder.put()));
    // Takes over the reference the stream is born with. The decoder must hold one of its own for
    // as long as it needs the stream.
    com<IStream> stream;
    *stream.put() = new trickle_stream(fixture::brush(9, 5, std::string(20, '\xff')), 0);
    ASSERT_HRESULT_SUCCEEDED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand));
    com<IWICBitmapFrameDecode> frame;
    ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));

    // Generic because the decoder and the frame have these three methods under the same names in
    // unrelated interfaces.
    const auto has_none = [](auto* object) {
        // Starts as its own address, a value that is surely not null, so the check for null below
        // proves that the refusing call wrote to it. The other pointers here use the same trick.
        IWICMetadataQueryReader* reader = reinterpret_cast<IWICMetadataQueryReader*>(&reader);
        EXPECT_EQ(object->GetMetadataQueryReader(&reader), WINCODEC_ERR_UNSUPPORTEDOPERATION);
        EXPECT_EQ(reader, nullptr);
        // A null argument gets the same refusal as a good one: the missing feature is reported,
        // not the bad pointer.
        EXPECT_EQ(object->GetMetadataQueryReader(nullptr), WINCODEC_ERR_UNSUPPORTEDOPERATION);
        IWICBitmapSource* thumbnail = reinterpret_cast<IWICBitmapSource*>(&thumbnail);
        EXPECT_EQ(object->GetThumbnail(&thumbnail), WINCODEC_ERR_CODECNOTHUMBNAIL);
        EXPECT_EQ(thumbnail, nullptr);
        EXPECT_EQ(object->GetThumbnail(nullptr), WINCODEC_ERR_CODECNOTHUMBNAIL);
        // Starts at 7 so that the 0 expected afterwards must have been written by the call. Having
        // no colour contexts is a success with a count of 0, while a null count is an error.
        UINT contexts = 7;
        EXPECT_EQ(object->GetColorContexts(0, nullptr, &contexts), S_OK);
        EXPECT_EQ(contexts, 0u);
        EXPECT_EQ(object->GetColorContexts(0, nullptr, nullptr), E_INVALIDARG);
    };
    has_none(decoder.get());
    has_none(frame.get());
    IWICBitmapSource* preview = reinterpret_cast<IWICBitmapSource*>(&preview);
    EXPECT_EQ(decoder->GetPreview(&preview), WINCODEC_ERR_UNSUPPORTEDOPERATION);
    EXPECT_EQ(preview, nullptr);

    com<IUnknown> provider;
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(brush_thumbnail_clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                              provider.put_void()));
    // Asked for as IClassFactory but kept as IUnknown, which works because IClassFactory derives
    // from IUnknown and the same pointer serves both.
    com<IUnknown> class_factory;
    ASSERT_HRESULT_SUCCEEDED(CoGetClassObject(brush_decoder_clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                              class_factory.put_void()));
    const struct {
        const char* name;
        IUnknown* object;
        IID known;
        bool counted;  // the class factory lives as long as the DLL
    } objects[] = {
        {"decoder", decoder.get(), IID_IWICBitmapDecoder, true},
        {"frame", frame.get(), brush_iid_source_transform, true},
        {"thumbnail provider", provider.get(), iid_initialize_with_stream, true},
        {"class factory", class_factory.get(), IID_IClassFactory, false},
    };
    for (const auto& o : objects) {
        SCOPED_TRACE(o.name);
        void* out = &out;
        EXPECT_EQ(o.object->QueryInterface(IID_IWICBitmapEncoder, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(o.object->QueryInterface(o.known, nullptr), E_POINTER);
        // AddRef returns the raised count, and the Release after it restores the old one. From a
        // count of 1, before is 2; a correct QueryInterface makes the count 2 again, so the AddRef
        // below returns 3, which is before + 1. Had QueryInterface added nothing, it would return
        // 2. Nothing else may use the object meanwhile.
        const ULONG before = o.object->AddRef();
        o.object->Release();
        IUnknown* known = nullptr;
        ASSERT_HRESULT_SUCCEEDED(o.object->QueryInterface(o.known, reinterpret_cast<void**>(&known)));
        ASSERT_NE(known, nullptr);
        if (o.counted) {
            EXPECT_EQ(o.object->AddRef(), before + 1);
            o.object->Release();
        }
        // Gives back the reference QueryInterface handed out, so the object's real owner still
        // releases it last.
        known->Release();
    }
}

TEST_F(Wic, StreamsGivingOneOrSevenBytesARead)
{
    for (const fixture::Picture& picture : fixtures())
        for (ULONG piece : {1, 7}) {
            // Kept as a raw pointer to the class because position() is needed below. The test owns
            // the first reference and gives it back by hand after the checks.
            auto* stream = new trickle_stream(picture.brush(), piece);
            // By container: WIC's pattern matcher takes one read's bytes, so
            // that a stream this stingy is found by content only when its
            // first read gives the whole header.
            com<IWICBitmapDecoder> decoder;
            // Failures are gathered in result rather than asserted at once, because an ASSERT
            // would leave the test before stream->Release(). The one ASSERT comes after it.
            HRESULT result = factory->CreateDecoder(brush_container_format, nullptr, decoder.put());
            if (SUCCEEDED(result))
                result = decoder->Initialize(stream, WICDecodeMetadataCacheOnDemand);
            if (SUCCEEDED(result)) {
                com<IWICBitmapFrameDecode> frame;
                // EXPECT and the test of frame after it keep control in this block when GetFrame
                // fails, so the stream is still released.
                EXPECT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));
                if (frame)
                    expect_pixels(frame.get(), picture);
                // Asked again on the shared stream, the decoder puts its
                // position back.
                LARGE_INTEGER five;
                five.QuadPart = 5;
                // Moves to a place that is neither the start nor the end, so that a decoder which
                // merely rewinds, or leaves the stream where its reading stopped, fails the
                // position check below.
                stream->Seek(five, STREAM_SEEK_SET, nullptr);
                DWORD capability = 0;
                EXPECT_HRESULT_SUCCEEDED(decoder->QueryCapability(stream, &capability));
                EXPECT_NE(capability & WICBitmapDecoderCapabilityCanDecodeAllImages, 0u);
                EXPECT_EQ(stream->position(), 5u);
            }
            stream->Release();
            ASSERT_HRESULT_SUCCEEDED(result) << picture.width << "x" << picture.height << " piece " << piece;
        }
}

// A brush file whose unused header bytes are not zero, or that ends among
// them, is no match for the pattern: it opens when the program asks for the
// brush container.
TEST_F(Wic, ByContainerWhenThePatternCannotTell)
{
    std::mt19937 rng(3);
    fixture::Picture picture = fixture::random_picture(21, 6, rng);
    // The first file fills the ten unused header bytes with text. The second keeps nine bytes of a
    // header of 16, enough for the magic and the size but not for the pattern.
    const std::string files[] = {fixture::brush(21, 6, picture.data, "anything!!"),
                                 fixture::brush(5, 3, "").substr(0, 9)};
    for (const std::string& file : files) {
        com<IStream> stream;
        *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(file.data()), static_cast<UINT>(file.size()));
        com<IWICBitmapDecoder> by_content;
        // No decoder's pattern matches, so WIC reports that it found no component. The same stream
        // is then given to the decoder without being rewound by the test.
        EXPECT_EQ(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, by_content.put()),
                  WINCODEC_ERR_COMPONENTNOTFOUND);
        com<IWICBitmapDecoder> decoder;
        ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoder(brush_container_format, nullptr, decoder.put()));
        ASSERT_HRESULT_SUCCEEDED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand));
        com<IWICBitmapFrameDecode> frame;
        ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));
        // Only the first file is longer than the 16-byte header. The cut one has no rows and is
        // compared with a 5x3 picture without data.
        if (file.size() > 16)
            expect_pixels(frame.get(), picture);
        else
            expect_pixels(frame.get(), {5, 3, ""});
    }
}

TEST_F(Wic, ListedAmongTheDecodersWithItsTypeAndPattern)
{
    com<IEnumUnknown> components;
    ASSERT_HRESULT_SUCCEEDED(factory->CreateComponentEnumerator(WICDecoder, WICComponentEnumerateDefault, components.put()));
    bool listed = false;
    for (;;) {
        // Declared inside the loop so that put() starts from an empty pointer and the previous
        // component is released.
        com<IUnknown> component;
        ULONG fetched = 0;
        // Next returns S_OK only when it delivers the full number asked for, here one, so any
        // other result ends the list.
        if (components->Next(1, component.put(), &fetched) != S_OK || fetched == 0)
            break;
        com<IWICComponentInfo> info;
        CLSID clsid{};
        // The order matters: info can be used only once QueryInterface has succeeded, and clsid
        // only once GetCLSID has.
        if (SUCCEEDED(component->QueryInterface(IID_IWICComponentInfo, info.put_void())) &&
            SUCCEEDED(info->GetCLSID(&clsid)) && clsid == brush_decoder_clsid)
            listed = true;
    }
    EXPECT_TRUE(listed);

    com<IWICComponentInfo> component;
    ASSERT_HRESULT_SUCCEEDED(factory->CreateComponentInfo(brush_decoder_clsid, component.put()));
    com<IWICBitmapDecoderInfo> info;
    ASSERT_HRESULT_SUCCEEDED(component->QueryInterface(IID_IWICBitmapDecoderInfo, info.put_void()));
    // The 256 passed with this buffer counts characters, not bytes.
    wchar_t text[256];
    UINT length = 0;
    ASSERT_HRESULT_SUCCEEDED(info->GetFileExtensions(256, text, &length));
    EXPECT_STREQ(text, L".brush");
    ASSERT_HRESULT_SUCCEEDED(info->GetMimeTypes(256, text, &length));
    EXPECT_STREQ(text, L"image/x-brush");
    GUID container{};
    ASSERT_HRESULT_SUCCEEDED(info->GetContainerFormat(&container));
    EXPECT_TRUE(container == brush_container_format);

    // The pattern: magic and zero unused bytes, any size.
    const struct {
        // The cases reach the full 16 bytes of a header, so the content decides and not the
        // length. The first two differ in size and rows and must match; the others have one
        // nonzero unused byte, a wrong second magic byte, and the signature of a PNG file.
        std::string file;
        BOOL matches;
    } cases[] = {
        {fixture::brush(65535, 1, ""), TRUE},
        {fixture::brush(3, 3, "\x12\x34\x56"), TRUE},
        {fixture::brush(3, 3, "", std::string(9, '\0') + "x"), FALSE},
        {std::string("\x01\x01") + std::string(14, '\0'), FALSE},
        {std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8, '\0'), FALSE},
    };
    for (const auto& c : cases) {
        com<IStream> stream;
        *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(c.file.data()), static_cast<UINT>(c.file.size()));
        // Starts as the opposite of the expected answer, so a call that succeeds without writing a
        // result is caught.
        BOOL matches = !c.matches;
        ASSERT_HRESULT_SUCCEEDED(info->MatchesPattern(stream.get(), &matches));
        EXPECT_EQ(matches, c.matches);
    }

    // And the decoder names its own information.
    com<IWICBitmapDecoder> decoder;
    ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoder(brush_container_format, nullptr, decoder.put()));
    com<IWICBitmapDecoderInfo> own;
    // Goes the other way from the lookups above: from a decoder object back to its registered
    // entry, which must carry the same class.
    ASSERT_HRESULT_SUCCEEDED(decoder->GetDecoderInfo(own.put()));
    CLSID clsid{};
    ASSERT_HRESULT_SUCCEEDED(own->GetCLSID(&clsid));
    EXPECT_TRUE(clsid == brush_decoder_clsid);
}

TEST_F(Wic, ReducedFramesAreTheShareOfWhite)
{
    std::mt19937 rng(11);
    const fixture::Picture picture = fixture::random_picture(100, 37, rng);
    com<IStream> stream;
    const std::string file = picture.brush();
    *stream.put() = SHCreateMemStream(reinterpret_cast<const BYTE*>(file.data()), static_cast<UINT>(file.size()));
    com<IWICBitmapDecoder> decoder;
    ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put()));
    com<IWICBitmapFrameDecode> frame;
    ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));
    com<IWICBitmapSourceTransform> transform;
    ASSERT_HRESULT_SUCCEEDED(frame->QueryInterface(brush_iid_source_transform, transform.put_void()));

    // One value is too large and one too small. GetClosestSize brings them into the range from 1
    // to the picture's own size, so 1000x0 becomes 100x1.
    UINT width = 1000;
    UINT height = 0;
    ASSERT_HRESULT_SUCCEEDED(transform->GetClosestSize(&width, &height));
    EXPECT_EQ(width, 100u);
    EXPECT_EQ(height, 1u);
    // Asks for a format the transform doesn't offer; it is replaced by 8-bit grey, the nearest one
    // offered.
    WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
    ASSERT_HRESULT_SUCCEEDED(transform->GetClosestPixelFormat(&format));
    EXPECT_TRUE(format == GUID_WICPixelFormat8bppGray);
    BOOL supported = FALSE;
    ASSERT_HRESULT_SUCCEEDED(transform->DoesSupportTransform(WICBitmapTransformRotate0, &supported));
    EXPECT_TRUE(supported);
    ASSERT_HRESULT_SUCCEEDED(transform->DoesSupportTransform(WICBitmapTransformFlipVertical, &supported));
    EXPECT_FALSE(supported);

    // 100x37 is the full size, 33x12 divides neither side evenly, 7x37 reduces the width alone,
    // and 1x1 gathers the whole picture into one value.
    for (const auto& [out_width, out_height] : {std::pair{100, 37}, {33, 12}, {7, 37}, {1, 1}}) {
        format = GUID_WICPixelFormat8bppGray;
        // One spare byte a row, so that rows written without regard to the stride are found out.
        const UINT stride = static_cast<UINT>(out_width) + 1;
        std::vector<BYTE> out(stride * static_cast<UINT>(out_height));
        ASSERT_HRESULT_SUCCEEDED(transform->CopyPixels(nullptr, static_cast<UINT>(out_width), static_cast<UINT>(out_height),
                                                       &format, WICBitmapTransformRotate0, stride,
                                                       static_cast<UINT>(out.size()), out.data()));
        for (int y = 0; y < out_height; ++y)
            for (int x = 0; x < out_width; ++x)
                ASSERT_EQ(out[stride * static_cast<UINT>(y) + static_cast<UINT>(x)],
                          fixture::box_grey(picture, out_width, out_height, x, y))
                    << out_width << "x" << out_height << " at " << x << "," << y;
        // A rectangle of the reduced frame, in black and white.
        format = GUID_WICPixelFormatBlackWhite;
        // The rectangle counts in pixels of the reduced frame, not of the picture. For 33x12 it
        // starts at 11,6 and is 22 wide and 6 high, reaching the right and bottom edges; its rows
        // take (22 + 7) / 8 = 3 bytes.
        const WICRect rect{out_width / 3, out_height / 2, out_width - out_width / 3, out_height - out_height / 2};
        std::vector<BYTE> bits(static_cast<std::size_t>(rect.Width + 7) / 8 * static_cast<std::size_t>(rect.Height));
        const UINT bits_stride = static_cast<UINT>(rect.Width + 7) / 8;
        ASSERT_HRESULT_SUCCEEDED(transform->CopyPixels(&rect, static_cast<UINT>(out_width), static_cast<UINT>(out_height),
                                                       &format, WICBitmapTransformRotate0, bits_stride,
                                                       static_cast<UINT>(bits.size()), bits.data()));
        for (int y = 0; y < rect.Height; ++y)
            for (int i = 0; i < rect.Width; ++i)
                ASSERT_EQ(((bits[bits_stride * static_cast<UINT>(y) + static_cast<UINT>(i / 8)] >> (7 - i % 8)) & 1) != 0,
                          fixture::box_grey(picture, out_width, out_height, rect.X + i, rect.Y + y) >= 128);
    }

    format = GUID_WICPixelFormat8bppGray;
    BYTE pixel = 0;
    // 101 columns are one more than the picture has, and the transform doesn't enlarge.
    EXPECT_EQ(transform->CopyPixels(nullptr, 101, 1, &format, WICBitmapTransformRotate0, 101, 101, &pixel), E_INVALIDARG);
    EXPECT_EQ(transform->CopyPixels(nullptr, 1, 1, &format, WICBitmapTransformRotate90, 1, 1, &pixel),
              WINCODEC_ERR_UNSUPPORTEDOPERATION);
    format = GUID_WICPixelFormat32bppBGRA;
    EXPECT_EQ(transform->CopyPixels(nullptr, 1, 1, &format, WICBitmapTransformRotate0, 4, 4, &pixel),
              WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
}

// The thumbnail provider as Explorer calls it: initialized with a stream,
// asked for a square of side pixels.
HRESULT thumbnail(const std::string& file, UINT side, std::vector<std::uint32_t>* pixels, int* width, int* height)
{
    // Any failure on the way is returned as it came, so that callers can compare the provider's
    // error codes. The output arguments are written only after GetThumbnail has succeeded.
    com<IThumbnailProvider> provider;
    HRESULT result = CoCreateInstance(brush_thumbnail_clsid, nullptr, CLSCTX_INPROC_SERVER, iid_thumbnail_provider,
                                      provider.put_void());
    if (FAILED(result))
        return result;
    com<IInitializeWithStream> initialize;
    result = provider->QueryInterface(iid_initialize_with_stream, initialize.put_void());
    if (FAILED(result))
        return result;
    com<IStream> stream;
    *stream.put() = new trickle_stream(file, 0);
    // The stream has to be given before GetThumbnail is called, as the provider has no other
    // source for its picture.
    result = initialize->Initialize(stream.get(), STGM_READ);
    if (FAILED(result))
        return result;
    HBITMAP bitmap = nullptr;
    WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
    result = provider->GetThumbnail(side, &bitmap, &alpha);
    if (FAILED(result))
        return result;
    EXPECT_EQ(alpha, WTSAT_RGB);
    DIBSECTION section{};
    // GetObjectW fills the whole structure only for a DIB section; for another bitmap it returns a
    // smaller size. The check thus also shows that bmBits can be read directly.
    EXPECT_EQ(GetObjectW(bitmap, sizeof section, &section), static_cast<int>(sizeof section));
    *width = section.dsBm.bmWidth;
    *height = section.dsBm.bmHeight;
    EXPECT_EQ(section.dsBm.bmBitsPixel, 32);
    // Rows of 32-bit pixels need no padding, so the bits are one run of width times height values.
    // Callers take the first row as the top one, so the bitmap must be stored top-down.
    const auto* bits = static_cast<const std::uint32_t*>(section.dsBm.bmBits);
    pixels->assign(bits, bits + static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height));
    // The bitmap belongs to the caller of GetThumbnail. Its bits go with it, which is why they are
    // copied first.
    DeleteObject(bitmap);
    return S_OK;
}

TEST_F(Wic, ThumbnailsAreTheShareOfWhite)
{
    std::mt19937 rng(9);
    // The longer side is fitted to side and the other follows: 600x300 gives 256x128, and 30x90
    // gives 30 * 64 / 90 = 21 by 64. In the last case 3 rows would shrink to about a hundredth of
    // a pixel, and the height is held at 1.
    const struct {
        fixture::Picture picture;
        UINT side;
        int width;
        int height;
    } cases[] = {
        {fixture::random_picture(600, 300, rng), 256, 256, 128},
        {fixture::random_picture(30, 90, rng), 64, 21, 64},
        {fixture::random_picture(40, 20, rng), 256, 40, 20},  // never enlarged
        {{65535, 65535, ""}, 256, 256, 256},                  // the header alone: white, read once
        {{65535, 3, std::string(100, '\0')}, 256, 256, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> pixels;
        int width = 0;
        int height = 0;
        ASSERT_HRESULT_SUCCEEDED(thumbnail(c.picture.brush(), c.side, &pixels, &width, &height));
        ASSERT_EQ(width, c.width);
        ASSERT_EQ(height, c.height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // A file of the header alone is white by definition, which
                // saves counting 65535 x 65535 pixels here.
                const std::uint32_t g = c.picture.data.empty() ? 255 : fixture::box_grey(c.picture, width, height, x, y);
                // The top byte is masked off because the provider declares the bitmap to have no
                // alpha. The three colours are equal in a grey pixel: a grey of 200 is 0xc8c8c8.
                ASSERT_EQ(pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] & 0xffffff,
                          g << 16 | g << 8 | g)
                    << c.picture.width << "x" << c.picture.height << " at " << x << "," << y;
            }
    }
}

TEST_F(Wic, BadFilesGetWicsErrorCodes)
{
    const struct {
        // Lengths are given where the bytes could include zeros, since a string built from a bare
        // literal stops at the first one. An empty file or a wrong start is an unknown format; a
        // right start that ends inside the size is a bad header.
        std::string file;
        HRESULT initialize;
    } cases[] = {
        {"", WINCODEC_ERR_UNKNOWNIMAGEFORMAT},
        {"\x02", WINCODEC_ERR_UNKNOWNIMAGEFORMAT},
        {std::string("\x01\x01", 2), WINCODEC_ERR_UNKNOWNIMAGEFORMAT},
        {std::string("\x01\x00\x00\x05\x00", 5), WINCODEC_ERR_BADHEADER},
    };
    for (const auto& c : cases) {
        com<IWICBitmapDecoder> decoder;
        ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoder(brush_container_format, nullptr, decoder.put()));
        com<IStream> stream;
        *stream.put() = new trickle_stream(c.file, 0);
        EXPECT_EQ(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand), c.initialize) << c.file.size() << " bytes";
        UINT frames = 0;
        // A failed Initialize leaves the decoder uninitialized, so it must not report a frame
        // count from a half-read header.
        EXPECT_EQ(decoder->GetFrameCount(&frames), WINCODEC_ERR_NOTINITIALIZED);
        // Starts at 1 to show that the 0 is written. A file the decoder can't read is a successful
        // answer of no capabilities, not an error.
        DWORD capability = 1;
        EXPECT_HRESULT_SUCCEEDED(decoder->QueryCapability(stream.get(), &capability));
        EXPECT_EQ(capability, 0u);
        std::vector<std::uint32_t> pixels;
        int width = 0;
        int height = 0;
        // The thumbnail provider must report the same code as the decoder for the same bytes.
        EXPECT_EQ(thumbnail(c.file, 96, &pixels, &width, &height), c.initialize);
    }
    std::vector<std::uint32_t> pixels;
    int width = 0;
    int height = 0;
    // The header is complete here, but a width of 0 leaves no picture to show, so the code differs
    // from that of a header cut short.
    EXPECT_EQ(thumbnail(fixture::brush(0, 5, ""), 96, &pixels, &width, &height), WINCODEC_ERR_BADIMAGE);

    // Rectangles outside the frame and buffers too small.
    std::mt19937 rng(1);
    const std::string file = fixture::random_picture(20, 4, rng).brush();
    com<IStream> stream;
    *stream.put() = new trickle_stream(file, 0);
    com<IWICBitmapDecoder> decoder;
    ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put()));
    // CreateDecoderFromStream has already initialized this decoder, and a second Initialize is
    // refused even with the same stream.
    EXPECT_EQ(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand), WINCODEC_ERR_WRONGSTATE);
    com<IWICBitmapFrameDecode> frame;
    ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));
    BYTE out[64];
    // Columns 15 to 20 of a picture whose last column is 19: 15 + 6 = 21 passes the width of 20 by
    // one.
    const WICRect outside{15, 0, 6, 1};
    EXPECT_EQ(frame->CopyPixels(&outside, 3, sizeof out, out), E_INVALIDARG);
    // A row of 20 pixels takes (20 + 7) / 8 = 3 bytes and four rows take 12. A stride of 2 and a
    // buffer of 11 each fall short by one, while 3 and 12 are exactly enough.
    EXPECT_EQ(frame->CopyPixels(nullptr, 2, sizeof out, out), WINCODEC_ERR_INSUFFICIENTBUFFER);
    EXPECT_EQ(frame->CopyPixels(nullptr, 3, 11, out), WINCODEC_ERR_INSUFFICIENTBUFFER);
    EXPECT_HRESULT_SUCCEEDED(frame->CopyPixels(nullptr, 3, 12, out));
}

// The same decoding from a single-threaded apartment and from a
// multithreaded one, each on a thread of its own.
TEST_F(Wic, BothApartments)
{
    std::mt19937 rng(4);
    const fixture::Picture picture = fixture::random_picture(77, 9, rng);
    for (DWORD model : {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED}) {
        // A thread keeps the apartment it was initialized with, and the test's own is already
        // multithreaded, so each model gets a new thread. It is joined at once, which keeps the
        // captured references valid.
        std::thread([&] {
            ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, model));
            {
                // This inner block ends before CoUninitialize, so the COM pointers in it are
                // released while the apartment still exists. The thread makes its own factory
                // because the fixture's belongs to the test thread's apartment.
                com<IWICImagingFactory> own;
                ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                                          IID_IWICImagingFactory, own.put_void()));
                com<IStream> stream;
                *stream.put() = new trickle_stream(picture.brush(), 7);
                com<IWICBitmapDecoder> decoder;
                ASSERT_HRESULT_SUCCEEDED(own->CreateDecoder(brush_container_format, nullptr, decoder.put()));
                ASSERT_HRESULT_SUCCEEDED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand));
                com<IWICBitmapFrameDecode> frame;
                ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));
                expect_pixels(frame.get(), picture);
                std::vector<std::uint32_t> pixels;
                int width = 0;
                int height = 0;
                EXPECT_HRESULT_SUCCEEDED(thumbnail(picture.brush(), 32, &pixels, &width, &height)) << "model " << model;
            }
            CoUninitialize();
        }).join();
    }
}

// Four threads on one decoder and one frame, each reading rows in its own
// order: every row right, the stream shared.
TEST_F(Wic, FourThreadsOnOneDecoder)
{
    std::mt19937 rng(6);
    const fixture::Picture picture = fixture::random_picture(333, 64, rng);
    com<IStream> stream;
    *stream.put() = new trickle_stream(picture.brush(), 7);
    com<IWICBitmapDecoder> decoder;
    ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoder(brush_container_format, nullptr, decoder.put()));
    ASSERT_HRESULT_SUCCEEDED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand));
    com<IWICBitmapFrameDecode> frame;
    ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));
    // The threads only count errors, and the single check comes after they have ended. Atomic
    // because all four may add to it at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The same multithreaded apartment as the test's thread, so frame can be called
            // directly through the shared pointer.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Holds the widest row: (333 + 7) / 8 = 42 bytes. Rectangles that start further right
            // need no more.
            BYTE row[42];
            for (int round = 0; round < 20; ++round)
                for (int i = 0; i < picture.height; ++i) {
                    // Odd threads go from the bottom up. Even ones step by 7 rows and wrap round;
                    // since 7 and 64 share no factor, each row still comes once a round. For
                    // thread 0, i = 10 gives 70 % 64 = 6.
                    const int y = t % 2 ? picture.height - 1 - i : (i * 7 + t) % picture.height;
                    // Shifts the start with the thread and the round, from 0 up to 3 * 5 + 19 =
                    // 34, so the rows are read at every bit offset within a byte.
                    const int x = (t * 5 + round) % 50;
                    const WICRect rect{x, y, picture.width - x, 1};
                    if (FAILED(frame->CopyPixels(&rect, sizeof row, sizeof row, row))) {
                        ++wrong;
                        // After a failed call the buffer holds nothing to compare, so the row
                        // counts as a single error.
                        continue;
                    }
                    for (int u = 0; u < rect.Width; ++u)
                        if ((((row[u / 8] >> (7 - u % 8)) & 1) != 0) != fixture::white(picture, x + u, y))
                            ++wrong;
                }
            CoUninitialize();
        });
    // The threads use the locals of this test by reference, so they must end before it does and
    // before wrong is read.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

// The registry keys and values the DLL writes, under a root.
struct key_check {
    // A path below the root and without it, so that the same entries can be looked up for the user
    // and for the machine.
    const wchar_t* key;
    const wchar_t* value;  // nullptr: the key itself
};
// One table serves both the check after registering and the one after unregistering. The class
// identities are joined in as text, so the TEXT macros must spell the same GUIDs as the binary
// constants. A key the DLL newly writes needs an entry here to be covered.
const key_check registered[] = {
    {L"Software\\Classes\\CLSID\\" BRUSH_DECODER_CLSID_TEXT L"\\InprocServer32", nullptr},
    {L"Software\\Classes\\CLSID\\" BRUSH_DECODER_CLSID_TEXT L"\\Patterns\\0", nullptr},
    {L"Software\\Classes\\CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\" BRUSH_DECODER_CLSID_TEXT, nullptr},
    {L"Software\\Classes\\CLSID\\" BRUSH_THUMBNAIL_CLSID_TEXT L"\\InprocServer32", nullptr},
    {L"Software\\Classes\\.brush\\ShellEx\\{E357FCCD-A995-4576-B01F-234630154E96}", nullptr},
    {L"Software\\Classes\\.brush", L"PerceivedType"},
    {L"Software\\Classes\\.brush", L"Content Type"},
    {L"Software\\Classes\\MIME\\Database\\Content Type\\image/x-brush", nullptr},
    {L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap", L".brush"},
};

// A key that can't be opened counts as absent, whatever the reason. Without a value name the open
// key is enough; with one, the query passes no buffers and only asks whether the value exists.
bool present(HKEY root, const key_check& check)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, check.key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const bool found = !check.value || RegQueryValueExW(key, check.value, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

std::wstring registered_path()
{
    wchar_t path[MAX_PATH * 4] = {};
    // A size in bytes, one character short of the zeroed array, so a terminator remains at the
    // end. When nothing is registered the path stays empty, which the caller checks for.
    DWORD size = sizeof path - sizeof(wchar_t);
    RegGetValueW(HKEY_CLASSES_ROOT, L"CLSID\\" BRUSH_DECODER_CLSID_TEXT L"\\InprocServer32", nullptr, RRF_RT_REG_SZ,
                 nullptr, path, &size);
    return path;
}

// For the user alone and for the machine: every key there after
// registering, none after unregistering, and what another program keeps
// under .brush left alone. The machine's registration is put back.
TEST_F(Wic, RegistrationLeavesNothingBehind)
{
    // Read before anything changes, because unregistering removes the key it comes from. It is
    // also the value the final check compares with.
    const std::wstring path = registered_path();
    ASSERT_FALSE(path.empty()) << "register brushwic.dll for the machine first";
    // Loaded directly, so its functions can still be called while the DLL is not registered.
    HMODULE dll = LoadLibraryW(path.c_str());
    ASSERT_NE(dll, nullptr);
    using install_function = HRESULT(STDAPICALLTYPE*)(BOOL, PCWSTR);
    using server_function = HRESULT(STDAPICALLTYPE*)();
    const auto install = reinterpret_cast<install_function>(reinterpret_cast<void*>(GetProcAddress(dll, "DllInstall")));
    const auto do_register = reinterpret_cast<server_function>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
    const auto do_unregister = reinterpret_cast<server_function>(reinterpret_cast<void*>(GetProcAddress(dll, "DllUnregisterServer")));
    // Stops before the registry is touched if one of the three exports is missing.
    ASSERT_TRUE(install && do_register && do_unregister);

    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\.brush\\OpenWithProgids", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &other, nullptr),
              ERROR_SUCCESS);
    // An empty value with no type: its name alone stands for another program's entry, and must
    // survive the DLL's unregistering.
    RegSetValueExW(other, L"SomeEditor.brush", 0, REG_NONE, nullptr, 0);
    RegCloseKey(other);

    ASSERT_HRESULT_SUCCEEDED(install(TRUE, L"user"));
    for (const key_check& check : registered)
        EXPECT_TRUE(present(HKEY_CURRENT_USER, check)) << "missing after registering: " << testing::PrintToString(std::wstring(check.key));
    ASSERT_HRESULT_SUCCEEDED(install(FALSE, L"user"));
    for (const key_check& check : registered)
        EXPECT_FALSE(present(HKEY_CURRENT_USER, check)) << "left after unregistering: " << testing::PrintToString(std::wstring(check.key));
    EXPECT_TRUE(present(HKEY_CURRENT_USER, {L"Software\\Classes\\.brush\\OpenWithProgids", L"SomeEditor.brush"}));
    // Clears away the key made above for the other program, with everything under it.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\.brush");
    // Only known texts choose a place to install; another one must be refused.
    EXPECT_EQ(install(TRUE, L"nobody"), E_INVALIDARG);

    // From here on the machine's own keys change, which needs administrator rights. The loop after
    // it uses EXPECT, so a leftover key is reported without skipping the do_register that restores
    // the registration.
    ASSERT_HRESULT_SUCCEEDED(do_unregister());
    for (const key_check& check : registered)
        EXPECT_FALSE(present(HKEY_LOCAL_MACHINE, check)) << "left after unregistering: " << testing::PrintToString(std::wstring(check.key));
    ASSERT_HRESULT_SUCCEEDED(do_register());
    for (const key_check& check : registered)
        EXPECT_TRUE(present(HKEY_LOCAL_MACHINE, check)) << "missing after registering: " << testing::PrintToString(std::wstring(check.key));
    EXPECT_EQ(registered_path(), path);
    // The function pointers above point into the DLL, so it is let go only after the last call
    // through them.
    FreeLibrary(dll);
}

}  // namespace
