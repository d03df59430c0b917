// Macroblock context: geometry, frame-level per-macroblock arrays, the decision and buffers of the
// macroblock being coded, and its neighbour cache.
#ifndef VESK_COMMON_MACROBLOCK_H
#define VESK_COMMON_MACROBLOCK_H

#include <cstdint>

typedef uint8_t pixel;
struct vesk_encoder_t;
struct vesk_frame_t;

// Macroblock type codes; codes below 4 are intra.
enum
{
    I_4x4 = 0,
    I_8x8 = 1,
    I_16x16 = 2,
    I_PCM = 3,
    P_L0 = 4,
    P_8x8 = 5,
    P_SKIP = 6,
    B_DIRECT = 7,
    B_L0_L0 = 8,
    B_L0_L1 = 9,
    B_L0_BI = 10,
    B_L1_L0 = 11,
    B_L1_L1 = 12,
    B_L1_BI = 13,
    B_BI_L0 = 14,
    B_BI_L1 = 15,
    B_BI_BI = 16,
    B_8x8 = 17,
    B_SKIP = 18,
};
static inline bool vesk_is_intra(int type) { return type >= 0 && type < 4; }
// The type the frame-level array keeps: I_8x8 is stored as I_4x4.
static inline int vesk_mb_stored_type(int type) { return type == I_8x8 ? I_4x4 : type; }

// Partition codes.
enum
{
    PART_8x8 = 13,
    PART_16x8 = 14,
    PART_8x16 = 15,
    PART_16x16 = 16,
};

// Sub-partition codes of an 8x8 quarter.
enum
{
    SUB_L0_4x4 = 0,
    SUB_L0_8x4 = 1,
    SUB_L0_4x8 = 2,
    SUB_L0_8x8 = 3,
    SUB_L1_4x4 = 4,
    SUB_L1_8x4 = 5,
    SUB_L1_4x8 = 6,
    SUB_L1_8x8 = 7,
    SUB_BI_4x4 = 8,
    SUB_BI_8x4 = 9,
    SUB_BI_4x8 = 10,
    SUB_BI_8x8 = 11,
    SUB_DIRECT_8x8 = 12,
};

// Neighbour bits.
enum
{
    VESK_NEIGHBOUR_LEFT = 1,
    VESK_NEIGHBOUR_TOP = 2,
    VESK_NEIGHBOUR_TOPRIGHT = 4,
    VESK_NEIGHBOUR_TOPLEFT = 8,
};

// Cache markers.
constexpr int8_t VESK_REF_UNUSED = -1;       // the block does not use the list
constexpr int8_t VESK_REF_UNAVAILABLE = -2;  // the block is outside the picture or slice
constexpr uint8_t VESK_NNZ_UNAVAILABLE = 0x80;

// Luma block b: column and row in 4x4 units, and its raster number 4y + x.
constexpr uint8_t vesk_block_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr uint8_t vesk_block_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
constexpr uint8_t vesk_block_raster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Cache position of block b: luma 0..15, U 16..19, V 20..23, DC of luma, U, V 24..26.
constexpr int vesk_block_cache_index[27] = {
    12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39,  // luma
    9,  10, 17, 18,                                                  // U
    33, 34, 41, 42,                                                  // V
    44, 46, 47,                                                      // DC
};

// Quantised coefficients of the current macroblock, in scan order.
struct vesk_dct_coeffs_t
{
    alignas(16) int16_t luma16x16_dc[16];
    alignas(16) int16_t chroma_dc[2][4];
    alignas(16) int16_t luma8x8[4][64];
    alignas(16) int16_t luma4x4[24][16];  // 0..15 luma, 16..23 chroma AC
};

// Neighbour cache: 8 entries a row; the macroblock's luma 4x4 blocks fill rows 1..4, columns 4..7.
struct vesk_mb_cache_t
{
    int8_t intra4x4_modes[40];      // -1 not available
    uint8_t nonzero_count[48];      // 0x80 not available
    alignas(16) int8_t ref[2][40];  // -1 list not used, -2 not available
    alignas(16) int16_t mv[2][40][2];
    alignas(8) uint8_t mvd[2][40][2];  // min(|d|, 33) per component
    alignas(4) int8_t skip[40];
    alignas(4) int16_t direct_mv[2][4][2];
    alignas(4) int8_t direct_ref[2][4];
    int direct_partition;  // partition code the stored direct prediction was made with
    alignas(4) int16_t pskip_mv[2];
    int i_neighbour_8x8_count;
    int i_neighbour_field_count;
    int i_cbp_top;  // -1 not available
    int i_cbp_left;
};

