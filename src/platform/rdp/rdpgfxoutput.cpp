// The graphics pipeline's output surface drawn in place. gdi gives every surface a buffer of its
// own and copies each output surface into the framebuffer at the end of every frame. When the one
// output surface covers the whole desktop, unscaled, in the framebuffer's pixel format and row
// length, its buffer is given up and its pixels are the framebuffer's: the copy and the second
// buffer go. Anything else (several output surfaces, an offset, a scale, another size or format)
// stays on gdi's copying path.
//
// Threads: the handlers run on the library's channel thread; the control paints on the main
// thread and the session thread may replace the framebuffer (desktop resize, disconnect), all
// under the frame lock. Whatever writes or reads a surface in the framebuffer holds that lock, as
// gdi's copy did: the main thread never sees a half-decoded command. The order of the locks is
// the library's (update's, then the frame lock), so that no thread waits on another in reverse.
#include "rdpgraphics.h"

#include <freerdp/codec/color.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/region.h>
#include <winpr/crt.h>

#include <QLoggingCategory>
#include <QRect>

#include <cstdlib>
#include <cstring>

#include "rdpsession.h"

// Off unless switched on: says when the output surface starts or stops drawing in place.
Q_LOGGING_CATEGORY(lcRdpGfx, "qm.rdp.gfx", QtWarningMsg)

