// Parameter validation: refusals, clamps and the completion of automatic values.
#include "encoder/validate.h"

#include <algorithm>
#include <cmath>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"
#include "encoder/set.h"

// Largest picture side and area accepted: keeps every later size computation (buffers sized
// from width x height x 4 and half again for packing, frame planes with padding) inside int.
constexpr int keyint_infinite = 1 << 30;
constexpr int max_side = 16384;
constexpr int64_t max_area = (int64_t)16384 * 8192;

template <typename T>
static void clip(T &v, T lo, T hi)
{
    v = vesk_clip3(v, lo, hi);
}

// Truncates a real into lo..hi; NaN gives lo.
static int trunc_clip(float v, int lo, int hi)
{
    if (!(v > (float)lo))
        return lo;
    if (v >= (float)hi)
        return hi;
    return (int)v;
}

static int is_level(int level_idc)
{
    for (const vesk_level_t *l = vesk_levels; l->level_idc; l++)
        if (l->level_idc == level_idc)
            return 1;
    return 0;
}

// The processor runs SSE, and the capability flags keep only the instruction sets it has.
static int check_processor(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (!(vesk_cpu_detect() & VESK_CPU_SSE)) {
        vesk_log(h, VESK_LOG_ERROR, "your cpu does not support SSE1, but vesk was compiled with asm support\n");
        vesk_log(h, VESK_LOG_ERROR, "to run vesk, recompile without asm support (configure --disable-asm)\n");
        return -1;
    }
    // An instruction set the processor lacks would fault in the first kernel that uses it.
    char dropped[64];
    p->cpu = vesk_cpu_restrict(p->cpu, vesk_cpu_instruction_sets(), dropped, sizeof(dropped));
    if (dropped[0])
        vesk_log(h, VESK_LOG_WARNING, "cpu capabilities not supported by this processor ignored: %s\n", dropped);
    return 0;
}

// Picture size, colour space, crop rectangle and frame rate.
static int check_picture(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->width < 1 || p->height < 1 || p->width > max_side || p->height > max_side ||
        (int64_t)p->width * p->height > max_area) {
        vesk_log(h, VESK_LOG_ERROR, "invalid width x height (%dx%d)\n", p->width, p->height);
        return -1;
    }
    if (p->width % 2 || p->height % 2) {
        vesk_log(h, VESK_LOG_ERROR, "width or height not divisible by 2 (%dx%d)\n", p->width, p->height);
        return -1;
    }
    // SSIM is a mean over 8x8 windows on a 4-sample grid inset by 2: a picture without one window
    // would report 0/0.
    if (p->ssim && (p->width < 10 || p->height < 10)) {
        vesk_log(h, VESK_LOG_WARNING, "picture too small for SSIM (%dx%d), ssim ignored\n", p->width, p->height);
        p->ssim = 0;
    }
    int csp = p->csp & 0xff;
    if (csp < VESK_CSP_I420 || csp > VESK_CSP_NV12) {
        vesk_log(h, VESK_LOG_ERROR, "invalid CSP (only I420/YV12/NV12 supported)\n");
        return -1;
    }
    // Each value alone and the sums in 64 bits, so a wrapped unsigned sum cannot pass.
    uint64_t w = (uint64_t)p->width, ht = (uint64_t)p->height;
    if (p->crop_left >= w || p->crop_right >= w || (uint64_t)p->crop_left + p->crop_right >= w || p->crop_top >= ht ||
        p->crop_bottom >= ht || (uint64_t)p->crop_top + p->crop_bottom >= ht) {
        vesk_log(h, VESK_LOG_ERROR, "invalid crop-rect %u,%u,%u,%u\n", p->crop_left, p->crop_top, p->crop_right,
                 p->crop_bottom);
        return -1;
    }
    // The stream crops in units of two pixels, and of four rows when it may hold fields: an edge
    // between units would leave rows the decoder shows.
    const unsigned crop_rows = p->interlaced || p->fake_interlaced ? 4 : 2;
    if (p->height % crop_rows) {
        vesk_log(h, VESK_LOG_ERROR, "height not divisible by 4 for interlaced coding (%dx%d)\n", p->width, p->height);
        return -1;
    }
    if (p->crop_left % 2 || p->crop_right % 2 || p->crop_top % crop_rows || p->crop_bottom % crop_rows) {
        vesk_log(h, VESK_LOG_ERROR, "crop-rect %u,%u,%u,%u is not in whole crop units (2 pixels, %u rows)\n",
                 p->crop_left, p->crop_top, p->crop_right, p->crop_bottom, crop_rows);
        return -1;
    }
    // A zero part would make the derived time base divide by zero.
    if (!p->fps_num || !p->fps_den) {
        vesk_log(h, VESK_LOG_ERROR, "invalid framerate %u/%u\n", p->fps_num, p->fps_den);
        return -1;
    }
    return 0;
}

