#pragma once
// What the hook tests expect after a real connect: each of the library hooks has acted.
#include <gtest/gtest.h>

#include <string>

#include "platform/rdp/rdphooks.h"

namespace qmtest {

inline void ExpectEachHookFired(const qm::rdp::hooks::FiredCounts& fired)
{
    const std::string counts = "WSAEventSelect " + std::to_string(fired.eventSelect) + ", Sleep " +
                               std::to_string(fired.sleep) + ", freerdp_set_last_error_ex " +
                               std::to_string(fired.lastError) + ", closesocket " +
                               std::to_string(fired.closeSocket);
    EXPECT_GT(fired.eventSelect, 0) << counts;
    EXPECT_GT(fired.sleep, 0) << counts;
    EXPECT_GT(fired.lastError, 0) << counts;
    EXPECT_GT(fired.closeSocket, 0) << counts;
}

inline bool EachHookFired(const qm::rdp::hooks::FiredCounts& f)
{
    return f.eventSelect > 0 && f.sleep > 0 && f.lastError > 0 && f.closeSocket > 0;
}

}  // namespace qmtest
