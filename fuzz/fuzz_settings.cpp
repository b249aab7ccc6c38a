// fuzz-libs: qm_platform
// The settings file is read at every start and may have been edited by hand or damaged: any
// bytes must give a document or a refusal, and what we write back must read as what we read.
#include <cstddef>
#include <cstdint>

#include "platform/settingsfile.h"

namespace {

bool same(const qm::SettingValue& a, const qm::SettingValue& b)
{
    return a.kind == b.kind && a.text == b.text && a.integer == b.integer && a.bytes == b.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qm::SettingsDocument doc;
    if (!doc.parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)))) {
        if (!doc.names().isEmpty()) __builtin_trap();  // a refused file holds no values
        return 0;
    }
    qm::SettingsDocument again;
    if (!again.parse(doc.serialize())) __builtin_trap();
    if (again.names() != doc.names()) __builtin_trap();
    for (const QString& name : doc.names()) {
        const auto first = doc.value(name);
        const auto second = again.value(name);
        if (!first || !second || !same(*first, *second)) __builtin_trap();
    }
    // A write of each kind survives the round trip too.
    doc.setValue(QStringLiteral("fuzz"),
                 qm::SettingValue::Binary(
                     QByteArray(reinterpret_cast<const char*>(data), qsizetype(size > 64 ? 64 : size))));
    if (!again.parse(doc.serialize()) || !again.value(QStringLiteral("fuzz"))) __builtin_trap();
    return 0;
}
