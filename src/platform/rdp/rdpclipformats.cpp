/*
 * Converts between Qt's strings and images and the byte layouts of the three clipboard formats.
 * The functions share no state, so they can run on the channel's thread or on a pool thread.
 * Numbers in the binary formats pass through small little-endian helpers. The decoders compare
 * lengths and header values with the data at hand before using them, and give an empty string or a
 * null image when they do not fit. Bitmaps are decoded by Qt's BMP reader, once a file header has
 * been put in front.
 */
#include "rdpclipformats.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>

#include <cstring>

namespace qm::rdp::clip {

namespace {

// 67,108,864 pixels: a bitmap of 8192 by 8192 just fits, which is 256 MiB at four bytes each.
constexpr qint64 kMaxPixels = 64LL * 1024 * 1024;

void Put16(QByteArray& b, uint16_t v)
{
    b.append(char(v & 0xFF)).append(char(v >> 8));
}
void Put32(QByteArray& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xFF));
}
// The caller makes sure that four bytes exist at this position. The cast to an unsigned byte keeps
// values above 0x7F from being sign-extended into the higher bits.
uint32_t Get32(const QByteArray& b, qsizetype at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + i]);
    return v;
}
uint16_t Get16(const QByteArray& b, qsizetype at)
{
    return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}

// One "Name:number" field of the HTML header; -1 when missing.
qint64 HeaderNumber(const QByteArray& header, const char* name)
{
    const QByteArray key = QByteArray(name) + ':';
    const qsizetype at = header.indexOf(key);
    if (at < 0) return -1;
    qsizetype i = at + key.size();
    qint64 v = 0;
    int digits = 0;
    // Twelve digits at most, so the value cannot overflow whatever the header says.
    while (i < header.size() && header[i] >= '0' && header[i] <= '9' && digits < 12) {
        v = v * 10 + (header[i] - '0');
        ++i;
        ++digits;
    }
    // A sign is not a digit, so "StartHTML:-1" also ends here as -1, the same as a missing field.
    return digits ? v : -1;
}

}  // namespace

QByteArray TextToUnicode(const QString& text)
{
    QString t = text;
    // Folding CRLF to LF first keeps an existing pair from turning into CR CR LF: "a\r\nb\nc"
    // becomes "a\r\nb\r\nc".
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    QByteArray out(reinterpret_cast<const char*>(t.utf16()), t.size() * 2);
    // Two zero bytes make one UTF-16 terminator, so "ab" gives six bytes and an empty text two.
    out.append('\0').append('\0');
    return out;
}

QString UnicodeToText(const QByteArray& data)
{
    // An odd last byte is ignored.
    const qsizetype units = data.size() / 2;
    QString t(units, Qt::Uninitialized);
    qsizetype n = 0;
    for (; n < units; ++n) {
        const char16_t u = char16_t(uint8_t(data[2 * n]) | (uint8_t(data[2 * n + 1]) << 8));
        if (u == 0) break;
        t[n] = QChar(u);
    }
    // Ends the text at the first NUL, or after the last full unit when there is none.
    t.truncate(n);
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return t;
}

QByteArray HtmlToCfHtml(const QString& html)
{
    const QByteArray body = html.toUtf8();
    // Text that already has an html tag is sent as it is; anything else is wrapped in a minimal
    // document.
    const bool whole = html.contains(
        QRegularExpression(QStringLiteral("<html[\\s>]"), QRegularExpression::CaseInsensitiveOption));
    const QByteArray pre = whole ? QByteArray() : QByteArray("<html><body>\r\n");
    const QByteArray post = whole ? QByteArray() : QByteArray("\r\n</body></html>");
    const QByteArray startMark("<!--StartFragment-->"), endMark("<!--EndFragment-->");
    // Fixed-width numbers: the header's length does not depend on them.
    const char* format =
        "Version:0.9\r\nStartHTML:%010d\r\nEndHTML:%010d\r\nStartFragment:%010d\r\nEndFragment:%010d\r\n";
    // Offsets count UTF-8 bytes from the start of the header, so its length is measured first:
    // 105. For the body "hi", StartHTML is 105, StartFragment 105 + 14 + 20 = 139, EndFragment 141
    // and EndHTML 141 + 18 + 16 = 175. The closing NUL is not counted.
    const int headerLength = QString::asprintf(format, 0, 0, 0, 0).size();
    const int startHtml = headerLength;
    const int startFragment = startHtml + int(pre.size() + startMark.size());
    const int endFragment = startFragment + int(body.size());
    const int endHtml = endFragment + int(endMark.size() + post.size());
    QByteArray out = QString::asprintf(format, startHtml, endHtml, startFragment, endFragment).toLatin1();
    out += pre + startMark + body + endMark + post;
    out.append('\0');
    return out;
}

