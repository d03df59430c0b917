// Encoder open and close, the controls of a running encoder and the end-of-encode report.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"
#include "common/cqm.h"
#include "common/frame.h"
#include "common/threadpool.h"
#include "encoder/encoder.h"
#include "encoder/nal.h"
#include "encoder/ratecontrol.h"
#include "tests/common/media_frame.h"
#include "tests/encoder/context_fixture.h"
#include "tests/encoder/encode_fixture.h"
#include "tests/encoder/stream_reader.h"

namespace {

void capture_log(void *priv, int level, const char *fmt, va_list arg)
{
    char buf[2048];
    vsnprintf(buf, sizeof(buf), fmt, arg);
    static_cast<std::vector<LogLine> *>(priv)->push_back({level, buf});
}

struct OpenCase
{
    const char *name;
    const char *preset;
    const char *tune;
    void (*change)(vesk_param_t *p);
};

void small_picture(vesk_param_t *p, std::vector<LogLine> *log)
{
    p->width = 176;
    p->height = 144;
    p->fps_num = 25;
    p->fps_den = 1;
    p->log_callback = capture_log;
    p->log_private = log;
    p->log = VESK_LOG_DEBUG;
}

// A picture record for planar I420 QCIF pictures; the caller points it at the planes.
vesk_picture_t qcif_picture()
{
    vesk_picture_t pic;
    vesk_picture_init(&pic);
    pic.img.i_csp = VESK_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = 176;
    pic.img.i_stride[1] = pic.img.i_stride[2] = 88;
    return pic;
}

const OpenCase setups[] = {
    {"default", nullptr, nullptr, [](vesk_param_t *) {}},
    {"ultrafast", "ultrafast", nullptr, [](vesk_param_t *) {}},
    {"veryfast_zerolatency", "veryfast", "zerolatency", [](vesk_param_t *) {}},
    {"medium_film", "medium", "film", [](vesk_param_t *) {}},
    {"slower_animation", "slower", "animation", [](vesk_param_t *) {}},
    {"placebo_psnr", "placebo", "psnr", [](vesk_param_t *p) { p->psnr = 1; }},
    {"veryslow_ssim", "veryslow", "ssim", [](vesk_param_t *p) { p->ssim = 1; }},
    {"fast_grain_stillimage", "fast", "grain", [](vesk_param_t *) {}},
    {"cavlc", nullptr, nullptr, [](vesk_param_t *p) { p->cabac = 0; }},
    {"frame_threads", nullptr, nullptr, [](vesk_param_t *p) { p->threads = 4; }},
    {"frame_threads_sync_lookahead", nullptr, nullptr,
     [](vesk_param_t *p) {
         p->threads = 4;
         p->sync_lookahead = 2;
     }},
    {"sliced_threads", nullptr, nullptr,
     [](vesk_param_t *p) {
         p->threads = 4;
         p->sliced_threads = 1;
         p->height = 288;
     }},
    {"interlaced", nullptr, nullptr, [](vesk_param_t *p) { p->interlaced = 1; }},
    {"interlaced_cavlc_threads", nullptr, nullptr,
     [](vesk_param_t *p) {
         p->interlaced = 1;
         p->cabac = 0;
         p->threads = 2;
     }},
    {"lossless", nullptr, nullptr,
     [](vesk_param_t *p) {
         p->rc.rc_method = VESK_RC_CQP;
         p->rc.qp = 0;
     }},
    {"abr_weightp_slices", nullptr, nullptr,
     [](vesk_param_t *p) {
         p->rc.rc_method = VESK_RC_ABR;
         p->rc.bitrate = 500;
         p->weightp = 2;
         p->slices = 4;
     }},
    {"exhaustive_search", nullptr, nullptr, [](vesk_param_t *p) { p->me = VESK_ME_TESA; }},
};

vesk_param_t make_param(const OpenCase &s, std::vector<LogLine> *log)
{
    vesk_param_t p;
    if (s.preset || s.tune)
        EXPECT_EQ(vesk_param_default_preset(&p, s.preset ? s.preset : "medium", s.tune), 0) << s.name;
    else
        vesk_param_default(&p);
    small_picture(&p, log);
    s.change(&p);
    return p;
}

bool logged(const std::vector<LogLine> &log, int level, const std::string &text)
{
    for (auto &l : log)
        if (l.level == level && l.text == text)
            return true;
    return false;
}

std::string starting(const std::vector<LogLine> &log, const std::string &prefix)
{
    for (auto &l : log)
        if (!l.text.compare(0, prefix.size(), prefix))
            return l.text;
    return "";
}

// ---- Open and close over a table of parameter sets ----

TEST(EncoderOpen, BuildsEveryContextForEachSetup)
{
    for (const OpenCase &s : setups) {
        SCOPED_TRACE(s.name);
        std::vector<LogLine> log;
        vesk_param_t p = make_param(s, &log);
        vesk_encoder_t *h = vesk_encoder_open(&p);
        ASSERT_TRUE(h);

        EXPECT_EQ(h->thread[0], h);
        EXPECT_EQ(h->sps, &h->sps_array[0]);
        EXPECT_EQ(h->pps, &h->pps_array[0]);
        EXPECT_EQ(h->chroma_qp_table, vesk_chroma_qp_table + 12 + h->pps->chroma_qp_index_offset);
        EXPECT_EQ(h->i_frame, -1);
        EXPECT_EQ(h->mb.i_mb_count, h->mb.i_mb_width * h->mb.i_mb_height);
        EXPECT_EQ(h->mb.i_mb_width, (p.width + 15) / 16);
        EXPECT_GE(h->out.nal_buffer_size, h->out.i_bitstream * 3 / 2 + 4);
        EXPECT_TRUE(h->quant4_mult[0]);
        EXPECT_TRUE(h->pixel_functions.mode_cmp[0] && h->dct_functions.forward_4x4 && h->quant_functions.quant_4x4 &&
                    h->predict_functions.i16[0] && h->deblock_functions.luma_vertical &&
                    h->bitstream_functions.nal_escape);
        EXPECT_EQ(h->frames.i_last_idr, -h->param.keyint);
        EXPECT_NE(starting(log, "using cpu capabilities:"), "");
        EXPECT_NE(starting(log, "profile "), "");

        const int threads = h->param.threads;
        if (p.threads > 1) {
            EXPECT_EQ(threads, p.threads);  // the picture is tall enough for every band
        }
        EXPECT_EQ(h->threadpool != nullptr, threads > 1);
        EXPECT_EQ(h->thread[threads] != nullptr, h->param.sync_lookahead != 0);
        EXPECT_TRUE(h->lookahead);
        for (int i = 0; i < threads; i++) {
            vesk_encoder_t *t = h->thread[i];
            ASSERT_TRUE(t);
            EXPECT_TRUE(t->out.p_bitstream);
            EXPECT_TRUE(t->out.nal);
            EXPECT_EQ(t->out.i_nals_allocated, h->param.slices + 3);
            EXPECT_TRUE(t->intra_border[0][0]);
            ASSERT_TRUE(t->fdec);
            EXPECT_TRUE(t->mb.qp);
            if (i > 0) {
                EXPECT_NE(t->out.p_bitstream, h->out.p_bitstream);
                EXPECT_NE(t->intra_border[0][0], h->intra_border[0][0]);
                // Slice threads share the reconstruction and the frame-level arrays; frame
                // threads own theirs.
                EXPECT_EQ(t->fdec == h->fdec, h->param.sliced_threads != 0);
                EXPECT_EQ(t->mb.qp == h->mb.qp, h->param.sliced_threads != 0);
            }
        }
        vesk_encoder_close(h);
    }
}

TEST(EncoderOpen, LogsCapabilitiesAndRefusesAHugeTimebase)
{
    std::vector<LogLine> log;
    vesk_param_t p;
    vesk_param_default(&p);
    small_picture(&p, &log);
    p.cpu = 0;
    vesk_encoder_t *h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    EXPECT_TRUE(logged(log, VESK_LOG_INFO, "using cpu capabilities: none!\n"));
    vesk_encoder_close(h);

    log.clear();
    vesk_param_default(&p);
    small_picture(&p, &log);
    p.cpu =
        VESK_CPU_MMX | VESK_CPU_MMX2 | VESK_CPU_SSE | VESK_CPU_SSE2 | VESK_CPU_SSE3 | VESK_CPU_SSSE3 | VESK_CPU_CACHE64;
    h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    EXPECT_TRUE(logged(log, VESK_LOG_INFO, "using cpu capabilities: MMX2 SSE2 SSSE3 Cache64\n"))
        << starting(log, "using cpu");
    vesk_encoder_close(h);

    log.clear();
    vesk_param_default(&p);
    small_picture(&p, &log);
    p.vfr_input = 1;
    p.timebase_num = 1;
    p.timebase_den = 1u << 31;
    EXPECT_FALSE(vesk_encoder_open(&p));
    EXPECT_TRUE(logged(log, VESK_LOG_ERROR, "Effective timebase denominator 2147483648 exceeds H.264 maximum\n"));
}

// What the comparisons of the encoding threads see of MXCSR: a spy in front of a comparison
// that analysis and the lookahead call on their own threads.
struct MxcsrSeen
{
    std::mutex lock;
    std::set<unsigned> mxcsr;
    std::set<std::thread::id> threads;
    vesk_pixel_cmp_t real = nullptr;
} mxcsr_seen;

int mxcsr_spy(const pixel *a, intptr_t sa, const pixel *b, intptr_t sb)
{
    {
        std::lock_guard<std::mutex> guard(mxcsr_seen.lock);
        mxcsr_seen.mxcsr.insert(_mm_getcsr() & ~0x3fu);
        mxcsr_seen.threads.insert(std::this_thread::get_id());
    }
    return mxcsr_seen.real(a, sa, b, sb);
}

// The control bits of MXCSR stay as the caller set them: after open, while encoding, on the
// frame threads and the lookahead thread, and on every pool worker, also when the capability word
// names misaligned SSE operands. (The low six bits are the sticky exception flags that any
// floating-point work sets.)
TEST(EncoderThreads, MxcsrStaysAsTheCallerSetIt)
{
    constexpr unsigned control = ~0x3fu;
    const unsigned before = _mm_getcsr() & control;

    vesk_param_t p;
    vesk_param_default(&p);
    p.width = 176;
    p.height = 144;
    p.fps_num = 25;
    p.fps_den = 1;
    p.cpu = vesk_cpu_detect() | VESK_CPU_SSE_MISALIGN;
    p.threads = 4;
    p.sync_lookahead = 2;
    p.log = VESK_LOG_ERROR;
    vesk_encoder_t *h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    EXPECT_EQ(_mm_getcsr() & control, before) << "after open";
    // Every context gets the spy before any frame reaches its thread.
    mxcsr_seen.real = h->pixel_functions.mode_cmp[VESK_BLOCK_8X8];
    for (vesk_encoder_t *t : h->thread)
        if (t)
            t->pixel_functions.mode_cmp[VESK_BLOCK_8X8] = mxcsr_spy;

    const media_frame_t &frame = foreman_qcif();
    ASSERT_FALSE(frame.y.empty());
    vesk_picture_t pic = qcif_picture(), out;
    pic.img.plane[0] = const_cast<uint8_t *>(frame.y.data());
    pic.img.plane[1] = const_cast<uint8_t *>(frame.u.data());
    pic.img.plane[2] = const_cast<uint8_t *>(frame.v.data());
    vesk_nal_t *nal;
    int n;
    for (int i = 0; i < 12; i++) {
        pic.i_pts = i;
        EXPECT_GE(vesk_encoder_encode(h, &nal, &n, &pic, &out), 0);
        EXPECT_EQ(_mm_getcsr() & control, before) << "after encoding frame " << i;
    }
    while (vesk_encoder_delayed_frames(h) > 0)
        EXPECT_GE(vesk_encoder_encode(h, &nal, &n, nullptr, &out), 0);

    // One job on each worker of the now idle pool: each waits until all have started.
    struct Job
    {
        std::atomic<int> *started;
        unsigned mxcsr;
    };
    std::atomic<int> started{0};
    Job jobs[4];
    auto body = [](void *arg) -> void * {
        Job *job = static_cast<Job *>(arg);
        job->started->fetch_add(1);
        while (job->started->load() < 4)
            std::this_thread::yield();
        job->mxcsr = _mm_getcsr() & control;
        return nullptr;
    };
    for (Job &job : jobs) {
        job = {&started, 0};
        vesk_threadpool_run(h->threadpool, body, &job);
    }
    for (Job &job : jobs) {
        vesk_threadpool_wait(h->threadpool, &job);
        EXPECT_EQ(job.mxcsr, before) << "on a pool worker";
    }
    vesk_encoder_close(h);
    EXPECT_EQ(_mm_getcsr() & control, before) << "after close";
    std::lock_guard<std::mutex> guard(mxcsr_seen.lock);
    EXPECT_EQ(mxcsr_seen.mxcsr, std::set<unsigned>{before}) << "on an encoding thread";
    // The frame threads and the lookahead thread, none of them the caller's.
    EXPECT_GE(mxcsr_seen.threads.size(), 3u);
    EXPECT_FALSE(mxcsr_seen.threads.count(std::this_thread::get_id()));
}

// Opens a QCIF encoder on frame threads (with the lookahead on a thread of its own), with the
// caller's changes to the parameters.
vesk_encoder_t *open_qcif_threaded(void (*adjust)(vesk_param_t *) = nullptr)
{
    vesk_param_t p;
    vesk_param_default(&p);
    p.width = 176;
    p.height = 144;
    p.fps_num = 25;
    p.fps_den = 1;
    p.threads = 3;
    p.sync_lookahead = 2;
    p.log = VESK_LOG_ERROR;
    if (adjust)
        adjust(&p);
    return vesk_encoder_open(&p);
}

// Encodes the QCIF foreman frames over and over, `count` pictures, and flushes unless told not
// to; false when a call fails.
bool encode_qcif(vesk_encoder_t *h, int count, bool flush = true)
{
    media_frame_t frames[3];
    for (int i = 0; i < 3; i++)
        if (!media_frame_load("foreman_qcif_3f.yuv", 176, 144, i, &frames[i]))
            return false;
    vesk_picture_t pic = qcif_picture(), out;
    vesk_nal_t *nal;
    int n;
    for (int i = 0; i < count; i++) {
        const media_frame_t &f = frames[i % 3];
        pic.img.plane[0] = const_cast<uint8_t *>(f.y.data());
        pic.img.plane[1] = const_cast<uint8_t *>(f.u.data());
        pic.img.plane[2] = const_cast<uint8_t *>(f.v.data());
        pic.i_pts = i;
        if (vesk_encoder_encode(h, &nal, &n, &pic, &out) < 0)
            return false;
    }
    while (flush && vesk_encoder_delayed_frames(h) > 0)
        if (vesk_encoder_encode(h, &nal, &n, nullptr, &out) < 0)
            return false;
    return true;
}

// A caller that gives up with frames on their threads (its output failed) closes at once: the
// frames in flight never reach their frame end, and close frees what they hold, their weighted
// duplicate references too (the sanitizer build's leak check sees any left).
TEST(EncoderThreads, CloseWithFramesInFlightFreesTheirWeightedDuplicates)
{
    vesk_encoder_t *h = open_qcif_threaded([](vesk_param_t *p) {
        p->bframes = 0;
        p->weightp = 2;
        p->rc.rc_lookahead = 2;  // frames reach their threads soon
    });
    ASSERT_TRUE(h);
    ASSERT_TRUE(encode_qcif(h, 10, false));
    ASSERT_GT(vesk_encoder_delayed_frames(h), 0);
    int duplicates = 0;
    for (vesk_encoder_t *t : h->thread)
        for (int i = 0; t && t->b_thread_active && i < t->i_ref0; i++)
            duplicates += t->fref0[i] && t->fref0[i]->b_duplicate;
    EXPECT_GT(duplicates, 0);  // the case the close must handle
    vesk_encoder_close(h);
}

// The lock of the frame pools is each encoder's own: while one encoder's lock is held, another
// encoder in the process still takes and releases frames, and two encoders encode side by side
// on two threads (under ThreadSanitizer their pools meet no shared state).
TEST(EncoderThreads, EachEncoderHasItsOwnFramePoolLock)
{
    {
        vesk_encoder_t *a = open_qcif_threaded(), *b = open_qcif_threaded();
        ASSERT_TRUE(a && b);
        // The lock that guards a's frames, taken as a's threads take it.
        pthread_mutex_t *lock_a = a->fdec->pool_lock;
        pthread_mutex_lock(lock_a);
        std::atomic<int> result{-1};  // -1 while b still encodes
        std::thread t([&] { result = encode_qcif(b, 8); });
        // A lock shared by the process would hold b at its first frame until a's is released.
        for (int i = 0; i < 600 && result.load() < 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int seen = result.load();
        pthread_mutex_unlock(lock_a);
        t.join();
        EXPECT_EQ(seen, 1) << "the second encoder waited for the first one's frame-pool lock";
        vesk_encoder_close(a);
        vesk_encoder_close(b);
    }
    vesk_encoder_t *a = open_qcif_threaded(), *b = open_qcif_threaded();
    ASSERT_TRUE(a && b);
    std::atomic<bool> ok_a{false}, ok_b{false};
    std::thread ta([&] { ok_a = encode_qcif(a, 12); }), tb([&] { ok_b = encode_qcif(b, 12); });
    ta.join();
    tb.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    vesk_encoder_close(a);
    vesk_encoder_close(b);
}

TEST(EncoderOpen, ProfileAndLevelLine)
{
    struct Case
    {
        int level;
        bool lossless;
        std::string line;
    } cases[] = {
        {30, false, "profile High, level 3.0\n"},
        {9, false, "profile High, level 1b\n"},
        {31, true, "profile High 4:4:4 Predictive, level 3.1, bit depth 8\n"},
    };
    for (const Case &c : cases) {
        std::vector<LogLine> log;
        vesk_param_t p;
        vesk_param_default(&p);
        small_picture(&p, &log);
        p.level = c.level;
        if (c.lossless) {
            p.rc.rc_method = VESK_RC_CQP;
            p.rc.qp = 0;
        }
        vesk_encoder_t *h = vesk_encoder_open(&p);
        ASSERT_TRUE(h) << c.line;
        EXPECT_TRUE(logged(log, VESK_LOG_INFO, c.line)) << starting(log, "profile");
        vesk_encoder_close(h);
    }
}

TEST(EncoderOpen, PayloadBufferFloorForAverageBitrate)
{
    std::vector<LogLine> log;
    vesk_param_t p;
    vesk_param_default(&p);
    small_picture(&p, &log);
    p.width = 320;
    p.height = 240;
    p.rc.rc_method = VESK_RC_ABR;
    p.rc.bitrate = 1000;
    p.rc.qpmin = 0;
    vesk_encoder_t *h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->out.i_bitstream, 1000000);
    EXPECT_EQ(h->out.nal_buffer_size, 1000000 * 3 / 2 + 4);
    vesk_encoder_close(h);
}

// ---- The parameter set's texts ----

struct OwnedParam
{
    vesk_param_t p;
    vesk_param_t zone_param;
    vesk_zone_t zones[1];
    int released = 0;
};

int g_zone_released = 0;
void count_zone_release(void *) { g_zone_released++; }

void release_owned(void *arg)
{
    // The caller's release callback scribbles over and frees everything the set points at.
    auto *o = reinterpret_cast<OwnedParam *>(arg);
    o->released++;
    for (char *s : {o->p.rc.psz_stat_out, o->p.dump_yuv, o->p.rc.zones}) {
        memset(s, 'X', strlen(s));
        free(s);
    }
    memset(o->zones, 0x55, sizeof(o->zones));
    memset(&o->zone_param, 0x55, sizeof(o->zone_param));
}

TEST(EncoderOpen, CopiesTheTextsBeforeTheCallerReleasesThem)
{
    const auto dir = std::filesystem::temp_directory_path() / ("vesk_open_texts_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string dump = (dir / "recon.yuv").string();
    const std::string stats = (dir / "pass.log").string();

    std::vector<LogLine> log;
    auto *o = new OwnedParam;
    vesk_param_default(&o->p);
    small_picture(&o->p, &log);
    o->p.rc.psz_stat_out = strdup(stats.c_str());
    o->p.dump_yuv = strdup(dump.c_str());
    o->p.rc.zones = strdup("0,10,q=20");
    vesk_param_default(&o->zone_param);
    o->zone_param.subme = 3;
    o->zone_param.param_free = count_zone_release;
    g_zone_released = 0;
    o->zones[0] = {5, 9, 1, 30, 1.0f, &o->zone_param};
    o->p.rc.zone_list = o->zones;
    o->p.rc.zone_count = 1;
    o->p.param_free = release_owned;
    static_assert(offsetof(OwnedParam, p) == 0);

    vesk_encoder_t *h = vesk_encoder_open(&o->p);
    ASSERT_TRUE(h);
    EXPECT_EQ(o->released, 1);
    EXPECT_EQ(g_zone_released, 1);
    EXPECT_STREQ(h->param.rc.psz_stat_out, stats.c_str());
    EXPECT_STREQ(h->param.dump_yuv, dump.c_str());
    EXPECT_STREQ(h->param.rc.zones, "0,10,q=20");
    ASSERT_TRUE(h->param.rc.zone_list);
    EXPECT_EQ(h->param.rc.zone_list[0].start_frame, 5);
    EXPECT_EQ(h->param.rc.zone_list[0].qp, 30);
    ASSERT_TRUE(h->param.rc.zone_list[0].param);
    EXPECT_EQ(h->param.rc.zone_list[0].param->subme, 3);
    EXPECT_FALSE(h->param.param_free);

    // The queried parameters point at the encoder's copies, valid until close.
    vesk_param_t out;
    vesk_encoder_parameters(h, &out);
    EXPECT_STREQ(out.dump_yuv, dump.c_str());
    vesk_encoder_close(h);
    delete o;
    std::filesystem::remove_all(dir);
}

// ---- The reconstruction dump ----

TEST(EncoderOpen, DumpFileMustBeARegularFile)
{
    const auto dir = std::filesystem::temp_directory_path() / ("vesk_open_dump_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string regular = (dir / "recon.yuv").string();
    std::ofstream(regular) << "old contents";
    const std::string missing_dir = (dir / "no" / "such.yuv").string();

    struct Case
    {
        std::string path;
        bool opens;
        std::string message;
    } cases[] = {
        // A FIFO would block the open (and a device would be written to) if it were opened first.
        {fifo, false, "dump_yuv: incompatible with non-regular file " + fifo + "\n"},
        {dir.string(), false, "dump_yuv: incompatible with non-regular file " + dir.string() + "\n"},
        {missing_dir, false, "dump_yuv: can't write to " + missing_dir + "\n"},
        {regular, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<LogLine> log;
        vesk_param_t p;
        vesk_param_default(&p);
        small_picture(&p, &log);
        p.dump_yuv = const_cast<char *>(c.path.c_str());
        vesk_encoder_t *h = vesk_encoder_open(&p);
        EXPECT_EQ(h != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_TRUE(logged(log, VESK_LOG_ERROR, c.message));
        }
        if (h) {
            EXPECT_TRUE(h->dump_yuv_file);
            EXPECT_EQ(std::filesystem::file_size(c.path), 0u);  // truncated
            vesk_encoder_close(h);
        }
    }
    struct stat st;
    EXPECT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::filesystem::remove_all(dir);
}

// ---- Failing allocations ----

int g_released = 0;
void count_release(void *) { g_released++; }

TEST(EncoderOpen, EveryFailedAllocationFailsOpenCleanly)
{
    const OpenCase *chosen[] = {&setups[0], &setups[8], &setups[10], &setups[11], &setups[12], &setups[15]};
    for (const OpenCase *s : chosen) {
        SCOPED_TRACE(s->name);
        int n = 1;
        for (;; n++) {
            std::vector<LogLine> log;
            vesk_param_t p = make_param(*s, &log);
            if (!p.threads)
                p.threads = 1;  // one worker context unless the case asks for more: keeps the walk short
            p.rc.zones = const_cast<char *>("0,5,q=20");
            p.rc.psz_stat_out = const_cast<char *>("unused.log");
            p.param_free = count_release;
            vesk_param_t zone_param = p;
            zone_param.param_free = count_zone_release;
            vesk_zone_t zones[2] = {{0, 4, 1, 20, 1.0f, &zone_param}, {5, 9, 0, 0, 0.5f, &zone_param}};
            p.rc.zone_list = zones;
            p.rc.zone_count = 2;
            g_released = 0;
            g_zone_released = 0;
            vesk_malloc_fail_at(n);
            vesk_encoder_t *h = vesk_encoder_open(&p);
            const int left = vesk_malloc_fail_at(0);
            EXPECT_EQ(g_released, 1) << "allocation " << n;
            EXPECT_EQ(g_zone_released, 1) << "allocation " << n;  // one set shared by both zones
            if (left == 0) {
                EXPECT_FALSE(h) << "allocation " << n << " failed but open succeeded";
                if (h)
                    vesk_encoder_close(h);
                continue;
            }
            // The hook did not fire: open needed fewer than n allocations and must have worked.
            ASSERT_TRUE(h) << "allocation " << n;
            vesk_encoder_close(h);
            break;
        }
        EXPECT_GT(n, 10);
    }
}

// Every allocation of a running encode, failed in turn: the call that meets it fails, never one
// that returns success after dropping what could not be allocated (a weighted duplicate, the
// working copy that applies a picture's or a zone's parameters, the room for the caller's SEI or
// for filler). One thread and no delay, so that the allocations come in the same order on every
// run and stay few; the pictures fade, so that P frames get weights and their duplicates.
TEST(EncoderEncode, EveryFailedAllocationFailsTheCall)
{
    media_frame_t frames[3];
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(media_frame_load("foreman_qcif_3f.yuv", 176, 144, i, &frames[i]));
    const struct {
        const char *name;
        void (*change)(vesk_param_t *p);
    } cases[] = {
        {"weights, zone and picture parameters, SEI",
         [](vesk_param_t *p) { p->rc.zones = const_cast<char *>("4,5,b=0.8,deblock=1:1"); }},
        // 1.5 MB of filler a frame, more than the payload buffer holds.
        {"filler", [](vesk_param_t *p) {
             p->fps_num = 1;
             p->rc.rc_method = VESK_RC_ABR;
             p->rc.bitrate = p->rc.vbv_maxrate = p->rc.vbv_bufsize = 12000;
             p->nal_hrd = 2;  // cbr
         }},
    };
    const int pictures = 7;
    std::vector<uint8_t> user(1500000, 0x55);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int n = 1;
        for (;; n++) {
            std::vector<LogLine> log;
            vesk_param_t p;
            ASSERT_EQ(vesk_param_default_preset(&p, "veryfast", "zerolatency"), 0);
            small_picture(&p, &log);
            p.log = VESK_LOG_NONE;
            p.threads = 1;
            p.weightp = 2;
            c.change(&p);
            vesk_encoder_t *h = vesk_encoder_open(&p);
            ASSERT_TRUE(h);
            vesk_param_t frame_param = p;
            frame_param.rc.zones = nullptr;
            frame_param.deblock_alpha = -2;
            frame_param.param_free = nullptr;
            vesk_sei_payload_t payload = {(int)user.size(), 5, user.data()};

            vesk_malloc_fail_at(n);
            bool failed = false;
            vesk_picture_t pic = qcif_picture(), out;
            std::vector<uint8_t> faded[3];
            vesk_nal_t *nal;
            int count;
            for (int f = 0; f < pictures && !failed; f++) {
                const media_frame_t &m = frames[f % 3];
                faded[0] = m.y;
                for (uint8_t &v : faded[0])
                    v = (uint8_t)(16 + (v - 16) * (16 - f) / 16);
                faded[1] = m.u;
                faded[2] = m.v;
                for (int k = 0; k < 3; k++)
                    pic.img.plane[k] = faded[k].data();
                pic.i_pts = f;
                pic.param = f == 2 ? &frame_param : nullptr;
                pic.extra_sei = {};
                if (f == 3)
                    pic.extra_sei = {1, &payload, nullptr};
                failed = vesk_encoder_encode(h, &nal, &count, &pic, &out) < 0;
            }
            while (!failed && vesk_encoder_delayed_frames(h) > 0)
                failed = vesk_encoder_encode(h, &nal, &count, nullptr, &out) < 0;
            const int left = vesk_malloc_fail_at(0);
            vesk_encoder_close(h);
            if (left == 0) {
                EXPECT_TRUE(failed) << "allocation " << n << " failed but every call succeeded";
                continue;
            }
            EXPECT_FALSE(failed) << "allocation " << n;
            break;
        }
        EXPECT_GT(n, 10);
    }
}

// ---- Headers ----

struct Unit
{
    int type;
    int ref_idc;
    std::vector<uint8_t> rbsp;
};

// Splits an Annex B stream at its start codes and removes the emulation-prevention bytes.
std::vector<Unit> split_annexb(const uint8_t *p, int size, std::vector<int> *start_codes)
{
    std::vector<int> starts;  // first byte after each start code
    for (int i = 0; i + 3 <= size; i++)
        if (!p[i] && !p[i + 1] && p[i + 2] == 1) {
            bool four = i > 0 && !p[i - 1];
            start_codes->push_back(four ? 4 : 3);
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Unit> units;
    for (size_t k = 0; k < starts.size(); k++) {
        int end = k + 1 < starts.size() ? starts[k + 1] - (*start_codes)[k + 1] : size;
        Unit u{p[starts[k]] & 31, p[starts[k]] >> 5, {}};
        int zeros = 0;
        for (int i = starts[k] + 1; i < end; i++) {
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = p[i] ? 0 : zeros + 1;
            u.rbsp.push_back(p[i]);
        }
        units.push_back(u);
    }
    return units;
}

TEST(EncoderHeaders, ThreeUnitsThatDecodeAsTheOpenedSets)
{
    const int entropy[] = {1, 0};
    for (int cabac : entropy) {
        SCOPED_TRACE(cabac);
        std::vector<LogLine> log;
        vesk_param_t p;
        vesk_param_default(&p);
        small_picture(&p, &log);
        p.cabac = cabac;
        vesk_encoder_t *h = vesk_encoder_open(&p);
        ASSERT_TRUE(h);
        vesk_nal_t *nal = nullptr;
        int count = 0;
        int size = vesk_encoder_headers(h, &nal, &count);
        ASSERT_EQ(count, 3);
        ASSERT_GT(size, 0);
        EXPECT_EQ(nal[0].i_payload + nal[1].i_payload + nal[2].i_payload, size);
        EXPECT_EQ(nal[1].p_payload, nal[0].p_payload + nal[0].i_payload);
        EXPECT_EQ(nal[2].p_payload, nal[1].p_payload + nal[1].i_payload);
        EXPECT_EQ(h->out.i_nal, 0);

        std::vector<int> start_codes;
        std::vector<Unit> units = split_annexb(nal[0].p_payload, size, &start_codes);
        ASSERT_EQ(units.size(), 3u);
        EXPECT_EQ(start_codes, (std::vector<int>{4, 4, 3}));
        EXPECT_EQ(units[0].type, VESK_NAL_SPS);
        EXPECT_EQ(units[0].ref_idc, 3);
        EXPECT_EQ(units[1].type, VESK_NAL_PPS);
        EXPECT_EQ(units[1].ref_idc, 3);
        EXPECT_EQ(units[2].type, VESK_NAL_SEI);
        EXPECT_EQ(units[2].ref_idc, 0);

        BitReader sps(units[0].rbsp.data(), units[0].rbsp.size());
        EXPECT_EQ((int)sps.u(8), h->sps->profile_idc);
        sps.u(8);  // constraint flags and reserved bits
        EXPECT_EQ((int)sps.u(8), h->sps->level_idc);
        EXPECT_EQ((int)sps.ue(), h->sps->i_id);

        BitReader pps(units[1].rbsp.data(), units[1].rbsp.size());
        EXPECT_EQ((int)pps.ue(), h->pps->i_id);
        EXPECT_EQ((int)pps.ue(), h->sps->i_id);
        EXPECT_EQ((int)pps.u(1), cabac);

        // One user-data payload (type 5) holding the identifier and the options text.
        const std::vector<uint8_t> &sei = units[2].rbsp;
        ASSERT_GT(sei.size(), 20u);
        EXPECT_EQ(sei[0], 5);
        size_t i = 1, payload = 0;
        while (sei[i] == 0xFF)
            payload += sei[i++];
        payload += sei[i++];
        ASSERT_EQ(i + payload + 1, sei.size());  // then the trailing byte
        EXPECT_EQ(sei.back(), 0x80);
        const std::string text(sei.begin() + (long)i + 16, sei.begin() + (long)(i + payload));
        EXPECT_NE(text.find(cabac ? "cabac=1" : "cabac=0"), std::string::npos) << text;
        vesk_encoder_close(h);
    }
}

TEST(EncoderHeaders, FailedGrowthOfThePackingBufferKeepsTheOldOne)
{
    std::vector<LogLine> log;
    vesk_param_t p;
    vesk_param_default(&p);
    small_picture(&p, &log);
    vesk_encoder_t *h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    vesk_nal_t *nal = nullptr;
    int count = 0;
    const int size = vesk_encoder_headers(h, &nal, &count);
    ASSERT_GT(size, 0);
    const std::vector<uint8_t> first(nal[0].p_payload, nal[0].p_payload + size);

    // Pretend the buffer is too small for the units so that packing must grow it, and let that
    // allocation fail: the call fails and the encoder keeps its buffer.
    uint8_t *buffer = h->out.nal_buffer;
    h->out.nal_buffer_size = 16;
    vesk_malloc_fail_at(1);
    EXPECT_EQ(vesk_encoder_headers(h, &nal, &count), -1);
    EXPECT_EQ(vesk_malloc_fail_at(0), 0);
    EXPECT_EQ(h->out.nal_buffer, buffer);
    EXPECT_EQ(h->out.nal_buffer_size, 16);

    ASSERT_EQ(vesk_encoder_headers(h, &nal, &count), size);
    EXPECT_NE(h->out.nal_buffer, buffer);
    EXPECT_EQ(std::vector<uint8_t>(nal[0].p_payload, nal[0].p_payload + size), first);
    vesk_encoder_close(h);  // frees the grown buffer once
}

// The caller's SEI of frame 0: a user-data payload of 2,000,000 bytes (twice the payload buffer
// of a QCIF encoder) with runs of zeros that need escaping, then a small one. Both are written
// whole, each in its own unit, the stream decodes to the reconstruction, and every payload and
// the array go back to the caller's release routine. A payload that cannot be a message (a
// negative size) fails the call with a message instead of leaving an empty unit.
std::vector<void *> released_sei;

TEST(EncoderSei, CallerPayloadsLargerThanThePayloadBufferAreWrittenWhole)
{
    std::vector<uint8_t> big(2000000), small(40);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = i % 5 < 3 ? 0 : (uint8_t)(i * 7);
    for (size_t i = 0; i < small.size(); i++)
        small[i] = (uint8_t)(200 + i);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vesk_sei_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string recon = (dir / "recon.yuv").string();
    const std::string stream_path = (dir / "sei.264").string();

    for (int bad : {0, 1}) {
        SCOPED_TRACE(bad);
        std::vector<LogLine> log;
        vesk_param_t p;
        vesk_param_default(&p);
        small_picture(&p, &log);
        p.dump_yuv = recon.data();
        vesk_encoder_t *h = vesk_encoder_open(&p);
        ASSERT_TRUE(h);
        std::string stream;
        vesk_nal_t *nal;
        int n;
        ASSERT_GT(vesk_encoder_headers(h, &nal, &n), 0);
        for (int i = 0; i < n; i++)
            stream.append((const char *)nal[i].p_payload, (size_t)nal[i].i_payload);

        vesk_sei_payload_t payloads[2] = {{(int)big.size(), 5, big.data()}, {(int)small.size(), 5, small.data()}};
        if (bad)
            payloads[1].payload_size = -1;
        released_sei.clear();
        vesk_picture_t pic = qcif_picture(), out;
        bool failed = false;
        auto take = [&](int size) {
            failed |= size < 0;
            for (int i = 0; i < n && size > 0; i++)
                stream.append((const char *)nal[i].p_payload, (size_t)nal[i].i_payload);
        };
        const media_frame_t &m = foreman_qcif();
        pic.img.plane[0] = const_cast<uint8_t *>(m.y.data());
        pic.img.plane[1] = const_cast<uint8_t *>(m.u.data());
        pic.img.plane[2] = const_cast<uint8_t *>(m.v.data());
        for (int f = 0; f < 3 && !failed; f++) {
            pic.i_pts = f;
            pic.extra_sei = {};
            if (f == 0)
                pic.extra_sei = {2, payloads, [](void *q) { released_sei.push_back(q); }};
            take(vesk_encoder_encode(h, &nal, &n, &pic, &out));
        }
        while (!failed && vesk_encoder_delayed_frames(h) > 0)
            take(vesk_encoder_encode(h, &nal, &n, nullptr, &out));
        vesk_encoder_close(h);
        EXPECT_EQ(released_sei, (std::vector<void *>{big.data(), small.data(), payloads})) << bad;
        if (bad) {
            EXPECT_TRUE(failed);
            EXPECT_TRUE(logged(log, VESK_LOG_ERROR, "SEI payload 1 of frame 0 (type 5, -1 bytes) cannot be written\n"));
            continue;
        }
        ASSERT_FALSE(failed);

        std::vector<int> start_codes;
        std::vector<std::vector<uint8_t>> user;
        for (const Unit &u : split_annexb((const uint8_t *)stream.data(), (int)stream.size(), &start_codes)) {
            if (u.type != 6 || u.rbsp.empty() || u.rbsp[0] != 5)
                continue;
            size_t i = 1, size = 0;
            while (i < u.rbsp.size() && u.rbsp[i] == 0xFF)
                size += u.rbsp[i++];
            size += u.rbsp[i++];
            ASSERT_EQ(i + size + 1, u.rbsp.size());  // one message, then the trailing byte
            EXPECT_EQ(u.rbsp.back(), 0x80);
            user.emplace_back(u.rbsp.begin() + (long)i, u.rbsp.end() - 1);
        }
        // The caller's two messages, once each and in their order, among the encoder's own.
        const auto at_big = std::find(user.begin(), user.end(), big);
        ASSERT_NE(at_big, user.end());
        ASSERT_NE(at_big + 1, user.end());
        EXPECT_TRUE(at_big[1] == small);
        EXPECT_EQ(std::count(user.begin(), user.end(), big), 1);
        EXPECT_EQ(std::count(user.begin(), user.end(), small), 1);
        if (access(VESK_TOOLS_DIR "/vcheck", X_OK) == 0) {
            std::ofstream(stream_path, std::ios::binary).write(stream.data(), (std::streamsize)stream.size());
            const std::string cmd = std::string(VESK_TOOLS_DIR "/vcheck --recon ") + recon + " " + stream_path;
            EXPECT_EQ(std::system((cmd + " > /dev/null 2>&1").c_str()), 0) << cmd;
        }
    }
    std::filesystem::remove_all(dir);
}

// ---- Reconfiguration and the other controls ----

TEST(EncoderControls, ReconfigureTakesValidChangesAndRefusesInvalidOnes)
{
    std::vector<LogLine> log;
    vesk_param_t p;
    vesk_param_default(&p);
    small_picture(&p, &log);
    p.me = VESK_ME_HEX;
    vesk_encoder_t *h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);

    vesk_param_t q;
    vesk_encoder_parameters(h, &q);
    q.me = VESK_ME_TESA;  // an exhaustive search cannot be switched on
    q.subme = 1;          // SAD comparisons
    q.ref = 2;
    EXPECT_EQ(vesk_encoder_reconfigure(h, &q), 0);
    EXPECT_EQ(h->param.me, VESK_ME_HEX);
    EXPECT_EQ(h->param.subme, 1);
    EXPECT_EQ(h->param.ref, 2);
    EXPECT_EQ(h->pixel_functions.mode_cmp[0], h->pixel_functions.sad_aligned[0]);

    // An invalid crop is refused as a whole: nothing of the call is taken.
    vesk_param_t before = h->param;
    vesk_encoder_parameters(h, &q);
    q.ref = 3;
    q.subme = 7;
    q.crop_left = (uint32_t)p.width;
    log.clear();
    EXPECT_EQ(vesk_encoder_reconfigure(h, &q), -1);
    EXPECT_NE(starting(log, "invalid crop-rect"), "");
    EXPECT_EQ(memcmp(&before, &h->param, sizeof(before)), 0);
    EXPECT_EQ(h->pixel_functions.mode_cmp[0], h->pixel_functions.sad_aligned[0]);
    vesk_encoder_close(h);

    // Opened with an exhaustive search, a cheaper one may be chosen.
    vesk_param_default(&p);
    small_picture(&p, &log);
    p.me = VESK_ME_TESA;
    h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->pixel_functions.fullpel_cmp[0], h->pixel_functions.satd[0]);
    vesk_encoder_parameters(h, &q);
    q.me = VESK_ME_DIA;
    EXPECT_EQ(vesk_encoder_reconfigure(h, &q), 0);
    EXPECT_EQ(h->param.me, VESK_ME_DIA);
    EXPECT_EQ(h->pixel_functions.fullpel_cmp[0], h->pixel_functions.sad[0]);
    vesk_encoder_close(h);
}

TEST(EncoderControls, ReconfigureReinitialisesRateControlOnlyForWhatMayChange)
{
    std::vector<LogLine> log;
    vesk_param_t p;
    vesk_param_default(&p);
    small_picture(&p, &log);
    p.rc.rc_method = VESK_RC_CRF;
    p.rc.crf = 23;
    vesk_encoder_t *h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->rc);
    const double factor = h->rc->crf_factor;

    vesk_param_t q;
    vesk_encoder_parameters(h, &q);
    q.rc.vbv_maxrate = 1000;  // VBV cannot be switched on while encoding
    q.rc.vbv_bufsize = 1000;
    EXPECT_EQ(vesk_encoder_reconfigure(h, &q), 0);
    EXPECT_EQ(h->param.rc.vbv_maxrate, 0);
    EXPECT_EQ(h->param.rc.vbv_bufsize, 0);
    EXPECT_EQ(h->rc->crf_factor, factor);

    q.rc.crf = 30;
    EXPECT_EQ(vesk_encoder_reconfigure(h, &q), 0);
    EXPECT_EQ(h->param.rc.crf, 30.0f);
    EXPECT_LT(h->rc->crf_factor, factor);  // a higher rate factor: a smaller scale divisor
    vesk_encoder_close(h);
}

// The slice units of a stream (its version message carries the options text, zones included).
std::vector<std::vector<uint8_t>> slice_units(const std::string &stream)
{
    std::vector<std::vector<uint8_t>> units;
    for (const StreamNal &n : stream_nals(stream))
        if (n.type == 1 || n.type == 5)
            units.push_back(n.rbsp);
    return units;
}

// A zone's parameters are in force on every frame of the zone, whichever frame-thread context or
// slice band codes it: a zone over the whole clip that changes the psy strengths codes the same
// slices as those strengths given at open. (Open lowers the chroma QP offset of the PPS by 2 for
// the RD strength and by 1 for a trellis strength below 0.25, and a zone leaves the PPS as open
// made it: 0 - 2 with the default strengths 1.0:0.0, so the reference encode gives 1 - 2 - 1.)
TEST(EncoderControls, ZoneStrengthsReachEveryContext)
{
    const std::vector<Yuv> pictures = media_pictures("foreman_cif_60f.y4m", 0, 6);
    ASSERT_EQ(pictures.size(), 6u);
    const Options threads[] = {{{"threads", "1"}}, {{"threads", "4"}}, {{"threads", "4"}, {"sliced-threads", "1"}}};
    for (const Options &t : threads) {
        SCOPED_TRACE(t.size() > 1 ? "sliced threads" : t[0].second);
        Options zoned = t, given = t;
        zoned.push_back({"zones", "0,5,psy-rd=0.3:0.2"});
        given.insert(given.end(), {{"psy-rd", "0.3:0.2"}, {"chroma-qp-offset", "1"}});
        Encoded a, b;
        ASSERT_TRUE(encode_pictures(pictures, zoned, &a, {352, 288, "medium"}));
        ASSERT_TRUE(encode_pictures(pictures, given, &b, {352, 288, "medium"}));
        const auto za = slice_units(a.stream), zb = slice_units(b.stream);
        EXPECT_FALSE(za.empty());
        EXPECT_TRUE(za == zb) << a.stream.size() << " and " << b.stream.size() << " bytes";
    }
}

TEST(EncoderControls, InvalidateReferenceAndIntraRefresh)
{
    std::vector<LogLine> log;
    vesk_param_t p;
    vesk_param_default(&p);
    small_picture(&p, &log);
    vesk_encoder_t *h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    ASSERT_GT(h->param.bframes, 0);
    EXPECT_EQ(vesk_encoder_invalidate_reference(h, 0), -1);
    EXPECT_TRUE(
        logged(log, VESK_LOG_ERROR, "vesk_encoder_invalidate_reference is not supported with B-frames enabled\n"));
    EXPECT_EQ(vesk_encoder_maximum_delayed_frames(h), h->frames.i_delay);
    EXPECT_EQ(vesk_encoder_delayed_frames(h), 0);
    vesk_encoder_request_intra_refresh(h);
    EXPECT_EQ(h->b_queued_intra_refresh, 1);
    vesk_encoder_close(h);

    vesk_param_default(&p);
    small_picture(&p, &log);
    p.bframes = 0;
    h = vesk_encoder_open(&p);
    ASSERT_TRUE(h);
    vesk_frame_t *refs[2] = {vesk_frame_take_unused(h, 1), vesk_frame_take_unused(h, 1)};
    ASSERT_TRUE(refs[0] && refs[1]);
    refs[0]->i_pts = 10;
    refs[1]->i_pts = 20;
    h->frames.reference[0] = refs[0];
    h->frames.reference[1] = refs[1];
    h->fdec->i_pts = 30;
    h->i_last_idr_pts = 10;
    EXPECT_EQ(vesk_encoder_invalidate_reference(h, 5), 0);  // before the last IDR: nothing
    EXPECT_FALSE(refs[0]->b_corrupt || refs[1]->b_corrupt || h->fdec->b_corrupt);
    EXPECT_EQ(vesk_encoder_invalidate_reference(h, 20), 0);
    EXPECT_FALSE(refs[0]->b_corrupt);
    EXPECT_TRUE(refs[1]->b_corrupt);
    EXPECT_TRUE(h->fdec->b_corrupt);
    vesk_encoder_close(h);  // drops the references' holders
}

// ---- The end-of-encode report ----

struct ReportContext : Context
{
    ReportContext() : Context(160, 160)
    {
        h->thread[0] = h.get();
        h->pps = &h->pps_array[0];
        h->mb.i_mb_width = h->mb.i_mb_height = 10;
        h->mb.i_mb_count = 100;
    }
    std::vector<std::string> report()
    {
        log.clear();
        vesk_encoder_report(h.get());
        std::vector<std::string> lines;
        for (auto &l : log) {
            EXPECT_EQ(l.level, VESK_LOG_INFO) << l.text;
            lines.push_back(l.text);
        }
        return lines;
    }
};

TEST(EncoderReport, EveryLineOfAFullReport)
{
    ReportContext c;
    vesk_encoder_t *h = c.h.get();
    h->param.psnr = 1;
    h->param.ssim = 1;
    h->param.bframes = 1;
    h->param.weightp = 2;
    h->param.direct = VESK_DIRECT_AUTO;
    h->pps->transform_8x8_mode_flag = 1;
    auto &st = h->stat;
    const int I = VESK_SLICE_TYPE_I, P = VESK_SLICE_TYPE_P, B = VESK_SLICE_TYPE_B;

    st.i_frame_count[I] = 1, st.i_frame_count[P] = 2, st.i_frame_count[B] = 1;
    st.f_frame_qp[I] = 20, st.f_frame_qp[P] = 46, st.f_frame_qp[B] = 25;
    st.i_frame_size[I] = 5000, st.i_frame_size[P] = 4000, st.i_frame_size[B] = 1000;
    st.f_frame_duration[I] = 1, st.f_frame_duration[P] = 2, st.f_frame_duration[B] = 1;
    const double psnr[3][4] = {{76, 80, 82, 78}, {35, 37, 38, 36}, {40, 42, 43, 41}};  // Y U V avg
    for (int t = 0; t < 3; t++) {
        st.f_psnr_mean_y[t] = psnr[t][0];
        st.f_psnr_mean_u[t] = psnr[t][1];
        st.f_psnr_mean_v[t] = psnr[t][2];
        st.f_psnr_average[t] = psnr[t][3];
    }
    // Squared errors of mean 1e-4 per sample for I and P (40 dB), 1e-3 for B (30 dB).
    st.f_ssd_global[I] = 65025.0 * 38400 * 1e-4;
    st.f_ssd_global[P] = 65025.0 * 76800 * 1e-4;
    st.f_ssd_global[B] = 65025.0 * 38400 * 1e-3;
    st.f_ssim_mean_y[I] = 0.99, st.f_ssim_mean_y[P] = 1.9, st.f_ssim_mean_y[B] = 0.91;
    st.i_consecutive_bframes[0] = 1, st.i_consecutive_bframes[1] = 1;

    st.i_mb_count[I][I_16x16] = 30, st.i_mb_count[I][I_8x8] = 50, st.i_mb_count[I][I_4x4] = 19;
    st.i_mb_count[I][I_PCM] = 1;
    st.i_mb_count[P][I_16x16] = 10, st.i_mb_count[P][I_8x8] = 4, st.i_mb_count[P][I_4x4] = 2;
    st.i_mb_count[P][P_SKIP] = 60;
    st.i_mb_partition[P][PART_16x16] = 80, st.i_mb_partition[P][PART_16x8] = 16;
    st.i_mb_partition[P][PART_8x16] = 8, st.i_mb_partition[P][PART_8x8] = 8;
    st.i_mb_partition[P][SUB_L0_8x8] = 8, st.i_mb_partition[P][SUB_L0_8x4] = 4;
    st.i_mb_partition[P][SUB_L0_4x8] = 4, st.i_mb_partition[P][SUB_L0_4x4] = 4;
    st.i_mb_count[B][I_16x16] = 2, st.i_mb_count[B][B_DIRECT] = 10, st.i_mb_count[B][B_SKIP] = 30;
    st.i_mb_count[B][B_L0_L0] = 5, st.i_mb_count[B][B_L1_L1] = 5, st.i_mb_count[B][B_BI_BI] = 10;
    st.i_mb_count[B][B_L0_BI] = 2;
    st.i_mb_partition[B][PART_16x16] = 40, st.i_mb_partition[B][PART_16x8] = 4;
    st.i_mb_partition[B][PART_8x16] = 4, st.i_mb_partition[B][PART_8x8] = 4;
    st.i_mb_partition[B][SUB_L0_8x8] = 4, st.i_mb_partition[B][SUB_BI_8x8] = 2;
    st.i_mb_partition[B][SUB_DIRECT_8x8] = 6;  // (6 + 2) / 4 = 2 more direct macroblocks
    st.i_mb_count_8x8dct[0] = 50, st.i_mb_count_8x8dct[1] = 20;
    st.i_direct_frames[0] = 0, st.i_direct_frames[1] = 1;
    const int64_t cbp[6] = {236, 282, 59, 141, 59, 28};
    memcpy(st.i_mb_cbp, cbp, sizeof(cbp));
    const int64_t i16[7] = {10, 10, 10, 5, 3, 1, 1};
    memcpy(st.i_mb_pred_mode[0], i16, sizeof(i16));
    st.i_mb_pred_mode[1][VESK_PRED_I4_V] = 1;
    const int64_t i8c[7] = {4, 2, 1, 1, 0, 0, 2};
    memcpy(st.i_mb_pred_mode[3], i8c, sizeof(i8c));
    st.i_wpred[0] = 1;
    st.i_mb_count_ref[P][0][0] = 30, st.i_mb_count_ref[P][0][1] = 10;
    st.i_mb_count_ref[B][0][0] = 5;  // only index 0: no line
    st.i_mb_count_ref[B][1][0] = 3, st.i_mb_count_ref[B][1][1] = 1;

    const std::vector<std::string> expected = {
        "frame I:1     Avg QP:20.00  size:  5000  PSNR Mean Y:40.00 U:42.00 V:43.00 Avg:41.00 Global:40.00\n",
        "frame P:2     Avg QP:23.00  size:  2000  PSNR Mean Y:38.00 U:40.00 V:41.00 Avg:39.00 Global:40.00\n",
        "frame B:1     Avg QP:25.00  size:  1000  PSNR Mean Y:35.00 U:37.00 V:38.00 Avg:36.00 Global:30.00\n",
        "consecutive B-frames: 33.3% 66.7%\n",
        "mb I  I16..4..PCM: 30.0% 50.0% 19.0%  1.0%\n",
        "mb P  I16..4..PCM:  5.0%  2.0%  1.0%  0.0%  P16..4: 10.0%  3.0%  2.0%  1.0%  0.5%    skip:30.0%\n",
        "mb B  I16..4..PCM:  2.0%  0.0%  0.0%  0.0%  B16..8: 10.0%  2.0%  2.5%  direct:12.0%  skip:30.0%  "
        "L0:29.8% L1:21.3% BI:48.9%\n",
        "8x8 transform intra:46.2% inter:40.0%\n",
        "direct mvs  spatial:100.0% temporal:0.0%\n",
        "coded y,uvDC,uvAC intra: 50.0% 50.0% 50.0% inter: 25.0% 50.0% 9.9%\n",
        "i16 v,h,dc,p: 25% 25% 38% 12%\n",
        "i8 v,h,dc,ddl,ddr,vr,hd,vl,hu: 100%  0%  0%  0%  0%  0%  0%  0%  0%\n",
        "i8c dc,h,v,p: 60% 20% 10% 10%\n",
        "Weighted P-Frames: Y:50.0% UV:0.0%\n",
        "ref P L0: 75.0% 25.0%\n",
        "ref B L1: 75.0% 25.0%\n",
        "SSIM Mean Y:0.9500000 (13.010db)\n",
        "PSNR Mean Y:37.750 U:39.750 V:40.750 Avg:38.750 Global:34.881 kb/s:20.00\n",
    };
    EXPECT_EQ(c.report(), expected);
}

TEST(EncoderReport, IntraOnlyWithoutMeasures)
{
    ReportContext c;
    vesk_encoder_t *h = c.h.get();
    h->param.bframes = 3;
    h->param.ref = 1;
    auto &st = h->stat;
    const int I = VESK_SLICE_TYPE_I;
    st.i_frame_count[I] = 2;
    st.f_frame_qp[I] = 41;
    st.i_frame_size[I] = 3001;
    st.f_frame_duration[I] = 0.08;
    st.i_mb_count[I][I_16x16] = 50, st.i_mb_count[I][I_4x4] = 150;
    st.i_mb_cbp[0] = 400, st.i_mb_cbp[2] = 100, st.i_mb_cbp[4] = 20;
    st.i_mb_pred_mode[0][VESK_PRED_I16_P] = 50;
    st.i_mb_pred_mode[2][VESK_PRED_I4_DC_128] = 600;
    st.i_mb_pred_mode[3][VESK_PRED_I8C_V] = 200;

    const std::vector<std::string> expected = {
        "frame I:2     Avg QP:20.50  size:  1500\n",
        "mb I  I16..4: 25.0%  0.0% 75.0%\n",
        "coded y,uvDC,uvAC intra: 50.0% 50.0% 10.0%\n",
        "i16 v,h,dc,p:  0%  0%  0% 100%\n",
        "i4 v,h,dc,ddl,ddr,vr,hd,vl,hu:  0%  0% 100%  0%  0%  0%  0%  0%  0%\n",
        "i8c dc,h,v,p:  0%  0% 100%  0%\n",
        "kb/s:300.10\n",
    };
    EXPECT_EQ(c.report(), expected);

    // Nothing coded: no lines at all.
    memset(&h->stat, 0, sizeof(h->stat));
    EXPECT_TRUE(c.report().empty());
}

TEST(EncoderReport, PsnrOfAPerfectMatch)
{
    EXPECT_EQ(vesk_psnr(0, 100), 100);
    EXPECT_NEAR(vesk_psnr(65025.0 * 10 * 1e-4, 10), 40.0, 1e-9);
}

}  // namespace
