// The end-of-encode report: the statistics totals of the main context as log lines.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/base.h"
#include "common/common.h"
#include "encoder/encoder.h"
#include "encoder/ratecontrol.h"

// Turns the statistics summed in h->stat into the closing log lines: frame types, B-frame runs,
// macroblock types, transform, direct, coded-block, intra-mode, weighting and reference shares,
// then quality and bit rate. vesk_encoder_report drives it. The lines guarded by per-type frame
// counts come first, and those that share the divisors built by report_totals come only once at
// least one frame is known to be counted. The report functions only read h->stat; where counts
// have to be merged, they work on local copies. vesk_psnr divides the squared error by 255 * 255
// per sample and stops at 100 dB, which is where 1e-10 lands, so an error of zero never reaches
// the logarithm.
double vesk_psnr(double sse, double count)
{
    double mse = sse / (65025.0 * count);
    if (mse <= 1e-10)
        return 100;
    return -10.0 * log10(mse);
}

// The count argument is macroblocks divided by 100, so each quotient is already a percentage. The
// text has three numbers, or four when b_pcm is set, to match the longer label.
void vesk_print_intra_stats(const int64_t mb_count[19], double count, int b_pcm, char *text, size_t size)
{
    int len = snprintf(text, size, "I16..4%s: %4.1f%% %4.1f%% %4.1f%%", b_pcm ? "..PCM" : "", mb_count[I_16x16] / count,
                       mb_count[I_8x8] / count, mb_count[I_4x4] / count);
    // snprintf returns the length the text would have needed, so the append is skipped after an
    // error or a cut, when text + len would lie outside the buffer.
    if (b_pcm && len >= 0 && (size_t)len < size)
        snprintf(text + len, size - (size_t)len, " %4.1f%%", mb_count[I_PCM] / count);
}

// Appends " %4.1f%%" of 100 * v[i] / sum for i = 0 .. n - 1.
static void append_shares(char *text, size_t size, const double *v, int n, double sum)
{
    // Writing starts at the present terminator, so text must hold a string on entry. A cut entry
    // still adds its full length to len, which ends the loop before size - len could wrap.
    size_t len = strlen(text);
    for (int i = 0; i < n && len < size; i++)
        len += (size_t)snprintf(text + len, size - len, " %4.1f%%", 100.0 * v[i] / sum);
}

static const char type_letter[3] = {'P', 'B', 'I'};

// Totals over every slice type that several lines of the report divide by.
struct report_totals_t
{
    int64_t mb_intra;  // I_4x4, I_8x8 and I_16x16
    // Numerator of the intra share in the 8x8 transform line.
    int64_t mb_i8x8;
    int64_t all_intra;  // with I_PCM
    int64_t total;      // every macroblock coded
    // Divisor of the bit rate and of the overall PSNR and SSIM means.
    double duration;
    double bitrate;  // kb/s
};

// The caller makes sure that frames is not zero. The total comes from frames times frame size, so
// it includes skipped macroblocks without summing every type.
static report_totals_t report_totals(vesk_encoder_t *h, int frames)
{
    const auto &st = h->stat;
    report_totals_t r{};
    int64_t mb_pcm = 0;
    for (int t = 0; t < 3; t++) {
        r.mb_intra += st.i_mb_count[t][I_4x4] + st.i_mb_count[t][I_8x8] + st.i_mb_count[t][I_16x16];
        r.mb_i8x8 += st.i_mb_count[t][I_8x8];
        mb_pcm += st.i_mb_count[t][I_PCM];
    }
    r.all_intra = r.mb_intra + mb_pcm;
    // Widened before multiplying: 300000 frames of 8160 macroblocks are 2448000000, more than 31
    // bits hold.
    r.total = (int64_t)frames * h->mb.i_mb_count;
    r.duration = st.f_frame_duration[0] + st.f_frame_duration[1] + st.f_frame_duration[2];
    // Bytes to kilobits per second: 1250000 bytes over 10 seconds are 10000 kilobits, so 1000
    // kb/s.
    r.bitrate = (double)(st.i_frame_size[0] + st.i_frame_size[1] + st.i_frame_size[2]) * 8 / 1000 / r.duration;
    return r;
}

