// The clipboard items the remote desktop sends: Unicode text, "HTML Format" and bitmaps.
// fuzz-libs: qm_rdp
#include <QByteArray>
#include <QGuiApplication>

#include <cstddef>
#include <cstdint>

#include "platform/rdp/rdpclipformats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)qm::rdp::clip::UnicodeToText(bytes);
    (void)qm::rdp::clip::CfHtmlToHtml(bytes);
    const QImage image = qm::rdp::clip::DibToImage(bytes);
    if (!image.isNull()) (void)qm::rdp::clip::ImageToDib(image);
    return 0;
}
