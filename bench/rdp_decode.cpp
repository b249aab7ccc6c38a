// Where a frame's AVC444v2 decode goes, FreeRDP's own code on frames of FreeRDP's own encoder:
//   bench_rdp_decode [WIDTH HEIGHT FRAMES [solid|busy]]
// "solid": the whole screen one colour, another each frame (as bench/rdp.sh's changes); "busy": a
// moving desktop-like picture. Prints the slices per picture, the steps of the library's decode
// timed apart on one thread (H.264, 4:2:0 -> 4:4:4 combination, YUV -> RGB; each twice per frame),
// then the library's whole decode (avc444_decompress) without and with the session's colour bands
// (rdpcolourbands.h): median and 95th percentile wall time, CPU time per frame, and whether both
// gave the same pixels. BENCH_H264_THREADS=N opens the library's H.264 decoders with N slice
// threads (libavcodec's own option, set here where the library opens them), to see what they
// would give. Wall times vary with the machine's load: compare runs made together.
#include <dlfcn.h>
#include <freerdp/channels/rdpgfx.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/h264.h>
#include <freerdp/primitives.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rdp/rdpcolourbands.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double CpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Spread {
    double median, p95;
};

Spread Of(std::vector<double> v)
{
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

void Picture(std::vector<BYTE>& rgb, UINT32 w, UINT32 h, int i, bool busy)
{
    static const uint32_t colours[] = {0xC03020, 0x20A050, 0x2040C0, 0xD0B020};
    for (UINT32 y = 0; y < h; ++y)
        for (UINT32 x = 0; x < w; ++x) {
            uint32_t pixel = colours[i % 4];
            if (busy) {
                const UINT32 xx = x + UINT32(i) * 7, yy = y + UINT32(i) * 3;
                uint32_t r = (xx ^ yy) & 0xFF, g = (xx * 3) & 0xFF, b = ((yy / 8) * 29) & 0xFF;
                if (((xx / 64) + (yy / 32)) % 5 == 0) r = g = b = 0xF0;
                pixel = (r << 16) | (g << 8) | b;
            }
            std::memcpy(&rgb[(size_t(y) * w + x) * 4], &pixel, 4);
        }
}

struct Encoded {
    std::vector<BYTE> main, aux;
    BYTE op = 0;
};

int SlicesIn(const std::vector<BYTE>& s)
{
    int slices = 0;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const int type = s[i + 3] & 0x1F;
            if (type == 1 || type == 5) ++slices;
        }
    return slices;
}

// The library's decode, frame after frame into one surface; the surface after each frame.
std::vector<std::vector<BYTE>> DecodeAll(const std::vector<Encoded>& frames, UINT32 w, UINT32 h,
                                         const char* label)
{
    std::vector<std::vector<BYTE>> shown;
    H264_CONTEXT* dec = h264_context_new(FALSE);
    if (!dec || !h264_context_reset(dec, w, h)) return shown;
    std::vector<BYTE> surface(size_t(w) * h * 4);
    std::vector<double> wall;
    double cpu = 0;
    for (const Encoded& f : frames) {
        RECTANGLE_16 r1 = {0, 0, UINT16(w), UINT16(h)}, r2 = r1;
        const double c0 = CpuMs();
        const auto t0 = Clock::now();
        const INT32 rc = avc444_decompress(dec, f.op, &r1, 1, f.main.data(), UINT32(f.main.size()), &r2, 1,
                                           f.aux.data(), UINT32(f.aux.size()), surface.data(),
                                           PIXEL_FORMAT_BGRX32, w * 4, w, h, RDPGFX_CODECID_AVC444v2);
        const auto t1 = Clock::now();
        if (rc < 0) break;
        if (!shown.empty()) {  // the first frame also sets the decoder up
            wall.push_back(Ms(t1 - t0));
            cpu += CpuMs() - c0;
        }
        shown.push_back(surface);
    }
    h264_context_free(dec);
    const Spread s = Of(wall);
    std::printf("%s: median %.2f ms, 95th percentile %.2f ms, CPU %.2f ms per frame\n", label, s.median,
                s.p95, wall.empty() ? 0.0 : cpu / double(wall.size()));
    return shown;
}

