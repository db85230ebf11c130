// IWICBitmapSourceTransform, which Windows' own wincodec.h declares and
// MinGW-w64's lacks: the interface through which a program asks a decoder
// for a frame at another size or pixel format, here in the SDK's own
// layout, so that the codec and its tests build with either.
#ifndef WINDOWS_SOURCE_TRANSFORM_H
#define WINDOWS_SOURCE_TRANSFORM_H

#include <wincodec.h>

#ifdef __MINGW32__
// {3B16811B-6A43-4EC9-B713-3D5A0C13B940}
inline constexpr IID brush_iid_source_transform = {0x3b16811b, 0x6a43, 0x4ec9, {0xb7, 0x13, 0x3d, 0x5a, 0x0c, 0x13, 0xb9, 0x40}};

struct IWICBitmapSourceTransform : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT width, UINT height,
                                                 WICPixelFormatGUID* format, WICBitmapTransformOptions transform,
                                                 UINT stride, UINT size, BYTE* buffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClosestSize(UINT* width, UINT* height) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetClosestPixelFormat(WICPixelFormatGUID* format) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoesSupportTransform(WICBitmapTransformOptions transform, BOOL* supported) = 0;
};
#else
inline constexpr IID brush_iid_source_transform = IID_IWICBitmapSourceTransform;
#endif

#endif
