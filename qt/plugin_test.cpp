// The Qt image plugin read through QImageReader, as every Qt program reads
// it, from the build's plugin folder. Compiled once for each Qt major.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtGlobal>

#include <random>
#include <string>
#include <vector>

#include "brush_fixture.h"
#include "time_limit.h"

namespace {

// Filled by capture(), which main() installs for the whole run, and emptied by read_memory(). A
// test that makes its own QImageReader does not empty it, so logged_line() and all_logged() speak
// of one read only after read_memory().
std::vector<std::string> logged;  // "category: message", this read's

// Takes the place of Qt's own handler, so messages no longer reach the terminal by themselves;
// that is why the tests stream all_logged() into their failures. The category may be null, and a
// std::string must not be made from a null pointer.
void capture(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    logged.push_back(std::string(context.category ? context.category : "") + ": " + message.toStdString());
}

// The size is passed because brush files hold zero bytes: made from the pointer alone, the array
// would end at the first of them, inside the header. The cast is for Qt 5, where the size is an
// int.
QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())); }

struct result {
    bool ok = false;
    QImage image;
};

// Reads a file from memory: by its content, or as the format given.
result read_memory(const std::string& file, const QByteArray& format = {}, QSize scaled = {})
{
    QByteArray data = bytes(file);
    // QBuffer keeps a pointer to data and does not copy it, so data is declared first and outlives
    // both the buffer and the reader.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // With an empty format Qt looks for a plugin that claims the content; with "brush" it goes by
    // the name given, which lets a test read files that detection turns down.
    QImageReader reader(&buffer, format);
    // A default QSize is -1 x -1, which is not valid, so leaving the argument out reads at full
    // size.
    if (scaled.isValid())
        reader.setScaledSize(scaled);
    // Emptied just before the read, so that what is logged afterwards comes from read() and not
    // from an earlier case.
    logged.clear();
    result r;
    r.ok = reader.read(&r.image);
    return r;
}

// Writes a file in the scratch folder for reading by its name.
QString scratch_file(const std::string& name, const std::string& content)
{
    QDir().mkpath(SCRATCH);
    const QString path = QString(SCRATCH) + "/" + QString::fromStdString(name);
    // The file is closed, and so flushed, when this object goes at the return: the caller can open
    // the path at once. A name used again is truncated, so nothing of a longer earlier file stays
    // behind.
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes(content));
    return path;
}

// A full-size picture as a raw PBM image (1 black), with its pad bits
// checked clear and its colours black and white.
std::string pbm_of(const QImage& image)
{
    EXPECT_EQ(image.format(), QImage::Format_Mono);
    EXPECT_EQ(image.colorTable(), (QVector<QRgb>{qRgb(0, 0, 0), qRgb(255, 255, 255)}));
    const int width = image.width();
    std::string out = "P4\n" + std::to_string(width) + " " + std::to_string(image.height()) + "\n";
    const int bytes_per_row = (width + 7) / 8;
    // The unused low bits of a row's last byte. For width 17 one bit of the third byte is used, so
    // pad is 0xff >> 1 = 0x7f; for width 16 there are none and pad is 0.
    const auto pad = static_cast<unsigned char>(width % 8 ? 0xff >> (width % 8) : 0);
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        EXPECT_EQ(line[bytes_per_row - 1] & pad, 0) << "pad bits set in row " << y;
        for (int i = 0; i < bytes_per_row; ++i) {
            // Colour 1 is white in the image but a set bit is black in PBM, so the bits are turned
            // over. That also sets the clear pad bits, which have to be masked out again in the
            // last byte: at width 17 a white last pixel is 0x80, turned over 0x7f, masked 0.
            auto black = static_cast<unsigned char>(~line[i]);
            if (i == bytes_per_row - 1)
                black = static_cast<unsigned char>(black & ~pad);
            out += static_cast<char>(black);
        }
    }
    return out;
}

// The values go row by row from the top, left to right, the order in which the tests list what
// they expect.
std::vector<int> greys_of(const QImage& image)
{
    EXPECT_EQ(image.format(), QImage::Format_Grayscale8);
    std::vector<int> greys;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            greys.push_back(image.constScanLine(y)[x]);
    return greys;
}

// Rows that are missing are read as white, so this makes a white image of any size from the header
// alone. With its rows, one of 65535 x 65535 would take about half a gigabyte.
std::string header_only(int width, int height) { return fixture::brush(width, height, ""); }

// The whole line has to match, category included; a message with anything added does not count.
bool logged_line(const std::string& line)
{
    for (const std::string& l : logged)
        if (l == line)
            return true;
    return false;
}

std::string all_logged()
{
    std::string all;
    for (const std::string& l : logged)
        all += l + "\n";
    return all;
}

TEST(QtPlugin, IsListedAsTheBrushFormat)
{
    // Qt takes both lists from the plugins it finds, so a failure here means that the plugin was
    // not found or does not declare itself, before any decoding is in question.
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("brush"));
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-brush"));
}