// One line per frame type, I, P then B: count, average QP and size, with PSNR when measured.
static void report_frames(vesk_encoder_t *h)
{
    const auto &st = h->stat;
    const vesk_param_t &p = h->param;
    static const int type_order[3] = {VESK_SLICE_TYPE_I, VESK_SLICE_TYPE_P, VESK_SLICE_TYPE_B};
    const double pixels = (double)p.width * p.height;
    for (int t : type_order) {
        const int n = st.i_frame_count[t];
        // Also keeps the divisions by n below away from zero.
        if (!n)
            continue;
        const double dur = st.f_frame_duration[t];
        // QP and size are averaged over frames, the PSNR sums over duration. The global figure is
        // instead one PSNR of the summed squared error, over pixels * 3 / 2 samples per frame,
        // because 4:2:0 chroma adds half the luma count.
        if (p.psnr)
            vesk_log(
                h, VESK_LOG_INFO,
                "frame %c:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f Global:%5.2f\n",
                type_letter[t], n, st.f_frame_qp[t] / n, (double)st.i_frame_size[t] / n, st.f_psnr_mean_y[t] / dur,
                st.f_psnr_mean_u[t] / dur, st.f_psnr_mean_v[t] / dur, st.f_psnr_average[t] / dur,
                vesk_psnr(st.f_ssd_global[t], dur * pixels * 3 / 2));
        else
            vesk_log(h, VESK_LOG_INFO, "frame %c:%-5d Avg QP:%5.2f  size:%6.0f\n", type_letter[t], n,
                     st.f_frame_qp[t] / n, (double)st.i_frame_size[t] / n);
    }
}

// Runs of consecutive B-frames, by the frames they hold.
static void report_bframe_runs(vesk_encoder_t *h)
{
    const auto &st = h->stat;
    if (!h->param.bframes || !st.i_frame_count[VESK_SLICE_TYPE_P])
        return;
    // Held to 16 so that the index stays inside the 17 entries of share.
    const int runs = vesk_clip3(h->param.bframes, 0, 16);
    double share[17], den = 0;
    for (int i = 0; i <= runs; i++) {
        // A run of i B-frames weighs i + 1 frames, which also gives runs of length zero a weight.
        // Ten runs of 0 and five runs of 2 weigh 10 and 15, printed as 40.0%, 0.0% and 60.0%.
        share[i] = (double)(i + 1) * st.i_consecutive_bframes[i];
        den += share[i];
    }
    // An entry takes at most seven characters, as in " 100.0%", so eight per entry leave room to
    // spare.
    char text[17 * 8 + 1] = "";
    append_shares(text, sizeof(text), share, runs + 1, den);
    vesk_log(h, VESK_LOG_INFO, "consecutive B-frames:%s\n", text);
}

// Partition sizes of P and B macroblocks in seven block-size bins, direct 8x8 left out.
static void partition_bins(vesk_encoder_t *h, int64_t bins[2][7])
{
    const auto &st = h->stat;
    // Sub-partition codes below SUB_DIRECT_8x8 come in groups of four with the same order of
    // sizes, one group per kind of list use, so the low two bits give the size.
    static const int sub_bin[4] = {VESK_BLOCK_4X4, VESK_BLOCK_8X4, VESK_BLOCK_4X8, VESK_BLOCK_8X8};
    for (int t = 0; t < 2; t++) {
        for (int k = 0; k < SUB_DIRECT_8x8; k++)
            bins[t][sub_bin[k & 3]] += st.i_mb_partition[t][k];
        // The whole-macroblock shapes follow the direct code and need their own lines. The sums
        // only add, so the caller must pass bins set to zero.
        bins[t][VESK_BLOCK_8X8] += st.i_mb_partition[t][PART_8x8];
        bins[t][VESK_BLOCK_16X8] += st.i_mb_partition[t][PART_16x8];
        bins[t][VESK_BLOCK_8X16] += st.i_mb_partition[t][PART_8x16];
        bins[t][VESK_BLOCK_16X16] += st.i_mb_partition[t][PART_16x16];
    }
}

