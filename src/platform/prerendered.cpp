#include "prerendered.h"

namespace qm {

QSize PrerenderedNominalSize(const QString& resource)
{
    for (int i = 0; i < prerendered::kPictureCount; ++i)
        if (resource == QLatin1String(prerendered::kPictures[i].resource))
            return prerendered::kPictures[i].nominal;
    return {};
}

QImage PrerenderedImage(const QString& resource, QSize pixels)
{
    for (int i = 0; i < prerendered::kPictureCount; ++i) {
        const prerendered::Picture& p = prerendered::kPictures[i];
        if (p.pixels == pixels && resource == QLatin1String(p.resource))
            return QImage(reinterpret_cast<const uchar*>(p.argb), p.pixels.width(), p.pixels.height(),
                          p.pixels.width() * 4, QImage::Format_ARGB32_Premultiplied);
    }
    return {};
}

}  // namespace qm
