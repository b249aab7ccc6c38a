// A certificate's text as the user is shown it (the control's question and the session's check).
#include <QString>

#include <algorithm>

#include "rdpcert.h"

namespace qm::rdp {

QString ShownCertificateField(const QString& text, qsizetype maxLength)
{
    QString shown;
    shown.reserve(std::min(text.size(), maxLength + 1));
    for (const QChar c : text) {
        switch (c.category()) {
            case QChar::Other_Control:
            case QChar::Other_Format:
            case QChar::Other_Surrogate:
            case QChar::Other_NotAssigned:
            case QChar::Separator_Line:
            case QChar::Separator_Paragraph:
                continue;
            default:
                break;
        }
        if (shown.size() == maxLength) {
            shown.append(QChar(0x2026));  // ellipsis: there was more
            break;
        }
        shown.append(c);
    }
    return shown;
}

}  // namespace qm::rdp
