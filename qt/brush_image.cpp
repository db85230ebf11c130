// A Qt image-format plugin for brush images, so that every Qt program that
// opens pictures through QImageReader (KDE's viewers and file dialogs
// among them) opens them. One source for Qt 5 and Qt 6.
//
// It runs inside someone else's process: it never exits, aborts or throws
// (it is built without exceptions, and its own allocations report
// failure), reports every failure as read() returning false with the
// command's message logged under the category "brushconv.qt", and keeps
// its memory in proportion to the picture it makes:
//
// - At full size the picture is Format_Mono, each row the file's bits with
//   the pad bits cleared (colour 0 black, 1 white): an eighth of a byte
//   per pixel.
// - At a ScaledSize the picture is made while decoding, never at full size
//   first: Format_Grayscale8, each pixel the rounded share of white among
//   the image pixels it covers, reduced row by row (brush_reducer.h) with
//   two numbers per picture column. A size larger than the image repeats
//   its pixels.
// - A picture of more than max_pixels pixels is refused; under Qt 6 so is
//   one over QImageReader's allocation limit.
// - Data that ends early leaves the rest of the picture white, as the
//   command does.
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QIODevice>
#include <QLoggingCategory>
#include <QSize>
#include <QVariant>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "brush_decoder.h"
#include "brush_reducer.h"

namespace {

Q_LOGGING_CATEGORY(brush_log, "brushconv.qt", QtWarningMsg)

// The largest picture made, as the viewer loader's: 16384 x 16384 pixels,
// 32 MiB at full size.
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 28;

// Whether the device's first bytes are a brush file's (brush_looks_like),
// read without taking any of them.
bool looks_like_brush(QIODevice* device)
{
    if (!device || !device->isReadable())
        return false;
    const QByteArray head = device->peek(brush_header_bytes);
    return head.size() == brush_header_bytes &&
           brush_looks_like(reinterpret_cast<const unsigned char*>(head.constData()));
}

class brush_handler : public QImageIOHandler {
public:
    bool canRead() const override;
    bool read(QImage* image) override;
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;

private:
    QSize scaled_size_;

    QSize header_size() const;
    QSize picture_size(QSize full) const;
};

bool brush_handler::canRead() const
{
    if (looks_like_brush(device())) {
        setFormat("brush");
        return true;
    }
    // Named a brush file, or asked for as one: whatever the command
    // converts opens, and anything else fails in read() with its message.
    return format() == "brush" && device() && device()->isReadable();
}

bool brush_handler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat || option == ScaledSize;
}

// The size in the header, read without taking any of it; invalid when the
// header is not one.
QSize brush_handler::header_size() const
{
    if (!device())
        return {};
    const QByteArray head = device()->peek(6);
    if (head.size() != 6 || head[0] != '\x01' || head[1] != '\x00')
        return {};
    const auto byte = [&head](int i) { return static_cast<int>(static_cast<unsigned char>(head[i])); };
    return {byte(2) << 8 | byte(3), byte(4) << 8 | byte(5)};
}

// The size of the picture made of an image of size full.
QSize brush_handler::picture_size(QSize full) const
{
    return scaled_size_.isValid() && !scaled_size_.isEmpty() ? scaled_size_ : full;
}

QVariant brush_handler::option(ImageOption option) const
{
    if (option == Size) {
        const QSize size = header_size();
        return size.isValid() ? QVariant(size) : QVariant();
    }
    if (option == ImageFormat) {
        const QSize size = header_size();
        if (!size.isValid())
            return QVariant();
        return static_cast<int>(picture_size(size) == size ? QImage::Format_Mono : QImage::Format_Grayscale8);
    }
    if (option == ScaledSize)
        return scaled_size_;
    return QVariant();
}

void brush_handler::setOption(ImageOption option, const QVariant& value)
{
    if (option == ScaledSize)
        scaled_size_ = value.toSize();
}

// One read in progress: the decoder, the picture and, at another size, the
// reducer that makes it.
struct reading {
    brush_decoder decoder;
    QImage* image = nullptr;
    bool full_size = true;
    int out_width = 0;
    int out_height = 0;
    int out_row = 0;  // full-size picture rows complete
    brush_reducer reducer;
};

bool fail(const char* message)
{
    qCWarning(brush_log, "%s", message);
    return false;
}