// Thread count (automatic from the processor count), slice or frame threads.
static void choose_threads(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->threads == 0)
        p->threads = p->sliced_threads ? vesk_cpu_count() * 2 / 2 : vesk_cpu_count() * 3 / 2;
    clip(p->threads, 1, 128);
    if (p->threads == 1)
        p->sliced_threads = 0;
    if (p->sliced_threads)
        p->threads = std::max(std::min(p->threads, (p->height + 15) / 64), 1);
    // A picture too short for two bands is coded on one thread: there is no pool to run bands on.
    if (p->threads == 1)
        p->sliced_threads = 0;
    h->i_thread_frames = p->sliced_threads ? 1 : p->threads;
    if (h->i_thread_frames > 1)
        p->nal_callback = nullptr;
}

// Keyframe interval; every frame a keyframe leaves nothing to refresh or weight.
static void limit_keyframes(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    clip(p->keyint, 1, keyint_infinite);
    if (p->keyint == 1) {
        p->intra_refresh = 0;
        p->weightp = 0;
    }
}

// Tools not implemented with interlaced coding.
static void limit_interlaced_tools(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->interlaced) {
        if (p->me > VESK_ME_UMH) {
            vesk_log(h, VESK_LOG_WARNING, "interlace + me=esa is not implemented\n");
            p->me = VESK_ME_UMH;
        }
        if (p->weightp > 0) {
            vesk_log(h, VESK_LOG_WARNING, "interlace + weightp is not implemented\n");
            p->weightp = 0;
        }
    }
}

// Refuses the default settings of a foreign front end, which give a useless stream.
static int refuse_foreign_defaults(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    int foreign = (p->rc.qpstep == 3) + (p->merange == 0) + (p->keyint == 12) + (p->rc.qpmin == 2) +
                  (p->rc.qpmax == 31) + (p->rc.qcomp == 0.5f) + (std::fabs(p->rc.ipratio - 1.25f) < 0.01f) +
                  (std::fabs(p->rc.pbratio - 1.25f) < 0.01f) + (p->analyse == 0 && p->subme == 8);
    if (foreign > 4) {
        vesk_log(h, VESK_LOG_ERROR, "broken ffmpeg default settings detected\n");
        vesk_log(h, VESK_LOG_ERROR, "use an encoding preset (e.g. -vpre medium)\n");
        vesk_log(h, VESK_LOG_ERROR, "preset usage: -vpre <speed> -vpre <profile>\n");
        vesk_log(h, VESK_LOG_ERROR, "speed presets are listed in vesk --help\n");
        vesk_log(h, VESK_LOG_ERROR, "profile is optional; vesk defaults to high\n");
        return -1;
    }
    return 0;
}

// Rate-control method, and values that no clamp can turn into what was meant.
static int check_rate_control(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->rc.rc_method < VESK_RC_CQP || p->rc.rc_method > VESK_RC_ABR) {
        vesk_log(h, VESK_LOG_ERROR, "no ratecontrol method specified\n");
        return -1;
    }

    // Values that no clamp can turn into what was meant.
    if (p->rc.rc_method == VESK_RC_ABR && p->rc.bitrate <= 0) {
        vesk_log(h, VESK_LOG_ERROR, "bitrate %d is not positive\n", p->rc.bitrate);
        return -1;
    }
    if (p->rc.qpmax < 0) {
        vesk_log(h, VESK_LOG_ERROR, "qpmax %d is below 0\n", p->rc.qpmax);
        return -1;
    }
    return 0;
}