// The command's pixels, read by content, by the name *.brush, or as the
// format asked for.
TEST(QtPlugin, ReadsTheCommandsPixels)
{
    enum class how { content, name, format };
    struct case_t {
        const char* what;
        int width;
        int height;
        std::string data;
        std::string unused10;
        how by;
    };
    // A fixed seed, so a failing picture comes out the same on the next run.
    std::mt19937 rng(26);
    std::vector<case_t> cases;
    // Widths on both sides of a whole byte and of 16 bits, since brush rows are padded to 16 bits
    // and PBM rows to 8.
    for (int width : {1, 7, 8, 15, 16, 17, 33, 100})
        cases.push_back({"random", width, 5, fixture::random_picture(width, 5, rng).data, std::string(10, '\0'),
                         how::content});
    const std::string data17 = fixture::random_picture(17, 9, rng).data;
    // A row of 17 pixels takes 4 bytes, so this keeps 19: rows 0 to 3 and three bytes of row 4.
    // The next case keeps 8, exactly two rows.
    cases.push_back({"cut inside row 4", 17, 9, data17.substr(0, 4 * 4 + 3), std::string(10, '\0'), how::content});
    cases.push_back({"cut at a row's end", 17, 9, data17.substr(0, 8), std::string(10, '\0'), how::content});
    cases.push_back({"no data", 17, 9, "", std::string(10, '\0'), how::format});
    cases.push_back({"trailing bytes", 17, 9, data17 + "after the image", std::string(10, '\0'), how::content});
    // Detection by content wants the ten unused bytes to be zero, as DetectsByContentStrictly
    // checks, so such a file can be read by its name or as the format asked for, but not by
    // content.
    cases.push_back({"unused bytes not zero, by name", 17, 9, data17, "not zeroes", how::name});
    cases.push_back({"unused bytes not zero, as asked", 17, 9, data17, "not zeroes", how::format});
    cases.push_back({"by name", 33, 3, fixture::random_picture(33, 3, rng).data, std::string(10, '\0'), how::name});

    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::string file = fixture::brush(c.width, c.height, c.data, c.unused10);
        QImage image;
        if (c.by == how::name) {
            QImageReader reader(scratch_file("picture.brush", file));
            ASSERT_TRUE(reader.read(&image)) << reader.errorString().toStdString();
            EXPECT_EQ(reader.format(), "brush");
        } else {
            const result r = read_memory(file, c.by == how::format ? QByteArray("brush") : QByteArray());
            ASSERT_TRUE(r.ok) << all_logged();
            image = r.image;
        }
        EXPECT_EQ(pbm_of(image), fixture::expected_pbm(c.width, c.height, c.data));
    }
}

// Claimed by content only as the MIME type's magic claims it.
TEST(QtPlugin, DetectsByContentStrictly)
{
    const std::string zeros(10, '\0');
    struct case_t {
        const char* what;
        std::string head;
        bool brush;
    };
    const case_t cases[] = {
        {"a brush header", fixture::brush(9, 3, std::string(6, '\xff')), true},
        {"a metafile header", std::string("\x01\x00\x09\x00\x00\x03\x32\x00\x00\x00\x02\x00\x08\x00\x00\x00", 16), false},
        {"unused bytes not zero", fixture::brush(9, 3, "", "0123456789"), false},
        // A brush file of no pixels is one: read() says why it shows nothing.
        {"width 0", fixture::brush(0, 3, ""), true},
        {"height 0", fixture::brush(9, 0, ""), true},
        {"second magic byte wrong", std::string("\x01\x01\x00\x09\x00\x03", 6) + zeros, false},
        {"cut inside the header", fixture::brush(9, 3, "").substr(0, 12), false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray data = bytes(c.head);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        EXPECT_EQ(QImageReader::imageFormat(&buffer) == "brush", c.brush);
        EXPECT_EQ(buffer.pos(), 0);
    }
}

// A bad or empty header: read() fails and logs the command's message.
TEST(QtPlugin, ReportsBadHeaders)
{
    struct case_t {
        std::string file;
        std::string message;
    };
    const case_t cases[] = {
        {"", "not a brush file (bad magic number 1)"},
        {std::string("\x02\x00\x00\x08\x00\x08", 6) + std::string(10, '\0'),
         "not a brush file (bad magic number 1)"},
        {std::string("\x01\x01\x00\x08\x00\x08", 6) + std::string(10, '\0'),
         "not a brush file (bad magic number 2)"},
        {std::string("\x01\x00\x00\x08\x00", 5), "truncated header: input ends inside the width or height"},
        {fixture::brush(0, 5, ""), "the brush image is 0 x 5 pixels: there is nothing to show"},
        {fixture::brush(7, 0, ""), "the brush image is 7 x 0 pixels: there is nothing to show"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.message);
        const result r = read_memory(c.file, "brush");
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.image.isNull());
        EXPECT_TRUE(logged_line("brushconv.qt: " + c.message)) << all_logged();
    }
}

