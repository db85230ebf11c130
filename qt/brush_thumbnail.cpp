// KDE's thumbnail creator for brush images. KIO's generic image creator
// reads a picture at full size and shrinks it afterwards, which for a
// 16384 x 16384 brush file means most of a gigabyte in the thumbnail
// worker; this one asks the image plugin for the thumbnail's size, which
// the plugin makes while decoding in the memory of the thumbnail.
#include <KIO/ThumbnailCreator>
#include <KPluginFactory>

#include <QImage>
#include <QImageReader>
#include <QSize>

namespace {

class brush_thumbnail : public KIO::ThumbnailCreator {
    Q_OBJECT

public:
    brush_thumbnail(QObject* parent, const QVariantList& args) : KIO::ThumbnailCreator(parent, args) {}

    KIO::ThumbnailResult create(const KIO::ThumbnailRequest& request) override
    {
        QImageReader reader(request.url().toLocalFile(), "brush");
        const QSize size = reader.size();
        if (!size.isValid() || size.isEmpty())
            return KIO::ThumbnailResult::fail();
        // The image within the size asked for, its shape kept, never
        // enlarged, and at least one pixel each way.
        QSize thumbnail = size;
        if (size.width() > request.targetSize().width() || size.height() > request.targetSize().height())
            thumbnail = size.scaled(request.targetSize(), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        reader.setScaledSize(thumbnail);
        const QImage image = reader.read();
        return image.isNull() ? KIO::ThumbnailResult::fail() : KIO::ThumbnailResult::pass(image);
    }
};

}  // namespace

K_PLUGIN_CLASS_WITH_JSON(brush_thumbnail, "brush_thumbnail.json")

#include "brush_thumbnail.moc"