// Quantiser and rate factor; the clamp of the value in use is told, since 0 means lossless.
static void clamp_quantiser(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->rc.rc_method == VESK_RC_CRF && !(p->rc.crf >= 0.0f && p->rc.crf <= 51.0f))
        vesk_log(h, VESK_LOG_WARNING, "crf %.2f is outside 0..51, clamped to %d%s\n", p->rc.crf,
                 p->rc.crf > 51.0f ? 51 : 0, p->rc.crf > 51.0f ? "" : " (lossless)");
    if (p->rc.rc_method == VESK_RC_CQP && (p->rc.qp < 0 || p->rc.qp > 51))
        vesk_log(h, VESK_LOG_WARNING, "qp %d is outside 0..51, clamped to %d%s\n", p->rc.qp, p->rc.qp > 51 ? 51 : 0,
                 p->rc.qp > 51 ? "" : " (lossless)");
    if (!(p->rc.crf >= 0.0f))  // NaN too
        p->rc.crf = 0.0f;
    clip(p->rc.crf, 0.0f, 51.0f);
    clip(p->rc.qp, 0, 51);
    if (p->rc.rc_method == VESK_RC_CRF) {
        p->rc.qp = (int)p->rc.crf;
        p->rc.bitrate = 0;
    }
}

// Lossless coding at quantiser 0 turns off what would lose or measure nothing.
static void apply_lossless(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if ((p->rc.rc_method == VESK_RC_CQP || p->rc.rc_method == VESK_RC_CRF) && p->rc.qp == 0) {
        p->rc.ipratio = 1.0f;
        p->rc.pbratio = 1.0f;
        h->mb.b_lossless = 1;
        p->cqm_preset = VESK_CQM_FLAT;
        p->cqmfile = nullptr;
        p->rc.rc_method = VESK_RC_CQP;
        p->psnr = 0;
        p->ssim = 0;
        p->chroma_qp_offset = 0;
        p->trellis = 0;
        p->fast_pskip = 0;
        p->nr = 0;
        p->psy = 0;
        p->bframes = 0;
        if (!p->cabac)
            p->transform_8x8 = 0;
    }
}

// Quantiser range: with constant QP the range of the I, P and B quantisers.
static void quantiser_range(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->rc.rc_method == VESK_RC_CQP) {
        float qp_p = (float)p->rc.qp;
        float qp_i = qp_p - 6.0f * std::log2(p->rc.ipratio);
        float qp_b = qp_p + 6.0f * std::log2(p->rc.pbratio);
        p->rc.qpmin = trunc_clip(std::min(qp_p, std::min(qp_i, qp_b)), 0, 51);
        p->rc.qpmax = trunc_clip(std::max(qp_p, std::max(qp_i, qp_b)) + 0.999f, 0, 51);
        p->rc.aq_mode = 0;
        p->rc.mbtree = 0;
    }
    clip(p->rc.qpmax, 0, 51);
    clip(p->rc.qpmin, 0, p->rc.qpmax);
}

// VBV: rate and buffer size come together, never with constant QP.
static void check_vbv(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (!p->rc.vbv_bufsize) {
        if (p->rc.vbv_maxrate) {
            vesk_log(h, VESK_LOG_WARNING, "VBV maxrate specified, but no bufsize, ignored\n");
            p->rc.vbv_maxrate = 0;
        }
    } else if (p->rc.rc_method == VESK_RC_CQP) {
        vesk_log(h, VESK_LOG_WARNING, "VBV is incompatible with constant QP, ignored.\n");
        p->rc.vbv_maxrate = 0;
        p->rc.vbv_bufsize = 0;
    } else if (!p->rc.vbv_maxrate) {
        if (p->rc.rc_method == VESK_RC_ABR) {
            vesk_log(h, VESK_LOG_WARNING, "VBV maxrate unspecified, assuming CBR\n");
            p->rc.vbv_maxrate = p->rc.bitrate;
        } else {
            vesk_log(h, VESK_LOG_WARNING, "VBV bufsize set but maxrate unspecified, ignored\n");
            p->rc.vbv_bufsize = 0;
        }
    } else if (p->rc.vbv_maxrate < p->rc.bitrate && p->rc.rc_method == VESK_RC_ABR) {
        vesk_log(h, VESK_LOG_WARNING, "max bitrate less than average bitrate, assuming CBR\n");
        p->rc.vbv_maxrate = p->rc.bitrate;
    }
}

