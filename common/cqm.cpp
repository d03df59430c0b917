// Quantisation matrices: the default lists, the matrix file and the per-QP quantisation tables.
#include "common/cqm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "common/common.h"

// H.264 Table 8-15, with the clamped ends for luma QP -12..-1 and 52..63.
const uint8_t vesk_chroma_qp_table[76] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
    14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35,
    36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39,
};

// Default scaling lists.

static constexpr auto zigzag4_t = vesk_zigzag_transposed<4>();
static constexpr auto zigzag8_t = vesk_zigzag_transposed<8>();

// Undoes a zigzag scan: entry i of zz goes to the position that scan gives for i. The 4x4 scan
// starts 0, 4, 1, 2, 5, 8, so the second value of jvt4i_zz, 13, lands at m[4], one column right of
// the corner in the column-by-column layout. A scan is a permutation, so each position is written
// exactly once.
template <int N>
static constexpr std::array<uint8_t, N * N> from_zigzag(const std::array<uint8_t, N * N> &zz,
                                                        const std::array<uint8_t, N * N> &scan)
{
    std::array<uint8_t, N * N> m{};
    for (int i = 0; i < N * N; i++)
        m[scan[i]] = zz[i];
    return m;
}

// H.264 Table 7-3 and 7-4, in zigzag order.
static constexpr std::array<uint8_t, 16> jvt4i_zz = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
static constexpr std::array<uint8_t, 16> jvt4p_zz = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
static constexpr std::array<uint8_t, 64> jvt8i_zz = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                                     23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                                     27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                                     31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
static constexpr std::array<uint8_t, 64> jvt8p_zz = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                                     21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                                     24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                                     27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

static constexpr auto jvt4i = from_zigzag<4>(jvt4i_zz, zigzag4_t);
static constexpr auto jvt4p = from_zigzag<4>(jvt4p_zz, zigzag4_t);
static constexpr auto jvt8i = from_zigzag<8>(jvt8i_zz, zigzag8_t);
static constexpr auto jvt8p = from_zigzag<8>(jvt8p_zz, zigzag8_t);

// The header declares plain arrays, which can't be initialised from a std::array, so the elements
// are spelled out sixteen at a time. They are constant expressions, so the exported lists need no
// run-time set-up and are valid before any dynamic initialiser runs.
#define COPY16(a, i)                                                                                                   \
    a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5], a[i + 6], a[i + 7], a[i + 8], a[i + 9], a[i + 10],         \
        a[i + 11], a[i + 12], a[i + 13], a[i + 14], a[i + 15]
const uint8_t vesk_cqm_jvt4i[16] = {COPY16(jvt4i, 0)};
const uint8_t vesk_cqm_jvt4p[16] = {COPY16(jvt4p, 0)};
const uint8_t vesk_cqm_jvt8i[64] = {COPY16(jvt8i, 0), COPY16(jvt8i, 16), COPY16(jvt8i, 32), COPY16(jvt8i, 48)};
const uint8_t vesk_cqm_jvt8p[64] = {COPY16(jvt8p, 0), COPY16(jvt8p, 16), COPY16(jvt8p, 32), COPY16(jvt8p, 48)};
#undef COPY16
// 16 is the neutral entry: build_list computes (13107 * 16 + 8) / 16 = 13107, which leaves the
// forward value unchanged.
const uint8_t vesk_cqm_flat16[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                     16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                     16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                     16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};

// Forward values by QP class and position class (H.264 8.5.9; the dequantisation values are in cqm.h).
static constexpr int quant4_tab[6][3] = {{13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
                                         {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893}};
// The columns are the classes of vesk_cqm_class8. Down a column, the product with the matching
// vesk_dequant8_norm entry stays nearly constant (13107 * 20 = 262140, 8192 * 32 = 262144), so
// both tables must keep the same row and column order.
static constexpr int quant8_tab[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640}};

// ---- matrix file ----

