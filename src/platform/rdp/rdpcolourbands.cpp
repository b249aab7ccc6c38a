#include "rdpcolourbands.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

namespace qm::rdp {

namespace {

// Below this many pixels a band's work is not worth a helper's wake-up (tens of microseconds).
constexpr uint64_t kMinBandPixels = 256 * 1024;
// Four bands take a 1080p frame's conversion from 6.9 to 1.9 ms; more gain little and take cores
// the other sessions and the X server want.
constexpr int kMaxBands = 4;

int MaxBands()
{
    static const int bands = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxBands);
    return bands;
}

// Helper threads for one banded conversion at a time; band 0 is the caller's own. They live as
// long as the process (a session may convert until its very end), waiting when there is no work.
class BandHelpers {
public:
    using Work = void (*)(void* job, int band);

    // Starts up to `helpers` threads; fewer where the system refuses more.
    explicit BandHelpers(int helpers)
    {
        try {
            for (; started_ < helpers; ++started_)
                std::thread([this, band = started_ + 1] { Serve(band); }).detach();
        } catch (const std::system_error&) {
            // Conversions that would need the missing ones run whole.
        }
    }
    BandHelpers(const BandHelpers&) = delete;
    BandHelpers& operator=(const BandHelpers&) = delete;

    // Runs work(job, b) for each band b < bands and returns when all are done; false, with nothing
    // run, while another conversion has the helpers.
    [[nodiscard]] bool TryRun(int bands, Work work, void* job)
    {
        if (bands > started_ + 1) return false;
        std::unique_lock<std::mutex> use(useLock_, std::try_to_lock);
        if (!use.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            work_ = work;
            job_ = job;
            bands_ = bands;
            pending_ = bands - 1;
            ++round_;
        }
        start_.notify_all();
        work(job, 0);
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [this] { return pending_ == 0; });
        return true;
    }

private:
    [[noreturn]] void Serve(int band)
    {
        uint64_t seen = 0;
        for (;;) {
            Work work = nullptr;
            void* job = nullptr;
            {
                std::unique_lock<std::mutex> guard(lock_);
                start_.wait(guard, [&] { return round_ != seen; });
                seen = round_;
                if (band >= bands_) continue;
                work = work_;
                job = job_;
            }
            work(job, band);
            std::lock_guard<std::mutex> guard(lock_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    int started_ = 0;     // helper threads running
    std::mutex useLock_;  // held by the conversion that has the helpers
    std::mutex lock_;     // the round below
    std::condition_variable start_;
    std::condition_variable done_;
    uint64_t round_ = 0;
    int bands_ = 0;
    int pending_ = 0;
    Work work_ = nullptr;
    void* job_ = nullptr;
};

// Null when they could not be made; started at the first banded conversion.
BandHelpers* Helpers()
{
    static BandHelpers* const helpers = []() -> BandHelpers* {
        try {
            return new BandHelpers(MaxBands() - 1);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }();
    return helpers;
}

using Conversion = pstatus_t (*)(const BYTE* const pSrc[3], const UINT32 srcStep[3], BYTE* pDst,
                                 UINT32 dstStep, UINT32 dstFormat, const prim_size_t* roi);
static_assert(std::is_same_v<Conversion, __YUV420ToRGB_8u_P3AC4R_t> &&
              std::is_same_v<Conversion, __YUV444ToRGB_8u_P3AC4R_t>);

// The table's own routines, from the first table the banded ones went into.
struct Originals {
    Conversion yuv420 = nullptr;
    Conversion yuv444 = nullptr;
};
Originals originals;
std::mutex installLock;

struct BandedJob {
    Conversion convert;
    const BYTE* const* src;
    const UINT32* srcStep;
    BYTE* dst;
    UINT32 dstStep;
    UINT32 dstFormat;
    UINT32 width;
    UINT32 height;
    UINT32 bandRows;  // even, so that a band starts on a 4:2:0 chroma row of its own
    bool halfChroma;  // 4:2:0: one chroma row per two rows
    std::atomic<pstatus_t> status{PRIMITIVES_SUCCESS};
};

void ConvertBand(void* p, int band)
{
    auto* job = static_cast<BandedJob*>(p);
    const UINT32 top = UINT32(band) * job->bandRows;
    if (top >= job->height) return;
    const UINT32 chromaTop = job->halfChroma ? top / 2 : top;
    const BYTE* src[3] = {job->src[0] + size_t(top) * job->srcStep[0],
                          job->src[1] + size_t(chromaTop) * job->srcStep[1],
                          job->src[2] + size_t(chromaTop) * job->srcStep[2]};
    const prim_size_t roi = {job->width, std::min(job->bandRows, job->height - top)};
    const pstatus_t status = job->convert(src, job->srcStep, job->dst + size_t(top) * job->dstStep,
                                          job->dstStep, job->dstFormat, &roi);
    if (status != PRIMITIVES_SUCCESS) job->status.store(status);
}

pstatus_t Banded(Conversion convert, bool halfChroma, const BYTE* const pSrc[3], const UINT32 srcStep[3],
                 BYTE* pDst, UINT32 dstStep, UINT32 dstFormat, const prim_size_t* roi)
{
    const int bands = roi ? ColourBandsFor(roi->width, roi->height) : 1;
    if (bands > 1 && pSrc && srcStep && pDst) {
        BandedJob job{convert,    pSrc,        srcStep,
                      pDst,       dstStep,     dstFormat,
                      roi->width, roi->height, ((roi->height + UINT32(bands) - 1) / UINT32(bands) + 1) & ~1U,
                      halfChroma};
        BandHelpers* helpers = Helpers();
        if (helpers && helpers->TryRun(bands, ConvertBand, &job)) return job.status.load();
    }
    return convert(pSrc, srcStep, pDst, dstStep, dstFormat, roi);
}

pstatus_t BandedYuv420ToRgb(const BYTE* const pSrc[3], const UINT32 srcStep[3], BYTE* pDst, UINT32 dstStep,
                            UINT32 dstFormat, const prim_size_t* roi)
{
    return Banded(originals.yuv420, true, pSrc, srcStep, pDst, dstStep, dstFormat, roi);
}

pstatus_t BandedYuv444ToRgb(const BYTE* const pSrc[3], const UINT32 srcStep[3], BYTE* pDst, UINT32 dstStep,
                            UINT32 dstFormat, const prim_size_t* roi)
{
    return Banded(originals.yuv444, false, pSrc, srcStep, pDst, dstStep, dstFormat, roi);
}

}  // namespace

int ColourBandsFor(uint32_t width, uint32_t height)
{
    const uint64_t byPixels = uint64_t(width) * height / kMinBandPixels;
    const uint64_t byRows = height / 2;  // a band has two rows at least
    return int(std::max<uint64_t>(1, std::min({uint64_t(MaxBands()), byPixels, byRows})));
}

void SpreadColourConversion(primitives_t* table)
{
    if (!table || MaxBands() < 2) return;
    std::lock_guard<std::mutex> guard(installLock);
    if (!originals.yuv420 && !originals.yuv444) {
        originals.yuv420 = table->YUV420ToRGB_8u_P3AC4R;
        originals.yuv444 = table->YUV444ToRGB_8u_P3AC4R;
    }
    if (originals.yuv420 && table->YUV420ToRGB_8u_P3AC4R == originals.yuv420)
        table->YUV420ToRGB_8u_P3AC4R = BandedYuv420ToRgb;
    if (originals.yuv444 && table->YUV444ToRGB_8u_P3AC4R == originals.yuv444)
        table->YUV444ToRGB_8u_P3AC4R = BandedYuv444ToRgb;
}

}  // namespace qm::rdp