// Slice count and slice limits.
static void limit_slices(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->interlaced) {
        if (p->slice_max_size) {
            vesk_log(h, VESK_LOG_WARNING, "interlaced + slice-max-size is not implemented\n");
            p->slice_max_size = 0;
        }
        if (p->slice_max_mbs) {
            vesk_log(h, VESK_LOG_WARNING, "interlaced + slice-max-mbs is not implemented\n");
            p->slice_max_mbs = 0;
        }
    }
    int mb_unit = p->interlaced ? 32 : 16;
    int max_slices = (p->height + mb_unit - 1) / mb_unit;
    if (p->sliced_threads)
        p->slices = vesk_clip3(p->threads, 0, max_slices);
    else {
        clip(p->slices, 0, max_slices);
        p->slice_max_size = std::max(p->slice_max_size, 0);
        p->slice_max_mbs = std::max(p->slice_max_mbs, 0);
        if (p->slice_max_size || p->slice_max_mbs)
            p->slices = 0;
    }
}

// References, decoded-picture buffer, scene-cut threshold and the direct mode without sub-pel search.
static void limit_references(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    clip(p->ref, 1, 16);
    clip(p->dpb_size, 1, 16);
    p->scenecut = std::max(p->scenecut, 0);
    if (!p->subme && p->direct > VESK_DIRECT_SPATIAL) {
        vesk_log(h, VESK_LOG_WARNING, "subme=0 + direct=temporal is not supported\n");
        p->direct = VESK_DIRECT_SPATIAL;
    }
}

// B-frames, their bias, pyramid, open GOP and what needs B-frames.
static void limit_bframes(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->bframes < 0)
        p->bframes = 0;
    else
        p->bframes = std::min(p->bframes, p->keyint < 18 ? p->keyint - 1 : 16);
    clip(p->open_gop, 0, 2);
    clip(p->b_bias, -90, 100);
    p->b_pyramid = p->bframes < 2 ? VESK_B_PYRAMID_NONE : vesk_clip3(p->b_pyramid, 0, 2);
    if (!p->bframes) {
        p->b_adapt = 0;
        p->direct = VESK_DIRECT_NONE;
        p->weightb = 0;
        p->open_gop = 0;
    }
}

// What intra refresh does not support.
static void limit_intra_refresh(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->intra_refresh) {
        if (p->b_pyramid == VESK_B_PYRAMID_NORMAL) {
            vesk_log(h, VESK_LOG_WARNING, "b-pyramid normal + intra-refresh is not supported\n");
            p->b_pyramid = VESK_B_PYRAMID_STRICT;
        }
        if (p->ref > 1 || p->dpb_size > 1) {
            vesk_log(h, VESK_LOG_WARNING, "ref > 1 + intra-refresh is not supported\n");
            p->ref = 1;
            p->dpb_size = 1;
        }
        if (p->open_gop) {
            vesk_log(h, VESK_LOG_WARNING, "intra-refresh is not compatible with open-gop\n");
            p->open_gop = 0;
        }
    }
}

// Frame rate as a number, 25 when unknown.
static float frame_rate(const vesk_param_t *p)
{
    return p->fps_num > 0 && p->fps_den > 0 ? (float)p->fps_num / (float)p->fps_den : 25.0f;
}

// Minimum keyframe distance.
static void min_keyframe_distance(vesk_encoder_t *h, float fps)
{
    vesk_param_t *p = &h->param;
    if (p->min_keyint == 0)
        p->min_keyint = (int)std::min((float)(p->keyint / 10), fps);
    p->min_keyint = vesk_clip3(p->min_keyint, 1, p->keyint / 2 + 1);
}

// Lookahead length: no longer than a keyframe interval or the VBV buffer.
static void limit_lookahead(vesk_encoder_t *h, float fps)
{
    vesk_param_t *p = &h->param;
    clip(p->rc.rc_lookahead, 0, 250);
    {
        int maxrate = std::max(p->rc.bitrate, p->rc.vbv_maxrate);
        float bufsec = maxrate ? (float)p->rc.vbv_bufsize / (float)maxrate : 0.0f;
        float limit = std::max((float)p->keyint, bufsec * fps);
        if ((float)p->rc.rc_lookahead > limit)
            p->rc.rc_lookahead = (int)limit;
    }
}

