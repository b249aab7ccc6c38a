// The control's fixed tables: disconnect reasons from FreeRDP's outcomes, and key scancodes.
#include <freerdp/error.h>
#include <gtest/gtest.h>

#include "platform/rdp/rdpkeys.h"
#include "platform/rdp/rdpreasons.h"

using qm::rdp::DisconnectReasonFor;
using qm::rdp::SessionOutcome;

namespace {

struct ReasonCase {
    const char* name;
    SessionOutcome outcome;
    int32_t reason;
};

SessionOutcome Up(uint32_t errorInfo, uint32_t lastError = 0)
{
    SessionOutcome o;
    o.wasConnected = true;
    o.tlsHandshakes = 1;
    o.errorInfo = errorInfo;
    o.lastError = lastError;
    return o;
}

SessionOutcome Connecting(uint32_t lastError, int handshakes)
{
    SessionOutcome o;
    o.lastError = lastError;
    o.tlsHandshakes = handshakes;
    return o;
}

TEST(RdpTables, DisconnectReasons)
{
    SessionOutcome local = Up(0);
    local.localRequest = true;
    SessionOutcome refusedCert = Connecting(FREERDP_ERROR_TLS_CONNECT_FAILED, 1);
    refusedCert.certificateRefused = true;
    SessionOutcome secondLogon = Connecting(FREERDP_ERROR_TLS_CONNECT_FAILED, 1);
    secondLogon.secondLogonRefused = true;
    SessionOutcome timedOut = Connecting(FREERDP_ERROR_CONNECT_FAILED, 0);
    timedOut.timedOut = true;
    const ReasonCase cases[] = {
        {"local disconnect", local, 1},
        {"user disconnected on the server", Up(ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER), 2},
        {"user signed out inside the desktop", Up(ERRINFO_LOGOFF_BY_USER), 2},
        {"administrator logoff", Up(ERRINFO_RPC_INITIATED_LOGOFF), 3},
        {"administrator disconnect", Up(ERRINFO_RPC_INITIATED_DISCONNECT), 3},
        {"idle timeout", Up(ERRINFO_IDLE_TIMEOUT), 3},
        {"dropped connection", Up(0, FREERDP_ERROR_CONNECT_TRANSPORT_FAILED), 2308},
        {"dropped without any error", Up(0), 2308},
        {"certificate refused", refusedCert, 2311},
        {"second log-on stopped", secondLogon, 2055},
        {"logon failure", Connecting(FREERDP_ERROR_CONNECT_LOGON_FAILURE, 1), 2055},
        {"wrong password", Connecting(FREERDP_ERROR_CONNECT_WRONG_PASSWORD, 1), 2055},
        {"dns", Connecting(FREERDP_ERROR_DNS_NAME_NOT_FOUND, 0), 260},
        {"nla required", Connecting(FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED, 0), 2825},
        {"timed out", timedOut, 264},
        {"nothing listening", Connecting(FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, 0), 516},
        {"refused at connect", Connecting(FREERDP_ERROR_CONNECT_FAILED, 0), 516},
        {"unclassified", Connecting(FREERDP_ERROR_POST_CONNECT_FAILED, 1), 1032},
    };
    for (const ReasonCase& c : cases) EXPECT_EQ(DisconnectReasonFor(c.outcome), c.reason) << c.name;
}

TEST(RdpTables, Scancodes)
{
    using namespace qm::rdp;
    struct {
        uint32_t evdev;
        uint16_t scancode;
    } keys[] = {
        {1, 0x01},                   // Escape
        {30, 0x1E},                  // A
        {28, 0x1C},                  // Return
        {74, 0x4A},                  // keypad minus
        {87, 0x57},                  // F11
        {96, 0x1C | kExtendedKey},   // keypad Enter
        {100, 0x38 | kExtendedKey},  // AltGr
        {111, 0x53 | kExtendedKey},  // Delete
        {103, 0x48 | kExtendedKey},  // Up
        {125, 0x5B | kExtendedKey},  // left Windows key
        {240, 0},                    // unknown
    };
    for (const auto& k : keys) EXPECT_EQ(ScancodeFromEvdev(k.evdev), k.scancode) << k.evdev;
    EXPECT_EQ(ScancodeFromX11Keycode(38), 0x1E);   // X11 "a" on an evdev server
    EXPECT_EQ(ScancodeFromVirtualKey(109), 0x4A);  // the Ctrl+Alt+Del hot key
    EXPECT_EQ(ScancodeFromVirtualKey(122), 0x57);  // the full-screen hot key
}

}  // namespace
