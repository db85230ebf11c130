// KDE's thumbnail creator, compiled once for each Frameworks major built.
// Driven as Dolphin drives it: KIO's preview job, which runs the thumbnail
// worker, which loads the creator and the image plugin from the build's
// plugin folder (QT_PLUGIN_PATH, set by main) and knows the type from the
// build's MIME database: the environment that main() sets passes to the
// worker. And loaded here, in the test's own process, where a crash or
// the memory it takes shows, which the worker would hide (KIO replaces a
// worker that dies, in silence).
//
// With BRUSHCONV_INSTALLED set, the same tests take the creator, the image
// plugin and the type as the packages installed them instead: Qt's own
// plugin folder and the system's MIME database.
#include <gtest/gtest.h>

#include <KFileItem>
#include <KIO/PreviewJob>
#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <KPluginMetaData>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QPixmap>
#include <QTimer>

#include <sys/resource.h>

#include <memory>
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

bool installed() { return !qEnvironmentVariableIsEmpty("BRUSHCONV_INSTALLED"); }

QString plugin_dir()
{
    if (!installed())
        return QStringLiteral(PLUGIN_DIR);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QLibraryInfo::path(QLibraryInfo::PluginsPath);
#else
    return QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
}

// The creator as the worker makes it, asked as the worker asks it.
KIO::ThumbnailResult create(const QString& path, QSize size)
{
    const QString file = plugin_dir() + QStringLiteral("/" CREATOR);
    const KPluginMetaData metadata(file);
    const std::unique_ptr<KIO::ThumbnailCreator> creator(
        KPluginFactory::instantiatePlugin<KIO::ThumbnailCreator>(metadata).plugin);
    if (!creator) {
        ADD_FAILURE() << "the creator does not load from " << file.toStdString();
        return KIO::ThumbnailResult::fail();
    }
    return creator->create(
        KIO::ThumbnailRequest(QUrl::fromLocalFile(path), size, QStringLiteral("image/x-brush"), 1.0, 0));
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

long peak_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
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

// Files named as brush files that are none, or hold no picture: no
// thumbnail, from the worker or from the creator itself, which returns
// rather than crashing.
TEST(KdeThumbnail, BadFilesGetNone)
{
    std::string other_magic = fixture::brush(8, 8, std::string(8, '\0'));
    other_magic[0] = '\x02';
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"empty.brush", ""},
        {"other-magic.brush", other_magic},
        {"cut-header.brush", fixture::brush(8, 8, "").substr(0, 5)},
        {"no-pixels.brush", fixture::brush(0, 0, "")},
        {"no-columns.brush", fixture::brush(0, 300, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = scratch_file(c.name, c.file);
        EXPECT_FALSE(preview(path, QSize(128, 128)).made);
        EXPECT_FALSE(create(path, QSize(128, 128)).isValid());
    }
}

// The largest image at thumbnail size in the memory of the thumbnail and a
// row of counters: at full size it would be 512 MiB, more than the plugin
// makes at all.
TEST(KdeThumbnail, TheLargestImageInLittleMemory)
{
    const QString path = scratch_file("largest.brush", fixture::brush(65535, 65535, ""));
    const long before = peak_kib();
    const KIO::ThumbnailResult result = create(path, QSize(256, 256));
    ASSERT_TRUE(result.isValid());
    EXPECT_EQ(result.image().size(), QSize(256, 256));
    EXPECT_TRUE(all_grey(result.image(), 255));
    EXPECT_LT(peak_kib() - before, 16 * 1024);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // No display needed; thumbnails cached in the scratch folder.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!installed()) {
        qputenv("QT_PLUGIN_PATH", PLUGIN_DIR);
        qputenv("XDG_DATA_DIRS", XDG_DIR ":/usr/local/share:/usr/share");
    }
    qputenv("XDG_CACHE_HOME", SCRATCH "/cache");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
