#pragma once
// The clipboard formats as they travel to and from the remote desktop: Unicode text (UTF-16LE,
// CRLF line ends, NUL-terminated), "HTML Format" (UTF-8 with a header of byte offsets) and device
// independent bitmaps (a BITMAPINFOHEADER and the pixels, bottom-up). Everything from the remote
// side is outside input: malformed data gives an empty result.
#include <QByteArray>
#include <QImage>
#include <QString>

namespace qm::rdp::clip {

QByteArray TextToUnicode(const QString& text);
QString UnicodeToText(const QByteArray& data);

QByteArray HtmlToCfHtml(const QString& html);
// The HTML document of a "HTML Format" item (its fragment when the document part is missing).
QString CfHtmlToHtml(const QByteArray& data);

// 32 bits per pixel, no compression; an image with alpha keeps it in the fourth byte.
QByteArray ImageToDib(const QImage& image);
// Null for anything that is not a plausible bitmap, or one larger than 64 million pixels.
QImage DibToImage(const QByteArray& data);

}  // namespace qm::rdp::clip
