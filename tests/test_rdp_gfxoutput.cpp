// The graphics pipeline's output surface drawn in place in the session's framebuffer: FreeRDP's
// own gdi and pipeline context with real surfaces, the handlers driven as the channel would call
// them, in the orders a server may send (sanitizers on: no write outside the framebuffer, no use
// after free, no double free).
#include <freerdp/client.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/codecs.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/gfx.h>
#include <freerdp/gdi/region.h>
#include <freerdp/settings.h>
#include <gtest/gtest.h>
#include <winpr/crt.h>
#include <winpr/wlog.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QRegion>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "platform/rdp/rdpgraphics.h"
#include "platform/rdp/rdpsession.h"

using qm::rdp::RdpSession;
using qm::rdp::SessionContext;
using qm::rdp::SessionEvents;
using qm::rdp::SessionGraphics;

namespace {

// The library's header declares its pipeline context's constructor without C linkage for C++:
// taken from the library by name.
RdpgfxClientContext* NewPipelineContext(rdpSettings* settings)
{
    using New = RdpgfxClientContext* (*)(rdpSettings*);
    // Looks the symbol up at run time among the objects already loaded in the process. If it is
    // not found the result is null, Desktop then skips the pipeline's set-up, and Ready() reports
    // false.
    auto make = reinterpret_cast<New>(dlsym(RTLD_DEFAULT, "rdpgfx_client_context_new"));
    return make ? make(settings) : nullptr;
}

void FreePipelineContext(RdpgfxClientContext* gfx)
{
    using Free = void (*)(RdpgfxClientContext*);
    // Inside this statement `free` is the looked-up pointer and hides the C library's function of
    // that name.
    if (auto free = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "rdpgfx_client_context_free"))) free(gfx);
}

// Buffers handed to the library's aligned free that it did not allocate (the framebuffer): it
// refuses them with an error in its log, which is watched here.
std::atomic<int> foreignFrees{0};
// The match is on the wording of the library's message, so the count depends on that wording
// staying as it is. Messages without text, or with other text, pass uncounted.
BOOL CountForeignFree(const wLogMessage* message)
{
    if (message->TextString && std::strstr(message->TextString, "not allocated by _aligned_malloc"))
        ++foreignFrees;
    return TRUE;
}
// The root logger is shared by the whole process, so the callback is installed once, however many
// tests ask for it. It has to be in place before the first surface is freed, or a refusal goes
// uncounted.
void WatchLibraryLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, so that the structure is still there when the logger calls back after this
        // function has returned.
        static wLogCallbacks callbacks = {};
        callbacks.message = CountForeignFree;
        wLog* root = WLog_GetRoot();
        // Comes before the configuring: this call gives the root logger its callback appender, and
        // the "callbacks" option belongs to that kind of appender.
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
        WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
        WLog_SetLogLevel(root, WLOG_ERROR);
    });
}

// The colours carry full alpha so that they compare equal to what QImage::pixel() returns for an
// opaque image and to SurfacePixel(), which sets the alpha itself.
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kBlue = 0xFF0000FF;
constexpr QRgb kGreen = 0xFF00FF00;