// A device open only for writing is refused before anything is read from it.
TEST(QtPlugin, RefusesADeviceNotOpenForReading)
{
    QByteArray data = bytes(fixture::brush(8, 1, "\x0f"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageReader reader(&buffer, "brush");
    logged.clear();
    QImage image;
    EXPECT_FALSE(reader.read(&image));
    EXPECT_TRUE(image.isNull());
    EXPECT_TRUE(logged_line("brushconv.qt: no brush image to read: the device is not open for reading"))
        << all_logged();
}

// At another size each pixel is the rounded share of white in its box,
// counted while decoding; a larger size repeats pixels.
TEST(QtPlugin, ScalesWhileDecoding)
{
    struct case_t {
        const char* what;
        int width;
        int height;
        std::string data;
        QSize scaled;
        std::vector<int> greys;
    };
    // A set bit is white in brush data. Halving the checks gives boxes of 2 x 2 with two white
    // pixels, 127.5 rounded up to 128. Three columns made two are split as column 0 and columns 1
    // to 2. In the cut case 3 black bytes cover row 0 and the left half of row 1; the upper right
    // box is then half white, 128, and the missing rows below give 255.
    const case_t cases[] = {
        {"checks, halved", 4, 2, std::string("\xa0\x00\x50\x00", 4), {2, 1}, {128, 128}},
        {"boxes of 1 and 2 columns", 3, 1, std::string("\x80\x00", 2), {2, 1}, {255, 0}},
        {"half white, rounded up", 3, 1, std::string("\xc0\x00", 2), {2, 1}, {255, 128}},
        {"boxes of 1 and 2 rows", 1, 3, std::string("\x80\x00\x00\x00\x00\x00", 6), {1, 2}, {255, 0}},
        {"cut inside a box", 16, 4, std::string(3, '\0'), {2, 2}, {0, 128, 255, 255}},
        {"enlarged", 2, 1, std::string("\x40\x00", 2), {4, 2}, {0, 0, 255, 255, 0, 0, 255, 255}},
        {"wider and shorter", 2, 2, std::string("\x40\x00\x80\x00", 4), {4, 1}, {128, 128, 128, 128}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const result r = read_memory(fixture::brush(c.width, c.height, c.data), "brush", c.scaled);
        ASSERT_TRUE(r.ok) << all_logged();
        EXPECT_EQ(r.image.size(), c.scaled);
        EXPECT_EQ(greys_of(r.image), c.greys);
    }
}

// The largest image: its size from the header alone, and a thumbnail of
// it white.
TEST(QtPlugin, LargestImageHeaderOnly)
{
    QByteArray data = bytes(header_only(65535, 65535));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), "brush");
    EXPECT_EQ(reader.size(), QSize(65535, 65535));
    EXPECT_EQ(reader.imageFormat(), QImage::Format_Mono);
    // Format, size and image format have been asked for by now, and the reading below still has to
    // start at the header.
    EXPECT_EQ(buffer.pos(), 0);
    reader.setScaledSize(QSize(256, 256));
    QImage image;
    ASSERT_TRUE(reader.read(&image));
    EXPECT_EQ(greys_of(image), std::vector<int>(256 * 256, 255));
}

// Pictures of more than 16384 x 16384 pixels are refused, at any size
// asked for; smaller ones of the same image are made.
TEST(QtPlugin, RefusesPicturesOverTheCap)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(0);
#endif
    const std::string over = "brushconv.qt: a 16385 x 16384 brush image is too large to read at 16385 x 16384: "
                             "this plugin makes pictures of at most 268435456 pixels; ask for a smaller size";
    result r = read_memory(header_only(16385, 16384), "brush");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(logged_line(over)) << all_logged();

    r = read_memory(header_only(65535, 65535), "brush", QSize(16385, 16385));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(logged.empty());

    r = read_memory(header_only(16384, 16384), "brush");
    EXPECT_TRUE(r.ok) << all_logged();
    EXPECT_EQ(r.image.size(), QSize(16384, 16384));
    EXPECT_EQ(r.image.pixelIndex(16383, 16383), 1);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QImageReader::setAllocationLimit(limit);
#endif
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Qt 6 refuses a picture over QImageReader's allocation limit; the same
// image at a small size is made.
TEST(QtPlugin, HonoursTheAllocationLimit)
{
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    result r = read_memory(header_only(4096, 4096), "brush");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(logged_line("brushconv.qt: cannot make a 4096 x 4096 picture of a brush image: it is over "
                            "QImageReader's allocation limit of 1 MiB, or there is not enough memory"))
        << all_logged();
    r = read_memory(header_only(4096, 4096), "brush", QSize(256, 256));
    EXPECT_TRUE(r.ok) << all_logged();
    QImageReader::setAllocationLimit(limit);
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Each test takes well under a second.
    time_limit::install(60);
    // The build's plugin first; Qt's own plugin folders after it.
    QCoreApplication::addLibraryPath(PLUGIN_DIR);
    QCoreApplication app(argc, argv);
    // Installed once Qt has started, so messages from its start still go to Qt's usual output;
    // from here on they go to logged.
    qInstallMessageHandler(capture);
    return RUN_ALL_TESTS();
}
