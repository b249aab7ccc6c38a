#pragma once
// The face of the SVG module (qm_svg), loaded at run time the first time a picture is drawn
// from its SVG (the pictures of the sign-in window come drawn at build time; see prerendered.h).
#include <QPainter>
#include <QRectF>
#include <QSize>
#include <QString>

#define QM_SVG_MODULE_FILE "qm_svg.so"

// A parsed picture (null when `resource` is no valid SVG), its nominal size, drawing it
// stretched onto `target`, and its release.
using qm_svg_open_fn = void* (*)(const QString& resource);
using qm_svg_default_size_fn = void (*)(void* picture, QSize* size);
using qm_svg_render_fn = void (*)(void* picture, QPainter* painter, const QRectF& target);
using qm_svg_close_fn = void (*)(void* picture);