namespace qm::rdp {

namespace {

constexpr size_t kSurfaceAlignment = 16;  // as gdi allocates surface buffers

QRegion InvalidRegionOf(const gdiGfxSurface* surface)
{
    QRegion region;
    UINT32 n = 0;
    const RECTANGLE_16* rects = region16_rects(&surface->invalidRegion, &n);
    for (UINT32 i = 0; rects && i < n; ++i)
        region += QRect(rects[i].left, rects[i].top, rects[i].right - rects[i].left,
                        rects[i].bottom - rects[i].top);
    return region & QRect(0, 0, int(surface->mappedWidth), int(surface->mappedHeight));
}

}  // namespace

// Holds update's lock and the frame lock, as a paint does, while a handler touches the surface
// in the framebuffer; nothing when `needed` is false or this thread holds them already.
class SessionGraphics::FrameWrite {
public:
    FrameWrite(RdpSession* self, rdpContext* context, bool needed)
    {
        if (!needed || paintLocked_) return;
        update_ = context->update;
        EnterCriticalSection(&update_->mux);
        self->frameLock_.lock();
        paintLocked_ = true;
        self_ = self;
    }
    ~FrameWrite()
    {
        if (!self_) return;
        // A nested paint (gdi's handlers end outside a frame with one) may have let go already.
        if (paintLocked_) {
            paintLocked_ = false;
            self_->frameLock_.unlock();
        }
        LeaveCriticalSection(&update_->mux);
    }
    FrameWrite(const FrameWrite&) = delete;
    FrameWrite& operator=(const FrameWrite&) = delete;

private:
    RdpSession* self_ = nullptr;
    rdpUpdate* update_ = nullptr;
};

void SessionGraphics::HookPipeline(rdpContext* context, RdpgfxClientContext* gfx)
{
    RdpSession* self = SessionOf(context);
    GfxOutput* out = self->gfxOutput_.get();
    std::lock_guard<std::timed_mutex> guard(self->frameLock_);
    if (out->gfx) Unhook(self);  // a pipeline opened again
    out->createSurface = gfx->CreateSurface;
    out->deleteSurface = gfx->DeleteSurface;
    out->surfaceCommand = gfx->SurfaceCommand;
    out->solidFill = gfx->SolidFill;
    out->surfaceToSurface = gfx->SurfaceToSurface;
    out->surfaceToCache = gfx->SurfaceToCache;
    out->cacheToSurface = gfx->CacheToSurface;
    out->mapSurfaceToOutput = gfx->MapSurfaceToOutput;
    out->mapSurfaceToScaledOutput = gfx->MapSurfaceToScaledOutput;
    out->mapSurfaceToWindow = gfx->MapSurfaceToWindow;
    out->mapSurfaceToScaledWindow = gfx->MapSurfaceToScaledWindow;
    out->updateSurfaces = gfx->UpdateSurfaces;
    out->copying = nullptr;
    out->copied = QRegion();
    gfx->CreateSurface = CreateSurface;
    gfx->DeleteSurface = DeleteSurface;
    gfx->SurfaceCommand = SurfaceCommand;
    gfx->SolidFill = SolidFill;
    gfx->SurfaceToSurface = SurfaceToSurface;
    gfx->SurfaceToCache = SurfaceToCache;
    gfx->CacheToSurface = CacheToSurface;
    gfx->MapSurfaceToOutput = MapSurfaceToOutput;
    gfx->MapSurfaceToScaledOutput = MapSurfaceToScaledOutput;
    gfx->MapSurfaceToWindow = MapSurfaceToWindow;
    gfx->MapSurfaceToScaledWindow = MapSurfaceToScaledWindow;
    gfx->UpdateSurfaces = UpdateSurfaces;
    out->gfx = gfx;
}

void SessionGraphics::UnhookPipeline(rdpContext* context, RdpgfxClientContext* gfx)
{
    RdpSession* self = SessionOf(context);
    std::unique_lock<std::timed_mutex> guard(self->frameLock_, std::defer_lock);
    if (!paintLocked_) guard.lock();
    if (self->gfxOutput_->gfx == gfx) Unhook(self);
}

// Under the frame lock.
void SessionGraphics::Unhook(RdpSession* self)
{
    GfxOutput* out = self->gfxOutput_.get();
    RdpgfxClientContext* gfx = out->gfx;
    if (!gfx) return;
    if (!TakeOutOfFrame(self)) {
        // No memory for its own pixels: the surface keeps none, and gdi frees nothing of ours.
        gdiGfxSurface* surface = out->inFrame.exchange(nullptr);
        surface->data = nullptr;
        surface->width = surface->height = 0;
    }
    gfx->CreateSurface = out->createSurface;
    gfx->DeleteSurface = out->deleteSurface;
    gfx->SurfaceCommand = out->surfaceCommand;
    gfx->SolidFill = out->solidFill;
    gfx->SurfaceToSurface = out->surfaceToSurface;
    gfx->SurfaceToCache = out->surfaceToCache;
    gfx->CacheToSurface = out->cacheToSurface;
    gfx->MapSurfaceToOutput = out->mapSurfaceToOutput;
    gfx->MapSurfaceToScaledOutput = out->mapSurfaceToScaledOutput;
    gfx->MapSurfaceToWindow = out->mapSurfaceToWindow;
    gfx->MapSurfaceToScaledWindow = out->mapSurfaceToScaledWindow;
    gfx->UpdateSurfaces = out->updateSurfaces;
    out->gfx = nullptr;
}

bool SessionGraphics::FitsFrame(RdpSession* self, const rdpGdi* gdi, const gdiGfxSurface* surface)
{
    // The library writes anywhere in the surface's own rows (which are rounded up to 16): the
    // framebuffer must have every one of them, at the same length.
    return surface && surface->data && surface->outputMapped && surface->windowId == 0 &&
           surface->format == gdi->dstFormat && surface->outputOriginX == 0 && surface->outputOriginY == 0 &&
           surface->mappedWidth == UINT32(gdi->width) && surface->mappedHeight == UINT32(gdi->height) &&
           surface->outputTargetWidth == surface->mappedWidth &&
           surface->outputTargetHeight == surface->mappedHeight && surface->scanline == gdi->stride &&
           surface->width * 4 <= surface->scanline && surface->height <= UINT32(self->frameRows_) &&
           gdi->primary_buffer == self->frame_.constBits() &&
           size_t(self->frame_.bytesPerLine()) == size_t(gdi->stride);
}

// Under the frame lock, with FitsFrame true: the surface's pixels move into the framebuffer (which
// shows them already: gdi has copied all of them) and its own buffer goes.
void SessionGraphics::DrawInFrame(RdpSession* self, rdpGdi* gdi, gdiGfxSurface* surface)
{
    BYTE* frame = gdi->primary_buffer;
    std::memcpy(frame, surface->data, size_t(surface->scanline) * surface->height);
    _aligned_free(surface->data);
    surface->data = frame;
    self->gfxOutput_->inFrame = surface;
    qCDebug(lcRdpGfx) << "the output surface draws in the framebuffer," << surface->mappedWidth << "x"
                      << surface->mappedHeight;
}

bool SessionGraphics::TakeOutOfFrame(RdpSession* self)
{
    GfxOutput* out = self->gfxOutput_.get();
    gdiGfxSurface* surface = out->inFrame.load();
    if (!surface) return true;
    const size_t size = size_t(surface->scanline) * surface->height;
    auto* own = static_cast<BYTE*>(_aligned_malloc(size, kSurfaceAlignment));
    if (!own) return false;
    std::memcpy(own, surface->data, size);
    surface->data = own;
    out->inFrame = nullptr;
    qCDebug(lcRdpGfx) << "the output surface has a buffer of its own again";
    return true;
}

// A hooked pipeline's session: gdi's context is there for as long as our handlers are.
struct SessionGraphics::Pipeline {
    explicit Pipeline(RdpgfxClientContext* g)
        : gfx(g),
          gdi(static_cast<rdpGdi*>(g->custom)),
          context(gdi->context),
          self(SessionOf(context)),
          out(self->gfxOutput_.get())
    {
    }
    gdiGfxSurface* Surface(UINT16 surfaceId) const
    {
        return static_cast<gdiGfxSurface*>(gfx->GetSurfaceData(gfx, surfaceId));
    }
    // The surface is the one in the framebuffer (its handler must hold the frame lock).
    bool InFrame(UINT16 surfaceId) const
    {
        const gdiGfxSurface* inFrame = out->inFrame.load();
        return inFrame && Surface(surfaceId) == inFrame;
    }
    RdpgfxClientContext* gfx;
    rdpGdi* gdi;
    rdpContext* context;
    RdpSession* self;
    GfxOutput* out;
};

UINT SessionGraphics::CreateSurface(RdpgfxClientContext* gfx, const RDPGFX_CREATE_SURFACE_PDU* pdu)
{
    const Pipeline p(gfx);
    gdiGfxSurface* old = p.Surface(pdu->surfaceId);
    if (old && old == p.out->copying) p.out->copying = nullptr;
    // A surface created again under its id is dropped by gdi as it stands (with its buffer): it
    // must not keep the framebuffer's.
    if (old && old == p.out->inFrame.load()) {
        const FrameWrite write(p.self, p.context, true);
        if (!TakeOutOfFrame(p.self)) return CHANNEL_RC_NO_MEMORY;
    }
    return p.out->createSurface(gfx, pdu);
}

UINT SessionGraphics::DeleteSurface(RdpgfxClientContext* gfx, const RDPGFX_DELETE_SURFACE_PDU* pdu)
{
    const Pipeline p(gfx);
    gdiGfxSurface* surface = p.Surface(pdu->surfaceId);
    if (surface && surface == p.out->copying) p.out->copying = nullptr;
    const FrameWrite write(p.self, p.context, surface && surface == p.out->inFrame.load());
    if (surface && surface == p.out->inFrame.load()) {
        // gdi frees the surface's buffer: the framebuffer is not its to free.
        p.out->inFrame = nullptr;
        surface->data = nullptr;
        qCDebug(lcRdpGfx) << "the output surface in the framebuffer is deleted";
    }
    return p.out->deleteSurface(gfx, pdu);
}

UINT SessionGraphics::SurfaceCommand(RdpgfxClientContext* gfx, const RDPGFX_SURFACE_COMMAND* cmd)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.InFrame(UINT16(cmd->surfaceId)));
    return p.out->surfaceCommand(gfx, cmd);
}

