"""Brush images in Pillow.

Importing this package teaches Pillow the brush format (a 16-byte header,
then one bit per pixel, rows padded to 16 bits)::

    import brushconv
    from PIL import Image
    Image.open("smiley.brush").save("smiley.png")

Images open in mode "1" at full size, with the pixels that the brushconv
command converts them to; a file whose pixel data is cut short is white
from where it ends. ``Image.thumbnail`` and ``Image.draft`` make a reduced
picture in mode "L" while decoding, each pixel the share of white among the
pixels it covers, so that a thumbnail of even the largest image takes a few
MiB.

``Image.open`` takes a file for a brush image by its first 16 bytes: the
bytes 01 00, the width and height, then ten zero bytes. ``brushconv.open``
takes any file the command converts, and raises ``BrushError`` with the
command's message for any other.

Pillow refuses images of more than twice ``PIL.Image.MAX_IMAGE_PIXELS``
pixels (about 179 million, so 16384 x 16384 and larger) when they are
opened, before a thumbnail can be asked for; raise the limit, or set it to
None, to open those. Pillow cannot hold an image 0 pixels wide or high:
``Image.open`` says it cannot identify such a file, and ``brushconv.open``
returns an empty image of that size.

``convert(source, target)`` writes the command's PNG or PBM bytes for a
brush file, and ``convert_tree(source_folder, target_folder)`` does a whole
folder tree, on threads or across a Dask cluster (see brushconv.files).
"""

import builtins
import io
import os
from fractions import Fraction

from PIL import Image, ImageFile

from ._brushconv import BrushError, Decoder, header, looks_like
from .files import TreeResult, convert, convert_tree

__all__ = ["BrushError", "BrushImageFile", "TreeResult", "convert", "convert_tree", "header", "open"]

FORMAT = "BRUSH"
MIME_TYPE = "image/x-brush"
EXTENSION = ".brush"

# Bytes read from the file at a time while decoding.
_CHUNK = 1 << 16

# Pillow 10.1 and later keep an image's mode in _mode behind a read-only
# property; earlier versions (9.4, which the tests here run on) in a plain
# attribute.
_MODE_IS_PROPERTY = isinstance(getattr(Image.Image, "mode", None), property)


def _set_mode(image, mode):
    if _MODE_IS_PROPERTY:
        image._mode = mode
    else:
        image.mode = mode


def _accept(prefix):
    """Whether the first 16 bytes are a brush header, by the core's sniff,
    which the MIME type's magic is held to."""
    return looks_like(bytes(prefix[:16]))


def _row_bytes(width):
    return (width + 15) // 16 * 2


