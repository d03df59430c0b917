// A real decoder reads our parameter sets: SPS, PPS and the user-data SEI are followed by an
// IDR slice of I_PCM macroblocks written here, and libavcodec must decode the picture with the
// size, profile, level, references, aspect ratio, frame rate and colour the headers announce.
#include <gtest/gtest.h>

#ifdef VESK_HAVE_FFMPEG

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "common/base.h"
#include "common/frame.h"
#include "context_fixture.h"
#include "encoder/nal.h"
#include "encoder/set.h"
#include "encoder/validate.h"

namespace {

std::mutex av_log_mutex;
// Holds the messages of one decode at a time: the test empties it just before decoding and expects
// it still empty afterwards.
std::vector<std::string> av_messages;

void av_capture(void *, int level, const char *fmt, va_list arg)
{
    // Lower level numbers are more severe, so this keeps warnings and errors and drops
    // informational output.
    if (level > AV_LOG_WARNING)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, arg);
    // The callback is process-wide and libavcodec may log from any thread, hence the lock around
    // the push.
    std::lock_guard<std::mutex> lock(av_log_mutex);
    av_messages.push_back(buf);
}

// The luma value of the macroblock at address a.
uint8_t mb_value(int a) { return (uint8_t)(32 + (a * 37) % 192); }

// An IDR slice of I_PCM macroblocks (CAVLC only), written against the SPS and PPS given.
void write_pcm_slice(vesk_bitwriter_t *s, const vesk_sps_t *sps, const vesk_pps_t *pps)
{
    vesk_bitwriter_realign(s);
    // The fields must follow slice header order, and each optional one must be present exactly
    // when the SPS or PPS says so. One bit too many or too few shifts everything the decoder reads
    // after it.
    vesk_bitwriter_write_ue(s, 0);         // first_mb_in_slice
    vesk_bitwriter_write_ue(s, 7);         // slice_type I, all slices
    vesk_bitwriter_write_ue(s, pps->i_id);
    // An IDR picture has frame_num 0. Only the width of the field varies, and it comes from the
    // SPS.
    vesk_bitwriter_write(s, sps->log2_max_frame_num, 0);
    if (!sps->frame_mbs_only_flag)
        vesk_bitwriter_write1(s, 0);       // field_pic_flag
    vesk_bitwriter_write_ue(s, 0);         // idr_pic_id
    if (sps->pic_order_cnt_type == 0) {
        vesk_bitwriter_write(s, sps->log2_max_pic_order_cnt_lsb, 0);
        if (pps->bottom_field_pic_order_in_frame_present_flag)
            vesk_bitwriter_write_se(s, 0);
    }
    vesk_bitwriter_write1(s, 0);           // no_output_of_prior_pics_flag
    vesk_bitwriter_write1(s, 0);           // long_term_reference_flag
    vesk_bitwriter_write_se(s, 0);         // slice_qp_delta
    vesk_bitwriter_write_ue(s, 1);         // deblocking off
    int count = sps->i_mb_width * sps->i_mb_height;
    for (int a = 0; a < count; a++) {
        // With MBAFF, addresses run top then bottom within a pair, so the flag goes before each
        // even address and covers both macroblocks.
        if (sps->mb_adaptive_frame_field_flag && !(a & 1))
            vesk_bitwriter_write1(s, 0);   // frame macroblock pair
        vesk_bitwriter_write_ue(s, 25);    // I_PCM
        // PCM samples start on a byte boundary. The code for 25 takes 9 bits, so from an aligned
        // start the position is 1 modulo 8 and 7 zero bits follow; with a pair flag in front it is
        // 10 bits and 6 zeros.
        if (vesk_bitwriter_pos(s) & 7)
            vesk_bitwriter_write(s, 8 - (vesk_bitwriter_pos(s) & 7), 0);
        // The luma is flat within a macroblock but differs between neighbouring addresses (address
        // 0 gives 32, address 1 gives 69), so a misplaced macroblock shows up in the pixel
        // comparison.
        for (int i = 0; i < 256; i++)
            vesk_bitwriter_write(s, 8, mb_value(a));
        // Two 8x8 chroma blocks of 4:2:0, both mid-grey; decode() compares luma only.
        for (int i = 0; i < 128; i++)
            vesk_bitwriter_write(s, 8, 128);
    }
    vesk_bitwriter_rbsp_trailing(s);
    vesk_bitwriter_flush(s);
}