QString CfHtmlToHtml(const QByteArray& raw)
{
    QByteArray data = raw;
    // Cut before the offsets are checked, so that an offset pointing past the terminator is
    // refused.
    const qsizetype nul = data.indexOf('\0');
    if (nul >= 0) data.truncate(nul);
    const QByteArray header = data.left(512);
    auto slice = [&](qint64 start, qint64 end) -> QString {
        // Missing fields arrive as -1 and are refused here too.
        if (start < 0 || end < start || end > data.size()) return {};
        return QString::fromUtf8(data.mid(start, end - start));
    };
    QString html = slice(HeaderNumber(header, "StartHTML"), HeaderNumber(header, "EndHTML"));
    if (html.isEmpty())
        html = slice(HeaderNumber(header, "StartFragment"), HeaderNumber(header, "EndFragment"));
    return html;
}

QByteArray ImageToDib(const QImage& image)
{
    if (image.isNull()) return {};
    // Four bytes per pixel in both cases, so rows need no padding and each is exactly w * 4 bytes
    // long.
    const QImage img =
        image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const int w = img.width(), h = img.height();
    QByteArray out;
    out.reserve(40 + qsizetype(w) * h * 4);
    Put32(out, 40);                   // header size
    Put32(out, uint32_t(w));          // width
    Put32(out, uint32_t(h));          // height: positive, rows bottom-up
    Put16(out, 1);                    // planes
    Put16(out, 32);                   // bits per pixel
    Put32(out, 0);                    // BI_RGB
    Put32(out, uint32_t(w * h * 4));  // image size
    // The field counts pixels per metre: 72 / 0.0254 is about 2835.
    Put32(out, 2835);                 // 72 dpi
    Put32(out, 2835);
    Put32(out, 0);
    Put32(out, 0);
    // Format_(A)RGB32 rows are B,G,R,A in memory, as a 32-bit DIB wants them.
    for (int y = h - 1; y >= 0; --y) out.append(reinterpret_cast<const char*>(img.constScanLine(y)), w * 4);
    return out;
}

QImage DibToImage(const QByteArray& data)
{
    // Covers the fixed header fields read below, the last of which ends at byte 36.
    if (data.size() < 40) return {};
    const uint32_t headerSize = Get32(data, 0);
    if (headerSize < 40 || headerSize > 4096 || headerSize > uint32_t(data.size())) return {};
    const qint64 w = int32_t(Get32(data, 4));
    // Signed, because a negative height marks a bitmap stored top-down. That is accepted; a
    // negative width is not.
    const qint64 h = int32_t(Get32(data, 8));
    const uint16_t bits = Get16(data, 14);
    const uint32_t compression = Get32(data, 16);
    uint32_t colours = Get32(data, 32);
    if (w <= 0 || h == 0 || h == INT32_MIN || w * std::abs(h) > kMaxPixels) return {};
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return {};
    // Zero means a full palette at these depths, for example 256 entries at 8 bits.
    if (colours == 0 && bits <= 8) colours = 1u << bits;
    if (colours > 256) return {};
    // Counted from the start of the file built below, whose own header takes 14 bytes. An 8-bit
    // bitmap with a 40-byte header and a full palette starts its pixels at 14 + 40 + 1024 = 1078.
    qint64 offset = 14 + qint64(headerSize) + qint64(colours) * 4;
    if (compression == 3 && headerSize == 40) offset += 12;  // BI_BITFIELDS masks after the header
    // Uncompressed pixels must all be there (the reader would make up the missing rows).
    if (compression == 0 || compression == 3) {
        // Rows are padded to four bytes: 3 pixels at 24 bits are 9 bytes of colour but take (72 +
        // 31) / 32 * 4 = 12.
        const qint64 stride = ((w * bits + 31) / 32) * 4;
        if (offset - 14 + stride * std::abs(h) > data.size()) return {};
    }
    // The file header the BMP reader wants in front.
    QByteArray file;
    file.reserve(14 + data.size());
    file.append("BM", 2);
    Put32(file, uint32_t(14 + data.size()));
    Put32(file, 0);
    Put32(file, uint32_t(offset));
    file.append(data);
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "BMP");
    QImage image = reader.read();
    // A 32-bit bitmap's fourth byte is rarely an alpha: keep it opaque unless it says otherwise.
    if (!image.isNull() && image.hasAlphaChannel() && bits == 32 && compression == 0) {
        // With every alpha byte at zero the picture would be fully transparent. One other value is
        // enough to keep the channel, so the scan stops there.
        bool anyAlpha = false;
        for (int y = 0; y < image.height() && !anyAlpha; ++y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(row[x]) != 0) {
                    anyAlpha = true;
                    break;
                }
        }
        if (!anyAlpha) image = image.convertToFormat(QImage::Format_RGB32);
    }
    return image;
}

}  // namespace qm::rdp::clip