// Time base: the frame rate's inverse unless the input gives times of its own.
static void choose_time_base(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (!p->timebase_num || !p->timebase_den || !(p->vfr_input || p->pulldown)) {
        p->timebase_num = p->fps_den;
        p->timebase_den = p->fps_num;
    }
}

// Quantiser curve compression and the macroblock tree.
static void limit_mbtree(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (!(p->rc.qcomp >= 0.0f))
        p->rc.qcomp = 0.0f;
    clip(p->rc.qcomp, 0.0f, 1.0f);
    if (p->keyint == 1 || p->rc.qcomp == 1.0f)
        p->rc.mbtree = 0;
    if (!p->intra_refresh && p->keyint != keyint_infinite && !p->rc.rc_lookahead && p->rc.mbtree) {
        vesk_log(h, VESK_LOG_WARNING, "lookaheadless mb-tree requires intra refresh or infinite keyint\n");
        p->rc.mbtree = 0;
    }
    if (p->rc.b_stat_read)
        p->rc.rc_lookahead = 0;
}

// Lookahead thread depth.
static void choose_lookahead_thread(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->sync_lookahead < 0)
        p->sync_lookahead = p->bframes + 1;
    p->sync_lookahead = std::min(p->sync_lookahead, 250);
    if (p->rc.b_stat_read || h->i_thread_frames == 1)
        p->sync_lookahead = 0;
}

// Deblocking offsets, dead zones, CABAC table and matrix preset.
static void clamp_filters_and_matrices(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    clip(p->deblock_alpha, -6, 6);
    clip(p->deblock_beta, -6, 6);
    clip(p->deadzone_inter, 0, 32);
    clip(p->deadzone_intra, 0, 32);
    clip(p->cabac_idc, 0, 2);
    if (p->cqm_preset < VESK_CQM_FLAT || p->cqm_preset > VESK_CQM_CUSTOM)
        p->cqm_preset = VESK_CQM_FLAT;
}

// Motion search method, range and sub-pel level.
static void limit_motion_search(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->me < VESK_ME_DIA || p->me > VESK_ME_TESA)
        p->me = VESK_ME_HEX;
    if (p->merange < 4)
        p->merange = 4;
    if (p->merange > 16 && p->me <= VESK_ME_HEX)
        p->merange = 16;
    if (p->me == VESK_ME_TESA && (h->mb.b_lossless || p->subme <= 1))
        p->me = VESK_ME_ESA;
    clip(p->subme, 0, 10);
    p->mixed_refs = p->mixed_refs && p->ref > 1;
}

// Partitions searched.
static void limit_partitions(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    p->analyse_intra &= VESK_ANALYSE_I4X4 | VESK_ANALYSE_I8X8;
    p->analyse &= VESK_ANALYSE_I4X4 | VESK_ANALYSE_I8X8 | VESK_ANALYSE_P8X8 | VESK_ANALYSE_P4X4 | VESK_ANALYSE_B8X8;
    if (!(p->analyse & VESK_ANALYSE_P8X8))
        p->analyse &= ~VESK_ANALYSE_P4X4;
    if (!p->transform_8x8) {
        p->analyse_intra &= ~VESK_ANALYSE_I8X8;
        p->analyse &= ~VESK_ANALYSE_I8X8;
    }
}

// Chroma offset, trellis and psychovisual strengths (which lower the chroma offset).
static void psychovisual_strengths(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    clip(p->chroma_qp_offset, -12, 12);
    clip(p->trellis, 0, 2);
    if (!p->psy) {
        p->psy_rd_strength = 0.0f;
        p->psy_trellis_strength = 0.0f;
    }
    if (!p->trellis)
        p->psy_trellis_strength = 0.0f;
    if (!(p->psy_rd_strength >= 0.0f))
        p->psy_rd_strength = 0.0f;
    if (!(p->psy_trellis_strength >= 0.0f))
        p->psy_trellis_strength = 0.0f;
    clip(p->psy_rd_strength, 0.0f, 10.0f);
    clip(p->psy_trellis_strength, 0.0f, 10.0f);
    if (p->subme < 6) {
        p->psy_rd_strength = 0.0f;
        h->mb.i_psy_rd = 0;
    } else {
        h->mb.i_psy_rd = (int)(p->psy_rd_strength * 256.0f + 0.5f);
        if (h->mb.i_psy_rd)
            p->chroma_qp_offset -= p->psy_rd_strength < 0.25f ? 1 : 2;
    }
    h->mb.i_psy_trellis = (int)(p->psy_trellis_strength * 64.0f + 0.5f);
    if (h->mb.i_psy_trellis)
        p->chroma_qp_offset -= p->psy_trellis_strength < 0.25f ? 1 : 2;
    clip(p->chroma_qp_offset, -12, 12);
}