// Macroblock types of I, P and B frames; B list use in units of 8x8 blocks.
static void report_macroblocks(vesk_encoder_t *h)
{
    const auto &st = h->stat;
    const int mb_count = h->mb.i_mb_count;
    int b_pcm = 0;
    // One flag for all frame types, so that the I, P and B lines show the same intra columns even
    // if only one type used PCM.
    for (int t = 0; t < 3; t++)
        b_pcm |= st.i_mb_count[t][I_PCM] != 0;
    int64_t bins[2][7] = {};
    partition_bins(h, bins);

    char intra[64];
    if (st.i_frame_count[VESK_SLICE_TYPE_I]) {
        const double count = (double)st.i_frame_count[VESK_SLICE_TYPE_I] * mb_count / 100.0;
        vesk_print_intra_stats(st.i_mb_count[VESK_SLICE_TYPE_I], count, b_pcm, intra, sizeof(intra));
        vesk_log(h, VESK_LOG_INFO, "mb I  %s\n", intra);
    }
    // The bins count 8x8 quarters and are divided by 4 * count, while skip counts whole
    // macroblocks and is divided by count.
    if (st.i_frame_count[VESK_SLICE_TYPE_P]) {
        const double count = (double)st.i_frame_count[VESK_SLICE_TYPE_P] * mb_count / 100.0;
        const int64_t *b = bins[VESK_SLICE_TYPE_P];
        vesk_print_intra_stats(st.i_mb_count[VESK_SLICE_TYPE_P], count, b_pcm, intra, sizeof(intra));
        vesk_log(h, VESK_LOG_INFO, "mb P  %s  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    skip:%4.1f%%\n", intra,
                 b[VESK_BLOCK_16X16] / (4 * count), (b[VESK_BLOCK_16X8] + b[VESK_BLOCK_8X16]) / (4 * count),
                 b[VESK_BLOCK_8X8] / (4 * count), (b[VESK_BLOCK_8X4] + b[VESK_BLOCK_4X8]) / (4 * count),
                 b[VESK_BLOCK_4X4] / (4 * count), st.i_mb_count[VESK_SLICE_TYPE_P][P_SKIP] / count);
    }
    if (st.i_frame_count[VESK_SLICE_TYPE_B]) {
        const double count = (double)st.i_frame_count[VESK_SLICE_TYPE_B] * mb_count / 100.0;
        const int64_t *b = bins[VESK_SLICE_TYPE_B];
        int64_t mbs[19];
        // Copied because the direct count is raised below, and the statistics themselves must stay
        // as they are.
        memcpy(mbs, st.i_mb_count[VESK_SLICE_TYPE_B], sizeof(mbs));
        int64_t use[3] = {};  // L0, L1, BI
        // The nine types form a 3x3 grid: the quotient by 3 is the list use of the first half, the
        // remainder that of the second. Each half covers two 8x8 blocks. Offset 5 gives 5 / 3 = 1
        // and 5 % 3 = 2, so two blocks for L1 and two for BI.
        for (int type = B_L0_L0; type <= B_BI_BI; type++) {
            use[(type - B_L0_L0) / 3] += 2 * mbs[type];
            use[(type - B_L0_L0) % 3] += 2 * mbs[type];
        }
        // Sub-partitions are already counted per 8x8 block and are added without a factor.
        use[0] += st.i_mb_partition[VESK_SLICE_TYPE_B][SUB_L0_8x8];
        use[1] += st.i_mb_partition[VESK_SLICE_TYPE_B][SUB_L1_8x8];
        use[2] += st.i_mb_partition[VESK_SLICE_TYPE_B][SUB_BI_8x8];
        // Direct quarters become whole macroblocks, rounded to nearest: 7 quarters add (7 + 2) / 4
        // = 2.
        mbs[B_DIRECT] += (st.i_mb_partition[VESK_SLICE_TYPE_B][SUB_DIRECT_8x8] + 2) / 4;
        const double total = (double)(use[0] + use[1] + use[2]) / 100.0;
        vesk_print_intra_stats(mbs, count, b_pcm, intra, sizeof(intra));
        vesk_log(h, VESK_LOG_INFO,
                 "mb B  %s  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  skip:%4.1f%%  L0:%4.1f%% L1:%4.1f%% "
                 "BI:%4.1f%%\n",
                 intra, b[VESK_BLOCK_16X16] / (4 * count), (b[VESK_BLOCK_16X8] + b[VESK_BLOCK_8X16]) / (4 * count),
                 b[VESK_BLOCK_8X8] / (4 * count), mbs[B_DIRECT] / count, mbs[B_SKIP] / count, use[0] / total,
                 use[1] / total, use[2] / total);
    }
}

// 8x8 transform use of intra and inter macroblocks, when the stream allows it.
static void report_transform_8x8(vesk_encoder_t *h, const report_totals_t &r)
{
    const auto &st = h->stat;
    if (!h->pps->transform_8x8_mode_flag)
        return;
    char inter[32] = "";
    // Entry 0 is the divisor and entry 1 the part using the 8x8 transform. Without any inter
    // macroblock of this kind the text stays empty and the line ends after the intra share.
    if (st.i_mb_count_8x8dct[0])
        snprintf(inter, sizeof(inter), " inter:%.1f%%", 100.0 * st.i_mb_count_8x8dct[1] / st.i_mb_count_8x8dct[0]);
    vesk_log(h, VESK_LOG_INFO, "8x8 transform intra:%.1f%%%s\n", 100.0 * r.mb_i8x8 / r.mb_intra, inter);
}