// A session's picture with gdi and a pipeline context, as after the connect and the channel's
// opening; no server.
class Desktop {
public:
    // Builds the client side without connecting. Nothing is asserted here, because a constructor
    // cannot use gtest's fatal assertions; a failed step shows in Ready(), which a test has to
    // check before it sends orders.
    Desktop(int w, int h) : session_(Events())
    {
        RDP_CLIENT_ENTRY_POINTS entry = {};
        entry.Size = sizeof(entry);
        entry.Version = RDP_CLIENT_INTERFACE_VERSION;
        // The library allocates the context at this size. With the size of a plain rdpContext, the
        // cast to SessionContext below would write past the block.
        entry.ContextSize = sizeof(SessionContext);
        context_ = freerdp_client_context_new(&entry);
        reinterpret_cast<SessionContext*>(context_)->session = &session_;
        // Size and depth have to be in the settings before Attach, since the framebuffer is made
        // from them.
        freerdp_settings_set_uint32(context_->settings, FreeRDP_DesktopWidth, uint32_t(w));
        freerdp_settings_set_uint32(context_->settings, FreeRDP_DesktopHeight, uint32_t(h));
        freerdp_settings_set_uint32(context_->settings, FreeRDP_ColorDepth, 32);
        // The library makes its codecs as it connects.
        context_->codecs = codecs_new(context_);
        attached_ = SessionGraphics::Attach(context_->instance) == TRUE;
        gfx_ = NewPipelineContext(context_->settings);
        // gdi's initialisation writes its own handlers into the pipeline context, so the session's
        // hooks go in afterwards; put in earlier, they would be overwritten.
        if (attached_ && gfx_ && gdi_graphics_pipeline_init(context_->gdi, gfx_))
            SessionGraphics::HookPipeline(context_, gfx_);
    }
    ~Desktop()
    {
        // As the library ends a session: gdi goes first, the channel's surfaces after it.
        if (context_->gdi) SessionGraphics::Detach(context_->instance);
        // Calls the pipeline directly instead of Delete(), which erases from ids_ and would
        // invalidate the iterator of this loop.
        for (UINT16 id : ids_) {
            RDPGFX_DELETE_SURFACE_PDU pdu = {id};
            (void)gfx_->DeleteSurface(gfx_, &pdu);
        }
        // gdi has gone by now, hence the null in its place.
        gdi_graphics_pipeline_uninit(nullptr, gfx_);
        FreePipelineContext(gfx_);
        codecs_free(context_->codecs);
        // The codecs were made by the constructor above and are freed by hand; clearing the
        // pointer keeps the freeing of the context from meeting them again.
        context_->codecs = nullptr;
        freerdp_client_context_free(context_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // gdi's initialisation stores its own pointer in `custom`, so a value there tells that the
    // pipeline was joined to gdi and not merely allocated.
    bool Ready() const { return attached_ && gfx_ && gfx_->custom; }
    const QImage& Frame() const { return session_.Frame(); }
    // The union of all regions reported since the last ClearUpdated(), not just the latest one.
    QRegion Updated() const { return updated_; }
    void ClearUpdated() { updated_ = QRegion(); }

    // Null when no surface has this id, for instance after Delete(). InFrame() allows for that;
    // SurfacePixel() needs a surface that exists.
    gdiGfxSurface* Surface(UINT16 id) const
    {
        return static_cast<gdiGfxSurface*>(gfx_->GetSurfaceData(gfx_, id));
    }
    // The surface's pixels are the framebuffer's.
    bool InFrame(UINT16 id) const
    {
        const gdiGfxSurface* s = Surface(id);
        // Compares addresses, not contents: two equal pictures in separate memory give false.
        // constBits() matters, as a non-const access could make QImage detach and move its pixels.
        return s && s->data == Frame().constBits();
    }
    QRgb SurfacePixel(UINT16 id, int x, int y) const
    {
        const gdiGfxSurface* s = Surface(id);
        // The top byte of an XRGB pixel means nothing, so it is set to opaque before comparing.
        // Rows are stepped by the surface's own scanline: with 7680 bytes a row, pixel (100, 100)
        // lies at 100 * 7680 + 100 * 4 = 768400.
        return 0xFF000000 |
               *reinterpret_cast<const uint32_t*>(s->data + size_t(y) * s->scanline + size_t(x) * 4);
    }

    UINT Create(UINT16 id, int w, int h, RDPGFX_PIXELFORMAT format = GFX_PIXEL_FORMAT_XRGB_8888)
    {
        RDPGFX_CREATE_SURFACE_PDU pdu = {id, UINT16(w), UINT16(h), format};
        // Noted so that the destructor deletes what a test leaves behind. Creating an id twice
        // leaves one entry, so the surface that was replaced is not covered and needs
        // FreeDropped().
        ids_.insert(id);
        return gfx_->CreateSurface(gfx_, &pdu);
    }
    UINT Delete(UINT16 id)
    {
        RDPGFX_DELETE_SURFACE_PDU pdu = {id};
        // Taken off the list so that the destructor does not delete it a second time.
        ids_.erase(id);
        return gfx_->DeleteSurface(gfx_, &pdu);
    }
    UINT Map(UINT16 id, int x = 0, int y = 0)
    {
        RDPGFX_MAP_SURFACE_TO_OUTPUT_PDU pdu = {id, 0, UINT32(x), UINT32(y)};
        return gfx_->MapSurfaceToOutput(gfx_, &pdu);
    }
    UINT MapScaled(UINT16 id, int w, int h)
    {
        RDPGFX_MAP_SURFACE_TO_SCALED_OUTPUT_PDU pdu = {id, 0, 0, 0, UINT32(w), UINT32(h)};
        return gfx_->MapSurfaceToScaledOutput(gfx_, &pdu);
    }
    UINT MapToWindow(UINT16 id)
    {
        RDPGFX_MAP_SURFACE_TO_WINDOW_PDU pdu = {id, 7, 100, 100};
        return gfx_->MapSurfaceToWindow(gfx_, &pdu);
    }
    UINT Fill(UINT16 id, const QRect& r, QRgb c)
    {
        // The protocol's right and bottom edges are exclusive, while QRect's are the last pixel
        // inside, hence the + 1. QRect(10, 20, 30, 40) has right() 39 and bottom() 59 and is sent
        // as 10, 20, 40, 60.
        RECTANGLE_16 rect = {UINT16(r.left()), UINT16(r.top()), UINT16(r.right() + 1),
                             UINT16(r.bottom() + 1)};
        // The colour goes out as blue, green, red: kBlue becomes 255, 0, 0.
        RDPGFX_SOLID_FILL_PDU pdu = {id, {BYTE(qBlue(c)), BYTE(qGreen(c)), BYTE(qRed(c)), 0xFF}, 1, &rect};
        return gfx_->SolidFill(gfx_, &pdu);
    }
    // Source and target may be the same surface. The status is handed back unchecked, since one of
    // the orders below is expected to be refused.
    UINT Copy(UINT16 from, const QRect& r, UINT16 to, int x, int y)
    {
        RDPGFX_POINT16 at = {UINT16(x), UINT16(y)};
        RDPGFX_SURFACE_TO_SURFACE_PDU pdu = {
            from,
            to,
            {UINT16(r.left()), UINT16(r.top()), UINT16(r.right() + 1), UINT16(r.bottom() + 1)},
            1,
            &at};
        return gfx_->SurfaceToSurface(gfx_, &pdu);
    }
    UINT ToCache(UINT16 id, const QRect& r, UINT16 slot)
    {
        // The cache key is the same for all entries; the slot is what tells them apart and what
        // FromCache() asks for.
        RDPGFX_SURFACE_TO_CACHE_PDU pdu = {
            id, 1, slot, {UINT16(r.left()), UINT16(r.top()), UINT16(r.right() + 1), UINT16(r.bottom() + 1)}};
        return gfx_->SurfaceToCache(gfx_, &pdu);
    }
    UINT FromCache(UINT16 slot, UINT16 id, int x, int y)
    {
        RDPGFX_POINT16 at = {UINT16(x), UINT16(y)};
        RDPGFX_CACHE_TO_SURFACE_PDU pdu = {slot, id, 1, &at};
        return gfx_->CacheToSurface(gfx_, &pdu);
    }
    // One frame of the server's: its drawing between StartFrame and EndFrame.
    UINT InFrameOfServer(const std::function<void()>& draw)
    {
        // The number is raised first, so the first frame is 1, and EndFrame below must carry the
        // same number as its StartFrame.
        RDPGFX_START_FRAME_PDU start = {0, ++frameId_};
        (void)gfx_->StartFrame(gfx_, &start);
        // Results of the orders in here are not passed on; the caller gets EndFrame's status and
        // has to check a drawing order inside the function if its result matters.
        draw();
        RDPGFX_END_FRAME_PDU end = {frameId_};
        return gfx_->EndFrame(gfx_, &end);
    }
    UINT Reset(int w, int h)
    {
        // A monitor's right and bottom are inclusive, unlike those of the rectangles above:
        // 1280x720 gives 1279 and 719.
        MONITOR_DEF monitor = {0, 0, w - 1, h - 1, 1};
        RDPGFX_RESET_GRAPHICS_PDU pdu = {UINT32(w), UINT32(h), 1, &monitor};
        return gfx_->ResetGraphics(gfx_, &pdu);
    }
    // The session thread's resize (a reactivation), at the size the settings say.
    bool DesktopResize(int w, int h)
    {
        // The callback is given no size of its own, so the settings have to change before it is
        // called.
        freerdp_settings_set_uint32(context_->settings, FreeRDP_DesktopWidth, uint32_t(w));
        freerdp_settings_set_uint32(context_->settings, FreeRDP_DesktopHeight, uint32_t(h));
        return context_->update->DesktopResize(context_) == TRUE;
    }
    void Detach() { SessionGraphics::Detach(context_->instance); }
    // A surface gdi dropped without freeing it (created again under its id): freed here, as gdi
    // would have, so that the leak checker sees only ours.
    static void FreeDropped(gdiGfxSurface* s)
    {
        // The caller must have taken the pointer before the second Create(), since Surface() then
        // finds the new one. The pixels must be the surface's own: the framebuffer's may not go to
        // _aligned_free. Region and pixels are released before the structure that holds them.
        region16_uninit(&s->invalidRegion);
        _aligned_free(s->data);
        free(s);
    }

private:
    SessionEvents Events()
    {
        SessionEvents events;
        // Captures this object's address, which is one reason why a Desktop cannot be copied.
        events.frameUpdated = [this](const QRegion& region) { updated_ += region; };
        return events;
    }

    // Declared before session_, so it exists before the session that reports into it and outlives
    // that session.
    QRegion updated_;
    RdpSession session_;
    rdpContext* context_ = nullptr;
    RdpgfxClientContext* gfx_ = nullptr;
    bool attached_ = false;
    std::set<UINT16> ids_;
    UINT32 frameId_ = 0;
};

// One full-desktop output surface, filled red in one frame: it then draws in the framebuffer.
void ShowRedDesktop(Desktop& d, int w, int h)
{
    // A failed ASSERT leaves this helper but not the test that called it, so callers check the
    // resulting state themselves. Surface id 1 must be free on entry.
    ASSERT_EQ(d.Create(1, w, h), CHANNEL_RC_OK);
    ASSERT_EQ(d.Map(1), CHANNEL_RC_OK);
    ASSERT_EQ(d.InFrameOfServer([&] { d.Fill(1, QRect(0, 0, w, h), kRed); }), CHANNEL_RC_OK);
}

TEST(RdpGfxOutput, TheDesktopSurfaceDrawsInTheFramebufferAndShowsWhatTheServerDrew)
{
    struct Size {
        int w, h;
    };
    // 1366 and 1080 are no multiples of 16: the framebuffer's rows are as long as the surface's.
    for (const Size size : {Size{1920, 1080}, Size{1366, 768}, Size{640, 480}}) {
        SCOPED_TRACE(testing::Message() << size.w << "x" << size.h);
        Desktop d(size.w, size.h);
        ASSERT_TRUE(d.Ready());
        ShowRedDesktop(d, size.w, size.h);
        EXPECT_TRUE(d.InFrame(1));
        EXPECT_EQ(d.Frame().pixel(size.w - 1, size.h - 1), kRed);
        EXPECT_EQ(d.Updated(), QRegion(0, 0, size.w, size.h));
        // Drawn in place: the changed region is handed on, the pixels are there.
        d.ClearUpdated();
        ASSERT_EQ(d.InFrameOfServer([&] { d.Fill(1, QRect(10, 20, 30, 40), kBlue); }), CHANNEL_RC_OK);
        // Without ClearUpdated() the union would still be the whole desktop, and this would not
        // show that just the changed part is reported.
        EXPECT_EQ(d.Updated(), QRegion(10, 20, 30, 40));
        EXPECT_EQ(d.Frame().pixel(10, 20), kBlue);
        // The last pixel inside the rectangle, 10 + 30 - 1 and 20 + 40 - 1; the next check looks
        // just past that corner.
        EXPECT_EQ(d.Frame().pixel(39, 59), kBlue);
        EXPECT_EQ(d.Frame().pixel(40, 60), kRed);
        // Outside a frame too.
        ASSERT_EQ(d.Fill(1, QRect(0, 0, 5, 5), kGreen), CHANNEL_RC_OK);
        EXPECT_EQ(d.Frame().pixel(4, 4), kGreen);
        // Surface to surface, and through the cache, within the framebuffer.
        ASSERT_EQ(d.Copy(1, QRect(10, 20, 8, 8), 1, 100, 100), CHANNEL_RC_OK);
        // An 8x8 block placed at (100, 100) ends at (107, 107).
        EXPECT_EQ(d.Frame().pixel(107, 107), kBlue);
        ASSERT_EQ(d.ToCache(1, QRect(0, 0, 5, 5), 1), CHANNEL_RC_OK);
        ASSERT_EQ(d.FromCache(1, 1, 200, 200), CHANNEL_RC_OK);
        EXPECT_EQ(d.Frame().pixel(204, 204), kGreen);
        EXPECT_TRUE(d.InFrame(1));
    }
}

TEST(RdpGfxOutput, ASurfaceDrawnInPartsMovesInOnlyOnceAllOfItHasBeenShown)
{
    Desktop d(800, 600);
    ASSERT_TRUE(d.Ready());
    ASSERT_EQ(d.Create(1, 800, 600), CHANNEL_RC_OK);
    ASSERT_EQ(d.Map(1), CHANNEL_RC_OK);
    // Rows 0 to 299 now, 300 to 599 in the second frame: neither covers the surface, together they
    // do.
    ASSERT_EQ(d.InFrameOfServer([&] { d.Fill(1, QRect(0, 0, 800, 300), kRed); }), CHANNEL_RC_OK);
    // The rest of the framebuffer still shows what was there before (black), not the surface's
    // undrawn pixels.
    EXPECT_FALSE(d.InFrame(1));
    EXPECT_EQ(d.Frame().pixel(0, 599), 0xFF000000);
    ASSERT_EQ(d.InFrameOfServer([&] { d.Fill(1, QRect(0, 300, 800, 300), kBlue); }), CHANNEL_RC_OK);
    EXPECT_TRUE(d.InFrame(1));
    // Drawn before the move and not touched by the second frame, so the move has to keep what was
    // already shown.
    EXPECT_EQ(d.Frame().pixel(0, 0), kRed);
    EXPECT_EQ(d.Frame().pixel(799, 599), kBlue);
}

TEST(RdpGfxOutput, SurfacesThatDoNotFitStayOnTheCopyingPath)
{
    struct Case {
        const char* name;
        int w, h;
        RDPGFX_PIXELFORMAT format;
        std::function<void(Desktop&)> map;
    };
    // Each case breaks one condition for drawing in place: the desktop's exact size, no alpha, no
    // offset, no scaling.
    const std::vector<Case> cases = {
        {"larger than the desktop", 1920, 1200, GFX_PIXEL_FORMAT_XRGB_8888, [](Desktop& d) { d.Map(1); }},
        {"wider than the desktop", 1936, 1080, GFX_PIXEL_FORMAT_XRGB_8888, [](Desktop& d) { d.Map(1); }},
        {"smaller than the desktop", 1280, 720, GFX_PIXEL_FORMAT_XRGB_8888, [](Desktop& d) { d.Map(1); }},
        {"with alpha", 1920, 1080, GFX_PIXEL_FORMAT_ARGB_8888, [](Desktop& d) { d.Map(1); }},
        {"at an offset", 1920, 1080, GFX_PIXEL_FORMAT_XRGB_8888, [](Desktop& d) { d.Map(1, 16, 0); }},
        {"scaled", 1920, 1080, GFX_PIXEL_FORMAT_XRGB_8888, [](Desktop& d) { d.MapScaled(1, 1280, 720); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d(1920, 1080);
        ASSERT_TRUE(d.Ready());
        ASSERT_EQ(d.Create(1, c.w, c.h, c.format), CHANNEL_RC_OK);
        c.map(d);
        // Twice, because a surface moves in after a frame has shown all of it: the second frame
        // would draw in the framebuffer if the first had wrongly let it in.
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(d.InFrameOfServer([&] { d.Fill(1, QRect(0, 0, c.w, c.h), kRed); }), CHANNEL_RC_OK);
        EXPECT_FALSE(d.InFrame(1));
        // This point lies within the output of every case, including the one shifted by 16 and
        // those that cover just 1280x720.
        EXPECT_EQ(d.Frame().pixel(100, 100), kRed);  // gdi copied it
    }
}

// The orders a server may send while the surface draws in the framebuffer. Each ends in a state
// that is checked, and the sanitizers watch every step and the session's end.
TEST(RdpGfxOutput, ServerOrdersWhileTheSurfaceIsInTheFramebuffer)
{
    struct Case {
        const char* name;
        std::function<void(Desktop&)> orders;
        // What InFrame(1) must say after the orders; false also stands for a surface 1 that no
        // longer exists.
        bool staysInFrame;
    };
    const std::vector<Case> cases = {
        {"deleted, then drawn on",
         [](Desktop& d) {
             // Deleting must drop the surface without freeing the pixels it shares with the
             // framebuffer. The fill that follows names a missing surface, so its status is
             // ignored.
             EXPECT_EQ(d.Delete(1), CHANNEL_RC_OK);
             (void)d.InFrameOfServer([&] { (void)d.Fill(1, QRect(0, 0, 8, 8), kBlue); });
             EXPECT_EQ(d.Frame().pixel(0, 0), kRed);  // what was shown stays
         },
         false},
        {"deleted and created again",
         [](Desktop& d) {
             EXPECT_EQ(d.Delete(1), CHANNEL_RC_OK);
             ShowRedDesktop(d, 1920, 1080);
         },
         true},
        {"created again under its id",
         [](Desktop& d) {
             // Fetched before the id is used again; afterwards a lookup would return the new
             // surface.
             gdiGfxSurface* old = d.Surface(1);
             EXPECT_EQ(d.Create(1, 1920, 1080), CHANNEL_RC_OK);
             // The replaced surface must have been given its own pixels, or FreeDropped() below
             // would free the framebuffer.
             EXPECT_NE(old->data, d.Frame().constBits());
             EXPECT_EQ(0xFF000000 | *reinterpret_cast<const uint32_t*>(old->data), kRed);  // its pixels kept
             Desktop::FreeDropped(old);
         },
         false},
        {"mapped again in place",
         [](Desktop& d) {
             EXPECT_EQ(d.Map(1), CHANNEL_RC_OK);
             (void)d.InFrameOfServer([&] { (void)d.Fill(1, QRect(0, 0, 8, 8), kBlue); });
             EXPECT_EQ(d.Frame().pixel(0, 0), kBlue);
         },
         true},
        {"mapped again at an offset",
         [](Desktop& d) {
             EXPECT_EQ(d.Map(1, 32, 32), CHANNEL_RC_OK);
             (void)d.InFrameOfServer([&] { (void)d.Fill(1, QRect(0, 0, 8, 8), kBlue); });
             // The surface's pixels 0 to 7 now appear at 32 to 39, while the framebuffer's own
             // corner keeps its red.
             EXPECT_EQ(d.Frame().pixel(32, 32), kBlue);
             EXPECT_EQ(d.Frame().pixel(0, 0), kRed);
             EXPECT_EQ(d.SurfacePixel(1, 100, 100), kRed);  // its pixels went with it
         },
         false},
        {"mapped scaled", [](Desktop& d) { EXPECT_EQ(d.MapScaled(1, 960, 540), CHANNEL_RC_OK); }, false},
        {"mapped to a window", [](Desktop& d) { EXPECT_EQ(d.MapToWindow(1), CHANNEL_RC_OK); }, false},
        {"a second surface mapped beside it",
         [](Desktop& d) {
             EXPECT_EQ(d.Create(2, 64, 64), CHANNEL_RC_OK);
             // Now two surfaces share the output. Surface 1 needs its own pixels again, or the
             // green square would be painted into its memory.
             EXPECT_EQ(d.Map(2, 100, 100), CHANNEL_RC_OK);
             (void)d.InFrameOfServer([&] {
                 (void)d.Fill(2, QRect(0, 0, 64, 64), kGreen);
                 (void)d.Fill(1, QRect(0, 0, 8, 8), kBlue);
             });
             EXPECT_EQ(d.Frame().pixel(100, 100), kGreen);
             EXPECT_EQ(d.Frame().pixel(0, 0), kBlue);
             EXPECT_EQ(d.SurfacePixel(1, 100, 100), kRed);  // the second surface did not draw into it
         },
         false},
        {"a second surface that goes again",
         [](Desktop& d) {
             EXPECT_EQ(d.Create(2, 64, 64), CHANNEL_RC_OK);
             EXPECT_EQ(d.Map(2, 100, 100), CHANNEL_RC_OK);
             (void)d.InFrameOfServer([&] { (void)d.Fill(2, QRect(0, 0, 64, 64), kGreen); });
             EXPECT_EQ(d.Delete(2), CHANNEL_RC_OK);
             (void)d.InFrameOfServer([&] { (void)d.Fill(1, QRect(0, 0, 1920, 1080), kBlue); });
             // Surface 2's green is covered, and a frame showing all of surface 1 lets it move
             // back in.
             EXPECT_EQ(d.Frame().pixel(100, 100), kBlue);
         },
         true},
        {"an off-screen surface drawn from and into",
         [](Desktop& d) {
             // Never mapped to the output, so it does not push surface 1 out of the framebuffer.
             EXPECT_EQ(d.Create(2, 64, 64), CHANNEL_RC_OK);
             EXPECT_EQ(d.Copy(1, QRect(0, 0, 64, 64), 2, 0, 0), CHANNEL_RC_OK);
             EXPECT_EQ(d.Fill(2, QRect(0, 0, 8, 8), kGreen), CHANNEL_RC_OK);
             EXPECT_EQ(d.Copy(2, QRect(0, 0, 16, 16), 1, 500, 500), CHANNEL_RC_OK);
             // The 16x16 block holds 8x8 green and red around it: 500 to 507 is green, and (515,
             // 515) is its last, red pixel.
             EXPECT_EQ(d.Frame().pixel(500, 500), kGreen);
             EXPECT_EQ(d.Frame().pixel(515, 515), kRed);
         },
         true},
        {"drawn past its edge",
         [](Desktop& d) {
             // 64x64 at (1900, 1070) would end at 1964x1134, beyond 1920x1080, and the copy is
             // refused. The fill reaching past the same corner still colours the part inside.
             EXPECT_NE(d.Copy(1, QRect(0, 0, 64, 64), 1, 1900, 1070), CHANNEL_RC_OK);
             (void)d.InFrameOfServer([&] { (void)d.Fill(1, QRect(1900, 1070, 100, 100), kBlue); });
             EXPECT_EQ(d.Frame().pixel(1919, 1079), kBlue);
         },
         true},
        {"graphics reset to another size",
         [](Desktop& d) {
             EXPECT_EQ(d.Reset(1280, 720), CHANNEL_RC_OK);
             EXPECT_EQ(d.Frame().size(), QSize(1280, 720));
             // This pixel lies outside the new framebuffer, so the surface must have taken its
             // full picture along before the old one went.
             EXPECT_EQ(d.SurfacePixel(1, 1919, 1079), kRed);
             (void)d.InFrameOfServer([&] { (void)d.Fill(1, QRect(0, 0, 1920, 1080), kBlue); });
             // The surface is still mapped and larger than the desktop, so the part that fits is
             // copied.
             EXPECT_EQ(d.Frame().pixel(1279, 719), kBlue);
         },
         false},
        {"graphics reset, surfaces made anew at the new size",
         [](Desktop& d) {
             EXPECT_EQ(d.Reset(1280, 720), CHANNEL_RC_OK);
             EXPECT_EQ(d.Delete(1), CHANNEL_RC_OK);
             ShowRedDesktop(d, 1280, 720);
         },
         true},
        {"the desktop resized by the session",
         [](Desktop& d) {
             // Even at an unchanged size the framebuffer is replaced, so the surface has to leave
             // it first and earn its way back with a fully shown picture.
             EXPECT_TRUE(d.DesktopResize(1920, 1080));
             EXPECT_EQ(d.Frame().pixel(0, 0), 0xFF000000);  // a new framebuffer
             EXPECT_EQ(d.SurfacePixel(1, 0, 0), kRed);
             (void)d.InFrameOfServer([&] { (void)d.Fill(1, QRect(0, 0, 8, 8), kBlue); });
             EXPECT_FALSE(d.InFrame(1));  // not all of it shown in the new framebuffer yet
             (void)d.InFrameOfServer([&] { (void)d.Fill(1, QRect(0, 0, 1920, 1080), kBlue); });
         },
         true},
        {"gdi gone before the surfaces", [](Desktop& d) { d.Detach(); }, false},
    };
    // Installed before the first Desktop, so that the frees of every case are seen.
    WatchLibraryLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set back for each case, so a refused free is reported under the case that caused it.
        foreignFrees = 0;
        {
            // Lives in a scope of its own: its destructor has to run before the count is checked,
            // since ending the session frees surfaces too.
            Desktop d(1920, 1080);
            ASSERT_TRUE(d.Ready());
            ShowRedDesktop(d, 1920, 1080);
            // The orders below assume this starting point; without it a case could pass without
            // testing a shared framebuffer.
            ASSERT_TRUE(d.InFrame(1));
            c.orders(d);
            EXPECT_EQ(d.InFrame(1), c.staysInFrame);
        }
        EXPECT_EQ(foreignFrees, 0) << "the framebuffer was handed to the library to free";
    }
}

}  // namespace
