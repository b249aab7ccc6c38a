#pragma once
// A picture drawn from its SVG at run time, through the SVG module (loaded at the first picture,
// kept for the rest of the run), so that the program does not load the SVG library at start.
#include <QRectF>
#include <QSize>
#include <QString>

class QPainter;

namespace qm {

class SvgPicture {
public:
    explicit SvgPicture(const QString& resource);
    ~SvgPicture();
    SvgPicture(const SvgPicture&) = delete;
    SvgPicture& operator=(const SvgPicture&) = delete;

    // False when the resource is no valid SVG or the module cannot be loaded.
    bool isValid() const { return mPicture != nullptr; }
    QSize defaultSize() const;
    // The whole picture stretched onto `target`.
    void render(QPainter* painter, const QRectF& target) const;

private:
    void* mPicture = nullptr;
};

}  // namespace qm
