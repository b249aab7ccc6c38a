#include "rdpgraphics.h"

#include <freerdp/codec/color.h>
#include <freerdp/codecs.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/settings.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <QImage>
#include <QPoint>
#include <QRegion>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "rdpsession.h"

namespace qm::rdp {

// A thread that opened a paint (BeginPaint) holds the frame lock until EndPaint.
thread_local bool SessionGraphics::paintLocked_ = false;

namespace {

// A black framebuffer, in System V shared memory where the system has some, so that the X server
// can read its pixels without a copy; ordinary memory otherwise (*shmId -1). The segment is marked
// for removal at once: it goes with its last user, even if this process dies. Its rows and their
// length are rounded up to 16 pixels (*rows), as the graphics pipeline's surfaces are: the
// desktop's surface can then draw in it.
QImage NewFramebuffer(int w, int h, int* shmId, int* rows)
{
    *shmId = -1;
    *rows = (h + 15) / 16 * 16;
    const qsizetype stride = qsizetype((w + 15) / 16 * 16) * 4;
    if (w > 0 && h > 0) {
        const int id = shmget(IPC_PRIVATE, size_t(stride) * size_t(*rows), IPC_CREAT | 0600);
        if (id >= 0) {
            void* p = shmat(id, nullptr, 0);
            shmctl(id, IPC_RMID, nullptr);
            if (p !=
                reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr): shmat's failure value
                QImage image(
                    static_cast<uchar*>(p), w, h, stride, QImage::Format_RGB32,
                    [](void* data) { shmdt(data); }, p);
                if (!image.isNull()) {
                    image.fill(Qt::black);
                    *shmId = id;
                    return image;
                }
                shmdt(p);
            }
        }
    }
    void* p = w > 0 && h > 0 ? calloc(size_t(*rows), size_t(stride)) : nullptr;
    if (!p) return {};
    QImage image(
        static_cast<uchar*>(p), w, h, stride, QImage::Format_RGB32, [](void* data) { free(data); }, p);
    if (image.isNull()) {
        free(p);
        return image;
    }
    image.fill(Qt::black);
    return image;
}

}  // namespace

// The remote pointer: decoded once into an image, shown by the control as its cursor.
struct SessionGraphics::RemotePointer {
    rdpPointer pointer;
    QImage* image;
};

namespace {
// The desktop size the server asks for. A size beyond what the framebuffer takes ends the session
// with the control's "out of memory" (fatal error 2) instead of drawing into nothing.
bool AcceptedDesktopSize(rdpContext* context, UINT32* w, UINT32* h)
{
    *w = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopWidth);
    *h = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopHeight);
    if (DesktopSizeAcceptable(*w, *h)) return true;
    SessionOf(context)->Raise(&SessionEvents::fatalError, 2);
    return false;
}
}  // namespace

BOOL SessionGraphics::Attach(freerdp* instance)
{
    rdpContext* context = instance->context;
    RdpSession* self = SessionOf(context);
    UINT32 w = 0, h = 0;
    if (!AcceptedDesktopSize(context, &w, &h)) return FALSE;
    {
        std::lock_guard<std::timed_mutex> guard(self->frameLock_);
        // The last connection's surfaces went with it; none may stay in the buffer that goes now.
        if (!TakeOutOfFrame(self)) return FALSE;
        ++self->gfxOutput_->frameGeneration;
        QImage last = std::move(self->frame_);
        self->frame_ = NewFramebuffer(int(w), int(h), &self->frameShm_, &self->frameRows_);
        // After a reconnect the last picture stays until the server has drawn the new one.
        if (!self->frame_.isNull() && last.size() == self->frame_.size() &&
            last.bytesPerLine() == self->frame_.bytesPerLine())
            std::memcpy(self->frame_.bits(), last.constBits(), size_t(last.sizeInBytes()));
        if (self->frame_.isNull()) {
            self->Raise(&SessionEvents::fatalError, 2);  // the control's "out of memory"
            return FALSE;
        }
        // QImage::Format_RGB32 is B,G,R,X in memory: FreeRDP draws straight into the image.
        if (!gdi_init_ex(instance, PIXEL_FORMAT_BGRX32, UINT32(self->frame_.bytesPerLine()),
                         self->frame_.bits(), nullptr))
            return FALSE;
    }
    rdpPointer pointer = {};
    pointer.size = sizeof(RemotePointer);
    pointer.New = PointerNew;
    pointer.Free = PointerFree;
    pointer.Set = PointerSet;
    pointer.SetNull = PointerSetNull;
    pointer.SetDefault = PointerSetDefault;
    pointer.SetPosition = [](rdpContext*, UINT32, UINT32) -> BOOL { return TRUE; };
    graphics_register_pointer(context->graphics, &pointer);

    instance->update->BeginPaint = BeginPaint;
    instance->update->EndPaint = EndPaint;
    instance->update->DesktopResize = DesktopResize;
    self->Raise(&SessionEvents::desktopResized, int(w), int(h));
    return TRUE;
}

void SessionGraphics::Detach(freerdp* instance)
{
    RdpSession* self = SessionOf(instance->context);
    std::lock_guard<std::timed_mutex> guard(self->frameLock_);
    // The pipeline outlives gdi (its channel closes later): gdi's own handlers from now on.
    Unhook(self);
    gdi_free(instance);
}