struct vesk_mb_t
{
    // Geometry
    int i_mb_width;
    int i_mb_height;
    int i_mb_count;
    int i_mb_stride;
    int i_b8_stride;
    int i_b4_stride;

    // Current position
    int i_mb_x;
    int i_mb_y;
    int i_mb_xy;
    int i_b8_xy;
    int i_b4_xy;

    // Per-slice analysis switches
    int i_me_method;
    int i_subpel_refine;
    int b_chroma_me;
    int b_trellis;
    int b_noise_reduction;
    int b_dct_decimate;
    int i_psy_rd;       // psychovisual RD strength, 8.8 fixed point
    int i_psy_trellis;  // psychovisual trellis strength, 2.6 fixed point
    int b_interlaced;

    // Vector limits (horizontal, vertical)
    int mv_min[2];
    int mv_max[2];
    int mv_min_spel[2];
    int mv_max_spel[2];
    int mv_min_fpel[2];
    int mv_max_fpel[2];

    // Neighbour availability
    int i_neighbour;
    int i_neighbour8[4];
    int i_neighbour4[16];
    int i_neighbour_intra;
    int i_neighbour_frame;
    int i_type_top;
    int i_type_left;
    int i_type_topleft;
    int i_type_topright;
    int i_xy_left;
    int i_xy_top;
    int i_xy_topleft;
    int i_xy_topright;
    int i_mb_prev_xy;

    // Frame-level arrays; the first group points into the reconstruction frame
    int8_t *type;
    uint8_t *partition;
    int16_t (*mv[2])[2];  // per 4x4 block
    int8_t *ref[2];       // per 8x8 block
    int8_t *qp;
    int16_t *cbp;
    int8_t (*intra4x4_modes)[8];
    uint8_t (*nonzero_count)[24];
    int8_t *chroma_mode;
    uint8_t (*mvd[2])[8][2];
    int16_t (*best_mv_16x16[2][32])[2];  // entry -1 of every array is a zero vector
    int8_t *skip_direct_mask;
    int8_t *transform_8x8_flags;
    int32_t *slice_first_mb;  // 32 bits: pictures may hold more than 65536 macroblocks
    pixel *weighted_planes[16];

    // Decision of the current macroblock
    int i_type;
    int i_partition;
    alignas(4) uint8_t i_sub_partition[4];
    int b_transform_8x8;
    int i_cbp_luma;
    int i_cbp_chroma;
    int i_intra16x16_mode;
    int i_chroma_mode;
    int i_reuse_intra;
    int b_mc_done;
    alignas(16) pixel saved_i4x4_rec[16 * 16];
    alignas(16) pixel saved_i8x8_rec[16 * 16];
    alignas(16) int16_t saved_i8x8_coefs[4][64];
    alignas(16) int16_t saved_i4x4_coefs[16][16];
    uint32_t saved_i4x4_nnz[4];
    uint32_t saved_i8x8_nnz[4];
    int saved_i4x4_cbp;
    int saved_i8x8_cbp;

    // Transforms of the source luma against a zero block, coefficient layout: the psychovisual
    // trellis term reads them (built by vesk_psy_trellis_init).
    alignas(16) int16_t fenc_dct8x8[4][64];
    alignas(16) int16_t fenc_dct4x4[16][16];

    // Rate-distortion state of mode decision (encoder/rdcost.cpp, encoder/analyse.cpp).
    int b_deblock_rd;  // deblock the macroblock's inner edges before measuring distortion
    // Source energies of the psychovisual term, value + 1 (0: not computed for this macroblock):
    // Hadamard AC pairs of 16x16, 16x8 (2), 8x16 (2) and 8x8 (4) blocks; SATD-based energies of
    // 8x4 (0..7), 4x8 (8..15) and 4x4 (16..31) blocks.
    alignas(16) uint64_t psy_hadamard_cache[9];
    alignas(16) int psy_satd_cache[32];

