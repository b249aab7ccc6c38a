#pragma once
// The session's picture: FreeRDP draws the remote desktop straight into the session's framebuffer
// (paint and desktop-resize callbacks), and the remote pointer is decoded into images here. All
// of it runs on the session thread; the control reads the framebuffer under the frame lock.
#include <freerdp/client.h>
#include <freerdp/freerdp.h>

namespace qm::rdp {

class RdpSession;

// FreeRDP allocates this in place of its own client context: its context comes first, so the
// rdpContext* FreeRDP hands to every callback is also a SessionContext*.
struct SessionContext {
    rdpClientContext common;
    RdpSession* session;
};

inline RdpSession* SessionOf(rdpContext* context)
{
    return reinterpret_cast<SessionContext*>(context)->session;
}

struct SessionGraphics {
    // After the log-on: a framebuffer at the desktop's size that the library draws into, and the
    // paint, resize and pointer callbacks. False when it cannot be set up (FatalError(2) when the
    // framebuffer finds no memory).
    static BOOL Attach(freerdp* instance);
    // After the disconnect: the library lets go of the framebuffer.
    static void Detach(freerdp* instance);
    // The connection ended inside a paint: the frame lock that paint holds is given back.
    static void EndOpenPaint(RdpSession* self);

private:
    struct RemotePointer;
    static BOOL PointerNew(rdpContext* context, rdpPointer* pointer);
    static void PointerFree(rdpContext* context, rdpPointer* pointer);
    static BOOL PointerSet(rdpContext* context, const rdpPointer* pointer);
    static BOOL PointerSetNull(rdpContext* context);
    static BOOL PointerSetDefault(rdpContext* context);
    static BOOL BeginPaint(rdpContext* context);
    static BOOL EndPaint(rdpContext* context);
    static BOOL DesktopResize(rdpContext* context);
};

}  // namespace qm::rdp
