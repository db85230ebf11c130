// A plain Qt program reading a picture through QImageReader, for checking
// the installed plugin from outside and for measuring it: whatever plugins
// Qt itself finds, nothing of the build's.
//
//   qtN_read FILE            the picture at full size as a raw PBM image
//   qtN_read FILE WxH        the picture at W x H as a raw PGM image
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FILE [WIDTHxHEIGHT]\n", argv[0]);
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    if (argc == 3) {
        int width = 0;
        int height = 0;
        if (std::sscanf(argv[2], "%dx%d", &width, &height) != 2) {
            std::fprintf(stderr, "%s: not a size: %s\n", argv[0], argv[2]);
            return 2;
        }
        reader.setScaledSize(QSize(width, height));
    }
    QImage image;
    if (!reader.read(&image)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], qPrintable(reader.errorString()));
        return 1;
    }
    const bool bits = image.format() == QImage::Format_Mono;
    if (!bits)
        image = image.convertToFormat(QImage::Format_Grayscale8);
    std::printf(bits ? "P4\n%d %d\n" : "P5\n%d %d\n255\n", image.width(), image.height());
    const int row_bytes = bits ? (image.width() + 7) / 8 : image.width();
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        for (int i = 0; i < row_bytes; ++i) {
            // In a PBM image a set bit is black; in Format_Mono, as the
            // plugin makes it, colour 1 is white. Pad bits come out clear.
            int byte = bits ? static_cast<uchar>(~line[i]) : line[i];
            if (bits && i == row_bytes - 1 && image.width() % 8)
                byte &= 0xff << (8 - image.width() % 8);
            std::putchar(byte);
        }
    }
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