bool start_picture(reading& r, QSize asked, QImage* image)
{
    const int width = r.decoder.width();
    const int height = r.decoder.height();
    if (width == 0 || height == 0) {
        qCWarning(brush_log, "the brush image is %d x %d pixels: there is nothing to show", width, height);
        return false;
    }
    r.out_width = asked.isValid() && !asked.isEmpty() ? asked.width() : width;
    r.out_height = asked.isValid() && !asked.isEmpty() ? asked.height() : height;
    r.full_size = r.out_width == width && r.out_height == height;
    if (static_cast<std::uint64_t>(r.out_width) * static_cast<std::uint64_t>(r.out_height) > max_pixels) {
        qCWarning(brush_log,
                  "a %d x %d brush image is too large to read at %d x %d: this plugin makes pictures of "
                  "at most %llu pixels; ask for a smaller size",
                  width, height, r.out_width, r.out_height, static_cast<unsigned long long>(max_pixels));
        return false;
    }
    if (!r.full_size && !r.reducer.start(width, height, r.out_width, r.out_height))
        return fail("not enough memory to read a brush image");
    const QImage::Format format = r.full_size ? QImage::Format_Mono : QImage::Format_Grayscale8;
    const QSize size(r.out_width, r.out_height);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Refuses a picture over QImageReader's allocation limit, which Qt 6.4
    // counts at four bytes a pixel whatever the format.
    if (!QImageIOHandler::allocateImage(size, format, image)) {
        qCWarning(brush_log,
                  "cannot make a %d x %d picture of a brush image: it is over QImageReader's allocation "
                  "limit of %d MiB, or there is not enough memory",
                  r.out_width, r.out_height, QImageReader::allocationLimit());
        return false;
    }
#else
    *image = QImage(size, format);
    if (image->isNull()) {
        qCWarning(brush_log, "not enough memory for a %d x %d picture of a brush image", r.out_width,
                  r.out_height);
        return false;
    }
#endif
    if (r.full_size)
        image->setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    r.image = image;
    return true;
}

// A full-size row with its pad bits cleared.
void clear_pad(unsigned char* line, int width)
{
    if (width % 8 != 0)
        line[width / 8] = static_cast<unsigned char>(line[width / 8] & (0xff << (8 - width % 8)));
}

// Full-size picture rows from out_row on are white: what a file cut short
// shows.
void finish_white(reading& r)
{
    for (; r.out_row < r.out_height; ++r.out_row) {
        unsigned char* line = r.image->scanLine(r.out_row);
        std::memset(line, 0xff, static_cast<std::size_t>(r.out_width + 7) / 8);
        clear_pad(line, r.out_width);
    }
}

// Writes each picture row the reducer has complete: at another size, a
// picture taller than the image repeats an image row in several.
void take_reduced(reading& r)
{
    while (r.reducer.row_ready())
        r.reducer.write_row(r.image->scanLine(r.reducer.rows_out()));
}

// Takes the row just decoded into the picture.
void add_row(reading& r)
{
    if (r.full_size) {
        const int width = r.decoder.width();
        unsigned char* line = r.image->scanLine(r.out_row);
        std::memcpy(line, r.decoder.row(), static_cast<std::size_t>(width + 7) / 8);
        clear_pad(line, width);
        ++r.out_row;
        return;
    }
    r.reducer.add_row(r.decoder.row());
    take_reduced(r);
}

// No more rows come (the last one has, or the input has ended and the row
// in progress has been taken): every image row not taken is white.
void finish_rest(reading& r)
{
    if (r.full_size) {
        finish_white(r);
        return;
    }
    r.reducer.end_input();
    take_reduced(r);
}

bool brush_handler::read(QImage* image)
{
    QIODevice* in = device();
    if (!image || !in || !in->isReadable())
        return fail("no brush image to read: the device is not open for reading");

    auto r = std::unique_ptr<reading>(new (std::nothrow) reading);
    if (!r)
        return fail("not enough memory to read a brush image");
    QImage picture;
    unsigned char buffer[65536];
    qint64 have = 0;
    qint64 at = 0;
    bool ended = false;
    for (;;) {
        brush_decoder::event event;
        if (!ended) {
            if (at == have) {
                have = in->read(reinterpret_cast<char*>(buffer), sizeof buffer);
                at = 0;
                if (have < 0) {
                    qCWarning(brush_log, "cannot read the brush image: %s", qUtf8Printable(in->errorString()));
                    return false;
                }
                if (have == 0) {
                    ended = true;
                    continue;
                }
            }
            std::size_t used = 0;
            event = r->decoder.feed(buffer + at, static_cast<std::size_t>(have - at), &used);
            at += static_cast<qint64>(used);
        } else {
            event = r->decoder.finish();
        }
        switch (event) {
        case brush_decoder::event::need_more:
            break;
        case brush_decoder::event::header:
            if (!start_picture(*r, scaled_size_, &picture))
                return false;
            break;
        case brush_decoder::event::row:
            add_row(*r);
            if (ended) {
                finish_rest(*r);
                *image = picture;
                return true;
            }
            break;
        case brush_decoder::event::done:
            finish_rest(*r);
            *image = picture;
            return true;
        case brush_decoder::event::error:
            return fail(brush_error_message(r->decoder.error()));
        }
    }
}

class brush_plugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "brush.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override;
};

QImageIOPlugin::Capabilities brush_plugin::capabilities(QIODevice* device, const QByteArray& format) const
{
    if (format == "brush")
        return CanRead;
    if (!format.isEmpty())
        return {};
    return looks_like_brush(device) ? CanRead : Capabilities();
}

QImageIOHandler* brush_plugin::create(QIODevice* device, const QByteArray& format) const
{
    auto* handler = new (std::nothrow) brush_handler;
    if (handler) {
        handler->setDevice(device);
        handler->setFormat(format);
    }
    return handler;
}

}  // namespace

#include "brush_image.moc"