UINT SessionGraphics::SolidFill(RdpgfxClientContext* gfx, const RDPGFX_SOLID_FILL_PDU* pdu)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.InFrame(pdu->surfaceId));
    return p.out->solidFill(gfx, pdu);
}

UINT SessionGraphics::SurfaceToSurface(RdpgfxClientContext* gfx, const RDPGFX_SURFACE_TO_SURFACE_PDU* pdu)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.InFrame(pdu->surfaceIdSrc) || p.InFrame(pdu->surfaceIdDest));
    return p.out->surfaceToSurface(gfx, pdu);
}

UINT SessionGraphics::SurfaceToCache(RdpgfxClientContext* gfx, const RDPGFX_SURFACE_TO_CACHE_PDU* pdu)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.InFrame(pdu->surfaceId));
    return p.out->surfaceToCache(gfx, pdu);
}

UINT SessionGraphics::CacheToSurface(RdpgfxClientContext* gfx, const RDPGFX_CACHE_TO_SURFACE_PDU* pdu)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.InFrame(pdu->surfaceId));
    return p.out->cacheToSurface(gfx, pdu);
}

// After gdi mapped a surface: what gdi copied of it is to be copied again; the surface in the
// framebuffer leaves it when it no longer fits or another surface is on the output beside it.
UINT SessionGraphics::Mapped(RdpgfxClientContext* gfx, UINT16 surfaceId, UINT rc)
{
    const Pipeline p(gfx);
    gdiGfxSurface* surface = p.Surface(surfaceId);
    if (surface && surface == p.out->copying) p.out->copying = nullptr;
    gdiGfxSurface* inFrame = p.out->inFrame.load();
    if (!inFrame) return rc;
    const FrameWrite write(p.self, p.context, true);
    if (surface == inFrame ? !FitsFrame(p.self, p.gdi, inFrame) : surface && surface->outputMapped)
        if (!TakeOutOfFrame(p.self)) return CHANNEL_RC_NO_MEMORY;
    return rc;
}

