// fuzz-libs: qm_platform
// The deployment file is written by hand: any bytes must give values or a clear error.
#include <cstddef>
#include <cstdint>

#include "platform/deployment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qm::DeploymentValues v;
    QString err;
    const bool ok = qm::ParseDeploymentText(QByteArray(reinterpret_cast<const char*>(data), int(size)),
                                            QStringLiteral("f"), &v, &err);
    if (!ok && err.isEmpty()) __builtin_trap();
    return 0;
}
