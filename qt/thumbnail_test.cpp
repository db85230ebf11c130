// KDE's thumbnail creator driven as Dolphin drives it: KIO's preview job,
// which runs the thumbnail worker, which loads the creator and the image
// plugin from the build's plugin folder (QT_PLUGIN_PATH, set by ctest) and
// knows the type from the build's MIME database: the environment that main()
// sets passes to the worker.
#include <gtest/gtest.h>

#include <KFileItem>
#include <KIO/PreviewJob>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>

#include <string>

#include "brush_fixture.h"

namespace {

struct outcome {
    bool made = false;
    QImage image;
};

outcome preview(const QString& path, QSize size)
{
    KFileItemList items{KFileItem(QUrl::fromLocalFile(path))};
    const QStringList plugins{QStringLiteral("brush_thumbnail")};
    auto* job = new KIO::PreviewJob(items, size, &plugins);
    job->setIgnoreMaximumSize(true);
    outcome result;
    QEventLoop loop;
    QObject::connect(job, &KIO::PreviewJob::gotPreview, [&](const KFileItem&, const QPixmap& pixmap) {
        result.made = true;
        result.image = pixmap.toImage();
    });
    QObject::connect(job, &KJob::result, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    return result;
}

QString scratch_file(const char* name, const std::string& content)
{
    QDir().mkpath(SCRATCH);
    const QString path = QString(SCRATCH) + "/" + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content.data(), static_cast<qint64>(content.size()));
    return path;
}

// Every pixel of the thumbnail, as grey.
bool all_grey(const QImage& image, int grey)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) != grey)
                return false;
    return true;
}

// By name and by content (no extension); the largest image, header only,
// white; a wide image keeps its shape.
TEST(KdeThumbnail, PreviewJobMakesThumbnails)
{
    struct case_t {
        const char* name;
        std::string file;
        QSize size;
        int grey;
    };
    const case_t cases[] = {
        {"black.brush", fixture::brush(640, 640, std::string(640 / 8 * 640, '\0')), {128, 128}, 0},
        {"black-by-content", fixture::brush(640, 640, std::string(640 / 8 * 640, '\0')), {128, 128}, 0},
        {"largest.brush", fixture::brush(65535, 65535, ""), {256, 256}, 255},
        {"wide.brush", fixture::brush(1024, 256, ""), {256, 64}, 255},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = preview(scratch_file(c.name, c.file), QSize(c.size.width(), c.size.width()));
        ASSERT_TRUE(o.made);
        EXPECT_EQ(o.image.size(), c.size);
        EXPECT_TRUE(all_grey(o.image, c.grey));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // No display needed; thumbnails cached in the scratch folder.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_PLUGIN_PATH", PLUGIN_DIR);
    qputenv("XDG_DATA_DIRS", XDG_DIR ":/usr/local/share:/usr/share");
    qputenv("XDG_CACHE_HOME", SCRATCH "/cache");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