void SessionGraphics::EndOpenPaint(RdpSession* self)
{
    if (paintLocked_) {
        paintLocked_ = false;
        self->frameLock_.unlock();
    }
}

BOOL SessionGraphics::PointerNew(rdpContext* context, rdpPointer* pointer)
{
    auto* p = reinterpret_cast<RemotePointer*>(pointer);
    p->image = nullptr;
    if (pointer->width == 0 || pointer->height == 0 || !context->gdi) return TRUE;
    auto image = std::make_unique<QImage>(int(pointer->width), int(pointer->height), QImage::Format_ARGB32);
    if (image->isNull()) return FALSE;
    // QImage::Format_ARGB32 is B,G,R,A in memory.
    if (!freerdp_image_copy_from_pointer_data(
            image->bits(), PIXEL_FORMAT_BGRA32, UINT32(image->bytesPerLine()), 0, 0, pointer->width,
            pointer->height, pointer->xorMaskData, pointer->lengthXorMask, pointer->andMaskData,
            pointer->lengthAndMask, pointer->xorBpp, &context->gdi->palette))
        return FALSE;
    p->image = image.release();
    return TRUE;
}

void SessionGraphics::PointerFree(rdpContext*, rdpPointer* pointer)
{
    auto* p = reinterpret_cast<RemotePointer*>(pointer);
    delete p->image;
    p->image = nullptr;
}

BOOL SessionGraphics::PointerSet(rdpContext* context, const rdpPointer* pointer)
{
    const auto* p = reinterpret_cast<const RemotePointer*>(pointer);
    if (p->image)
        SessionOf(context)->Raise(&SessionEvents::pointerChanged, *p->image,
                                  QPoint(int(pointer->xPos), int(pointer->yPos)));
    return TRUE;
}

BOOL SessionGraphics::PointerSetNull(rdpContext* context)
{
    SessionOf(context)->Raise(&SessionEvents::pointerChanged, QImage(), QPoint(-1, -1));  // hidden
    return TRUE;
}

BOOL SessionGraphics::PointerSetDefault(rdpContext* context)
{
    SessionOf(context)->Raise(&SessionEvents::pointerChanged, QImage(), QPoint(0, 0));  // the system's arrow
    return TRUE;
}

BOOL SessionGraphics::BeginPaint(rdpContext* context)
{
    if (!context->gdi) return TRUE;  // a late paint while disconnecting
    RdpSession* self = SessionOf(context);
    if (!paintLocked_) {
        self->frameLock_.lock();
        paintLocked_ = true;
    }
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    return TRUE;
}

BOOL SessionGraphics::EndPaint(rdpContext* context)
{
    RdpSession* self = SessionOf(context);
    if (!context->gdi) {
        if (paintLocked_) {
            paintLocked_ = false;
            self->frameLock_.unlock();
        }
        return TRUE;
    }
    HGDI_WND hwnd = context->gdi->primary->hdc->hwnd;
    QRegion region;
    if (!hwnd->invalid->null) {
        for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
            const GDI_RGN& r = hwnd->cinvalid[i];
            region += QRect(r.x, r.y, r.w, r.h);
        }
    }
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    if (paintLocked_) {
        paintLocked_ = false;
        self->frameLock_.unlock();
    }
    if (!region.isEmpty()) self->Raise(&SessionEvents::frameUpdated, region);
    return TRUE;
}

BOOL SessionGraphics::DesktopResize(rdpContext* context)
{
    // Can come before PostConnect, when there is nothing to resize yet.
    if (!context->gdi) return TRUE;
    RdpSession* self = SessionOf(context);
    UINT32 w = 0, h = 0;
    if (!AcceptedDesktopSize(context, &w, &h)) return FALSE;
    {
        std::unique_lock<std::timed_mutex> guard(self->frameLock_, std::defer_lock);
        if (!paintLocked_) guard.lock();
        // No surface may draw into the buffer that goes.
        if (!TakeOutOfFrame(self)) {
            self->Raise(&SessionEvents::fatalError, 2);
            return FALSE;
        }
        ++self->gfxOutput_->frameGeneration;
        int shm = -1;
        int rows = 0;
        QImage image = NewFramebuffer(int(w), int(h), &shm, &rows);
        if (image.isNull()) {
            self->Raise(&SessionEvents::fatalError, 2);
            return FALSE;
        }
        if (!gdi_resize_ex(context->gdi, w, h, UINT32(image.bytesPerLine()), PIXEL_FORMAT_BGRX32,
                           image.bits(), nullptr))
            return FALSE;
        // The codecs are sized once at connect; without this a larger desktop's planar
        // strips are refused and the session drops.
        freerdp_client_codecs_reset(context->codecs, FREERDP_CODEC_PLANAR, w, h);
        self->frame_ = std::move(image);  // the old buffer goes only now that gdi has the new one
        self->frameShm_ = shm;
        self->frameRows_ = rows;
    }
    self->Raise(&SessionEvents::desktopResized, int(w), int(h));
    self->Raise(&SessionEvents::frameUpdated, QRegion(0, 0, int(w), int(h)));
    return TRUE;
}

}  // namespace qm::rdp
