// Build-time tool: draws SVG pictures at fixed pixel sizes and writes them as a C++ source of
// premultiplied ARGB32 pixels, so the windows show those pictures without parsing or drawing the
// SVG at run time (and without loading the SVG library before the first window shows).
//
//   prerender OUT.cpp RESOURCE=SVG_FILE:W1xH1[,W2xH2...] ...
//
// RESOURCE is the name the program knows the picture by (":/images/banner.svg"); the first size
// is the picture's nominal (logical) size, the others are the same picture for denser screens.
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

namespace {

// One size of one picture, drawn exactly as the windows draw it straight from the SVG: the whole
// picture stretched onto the rectangle, on a transparent ground.
QImage draw(QSvgRenderer& svg, QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    svg.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    return image;
}

// The pixels as a string literal (no terminating byte is counted by the reader).
QByteArray literal(const QImage& image)
{
    QByteArray out;
    out.reserve(image.sizeInBytes() * 4 + image.height() * 4);
    static const char hex[] = "0123456789abcdef";
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = image.constScanLine(y);
        out += "    \"";
        for (qsizetype i = 0; i < qsizetype(image.width()) * 4; ++i) {
            out += "\\x";
            out += hex[line[i] >> 4];
            out += hex[line[i] & 15];
        }
        out += "\"\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: prerender OUT.cpp RESOURCE=SVG:WxH[,WxH...] ...\n");
        return 2;
    }
    QByteArray pixels, table;
    int n = 0;
    for (int i = 2; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const qsizetype eq = arg.indexOf(u'='), colon = arg.lastIndexOf(u':');
        if (eq <= 0 || colon <= eq) {
            std::fprintf(stderr, "prerender: bad argument %s\n", argv[i]);
            return 2;
        }
        const QString resource = arg.left(eq), file = arg.mid(eq + 1, colon - eq - 1);
        QSvgRenderer svg(file);
        if (!svg.isValid()) {
            std::fprintf(stderr, "prerender: %s is not a picture\n", qPrintable(file));
            return 1;
        }
        QSize nominal;
        for (const QString& sizeText : arg.mid(colon + 1).split(u',')) {
            const QStringList wh = sizeText.split(u'x');
            const QSize size(wh.value(0).toInt(), wh.value(1).toInt());
            if (wh.size() != 2 || size.isEmpty()) {
                std::fprintf(stderr, "prerender: bad size %s\n", qPrintable(sizeText));
                return 2;
            }
            if (nominal.isEmpty()) nominal = size;
            const QImage image = draw(svg, size);
            pixels +=
                "alignas(4) const char kPixels" + QByteArray::number(n) + "[] =\n" + literal(image) + ";\n";
            table += "    {\"" + resource.toUtf8() + "\", {" + QByteArray::number(nominal.width()) + ", " +
                     QByteArray::number(nominal.height()) + "}, {" + QByteArray::number(size.width()) + ", " +
                     QByteArray::number(size.height()) + "}, kPixels" + QByteArray::number(n) + "},\n";
            ++n;
        }
    }
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
    out.write(
        "// Generated at build time by resources/prerender.cpp from the SVG pictures: do not edit.\n"
        "#include \"platform/prerendered.h\"\n\n"
        "namespace {\n\n" +
        pixels + "\n}  // namespace\n\nnamespace qm::prerendered {\n\nconst Picture kPictures[] = {\n" +
        table + "};\nconst int kPictureCount = " + QByteArray::number(n) +
        ";\n\n}  // namespace qm::prerendered\n");
    return out.error() == QFile::NoError ? 0 : 1;
}