    // Pixel buffers: source at stride 16 (luma rows 0..15, U and V side by side in rows 16..23);
    // reconstruction at stride 32 (luma from row 2, U and V from row 19 at columns 0 and 16)
    alignas(16) pixel fenc_buf[24 * 16];
    alignas(16) pixel fdec_buf[27 * 32];
    pixel *p_fenc[3];
    pixel *p_fdec[3];
    pixel *p_fenc_plane[3];

    // References at the macroblock
    int i_fref[2];
    pixel *p_fref[2][32][5];
    pixel *p_fref_w[32];
    uint16_t *p_integral[2][32];  // per reference index, as p_fref: field coding doubles the indices
    int i_stride[2];

    vesk_mb_cache_t cache;

    // Quantiser state
    int i_qp;
    int i_chroma_qp;
    int i_last_qp;
    int i_last_dqp;
    int b_lossless;
    int i_trellis_lambda2[2][2];
    int i_psy_rd_lambda;
    int i_chroma_lambda2_offset;
    // Set by the rate-control set-up
    int b_variable_qp;        // the QP may change between macroblocks (VBV or adaptive quantisation)
    int ip_offset;            // integer QP offset of I frames below P frames, for mode decision
    int b_direct_auto_write;  // write the automatic direct decision into the statistics
    int b_direct_auto_read;   // the automatic direct decision of this B slice came from the statistics

    // Bi-prediction: tables per field parity, list-0 index and list-1 index
    int16_t dist_scale_table[2][32][4];
    int8_t bipred_weight_table[2][32][4];
    int16_t (*dist_scale_factor)[4];
    int8_t (*bipred_weight)[4];
    int8_t col_ref_to_list0[2 + 16];  // indexed by reference + 2
    int8_t deblock_ref_id[2 + 32];    // indexed by reference + 2
};

// Reference index of the co-located picture's list 0 mapped to the current list 0.
static inline int8_t &vesk_col_ref_to_list0(vesk_mb_t &mb, int ref) { return mb.col_ref_to_list0[ref + 2]; }
static inline int8_t &vesk_deblock_ref_id(vesk_mb_t &mb, int ref) { return mb.deblock_ref_id[ref + 2]; }

int vesk_mb_arrays_alloc(vesk_encoder_t *h);
void vesk_mb_arrays_free(vesk_encoder_t *h);
int vesk_mb_thread_alloc(vesk_encoder_t *h, int b_lookahead);
void vesk_mb_thread_free(vesk_encoder_t *h, int b_lookahead);
void vesk_mb_slice_init(vesk_encoder_t *h);
void vesk_mb_frame_init(vesk_encoder_t *h);

// The deblocking strengths of macroblock row mb_y (slice threads keep all rows, others one).
uint8_t (*vesk_deblock_strength_row(vesk_encoder_t *h, int mb_y))[32];
void vesk_mb_bipred_init(vesk_encoder_t *h);
void vesk_noise_reduction_update(vesk_encoder_t *h);

// Neighbour cache
void vesk_mb_cache_load(vesk_encoder_t *h, int mb_x, int mb_y);
void vesk_mb_cache_save(vesk_encoder_t *h);
void vesk_mb_deblock_neighbours(vesk_encoder_t *h, int mb_x, int mb_y);
void vesk_mb_deblock_cache_refresh(vesk_encoder_t *h);
void vesk_mb_prefetch(vesk_encoder_t *h, vesk_frame_t *frame, int mb_x, int mb_y);
void vesk_copy_column8(pixel *dst, const pixel *src);

// Rectangle fills of the cache, indexed by w + 2h - 3 (w, h in 4x4 blocks).
typedef void (*vesk_rectangle_fill32_t)(int16_t (*dst)[2], uint32_t value);
typedef void (*vesk_rectangle_fill16_t)(uint8_t (*dst)[2], uint16_t value);
typedef void (*vesk_rectangle_fill8_t)(int8_t *dst, uint8_t value);
struct vesk_rectangle_fill_tables_t
{
    vesk_rectangle_fill32_t fill32[10];
    vesk_rectangle_fill16_t fill16[10];
    vesk_rectangle_fill8_t fill8[10];
};
extern const vesk_rectangle_fill_tables_t vesk_rectangle_fill_tables;

static inline uint32_t vesk_pack_mv(int x, int y) { return (uint16_t)x | (uint32_t)(uint16_t)y << 16; }

#endif