// Adaptive quantisation; the macroblock tree needs its offsets.
static void limit_adaptive_quant(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    clip(p->rc.aq_mode, 0, 2);
    if (!(p->rc.aq_strength >= 0.0f))
        p->rc.aq_strength = 0.0f;
    clip(p->rc.aq_strength, 0.0f, 3.0f);
    if (p->rc.aq_strength == 0.0f)
        p->rc.aq_mode = 0;
    if (!p->rc.aq_mode && p->rc.mbtree) {
        p->rc.aq_mode = 1;
        p->rc.aq_strength = 0.0f;
    }
}

// Noise reduction, and the sub-pel level 10 that needs trellis 2 and adaptive quantisation.
static void limit_noise_reduction(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    clip(p->nr, 0, 65536);
    if (p->subme == 10 && !(p->trellis == 2 && p->rc.aq_mode))
        p->subme = 9;
}

// Level: the lowest whose limits the stream keeps when not given; null after refusing one.
static const vesk_level_t *choose_level(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->level < 0) {
        int saved_maxrate = p->rc.vbv_maxrate;
        if (p->rc.rc_method == VESK_RC_ABR && !p->rc.vbv_bufsize)
            p->rc.vbv_maxrate = 2 * p->rc.bitrate;
        h->sps = h->sps_array;
        vesk_sps_init(h->sps, p->sps_id, p);
        const vesk_level_t *l = vesk_levels;
        for (; l[1].level_idc; l++) {
            p->level = l->level_idc;
            if (!vesk_validate_levels(h, 0))
                break;
        }
        p->level = l->level_idc;
        p->rc.vbv_maxrate = saved_maxrate;
    } else if (!is_level(p->level)) {
        vesk_log(h, VESK_LOG_ERROR, "invalid level_idc: %d\n", p->level);
        return nullptr;
    }
    const vesk_level_t *level = vesk_levels;
    while (level->level_idc != p->level)
        level++;
    return level;
}

// Vertical vector range, from the level when not given.
static void limit_vector_range(vesk_encoder_t *h, const vesk_level_t *level)
{
    vesk_param_t *p = &h->param;
    if (p->mvrange <= 0)
        p->mvrange = level->max_mv_range >> p->interlaced;
    else
        p->mvrange = vesk_clip3(p->mvrange, 32, 512 >> p->interlaced);
}

// Weighted prediction; fade weighting only when off and the tree and psy are on.
static void limit_weighted_prediction(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    clip(p->weightp, 0, 2);
    if (!p->weightp && p->rc.mbtree && p->psy && !p->interlaced)
        p->weightp = -1;  // fade weighting only
}

// Rows a frame thread keeps ahead of the next one.
static void thread_row_distance(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (h->i_thread_frames > 1) {
        int r = p->mvrange_thread;
        if (r <= 0)
            r = ((p->height + 24) / h->i_thread_frames - 24) / 2;
        r = std::max(r, p->merange);
        r = std::min(r, p->mvrange);
        int v = (r & ~15) + 8;
        if (v < r)
            v += 16;
        vesk_log(h, VESK_LOG_DEBUG, "using mv_range_thread = %d\n", v);
        p->mvrange_thread = v;
    }
}

// Blurs, parameter-set id, quality measures (not below info logging) and picture structure.
static void limit_blurs_ids_and_measures(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (!(p->rc.qblur >= 0.0f))
        p->rc.qblur = 0.0f;
    if (!(p->rc.cplxblur >= 0.0f))
        p->rc.cplxblur = 0.0f;
    p->sps_id &= 31;
    if (p->log < VESK_LOG_INFO) {
        p->psnr = 0;
        p->ssim = 0;
    }
    if (p->interlaced)
        p->pic_struct = 1;
}

