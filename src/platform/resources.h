#pragma once
// The pictures and icons compiled into the program (resources/resources.qrc). They live in a
// static library, so whoever uses them calls InitResources() first to pull them into the link.
namespace qm {
void InitResources();
}
