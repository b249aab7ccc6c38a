/*
 * Cuts a URL into request fields and a body into lines by scanning for separators. Nothing is
 * validated or percent-decoded and no failure is reported, so odd input still yields a target,
 * possibly with an empty host. The two functions share no state.
 */
#include "webfetch_parse.h"

namespace qm {

WebFetchTarget ParseWebFetchURL(const QString& u)
{
    WebFetchTarget t;
    // Only the first five characters of the scheme count; ASCII case is ignored.
    static const char kHttps[] = "https";
    // The length test also guards the indexing below: a shorter string skips the loop and gets
    // port 80.
    bool https = u.size() >= 5;
    for (int i = 0; https && i < 5; ++i) {
        const char16_t c = u.at(i).unicode();
        const char16_t lower = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
        https = lower == char16_t(kHttps[i]);
    }
    t.UseSSL = https;
    t.ServerPort = https ? QStringLiteral("443") : QStringLiteral("80");

    qsizetype hostStart = 0;
    qsizetype pathStart = -1;
    const qsizetype sep = u.indexOf(QStringLiteral("://"));
    if (sep >= 0) {
        hostStart = sep + 3;
        pathStart = u.indexOf(u'/', hostStart);
    } else {
        pathStart = u.indexOf(u'/');
    }
    QString host;
    QString path;
    if (pathStart >= 0) {
        // Without "://" a "/" may stand before the host start; the host is then empty.
        host = pathStart > hostStart ? u.mid(hostStart, pathStart - hostStart) : QString();
        path = u.mid(pathStart);
    } else {
        host = u.mid(hostStart);
        path = QStringLiteral("/");
    }
    t.ServerAddr = host;
    t.Method = QStringLiteral("GET");
    t.Host = host;
    t.FileName = path;
    t.Agent = QStringLiteral("Tarnwick");
    return t;
}

QStringList SplitBodyLines(const QByteArray& body)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = body.size();
    qsizetype i = 0;
    while (i < n) {
        const char c = body.at(i);
        if (c == '\r' || c == '\n') {
            lines << QString::fromLatin1(body.constData() + start, i - start);
            // CR LF is consumed as one break, so "a\r\n\r\nb" gives "a", "" and "b"; the bounds
            // test covers a CR as last byte.
            i += (c == '\r' && i + 1 < n && body.at(i + 1) == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // A body ending in a break adds no empty last line, and an empty body gives an empty list.
    if (start < n) lines << QString::fromLatin1(body.constData() + start, n - start);
    return lines;
}

}  // namespace qm
