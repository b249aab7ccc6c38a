#pragma once
// The session's picture: FreeRDP draws the remote desktop straight into the session's framebuffer
// (paint and desktop-resize callbacks), and the remote pointer is decoded into images here. It
// runs on the session thread and, for the graphics pipeline, on the library's channel thread; the
// control reads the framebuffer under the frame lock.
#include <freerdp/client.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gfx.h>

#include <QRegion>

#include <atomic>
#include <cstdint>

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

// The graphics pipeline's output: when one surface fills the whole desktop in the framebuffer's
// own pixel format, the library decodes into the framebuffer itself instead of into a buffer of
// the surface's that would be copied over at each frame's end (rdpgfxoutput.cpp).
struct GfxOutput {
    RdpgfxClientContext* gfx = nullptr;  // the pipeline our handlers sit on; null: none
    // gdi's handlers, which ours hand on to.
    pcRdpgfxCreateSurface createSurface = nullptr;
    pcRdpgfxDeleteSurface deleteSurface = nullptr;
    pcRdpgfxSurfaceCommand surfaceCommand = nullptr;
    pcRdpgfxSolidFill solidFill = nullptr;
    pcRdpgfxSurfaceToSurface surfaceToSurface = nullptr;
    pcRdpgfxSurfaceToCache surfaceToCache = nullptr;
    pcRdpgfxCacheToSurface cacheToSurface = nullptr;
    pcRdpgfxMapSurfaceToOutput mapSurfaceToOutput = nullptr;
    pcRdpgfxMapSurfaceToScaledOutput mapSurfaceToScaledOutput = nullptr;
    pcRdpgfxMapSurfaceToWindow mapSurfaceToWindow = nullptr;
    pcRdpgfxMapSurfaceToScaledWindow mapSurfaceToScaledWindow = nullptr;
    pcRdpgfxUpdateSurfaces updateSurfaces = nullptr;
    // The surface whose pixels are the framebuffer's; set and cleared under the frame lock.
    std::atomic<gdiGfxSurface*> inFrame{nullptr};
    // Bumped whenever the framebuffer is replaced: what was copied into the old one is gone.
    std::atomic<uint32_t> frameGeneration{0};
    // Channel thread only: the one output surface and what gdi has copied of it into this
    // framebuffer since it was mapped; once that is all of it, it may draw in place.
    gdiGfxSurface* copying = nullptr;
    uint32_t copyingGeneration = 0;
    QRegion copied;
};

struct SessionGraphics {
    // After the log-on: a framebuffer at the desktop's size that the library draws into, and the
    // paint, resize and pointer callbacks. False when it cannot be set up (FatalError(2) when the
    // framebuffer finds no memory).
    static BOOL Attach(freerdp* instance);
    // After the disconnect: the library lets go of the framebuffer.
    static void Detach(freerdp* instance);
    // The connection ended inside a paint: the frame lock that paint holds is given back.
    static void EndOpenPaint(RdpSession* self);
    // The graphics pipeline is up (after gdi_graphics_pipeline_init) / going (before its uninit).
    static void HookPipeline(rdpContext* context, RdpgfxClientContext* gfx);
    static void UnhookPipeline(rdpContext* context, RdpgfxClientContext* gfx);

private:
    struct RemotePointer;
    class FrameWrite;
    // This thread holds the frame lock for a paint (BeginPaint until EndPaint).
    static thread_local bool paintLocked_;
    static BOOL PointerNew(rdpContext* context, rdpPointer* pointer);
    static void PointerFree(rdpContext* context, rdpPointer* pointer);
    static BOOL PointerSet(rdpContext* context, const rdpPointer* pointer);
    static BOOL PointerSetNull(rdpContext* context);
    static BOOL PointerSetDefault(rdpContext* context);
    static BOOL BeginPaint(rdpContext* context);
    static BOOL EndPaint(rdpContext* context);
    static BOOL DesktopResize(rdpContext* context);

    // The output surface in the framebuffer (rdpgfxoutput.cpp). Under the frame lock.
    static bool FitsFrame(RdpSession* self, const rdpGdi* gdi, const gdiGfxSurface* surface);
    static void DrawInFrame(RdpSession* self, rdpGdi* gdi, gdiGfxSurface* surface);
    // The surface in the framebuffer gets a buffer of its own again, with its pixels; false when
    // there is no memory for it (it stays in the framebuffer).
    [[nodiscard]] static bool TakeOutOfFrame(RdpSession* self);
    static void Unhook(RdpSession* self);
    struct Pipeline;
    static UINT CreateSurface(RdpgfxClientContext* gfx, const RDPGFX_CREATE_SURFACE_PDU* pdu);
    static UINT DeleteSurface(RdpgfxClientContext* gfx, const RDPGFX_DELETE_SURFACE_PDU* pdu);
    static UINT SurfaceCommand(RdpgfxClientContext* gfx, const RDPGFX_SURFACE_COMMAND* cmd);
    static UINT SolidFill(RdpgfxClientContext* gfx, const RDPGFX_SOLID_FILL_PDU* pdu);
    static UINT SurfaceToSurface(RdpgfxClientContext* gfx, const RDPGFX_SURFACE_TO_SURFACE_PDU* pdu);
    static UINT SurfaceToCache(RdpgfxClientContext* gfx, const RDPGFX_SURFACE_TO_CACHE_PDU* pdu);
    static UINT CacheToSurface(RdpgfxClientContext* gfx, const RDPGFX_CACHE_TO_SURFACE_PDU* pdu);
    static UINT Mapped(RdpgfxClientContext* gfx, UINT16 surfaceId, UINT rc);
    static UINT MapSurfaceToOutput(RdpgfxClientContext* gfx, const RDPGFX_MAP_SURFACE_TO_OUTPUT_PDU* pdu);
    static UINT MapSurfaceToScaledOutput(RdpgfxClientContext* gfx,
                                         const RDPGFX_MAP_SURFACE_TO_SCALED_OUTPUT_PDU* pdu);
    static UINT MapSurfaceToWindow(RdpgfxClientContext* gfx, const RDPGFX_MAP_SURFACE_TO_WINDOW_PDU* pdu);
    static UINT MapSurfaceToScaledWindow(RdpgfxClientContext* gfx,
                                         const RDPGFX_MAP_SURFACE_TO_SCALED_WINDOW_PDU* pdu);
    static UINT UpdateSurfaces(RdpgfxClientContext* gfx);
};

}  // namespace qm::rdp