class BrushImageFile(ImageFile.ImageFile):
    """A brush image, opened by ``Image.open`` or ``brushconv.open``."""

    format = FORMAT
    format_description = "Brush bitmap"

    def _open(self):
        # brushconv.open may hand over a file positioned anywhere, such as
        # at the second of two images stored one after the other.
        start = self.fp.tell()
        try:
            width, height = header(self.fp.read(16))
        except BrushError as error:
            raise SyntaxError(str(error)) from error
        _set_mode(self, "1")
        self._size = (width, height)
        self._full_size = (width, height)
        self._drafted = False
        self._start = start
        self.tile = [("brush", (0, 0, width, height), start, (width, height, True))]

    def draft(self, mode, size):
        """Asks for the picture reduced while it decodes: mode "L", each
        pixel the share of white among the image pixels it covers, no
        smaller than size (and no larger than the image), with the image's
        shape kept. Returns (mode, box) as Pillow's other drafts do, or
        None once the image is loaded or drafted, or when neither a size
        nor mode "L" is asked for."""
        if not self.tile or self._drafted:
            return None
        if size is None:
            if mode != "L":
                return None
            out = self._full_size
        else:
            out = self._draft_size(size)
        self._drafted = True
        width, height = self._full_size
        _set_mode(self, "L")
        self._size = out
        self.tile = [("brush", (0, 0) + out, self._start, (width, height, False))]
        return self.mode, (0, 0) + out

    def _draft_size(self, size):
        width, height = self._full_size
        # The larger of the two scales that the size asks for, so that the
        # picture is at least as large as asked on both sides.
        scale = max(Fraction(size[0]) / width, Fraction(size[1]) / height)
        if scale >= 1:
            return (width, height)
        return (max(1, min(width, -(-width * scale // 1))), max(1, min(height, -(-height * scale // 1))))


class BrushDecoder(ImageFile.PyDecoder):
    """Pillow's decoder for brush images, on brushconv's decoder core. It
    reads the file itself, so that it, not Pillow, decides what the end of
    the data means: every pixel past it is white."""

    _pulls_fd = True

    def decode(self, buffer):
        width, height, packed = self.args
        out_width, out_height = self.state.xsize, self.state.ysize
        core = Decoder(width, height, out_width, out_height, packed)
        if packed:
            rawmode = ("1", _row_bytes(width), 1)
            row_size = _row_bytes(width)
        else:
            rawmode = ("L", out_width, 1)
            row_size = out_width
        self._rows_set = 0
        self._rawmode = rawmode
        self._row_size = row_size
        while self._rows_set < out_height:
            data = self.fd.read(_CHUNK)
            if not data:
                break
            data = bytes(data)
            at = 0
            while at < len(data) and self._rows_set < out_height:
                at, rows = core.feed(data, at)
                self._set_rows(rows)
        while self._rows_set < out_height:
            rows = core.finish()
            if not rows:
                break
            self._set_rows(rows)
        return -1, 0

    def _set_rows(self, rows):
        """Copies whole output rows into the image below those set so far."""
        if not rows:
            return
        count = len(rows) // self._row_size
        top, height = self.state.yoff, self.state.ysize
        # set_as_raw fills the state's extents: narrowed to these rows.
        self.state.yoff, self.state.ysize = top + self._rows_set, count
        try:
            self.set_as_raw(rows, self._rawmode)
        finally:
            self.state.yoff, self.state.ysize = top, height
        self._rows_set += count


def open(fp):
    """Opens any brush image that the brushconv command converts.

    fp is a file name (str, bytes or a path object) or a file object open
    for reading bytes. Raises BrushError with the command's message for a
    file that is not a brush image or whose header is cut short ("bad
    magic number 1", ...), with the file name, when given one, in its
    ``filename`` attribute. Unlike Image.open it takes any bytes among the
    header's ten unused ones, and a file that ends among them. Pillow's
    limit on image size (PIL.Image.MAX_IMAGE_PIXELS) holds as for
    Image.open. An image 0 pixels wide or high, which Pillow cannot open,
    comes back as an empty image of mode "1" and that size.
    """
    filename = None
    exclusive = False
    if isinstance(fp, (str, bytes, os.PathLike)):
        filename = os.fspath(fp)
        fp = builtins.open(filename, "rb")
        exclusive = True
    else:
        filename = getattr(fp, "name", None)
        if not isinstance(filename, (str, bytes)):
            filename = None
    try:
        try:
            start = fp.tell()
            fp.seek(start)
        except (AttributeError, OSError, io.UnsupportedOperation):
            # A stream that cannot seek: held in memory, as Image.open does.
            fp = io.BytesIO(fp.read())
            start = 0
        try:
            width, height = header(fp.read(16))
        except BrushError as error:
            error.filename = filename
            raise
        Image._decompression_bomb_check((width, height))
        if width == 0 or height == 0:
            empty = Image.new("1", (width, height))
            empty.format = FORMAT
            if exclusive:
                fp.close()
            return empty
        fp.seek(start)
        image = BrushImageFile(fp, filename)
        if exclusive:
            image._exclusive_fp = True
        return image
    except BaseException:
        if exclusive:
            fp.close()
        raise


Image.register_open(FORMAT, BrushImageFile, _accept)
Image.register_decoder("brush", BrushDecoder)
Image.register_extension(FORMAT, EXTENSION)
Image.register_mime(FORMAT, MIME_TYPE)
