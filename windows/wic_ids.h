// The identities under which the codec registers, shared by the DLL and its
// test program. Never change one: installed registrations name them.
#ifndef WINDOWS_WIC_IDS_H
#define WINDOWS_WIC_IDS_H

#include <guiddef.h>

// The brush container format, as programs ask WIC for it.
// {E43C94EA-2B4F-4B0F-AF5B-92C7CA2628FF}
inline constexpr GUID brush_container_format = {0xe43c94ea, 0x2b4f, 0x4b0f, {0xaf, 0x5b, 0x92, 0xc7, 0xca, 0x26, 0x28, 0xff}};
// The decoder's class. {B209EF23-289E-4DB7-B407-BCC18FE95798}
inline constexpr GUID brush_decoder_clsid = {0xb209ef23, 0x289e, 0x4db7, {0xb4, 0x07, 0xbc, 0xc1, 0x8f, 0xe9, 0x57, 0x98}};
// The Explorer thumbnail provider's class. {6F074BFD-001C-4D24-8243-BFF3157BE5B0}
inline constexpr GUID brush_thumbnail_clsid = {0x6f074bfd, 0x001c, 0x4d24, {0x82, 0x43, 0xbf, 0xf3, 0x15, 0x7b, 0xe5, 0xb0}};
// The vendor WIC lists the decoder under. {E9BFD762-DEF5-47CC-802B-7549557B0D20}
inline constexpr GUID brush_vendor = {0xe9bfd762, 0xdef5, 0x47cc, {0x80, 0x2b, 0x75, 0x49, 0x55, 0x7b, 0x0d, 0x20}};

#define BRUSH_DECODER_CLSID_TEXT L"{B209EF23-289E-4DB7-B407-BCC18FE95798}"
#define BRUSH_THUMBNAIL_CLSID_TEXT L"{6F074BFD-001C-4D24-8243-BFF3157BE5B0}"
#define BRUSH_CONTAINER_TEXT L"{E43C94EA-2B4F-4B0F-AF5B-92C7CA2628FF}"
#define BRUSH_VENDOR_TEXT L"{E9BFD762-DEF5-47CC-802B-7549557B0D20}"

#endif