// The library's steps one by one, as avc444_decompress takes them for a frame of both streams.
void Steps(const std::vector<Encoded>& frames, UINT32 w, UINT32 h)
{
    const primitives_t* prims = primitives_get();
    H264_CONTEXT* dec = h264_context_new(FALSE);
    if (!dec || !h264_context_reset(dec, w, h)) return;
    std::vector<BYTE> surface(size_t(w) * h * 4);
    std::vector<double> decode, combine, convert;
    RECTANGLE_16 full = {0, 0, UINT16(w), UINT16(h)};
    for (size_t i = 0; i < frames.size(); ++i) {
        const Encoded& f = frames[i];
        if (i == 0) {  // sizes the library's 4:4:4 planes
            RECTANGLE_16 r1 = full, r2 = full;
            avc444_decompress(dec, f.op, &r1, 1, f.main.data(), UINT32(f.main.size()), &r2, 1, f.aux.data(),
                              UINT32(f.aux.size()), surface.data(), PIXEL_FORMAT_BGRX32, w * 4, w, h,
                              RDPGFX_CODECID_AVC444v2);
            continue;
        }
        double d = 0, c = 0, r = 0;
        for (int pass = 0; pass < 2; ++pass) {
            const std::vector<BYTE>& data = pass == 0 ? f.main : f.aux;
            const auto t0 = Clock::now();
            if (dec->subsystem->Decompress(dec, data.data(), UINT32(data.size())) < 0) return;
            const auto t1 = Clock::now();
            prims->YUV420CombineToYUV444(pass == 0 ? AVC444_LUMA : AVC444_CHROMAv2, dec->pYUVData,
                                         dec->iStride, (dec->width + 15) & ~15U, (dec->height + 15) & ~15U,
                                         dec->pYUV444Data, dec->iYUV444Stride, &full);
            const auto t2 = Clock::now();
            const BYTE* planes[3] = {dec->pYUV444Data[0], dec->pYUV444Data[1], dec->pYUV444Data[2]};
            const prim_size_t roi = {w, h};
            prims->YUV444ToRGB_8u_P3AC4R(planes, dec->iYUV444Stride, surface.data(), w * 4,
                                         PIXEL_FORMAT_BGRX32, &roi);
            const auto t3 = Clock::now();
            d += Ms(t1 - t0);
            c += Ms(t2 - t1);
            r += Ms(t3 - t2);
        }
        decode.push_back(d);
        combine.push_back(c);
        convert.push_back(r);
    }
    h264_context_free(dec);
    const Spread d = Of(decode), c = Of(combine), r = Of(convert);
    std::printf(
        "steps on one thread (median / 95th percentile, ms per frame): H.264 %.2f / %.2f, combination "
        "%.2f / %.2f, YUV to RGB %.2f / %.2f\n",
        d.median, d.p95, c.median, c.p95, r.median, r.p95);
}

}  // namespace

// The library opens its H.264 decoder with libavcodec's defaults (one thread); with
// BENCH_H264_THREADS set, this opens it with slice threads instead (decoders only).
extern "C" int avcodec_open2(void* context, const void* codec, void** options)
{
    using Open = int (*)(void*, const void*, void**);
    using Find = const void* (*)(int);
    using SetInt = int (*)(void*, const char*, int64_t, int);
    using SetString = int (*)(void*, const char*, const char*, int);
    static const auto open = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "avcodec_open2"));
    static const auto find = reinterpret_cast<Find>(dlsym(RTLD_DEFAULT, "avcodec_find_decoder"));
    static const auto setInt = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "av_opt_set_int"));
    static const auto setString = reinterpret_cast<SetString>(dlsym(RTLD_DEFAULT, "av_opt_set"));
    const char* threads = getenv("BENCH_H264_THREADS");  // NOLINT(concurrency-mt-unsafe): nothing sets it
    constexpr int kH264 = 27;                            // AV_CODEC_ID_H264
    if (threads && find && setInt && setString && codec == find(kH264)) {
        if (setInt(context, "threads", atoi(threads), 0) < 0 ||
            setString(context, "thread_type", "slice", 0) < 0)
            std::fprintf(stderr, "bench_rdp_decode: libavcodec took no slice threads\n");
    }
    return open ? open(context, codec, options) : -1;
}

int main(int argc, char** argv)
{
    const UINT32 w = argc > 1 ? UINT32(atoi(argv[1])) : 1920, h = argc > 2 ? UINT32(atoi(argv[2])) : 1080;
    const int n = argc > 3 ? atoi(argv[3]) : 40;
    const bool busy = argc > 4 && std::string(argv[4]) == "busy";
    if (w == 0 || h == 0 || w > 8192 || h > 8192 || n < 2) return 2;
    primitives_set_hints(PRIMITIVES_ONLY_CPU);  // as the session has it
    std::vector<Encoded> frames;
    H264_CONTEXT* enc = h264_context_new(TRUE);
    if (!enc || !h264_context_reset(enc, w, h)) return 1;
    enc->BitRate = 10000000;
    std::vector<BYTE> rgb(size_t(w) * h * 4);
    for (int i = 0; i < n; ++i) {
        Picture(rgb, w, h, i, busy);
        Encoded e;
        BYTE *m = nullptr, *a = nullptr;
        UINT32 ms = 0, as = 0;
        if (avc444_compress(enc, rgb.data(), PIXEL_FORMAT_BGRX32, w * 4, w, h, 2, &e.op, &m, &ms, &a, &as) <
            0)
            return 1;
        e.main.assign(m, m + ms);
        e.aux.assign(a, a + as);
        frames.push_back(std::move(e));
    }
    h264_context_free(enc);
    size_t bytes = 0;
    for (const Encoded& e : frames) bytes += e.main.size() + e.aux.size();
    std::printf("%ux%u %s, %d frames of %.1f kB, %d slices per picture\n", w, h, busy ? "busy" : "solid", n,
                double(bytes) / 1024.0 / n, SlicesIn(frames[1].main));
    Steps(frames, w, h);
    const auto plain = DecodeAll(frames, w, h, "library's decode");
    qm::rdp::SpreadColourConversion(primitives_get());
    const auto banded = DecodeAll(frames, w, h, "library's decode, colour bands");
    std::printf("same pixels: %s\n", plain == banded ? "yes" : "NO");
    return plain == banded ? 0 : 1;
}