int vesk_cqm_parse_list(vesk_encoder_t *h, const char *buf, const char *name, uint8_t *cqm, const uint8_t *jvt,
                        int length)
{
    // The first match wins, and a list the file doesn't name becomes flat rather than an error.
    const char *p = strstr(buf, name);
    if (!p) {
        memset(cqm, 16, length);
        return 0;
    }
    // A chroma name may carry a U or V suffix. Only the first such list in the file is read, and
    // it serves both chroma planes.
    p += strlen(name);
    if (*p == 'U' || *p == 'V')
        p++;
    // Marks where the next list's name begins, or is null after the final list. It bounds the
    // values that may belong to this list.
    const char *nextvar = strstr(p, "INT");

    const char *last = nullptr;  // where the last value read starts
    int i;
    // p stays on the first digit of the value just read, so the separator search must come first
    // to leave that number; otherwise the same digit would be found again. For " 6,13" it stops at
    // the space, the 6, the comma and then the 1 of 13. When either search fails, p is null and i
    // stays below length.
    for (i = 0; i < length && (p = strpbrk(p, " \t\n,")) && (p = strpbrk(p, "0123456789")); i++) {
        last = p;
        // strtol saturates on long digit runs, which then fail the range check.
        errno = 0;
        long coef = strtol(p, nullptr, 10);
        // A leading 0 stands for the whole default list, and whatever follows it is ignored.
        if (i == 0 && coef == 0) {
            memcpy(cqm, jvt, length);
            return 0;
        }
        // Zero can't be accepted because build_list divides by each entry, and 255 is the most a
        // uint8_t holds. Entries already stored in cqm remain there on failure.
        if (errno || coef < 1 || coef > 255) {
            vesk_log(h, VESK_LOG_ERROR, "bad coefficient in list '%s'\n", name);
            return -1;
        }
        cqm[i] = (uint8_t)coef;
    }

    // A short list makes the loop run on into the next one, where even the 4 in a name such as
    // INTER4X4 counts as a value. So reaching length isn't enough: the last value must also start
    // before the next name.
    if ((nextvar && last && last > nextvar) || i != length) {
        vesk_log(h, VESK_LOG_ERROR, "not enough coefficients in list '%s'\n", name);
        return -1;
    }
    return 0;
}

int vesk_cqm_parse_file(vesk_encoder_t *h, const char *filename)
{
    // Set before the file is opened, so the preset stays custom even when this function fails.
    h->param.cqm_preset = VESK_CQM_CUSTOM;

    char *buf = vesk_read_file(filename);
    if (!buf) {
        vesk_log(h, VESK_LOG_ERROR, "can't open file '%s'\n", filename);
        return -1;
    }

    // Comments run from '#' to the end of the line.
    for (char *p = buf; (p = strchr(p, '#'));)
        while (*p && *p != '\n')
            *p++ = ' ';

    // Each list is found by its name; titles, notes and any other words are left alone.
    vesk_param_t *pr = &h->param;
    // Errors are collected with |= instead of returning at once, so each bad list is logged and
    // buf is freed on the single path below.
    int b_error = vesk_cqm_parse_list(h, buf, "INTRA4X4_LUMA", pr->cqm4iy, vesk_cqm_jvt4i, 16);
    b_error |= vesk_cqm_parse_list(h, buf, "INTRA4X4_CHROMA", pr->cqm4ic, vesk_cqm_jvt4i, 16);
    b_error |= vesk_cqm_parse_list(h, buf, "INTER4X4_LUMA", pr->cqm4py, vesk_cqm_jvt4p, 16);
    b_error |= vesk_cqm_parse_list(h, buf, "INTER4X4_CHROMA", pr->cqm4pc, vesk_cqm_jvt4p, 16);
    b_error |= vesk_cqm_parse_list(h, buf, "INTRA8X8_LUMA", pr->cqm8i, vesk_cqm_jvt8i, 64);
    b_error |= vesk_cqm_parse_list(h, buf, "INTER8X8_LUMA", pr->cqm8p, vesk_cqm_jvt8p, 64);

    vesk_free(buf);
    return b_error ? -1 : 0;
}

// ---- tables ----

template <typename T>
static T *alloc_table(int count)
{
    // T is a whole row, such as uint16_t[16], so 52 of them take 1664 bytes. The zero fill
    // matters: build_list leaves the offset unset where a multiplier is zero, and the 8x8 tables
    // stay unfilled when transform_8x8 is off.
    T *p = (T *)vesk_malloc((int)(count * sizeof(T)));
    if (p)
        memset((void *)p, 0, count * sizeof(T));
    return p;
}

