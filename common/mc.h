// Motion-compensation table: the plane and frame-building slots and the weighting record.
// Stand-in holding only what frames use, until the pixel primitives branch lands.
#ifndef VESK_COMMON_MC_H
#define VESK_COMMON_MC_H

#include <cstdint>

typedef uint8_t pixel;

struct vesk_weight_t;
typedef void (*vesk_weight_fn_t)(pixel *dst, int dst_stride, pixel *src, int src_stride, const vesk_weight_t *weight,
                                 int height);

struct alignas(16) vesk_weight_t {
    int16_t scale_words[8];
    int16_t offset_words[8];
    int i_denom;
    int i_scale;
    int i_offset;
    const vesk_weight_fn_t *weight_table; // six functions by width, null when not weighted
};

struct vesk_mc_functions_t {
    void (*plane_copy)(pixel *dst, int dst_stride, pixel *src, int src_stride, int width, int height);
    void (*plane_interleave)(pixel *dst, int dst_stride, pixel *src_u, int src_u_stride, pixel *src_v,
                             int src_v_stride, int width, int height);
    void (*plane_deinterleave)(pixel *dst_u, int dst_u_stride, pixel *dst_v, int dst_v_stride, pixel *src,
                               int src_stride, int width, int height);
    void (*halfpel_filter)(pixel *dsth, pixel *dstv, pixel *dstc, pixel *src, int stride, int width, int height,
                           int16_t *buf);
    void (*integral_h4)(uint16_t *sum, pixel *pix, int stride);
    void (*integral_h8)(uint16_t *sum, pixel *pix, int stride);
    void (*integral_v4)(uint16_t *sum8, uint16_t *sum4, int stride);
    void (*integral_v8)(uint16_t *sum8, int stride);
    void (*lowres_build)(pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc, int src_stride,
                         int dst_stride, int width, int height);
    const vesk_weight_fn_t *weight_table;
    void (*weight_setup)(vesk_weight_t *w);
};

void vesk_mc_init(uint32_t cpu, vesk_mc_functions_t *mc);

#endif