// Spatial and temporal direct prediction, by B frame.
static void report_direct_modes(vesk_encoder_t *h)
{
    const auto &st = h->stat;
    // With automatic choice the line is printed even if one mode took every frame; with a fixed
    // mode only if both occurred. Index 1 is spatial and index 0 temporal, the reverse of the
    // printed order.
    if ((h->param.direct == VESK_DIRECT_AUTO || (st.i_direct_frames[0] && st.i_direct_frames[1])) &&
        st.i_frame_count[VESK_SLICE_TYPE_B])
        vesk_log(h, VESK_LOG_INFO, "direct mvs  spatial:%.1f%% temporal:%.1f%%\n",
                 st.i_direct_frames[1] * 100.0 / st.i_frame_count[VESK_SLICE_TYPE_B],
                 st.i_direct_frames[0] * 100.0 / st.i_frame_count[VESK_SLICE_TYPE_B]);
}

// Coded luma blocks, chroma DC and chroma AC of intra and inter macroblocks.
static void report_coded_blocks(vesk_encoder_t *h, const report_totals_t &r)
{
    const auto &st = h->stat;
    char inter[64] = "";
    // Even entries of i_mb_cbp are intra and odd ones inter. Luma is counted per 8x8 block, hence
    // the factor 4, and chroma per macroblock. Skipped macroblocks are part of n and lower the
    // inter shares.
    if (r.total != r.all_intra) {
        const double n = (double)(r.total - r.all_intra);
        snprintf(inter, sizeof(inter), " inter: %.1f%% %.1f%% %.1f%%", 100.0 * st.i_mb_cbp[1] / (4 * n),
                 100.0 * st.i_mb_cbp[3] / n, 100.0 * st.i_mb_cbp[5] / n);
    }
    vesk_log(h, VESK_LOG_INFO, "coded y,uvDC,uvAC intra: %.1f%% %.1f%% %.1f%%%s\n",
             100.0 * st.i_mb_cbp[0] / (4.0 * r.all_intra), 100.0 * st.i_mb_cbp[2] / (double)r.all_intra,
             100.0 * st.i_mb_cbp[4] / (double)r.all_intra, inter);
}

// Intra modes of 16x16, 8x8, 4x4 and chroma; DC from the left, from the top and of 128 count
// as DC.
static void report_intra_modes(vesk_encoder_t *h)
{
    // A copy, since folding changes the counts.
    int64_t modes[4][13];
    memcpy(modes, h->stat.i_mb_pred_mode, sizeof(modes));
    // Adds the three consecutive codes starting at first to the plain DC count and clears them, so
    // that the sums over the leading modes below miss nothing.
    auto fold = [](int64_t *m, int dc, int first) {
        for (int k = first; k < first + 3; k++) {
            m[dc] += m[k];
            m[k] = 0;
        }
    };
    fold(modes[0], VESK_PRED_I16_DC, VESK_PRED_I16_DC_LEFT);
    fold(modes[1], VESK_PRED_I4_DC, VESK_PRED_I4_DC_LEFT);
    fold(modes[2], VESK_PRED_I4_DC, VESK_PRED_I4_DC_LEFT);
    fold(modes[3], VESK_PRED_I8C_DC, VESK_PRED_I8C_DC_LEFT);
    auto sum = [](const int64_t *m, int n) {
        int64_t s = 0;
        for (int k = 0; k < n; k++)
            s += m[k];
        return (double)s;
    };
    double s;
    // An empty set of counts drops its line, which also avoids dividing by zero.
    if ((s = sum(modes[0], 4)) > 0)
        vesk_log(h, VESK_LOG_INFO, "i16 v,h,dc,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n", 100.0 * modes[0][0] / s,
                 100.0 * modes[0][1] / s, 100.0 * modes[0][2] / s, 100.0 * modes[0][3] / s);
    // Row 1 holds the 8x8 modes and row 2 the 4x4 modes; both use the same nine mode numbers.
    for (int k = 1; k <= 2; k++)
        if ((s = sum(modes[k], 9)) > 0) {
            const int64_t *m = modes[k];
            vesk_log(h, VESK_LOG_INFO,
                     "i%d v,h,dc,ddl,ddr,vr,hd,vl,hu: %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% %2.0f%% "
                     "%2.0f%%\n",
                     k == 1 ? 8 : 4, 100.0 * m[0] / s, 100.0 * m[1] / s, 100.0 * m[2] / s, 100.0 * m[3] / s,
                     100.0 * m[4] / s, 100.0 * m[5] / s, 100.0 * m[6] / s, 100.0 * m[7] / s, 100.0 * m[8] / s);
        }
    // Chroma numbers its modes differently from 16x16 luma: DC comes first and vertical third.
    if ((s = sum(modes[3], 4)) > 0)
        vesk_log(h, VESK_LOG_INFO, "i8c dc,h,v,p: %2.0f%% %2.0f%% %2.0f%% %2.0f%%\n", 100.0 * modes[3][0] / s,
                 100.0 * modes[3][1] / s, 100.0 * modes[3][2] / s, 100.0 * modes[3][3] / s);
}