struct Stream
{
    std::vector<uint8_t> bytes;
    vesk_sps_t sps;
};

// Drives the header writers without opening the encoder, so everything they read is set up here by
// hand. The parameters in c must already be validated, because the SPS and PPS are derived from
// them. The result owns copies of the bytes and the SPS.
Stream build_stream(Context &c)
{
    vesk_encoder_t *h = c.h.get();
    h->thread[0] = h;
    h->sps = h->sps_array;
    h->pps = h->pps_array;
    vesk_sps_init(h->sps, h->param.sps_id, &h->param);
    vesk_pps_init(h->pps, h->param.sps_id, &h->param, h->sps);
    if (h->sps->vui.nal_hrd_parameters_present_flag) {
        // what rate control fills in at its start, for 1000 kbit/s and a 2000 kbit buffer
        auto &hrd = h->sps->vui.hrd;
        hrd.cpb_cnt = 1;
        hrd.bit_rate_scale = 0;
        hrd.cpb_size_scale = 3;
        // The header expresses the rate in units of 2^(6 + scale) and the buffer in units of 2^(4
        // + scale). Both values become 15625: 15625 * 64 = 1000000 bit/s and 15625 * 128 = 2000000
        // bits, with no rounding loss.
        hrd.bit_rate_value = 1000000 >> 6;
        hrd.cpb_size_value = 2000000 >> 7;
        hrd.cbr_flag = 1;
        hrd.initial_cpb_removal_delay_length = 22;
        hrd.cpb_removal_delay_length = 10;
        hrd.dpb_output_delay_length = 3;
        hrd.time_offset_length = 0;
        // In 90 kHz ticks: delay and offset add up to 180000, or 2 seconds, the time a 2000 kbit
        // buffer takes to fill at 1000 kbit/s. Both fit the 22-bit length set above.
        h->initial_cpb_removal_delay = 162000;
        h->initial_cpb_removal_delay_offset = 18000;
    }
    // Allows 512 bytes per macroblock, above the 384 sample bytes plus a few header bits of I_PCM;
    // the constant leaves room for the headers.
    int size = 64 * h->sps->i_mb_width * h->sps->i_mb_height * 8 + 100000;
    h->out.p_bitstream = (uint8_t *)vesk_malloc(size);
    vesk_bitwriter_init(&h->out.bs, h->out.p_bitstream, size);
    // At most six units are written: SPS, PPS, up to three SEI and the slice. Raise both numbers
    // when adding more.
    h->out.nal = (vesk_nal_t *)vesk_malloc(8 * (int)sizeof(vesk_nal_t));
    h->out.i_nals_allocated = 8;
    vesk_nal_escape_init(h->param.cpu, &h->bitstream_functions);

    vesk_nal_start(h, VESK_NAL_SPS, VESK_NAL_PRIORITY_HIGHEST);
    vesk_sps_write(&h->out.bs, h->sps);
    vesk_nal_end(h);
    vesk_nal_start(h, VESK_NAL_PPS, VESK_NAL_PRIORITY_HIGHEST);
    vesk_pps_write(&h->out.bs, h->pps);
    vesk_nal_end(h);
    vesk_nal_start(h, VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE);
    EXPECT_EQ(vesk_sei_version_write(h, &h->out.bs), 0);
    vesk_nal_end(h);
    vesk_frame_t fenc{};
    fenc.i_pic_struct = 1;
    // Has to fit dpb_output_delay_length, which is 3 bits in the HRD case.
    fenc.i_dpb_output_delay = 2;
    h->fenc = &fenc;
    if (h->sps->vui.nal_hrd_parameters_present_flag) {
        vesk_nal_start(h, VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE);
        EXPECT_EQ(vesk_sei_buffering_period_write(h, &h->out.bs), 0);
        vesk_nal_end(h);
    }
    if (h->sps->vui.nal_hrd_parameters_present_flag || h->sps->vui.pic_struct_present_flag) {
        vesk_nal_start(h, VESK_NAL_SEI, VESK_NAL_PRIORITY_DISPOSABLE);
        EXPECT_EQ(vesk_sei_pic_timing_write(h, &h->out.bs), 0);
        vesk_nal_end(h);
    }
    // fenc is a local of this function, so the encoder must not keep pointing at it.
    h->fenc = nullptr;
    vesk_nal_start(h, VESK_NAL_SLICE_IDR, VESK_NAL_PRIORITY_HIGHEST);
    write_pcm_slice(&h->out.bs, h->sps, h->pps);
    vesk_nal_end(h);

    int total = vesk_encoder_encapsulate_nals(h, 0);
    Stream st;
    // The units are read as one contiguous run starting at the first payload, and are copied
    // before the buffers are freed below.
    st.bytes.assign(h->out.nal[0].p_payload, h->out.nal[0].p_payload + total);
    st.sps = *h->sps;
    vesk_free(h->out.p_bitstream);
    vesk_free(h->out.nal);
    vesk_free(h->out.nal_buffer);
    return st;
}