// Allocates list i's tables or shares those of an earlier list with the same scaling list.
// Offsets are shared only when the dead zones match too.
template <int N>
static int alloc_lists(int first, int count, const uint8_t *const *lists, const int *deadzone, uint16_t (**mult)[N],
                       int (**dequant)[N], int (**unquant)[N], uint16_t (**offset)[N])
{
    for (int i = 0; i < count; i++) {
        int j;
        for (j = 0; j < i; j++)
            if (!memcmp(lists[first + i], lists[first + j], N))
                break;
        // These three tables depend on the scaling list alone, so an equal list is enough to share
        // them. On failure, earlier allocations are left for vesk_cqm_delete, which also visits
        // the entries not reached yet; the pointers must therefore be null before vesk_cqm_init.
        if (j < i) {
            mult[i] = mult[j];
            dequant[i] = dequant[j];
            unquant[i] = unquant[j];
        } else if (!(mult[i] = alloc_table<uint16_t[N]>(52)) || !(dequant[i] = alloc_table<int[N]>(6)) ||
                   !(unquant[i] = alloc_table<int[N]>(52)))
            return -1;
        // Offsets need a search of their own because they also depend on the dead zone. For
        // example, a deadzone_intra of 11 gives 32 - 11 = 21, the fixed intra chroma value, so
        // equal intra luma and chroma lists then share offsets too.
        for (j = 0; j < i; j++)
            if (deadzone[j] == deadzone[i] && !memcmp(lists[first + i], lists[first + j], N))
                break;
        if (j < i)
            offset[i] = offset[j];
        else if (!(offset[i] = alloc_table<uint16_t[N]>(52)))
            return -1;
    }
    return 0;
}

template <typename T>
static void free_shared(T **tables, int count)
{
    // Lists may share a table, so a pointer is freed only at its first appearance in the array.
    for (int i = 0; i < count; i++) {
        bool seen = false;
        for (int j = 0; j < i; j++)
            seen |= tables[j] == tables[i];
        if (!seen)
            vesk_free(tables[i]);
    }
    // Cleared in a second loop because the search above compares against the earlier entries.
    for (int i = 0; i < count; i++)
        tables[i] = nullptr;
}

// Tables are shared only within one of these arrays, never across them, so each array can be
// released separately.
void vesk_cqm_delete(vesk_encoder_t *h)
{
    free_shared(h->quant4_mult, 4);
    free_shared(h->dequant4_scale, 4);
    free_shared(h->unquant4_scale, 4);
    free_shared(h->quant4_offset, 4);
    free_shared(h->quant8_mult, 2);
    free_shared(h->dequant8_scale, 2);
    free_shared(h->unquant8_scale, 2);
    free_shared(h->quant8_offset, 2);
}

// Tables of one list of N positions. An 8x8 coefficient carries one more bit of scale than a
// 4x4 one, so its multiplier shifts one place less and its inverse one place more.
// Multipliers that overflow 16 bits raise *overflow_qp to their QP; zero ones lower *underflow_qp.
template <int N>
static void build_list(const uint8_t *l, int deadzone, int *overflow_qp, int *underflow_qp, uint16_t (*mult)[N],
                       int (*dequant)[N], int (*unquant)[N], uint16_t (*offset)[N])
{
    constexpr int extra = N == 64;
    // Multiplier bases for the six QP classes, before the shift by QP / 6.
    int mf[6][N];
    for (int m = 0; m < 6; m++)
        for (int k = 0; k < N; k++) {
            int dq, qv;
            if constexpr (N == 16) {
                dq = vesk_dequant4_norm[m][vesk_cqm_class4(k)];
                qv = quant4_tab[m][vesk_cqm_class4(k)];
            } else {
                dq = vesk_dequant8_norm[m][vesk_cqm_class8(k)];
                qv = quant8_tab[m][vesk_cqm_class8(k)];
            }
            dequant[m][k] = dq * l[k];
            // Division rounded to nearest; an entry of 6 in class 0 gives (13107 * 16 + 3) / 6 =
            // 34952. The list must not contain zero.
            mf[m][k] = (qv * 16 + l[k] / 2) / l[k];
        }
    for (int q = 0; q < 52; q++) {
        int s = q / 6;
        int shift = s - 1 + extra;
        for (int k = 0; k < N; k++) {
            int base = mf[q % 6][k];
            // The shift reaches 32 for 8x8 lists at QP 48 and above, hence the 64-bit constant.
            unquant[q][k] = (int)((1ULL << (s + 23 + extra)) / base);
            // Each six QP steps halve the multiplier. With a flat 4x4 list, QP 0 has shift -1 and
            // gives 13107 << 1 = 26214; QP 51 has shift 7 and gives (9362 + 64) >> 7 = 73.
            int j = shift <= 0 ? base << -shift : (base + (1 << (shift - 1))) >> shift;
            mult[q][k] = (uint16_t)j;
            // This test must precede the offset, which divides by j.
            if (!j) {
                *underflow_qp = std::min(*underflow_qp, q);
                continue;
            }
            // Keeps offset times multiplier near deadzone * 1024 and at most 32768, half of 65536.
            // With dead zone 21 and j = 73 the result is (21504 + 36) / 73 = 295, under the cap of
            // 448.
            offset[q][k] = (uint16_t)std::min((deadzone * 1024 + j / 2) / j, 32768 / j);
            if (j > 0xffff)
                *overflow_qp = std::max(*overflow_qp, q);
        }
    }
}