// Weighted P frames, luma and chroma.
static void report_weighted_prediction(vesk_encoder_t *h)
{
    const auto &st = h->stat;
    if (h->param.weightp > 0 && st.i_frame_count[VESK_SLICE_TYPE_P])
        vesk_log(h, VESK_LOG_INFO, "Weighted P-Frames: Y:%.1f%% UV:%.1f%%\n",
                 100.0 * st.i_wpred[0] / st.i_frame_count[VESK_SLICE_TYPE_P],
                 100.0 * st.i_wpred[1] / st.i_frame_count[VESK_SLICE_TYPE_P]);
}

// Reference use of each list in P and B frames, when more than the first is used.
static void report_references(vesk_encoder_t *h)
{
    for (int list = 0; list < 2; list++)
        for (int t = 0; t < 2; t++) {
            const int64_t *refs = h->stat.i_mb_count_ref[t][list];
            int top = -1;
            double sum = 0, v[32];
            for (int i = 0; i < 32; i++) {
                v[i] = (double)refs[i];
                sum += v[i];
                if (refs[i])
                    top = i;
            }
            // top is the highest index in use, so -1 means no reference at all and 0 only the
            // first. Unused indices below top are still printed: counts 80, 0, 20 give 80.0%, 0.0%
            // and 20.0%.
            if (top <= 0)
                continue;
            char text[32 * 8 + 1] = "";
            append_shares(text, sizeof(text), v, top + 1, sum);
            vesk_log(h, VESK_LOG_INFO, "ref %c L%d:%s\n", type_letter[t], list, text);
        }
}

// SSIM and PSNR when measured, and the bit rate.
static void report_quality_and_rate(vesk_encoder_t *h, const report_totals_t &r)
{
    const auto &st = h->stat;
    const vesk_param_t &p = h->param;
    if (p.ssim) {
        const double ssim = (st.f_ssim_mean_y[0] + st.f_ssim_mean_y[1] + st.f_ssim_mean_y[2]) / r.duration;
        // The decibel form measures the distance from a perfect 1: an SSIM of 0.99 gives 20 dB.
        vesk_log(h, VESK_LOG_INFO, "SSIM Mean Y:%.7f (%6.3fdb)\n", ssim, -10.0 * log10(1 - ssim));
    }
    // The bit rate is printed either way, at the end of the PSNR line or on a line of its own.
    if (p.psnr) {
        const double pixels = (double)p.width * p.height;
        auto total3 = [](const double *v) { return v[0] + v[1] + v[2]; };
        vesk_log(h, VESK_LOG_INFO, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n",
                 total3(st.f_psnr_mean_y) / r.duration, total3(st.f_psnr_mean_u) / r.duration,
                 total3(st.f_psnr_mean_v) / r.duration, total3(st.f_psnr_average) / r.duration,
                 vesk_psnr(total3(st.f_ssd_global), r.duration * pixels * 3 / 2), r.bitrate);
    } else
        vesk_log(h, VESK_LOG_INFO, "kb/s:%.2f\n", r.bitrate);
}

// The first three reports test the frame counts per type themselves and may run on an empty
// encode. Those after the frame check divide by totals, so a new report that uses them belongs
// below it.
void vesk_encoder_report(vesk_encoder_t *h)
{
    report_frames(h);
    report_bframe_runs(h);
    report_macroblocks(h);
    if (h->rc)
        vesk_ratecontrol_summary(h);

    const int frames = h->stat.i_frame_count[0] + h->stat.i_frame_count[1] + h->stat.i_frame_count[2];
    if (!frames)
        return;
    const report_totals_t totals = report_totals(h, frames);
    report_transform_8x8(h, totals);
    report_direct_modes(h);
    report_coded_blocks(h, totals);
    report_intra_modes(h);
    report_weighted_prediction(h);
    report_references(h);
    report_quality_and_rate(h, totals);
}