// The defaults describe a failed decode: ok and pixels_ok turn true only once a picture has come
// out.
struct Decoded
{
    bool ok = false;
    int width = 0, height = 0, profile = 0, level = 0, refs = 0, has_b_frames = 0;
    AVRational sar{ 0, 1 }, framerate{ 0, 1 };
    int primaries = 0, trc = 0, matrix = 0, range = 0, chroma_loc = 0;
    bool pixels_ok = false;
};

// Decodes the whole stream as one packet and compares the luma with mb_value(). mb_width is the
// coded width in macroblocks, not the cropped one, since addresses count coded macroblocks.
Decoded decode(const Stream &st, int mb_width, int mbaff)
{
    Decoded d;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return d;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    // Makes the decoder fail on damage or deviations it would otherwise conceal or tolerate.
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CRCCHECK;
    ctx->thread_count = 1;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        // The packet only borrows the bytes: it has no buffer reference, so freeing it leaves st
        // untouched.
        pkt->data = const_cast<uint8_t *>(st.bytes.data());
        pkt->size = (int)st.bytes.size();
        int sent = avcodec_send_packet(ctx, pkt);
        // The null packet starts draining. Without it, a decoder that expects reordering, as in
        // the B-frame case, could hold back the only picture.
        avcodec_send_packet(ctx, nullptr);
        if (sent == 0 && avcodec_receive_frame(ctx, frame) == 0) {
            d.ok = true;
            d.width = frame->width;
            d.height = frame->height;
            d.profile = ctx->profile;
            d.level = ctx->level;
            d.refs = ctx->refs;
            d.has_b_frames = ctx->has_b_frames;
            d.sar = ctx->sample_aspect_ratio;
            d.framerate = ctx->framerate;
            d.primaries = ctx->color_primaries;
            d.trc = ctx->color_trc;
            d.matrix = ctx->colorspace;
            d.range = ctx->color_range;
            d.chroma_loc = ctx->chroma_sample_location;
            d.pixels_ok = true;
            for (int y = 0; y < frame->height; y++)
                for (int x = 0; x < frame->width; x++) {
                    int mbx = x / 16, mby = y / 16;
                    // MBAFF numbers macroblocks pair by pair. With 4 macroblocks per row, column 1
                    // of row 2 is 2 * (1 * 4 + 1) + 0 = 10, and the one below it is 11; in plain
                    // raster order the first would be 9.
                    int a = mbaff ? 2 * ((mby / 2) * mb_width + mbx) + (mby & 1) : mby * mb_width + mbx;
                    if (frame->data[0][y * frame->linesize[0] + x] != mb_value(a))
                        d.pixels_ok = false;
                }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return d;
}

// One configuration: set edits the parameters before validation, and check tests what the decoder
// reported. Both are plain function pointers, so the lambdas cannot capture.
struct Case
{
    const char *name;
    int width, height;
    void (*set)(vesk_param_t &);
    void (*check)(const Decoded &);
};

// Applied by every case, because write_pcm_slice() emits only CAVLC syntax and a PPS announcing
// CABAC would not match it.
void cavlc(vesk_param_t &p)
{
    p.cabac = 0;
    p.threads = 1;
}

TEST(SetDecoder, LibavcodecDecodesStreamsBehindOurHeaders)
{
    av_log_set_callback(av_capture);
    // Several cases pin a profile to the one feature that demands it: scaling matrices need High
    // even with the 8x8 transform off, and lossless needs High 4:4:4 Predictive. Interlaced
    // heights are coded in multiples of 32, so 72 lines become 96 with 24 cropped.
    const Case cases[] = {
        { "baseline", 64, 48,
          [](vesk_param_t &p) { cavlc(p); p.transform_8x8 = 0; p.bframes = 0; p.weightp = 0; p.ref = 2; },
          [](const Decoded &d) {
              EXPECT_EQ(d.profile, FF_PROFILE_H264_CONSTRAINED_BASELINE); EXPECT_EQ(d.refs, 2); EXPECT_EQ(d.has_b_frames, 0); } },
        { "main with b-frames", 96, 64,
          [](vesk_param_t &p) { cavlc(p); p.transform_8x8 = 0; p.bframes = 2; p.b_pyramid = 0; p.ref = 4; },
          [](const Decoded &d) { EXPECT_EQ(d.profile, FF_PROFILE_H264_MAIN); EXPECT_EQ(d.refs, 4); EXPECT_EQ(d.has_b_frames, 1); } },
        { "high, crop, sar, fps, colour", 60, 44,
          [](vesk_param_t &p) {
              cavlc(p); p.sar_width = 4; p.sar_height = 3; p.fps_num = 30000; p.fps_den = 1001; p.vfr_input = 0;
              p.colorprim = 1; p.transfer = 1; p.colormatrix = 1; p.fullrange = 1; p.chromaloc = 2; },
          [](const Decoded &d) {
              // 60x44 is coded as 64x48, so the decoder returns this size only if the cropping
              // fields are right.
              EXPECT_EQ(d.profile, FF_PROFILE_H264_HIGH); EXPECT_EQ(d.width, 60); EXPECT_EQ(d.height, 44);
              EXPECT_EQ(d.sar.num, 4); EXPECT_EQ(d.sar.den, 3);
              EXPECT_EQ(d.framerate.num, 30000); EXPECT_EQ(d.framerate.den, 1001);
              EXPECT_EQ(d.primaries, AVCOL_PRI_BT709); EXPECT_EQ(d.trc, AVCOL_TRC_BT709); EXPECT_EQ(d.matrix, AVCOL_SPC_BT709);
              // The stream counts chroma locations from 0, while libavcodec reserves 0 for
              // unspecified, so 2 in the stream is its top-left value.
              EXPECT_EQ(d.range, AVCOL_RANGE_JPEG); EXPECT_EQ(d.chroma_loc, AVCHROMA_LOC_TOPLEFT); } },
        { "sar from the table", 64, 64, [](vesk_param_t &p) { cavlc(p); p.sar_width = 16; p.sar_height = 11; },
          [](const Decoded &d) { EXPECT_EQ(d.sar.num, 16); EXPECT_EQ(d.sar.den, 11); } },
        { "custom matrices", 64, 64,
          [](vesk_param_t &p) {
              cavlc(p); p.cqm_preset = VESK_CQM_CUSTOM;
              for (int i = 0; i < 16; i++) { p.cqm4iy[i] = (uint8_t)(4 + i * 3); p.cqm4ic[i] = (uint8_t)(200 - i); p.cqm4py[i] = 17; p.cqm4pc[i] = 17; }
              // The entries stay within 1 to 250; a zero would not do, as a scaling list gives it
              // a special meaning.
              for (int i = 0; i < 64; i++) { p.cqm8i[i] = (uint8_t)(1 + (i * 13) % 250); p.cqm8p[i] = (uint8_t)(i < 10 ? 9 : 40); } },
          [](const Decoded &d) { EXPECT_EQ(d.profile, FF_PROFILE_H264_HIGH); } },
        { "jvt matrices", 64, 64, [](vesk_param_t &p) { cavlc(p); p.cqm_preset = VESK_CQM_JVT; p.transform_8x8 = 0; },
          [](const Decoded &d) { EXPECT_EQ(d.profile, FF_PROFILE_H264_HIGH); } },
        { "lossless", 64, 48, [](vesk_param_t &p) { cavlc(p); p.rc.rc_method = VESK_RC_CQP; p.rc.qp = 0; },
          [](const Decoded &d) { EXPECT_EQ(d.profile, FF_PROFILE_H264_HIGH_444_PREDICTIVE); } },
        { "interlaced", 64, 96, [](vesk_param_t &p) { cavlc(p); p.interlaced = 1; },
          [](const Decoded &d) { EXPECT_EQ(d.width, 64); EXPECT_EQ(d.height, 96); } },
        { "interlaced with a cropped field pair", 48, 72, [](vesk_param_t &p) { cavlc(p); p.interlaced = 1; },
          [](const Decoded &d) { EXPECT_EQ(d.width, 48); EXPECT_EQ(d.height, 72); } },
        { "level 1b main", 64, 48, [](vesk_param_t &p) { cavlc(p); p.transform_8x8 = 0; p.level = 9; },
          [](const Decoded &d) { EXPECT_TRUE(d.level == 9 || d.level == 11) << d.level; } },
        { "level 1b high", 64, 48, [](vesk_param_t &p) { cavlc(p); p.level = 9; },
          [](const Decoded &d) { EXPECT_EQ(d.level, 9); } },
        { "hrd and picture timing", 64, 48,
          [](vesk_param_t &p) {
              // Rate and buffer match the HRD values that build_stream() fills in by hand.
              cavlc(p); p.nal_hrd = 2; p.rc.rc_method = VESK_RC_ABR; p.rc.bitrate = 1000; p.rc.vbv_maxrate = 1000;
              p.rc.vbv_bufsize = 2000; p.pic_struct = 1; p.level = 30; },
          [](const Decoded &d) { EXPECT_EQ(d.level, 30); } },
        { "level 5.1, many references", 64, 48, [](vesk_param_t &p) { cavlc(p); p.level = 51; p.ref = 16; },
          [](const Decoded &d) { EXPECT_EQ(d.level, 51); EXPECT_EQ(d.refs, 16); } },
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        Context c(cs.width, cs.height);
        cs.set(c.p());
        // Comes before build_stream() and before any comparison with c.p(), since validation may
        // adjust the parameters.
        ASSERT_EQ(vesk_encoder_validate_parameters(c.h.get()), 0) << c.all_log();
        vesk_encoder_set_aspect_ratio(c.h.get(), &c.p(), 1);
        Stream st = build_stream(c);
        av_messages.clear();
        Decoded d = decode(st, st.sps.i_mb_width, st.sps.mb_adaptive_frame_field_flag);
        std::string msgs;
        for (auto &m : av_messages)
            msgs += m;
        ASSERT_TRUE(d.ok) << msgs;
        // A decoded picture is not enough: a single warning about the headers fails the case.
        EXPECT_TRUE(av_messages.empty()) << msgs;
        EXPECT_TRUE(d.pixels_ok);
        // The case name selects the checks: one containing "crop" or "interlaced" must check its
        // size itself, and one containing "1b" its level.
        if (!strstr(cs.name, "crop") && !strstr(cs.name, "interlaced")) {
            EXPECT_EQ(d.width, cs.width);
            EXPECT_EQ(d.height, cs.height);
        }
        // Level 1b can be signalled as level 11 plus a constraint flag in Main but as 9 in High,
        // so those cases compare the level themselves.
        if (!strstr(cs.name, "1b")) {
            EXPECT_EQ(d.level, c.p().level);
        }
        cs.check(d);
    }
    av_log_set_callback(av_log_default_callback);
}

} // namespace

#else

TEST(SetDecoder, LibavcodecDecodesStreamsBehindOurHeaders)
{
    // Keeps the test's name in builds without the libraries, where it reports as skipped instead
    // of disappearing.
    GTEST_SKIP() << "built without the FFmpeg libraries";
}

#endif