int vesk_cqm_init(vesk_encoder_t *h)
{
    const vesk_param_t *p = &h->param;
    const uint8_t *const *lists = h->pps->scaling_list;
    // In PPS list order: intra Y, inter Y, intra C, inter C. A larger luma parameter gives a
    // smaller rounding offset; the chroma values are fixed.
    const int deadzone[4] = {32 - p->deadzone_intra, 32 - p->deadzone_inter, 21, 11};
    const int deadzone8[2] = {deadzone[0], deadzone[1]};
    // The starting values lie just outside QP 0..51, so they mean that no QP has overflowed or
    // underflowed.
    int max_err = -1, max_chroma_err = -1, min_err = 52;

    if (alloc_lists<16>(0, 4, lists, deadzone, h->quant4_mult, h->dequant4_scale, h->unquant4_scale, h->quant4_offset) <
            0 ||
        alloc_lists<64>(4, 2, lists, deadzone8, h->quant8_mult, h->dequant8_scale, h->unquant8_scale,
                        h->quant8_offset) < 0) {
        vesk_cqm_delete(h);
        return -1;
    }

    // Lists that share tables simply write the same values again. Luma and chroma overflows are
    // kept apart because they are checked against different minimum QPs.
    for (int i = 0; i < 4; i++)
        build_list<16>(lists[i], deadzone[i], i < 2 ? &max_err : &max_chroma_err, &min_err, h->quant4_mult[i],
                       h->dequant4_scale[i], h->unquant4_scale[i], h->quant4_offset[i]);
    if (p->transform_8x8)
        for (int i = 0; i < 2; i++)
            build_list<64>(lists[4 + i], deadzone8[i], &max_err, &min_err, h->quant8_mult[i], h->dequant8_scale[i],
                           h->unquant8_scale[i], h->quant8_offset[i]);

    if (!h->mb.b_lossless) {
        // Clipped so that it can index chroma_qp_table. In the other branch, QP 10 with offset -2
        // reads index 20, which holds 8.
        int qpmin = vesk_clip3(p->rc.qpmin, 0, 51);
        int chroma_qpmin = h->chroma_qp_table
                               ? h->chroma_qp_table[qpmin]
                               : vesk_chroma_qp_table[vesk_clip3(qpmin + h->pps->chroma_qp_index_offset, -12, 63) + 12];
        // An entry of 6 at position 0 of a 4x4 list overflows at QP 0 (34952 << 1 = 69904) but not
        // at QP 1, so a qpmin of 1 is accepted and 0 refused. Unlike an allocation failure, this
        // return keeps the tables for vesk_cqm_delete to release.
        if (max_err >= p->rc.qpmin) {
            vesk_log(h, VESK_LOG_ERROR, "Quantization overflow.  Your CQM is incompatible with QP < %d,\n",
                     max_err + 1);
            vesk_log(h, VESK_LOG_ERROR, "but min QP is set to %d.\n", p->rc.qpmin);
            return -1;
        }
        if (max_chroma_err >= chroma_qpmin) {
            vesk_log(h, VESK_LOG_ERROR, "Quantization overflow.  Your CQM is incompatible with QP < %d,\n",
                     max_chroma_err + 1);
            vesk_log(h, VESK_LOG_ERROR, "but min chroma QP is implied to be %d.\n", chroma_qpmin);
            return -1;
        }
        if (min_err <= p->rc.qpmax) {
            vesk_log(h, VESK_LOG_ERROR, "Quantization underflow.  Your CQM is incompatible with QP > %d,\n",
                     min_err - 1);
            vesk_log(h, VESK_LOG_ERROR, "but max QP is implied to be %d.\n", p->rc.qpmax);
            return -1;
        }
    }
    return 0;
}