// HRD parameters need VBV, and CBR signalling a constant bitrate.
static void limit_hrd(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    if (p->nal_hrd && !p->rc.vbv_bufsize) {
        vesk_log(h, VESK_LOG_WARNING, "NAL HRD parameters require VBV parameters\n");
        p->nal_hrd = 0;
    }
    if (p->nal_hrd == 2 && (p->rc.bitrate != p->rc.vbv_maxrate || !p->rc.bitrate)) {
        vesk_log(h, VESK_LOG_WARNING, "CBR HRD requires constant bitrate\n");
        p->nal_hrd = 1;
    }
}

// Every flag 0 or 1.
static void normalise_flags(vesk_encoder_t *h)
{
    vesk_param_t *p = &h->param;
    // clang-format off
    int *flags[] = { &p->cabac,         &p->constrained_intra, &p->deblock_enabled, &p->deterministic,
                     &p->sliced_threads, &p->interlaced,      &p->intra_refresh,   &p->aud,
                     &p->repeat_headers, &p->annexb,          &p->vfr_input,       &p->pic_struct,
                     &p->fake_interlaced, &p->transform_8x8,  &p->weightb,         &p->chroma_me,
                     &p->mixed_refs,     &p->fast_pskip,      &p->dct_decimate,    &p->psy,
                     &p->psnr,           &p->ssim,            &p->rc.b_stat_write, &p->rc.b_stat_read,
                     &p->rc.mbtree };
    // clang-format on
    for (int *f : flags)
        *f = !!*f;
}

int vesk_encoder_validate_parameters(vesk_encoder_t *h)
{
    if (check_processor(h) < 0)
        return -1;
    if (check_picture(h) < 0)
        return -1;
    choose_threads(h);
    limit_keyframes(h);
    limit_interlaced_tools(h);
    if (refuse_foreign_defaults(h) < 0)
        return -1;
    if (check_rate_control(h) < 0)
        return -1;
    clamp_quantiser(h);
    apply_lossless(h);
    quantiser_range(h);
    check_vbv(h);
    limit_slices(h);
    limit_references(h);
    limit_bframes(h);
    limit_intra_refresh(h);
    const float fps = frame_rate(&h->param);
    min_keyframe_distance(h, fps);
    limit_lookahead(h, fps);
    choose_time_base(h);
    limit_mbtree(h);
    choose_lookahead_thread(h);
    clamp_filters_and_matrices(h);
    limit_motion_search(h);
    limit_partitions(h);
    psychovisual_strengths(h);
    limit_adaptive_quant(h);
    limit_noise_reduction(h);
    const vesk_level_t *level = choose_level(h);
    if (!level)
        return -1;
    limit_vector_range(h, level);
    limit_weighted_prediction(h);
    thread_row_distance(h);
    limit_blurs_ids_and_measures(h);
    limit_hrd(h);
    normalise_flags(h);
    return 0;
}

void vesk_encoder_set_aspect_ratio(vesk_encoder_t *h, const vesk_param_t *param, int initial)
{
    if (param->sar_width <= 0 || param->sar_height <= 0)
        return;
    uint32_t w = (uint32_t)param->sar_width, ht = (uint32_t)param->sar_height;
    vesk_fraction_reduce(&w, &ht);
    while (w > 65535 || ht > 65535) {
        w >>= 1;
        ht >>= 1;
    }
    vesk_fraction_reduce(&w, &ht);
    if (w != (uint32_t)h->param.sar_width || ht != (uint32_t)h->param.sar_height || initial) {
        h->param.sar_width = 0;
        h->param.sar_height = 0;
        if (w && ht) {
            vesk_log(h, initial ? VESK_LOG_INFO : VESK_LOG_DEBUG, "using SAR=%d/%d\n", (int)w, (int)ht);
            h->param.sar_width = (int)w;
            h->param.sar_height = (int)ht;
        } else
            vesk_log(h, VESK_LOG_WARNING, "cannot create valid sample aspect ratio\n");
    }
}
