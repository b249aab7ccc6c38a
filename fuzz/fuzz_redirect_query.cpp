// fuzz-libs: qm_sso
// The loopback redirect's query comes from whatever reaches the port: any bytes must split, decode
// and answer without a crash, and only a request carrying the attempt's state may count.
#include <cstddef>
#include <cstdint>

#include "sso/redirect_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView raw(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto items = qm::sso::SplitQuery(raw);
    qsizetype total = 0;
    for (const auto& item : items) total += item.name.size() + item.value.size() + (item.hasValue ? 1 : 0);
    if (total + qsizetype(items.size()) - 1 != raw.size()) __builtin_trap();

    const std::optional<QString> decoded = qm::sso::PercentDecode(raw);
    if (decoded) {
        const QString escaped = qm::sso::HtmlEscape(*decoded);
        for (QChar c : escaped)
            if (c == QLatin1Char('<') || c == QLatin1Char('>') || c == QLatin1Char('"') ||
                c == QLatin1Char('\''))
                __builtin_trap();
    }

    static const QByteArray state = QByteArrayLiteral("fuzz-state-0123456789abcdefghijklmnopqrstuv");
    const qm::sso::RedirectAnswer a = qm::sso::AnswerRedirect(raw, state);
    const bool stateOk = qm::sso::QueryValue(items, "state") == state;
    if (a.setsMark != stateOk) __builtin_trap();
    if (a.hasCode && (!stateOk || a.code.isEmpty() || a.status != 200)) __builtin_trap();
    if (a.status != 200 && a.status != 500) __builtin_trap();
    if (a.status == 500 && !a.setsMark) __builtin_trap();
    // Only the fixed markup reaches the page: every inserted value is escaped.
    if (a.status == 200 && a.body.count("<") > 9) __builtin_trap();
    return 0;
}