UINT SessionGraphics::MapSurfaceToOutput(RdpgfxClientContext* gfx,
                                         const RDPGFX_MAP_SURFACE_TO_OUTPUT_PDU* pdu)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.out->inFrame.load() != nullptr);
    return Mapped(gfx, pdu->surfaceId, p.out->mapSurfaceToOutput(gfx, pdu));
}

UINT SessionGraphics::MapSurfaceToScaledOutput(RdpgfxClientContext* gfx,
                                               const RDPGFX_MAP_SURFACE_TO_SCALED_OUTPUT_PDU* pdu)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.out->inFrame.load() != nullptr);
    return Mapped(gfx, pdu->surfaceId, p.out->mapSurfaceToScaledOutput(gfx, pdu));
}

UINT SessionGraphics::MapSurfaceToWindow(RdpgfxClientContext* gfx,
                                         const RDPGFX_MAP_SURFACE_TO_WINDOW_PDU* pdu)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.out->inFrame.load() != nullptr);
    return Mapped(gfx, pdu->surfaceId, p.out->mapSurfaceToWindow(gfx, pdu));
}

UINT SessionGraphics::MapSurfaceToScaledWindow(RdpgfxClientContext* gfx,
                                               const RDPGFX_MAP_SURFACE_TO_SCALED_WINDOW_PDU* pdu)
{
    const Pipeline p(gfx);
    const FrameWrite write(p.self, p.context, p.out->inFrame.load() != nullptr);
    return Mapped(gfx, pdu->surfaceId, p.out->mapSurfaceToScaledWindow(gfx, pdu));
}

// The end of a frame (or a command outside one). With the surface in the framebuffer its pixels
// are there already: only the region it drew is handed on. Otherwise gdi copies, and once it has
// copied all of the one output surface that fits, that surface moves in.
UINT SessionGraphics::UpdateSurfaces(RdpgfxClientContext* gfx)
{
    const Pipeline p(gfx);
    GfxOutput* out = p.out;
    EnterCriticalSection(&gfx->mux);
    UINT16* ids = nullptr;
    UINT16 count = 0;
    gdiGfxSurface* only = nullptr;
    int mapped = 0;
    if (gfx->GetSurfaceIds(gfx, &ids, &count) == CHANNEL_RC_OK) {
        for (UINT16 i = 0; i < count; ++i) {
            gdiGfxSurface* s = p.Surface(ids[i]);
            if (s && s->outputMapped) {
                ++mapped;
                only = s;
            }
        }
    }
    free(ids);
    if (mapped != 1) only = nullptr;

    UINT rc = CHANNEL_RC_OK;
    gdiGfxSurface* inFrame = out->inFrame.load();
    if (inFrame) {
        EnterCriticalSection(&p.context->update->mux);
        BeginPaint(p.context);
        inFrame = out->inFrame.load();  // the session thread may have taken it out meanwhile
        if (inFrame && (inFrame != only || !FitsFrame(p.self, p.gdi, inFrame))) {
            if (!TakeOutOfFrame(p.self)) rc = CHANNEL_RC_NO_MEMORY;  // nothing to copy from then
            inFrame = out->inFrame.load();
        }
        if (inFrame && !p.gdi->suppressOutput) {
            for (const QRect& r : InvalidRegionOf(inFrame))
                gdi_InvalidateRegion(p.gdi->primary->hdc, r.x(), r.y(), r.width(), r.height());
            region16_clear(&inFrame->invalidRegion);
        }
        EndPaint(p.context);
        LeaveCriticalSection(&p.context->update->mux);
    }
    if (rc != CHANNEL_RC_OK || inFrame) {
        // Drawn in place, or no memory to take it out.
    } else {
        bool whole = false;
        const uint32_t generation = out->frameGeneration.load();
        if (only && !p.gdi->suppressOutput) {
            if (out->copying != only || out->copyingGeneration != generation) {
                out->copying = only;
                out->copyingGeneration = generation;
                out->copied = QRegion();
            }
            out->copied += InvalidRegionOf(only);
            whole = out->copied == QRegion(0, 0, int(only->mappedWidth), int(only->mappedHeight));
        } else {
            out->copying = nullptr;
        }
        rc = out->updateSurfaces(gfx);
        if (rc == CHANNEL_RC_OK && whole) {
            const FrameWrite write(p.self, p.context, true);
            // The framebuffer may have been replaced meanwhile (a resize on the session thread).
            if (out->frameGeneration.load() == generation && FitsFrame(p.self, p.gdi, only)) {
                DrawInFrame(p.self, p.gdi, only);
                out->copying = nullptr;
            }
        }
    }
    LeaveCriticalSection(&gfx->mux);
    return rc;
}

}  // namespace qm::rdp
