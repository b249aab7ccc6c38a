#pragma once
// The SVG pictures drawn at build time (resources/prerender.cpp) at the pixel sizes the windows
// show them at on screens of 100 % and 200 %: shown as they are, with no SVG parsed or drawn.
#include <QImage>
#include <QSize>
#include <QString>

namespace qm {

namespace prerendered {

struct Picture {
    const char* resource;  // the SVG it was drawn from, ":/images/....svg"
    QSize nominal;         // the picture's logical size
    QSize pixels;          // this drawing's size
    const char* argb;      // premultiplied ARGB32, pixels.width() * pixels.height() words
};

// In the generated source.
extern const Picture kPictures[];
extern const int kPictureCount;

}  // namespace prerendered

// The logical size of a picture drawn at build time; empty when `resource` has none.
QSize PrerenderedNominalSize(const QString& resource);

// The build-time drawing of `resource` at exactly `pixels`, sharing the program's memory (no
// copy); a null image when there is none of that size.
QImage PrerenderedImage(const QString& resource, QSize pixels);

}  // namespace qm
