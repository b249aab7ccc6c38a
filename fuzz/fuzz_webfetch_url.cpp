// fuzz-libs: qm_net
// The URL parser and the body splitting take whatever the callers and the service hand them: any
// text must give a target whose pieces put back together are the URL, and any body lines without
// a line break in them.
#include <cstddef>
#include <cstdint>

#include "net/webfetch_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const QString url = QString::fromUtf8(bytes);
    const qm::WebFetchTarget t = qm::ParseWebFetchURL(url);
    if (t.Host != t.ServerAddr || t.Method != QLatin1String("GET") || t.Agent != QLatin1String("Tarnwick"))
        __builtin_trap();
    if (!t.FileName.startsWith(u'/')) __builtin_trap();
    if (t.UseSSL != (t.ServerPort == QLatin1String("443"))) __builtin_trap();
    // Host and target are cut from the URL: the URL ends with host + target, unless the target
    // was supplied as "/" for a URL without one.
    if (!url.endsWith(t.ServerAddr + t.FileName) &&
        !(t.FileName == QLatin1String("/") && url.endsWith(t.ServerAddr)))
        __builtin_trap();
    if (t.ServerAddr.contains(u'/')) __builtin_trap();

    qsizetype total = 0;
    for (const QString& line : qm::SplitBodyLines(bytes)) {
        if (line.contains(u'\r') || line.contains(u'\n')) __builtin_trap();
        total += line.size();
    }
    if (total > bytes.size()) __builtin_trap();
    return 0;
}
