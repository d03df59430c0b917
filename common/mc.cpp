// Portable plane and frame-building routines (stand-in until the pixel primitives branch lands).
#include "common/mc.h"

#include <cstring>

static inline pixel clip_pixel(int v) { return (pixel)(v < 0 ? 0 : v > 255 ? 255 : v); }

static void plane_copy(pixel *dst, int dst_stride, pixel *src, int src_stride, int width, int height)
{
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        memcpy(dst, src, width);
}

static void plane_interleave(pixel *dst, int dst_stride, pixel *src_u, int src_u_stride, pixel *src_v,
                             int src_v_stride, int width, int height)
{
    for (int y = 0; y < height; y++, dst += dst_stride, src_u += src_u_stride, src_v += src_v_stride)
        for (int x = 0; x < width; x++) {
            dst[2 * x] = src_u[x];
            dst[2 * x + 1] = src_v[x];
        }
}

static void plane_deinterleave(pixel *dst_u, int dst_u_stride, pixel *dst_v, int dst_v_stride, pixel *src,
                               int src_stride, int width, int height)
{
    for (int y = 0; y < height; y++, dst_u += dst_u_stride, dst_v += dst_v_stride, src += src_stride)
        for (int x = 0; x < width; x++) {
            dst_u[x] = src[2 * x];
            dst_v[x] = src[2 * x + 1];
        }
}

#define TAPFILTER(pix, d) ((pix)[x - 2 * (d)] + (pix)[x + 3 * (d)] - 5 * ((pix)[x - (d)] + (pix)[x + 2 * (d)]) + 20 * ((pix)[x] + (pix)[x + (d)]))

static void halfpel_filter(pixel *dsth, pixel *dstv, pixel *dstc, pixel *src, int stride, int width, int height,
                           int16_t *buf)
{
    for (int y = 0; y < height; y++) {
        for (int x = -2; x < width + 3; x++) {
            int v = TAPFILTER(src, stride);
            dstv[x] = clip_pixel((v + 16) >> 5);
            buf[x + 2] = (int16_t)v;
        }
        for (int x = 0; x < width; x++)
            dstc[x] = clip_pixel((TAPFILTER(buf + 2, 1) + 512) >> 10);
        for (int x = 0; x < width; x++)
            dsth[x] = clip_pixel((TAPFILTER(src, 1) + 16) >> 5);
        dsth += stride;
        dstv += stride;
        dstc += stride;
        src += stride;
    }
}

static void integral_h4(uint16_t *sum, pixel *pix, int stride)
{
    int v = pix[0] + pix[1] + pix[2] + pix[3];
    for (int x = 0; x < stride - 4; x++) {
        sum[x] = (uint16_t)(v + sum[x - stride]);
        v += pix[x + 4] - pix[x];
    }
}

static void integral_h8(uint16_t *sum, pixel *pix, int stride)
{
    int v = 0;
    for (int i = 0; i < 8; i++)
        v += pix[i];
    for (int x = 0; x < stride - 8; x++) {
        sum[x] = (uint16_t)(v + sum[x - stride]);
        v += pix[x + 8] - pix[x];
    }
}

static void integral_v4(uint16_t *sum8, uint16_t *sum4, int stride)
{
    for (int x = 0; x < stride - 8; x++)
        sum4[x] = (uint16_t)(sum8[x + 4 * stride] - sum8[x]);
    for (int x = 0; x < stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * stride] + sum8[x + 8 * stride + 4] - sum8[x] - sum8[x + 4]);
}

static void integral_v8(uint16_t *sum8, int stride)
{
    for (int x = 0; x < stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * stride] - sum8[x]);
}

static void lowres_build(pixel *src0, pixel *dst0, pixel *dsth, pixel *dstv, pixel *dstc, int src_stride,
                         int dst_stride, int width, int height)
{
    auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
    for (int y = 0; y < height; y++) {
        pixel *r0 = src0 + 2 * y * src_stride, *r1 = r0 + src_stride, *r2 = r1 + src_stride;
        for (int x = 0; x < width; x++) {
            dst0[x] = (pixel)avg(avg(r0[2 * x], r1[2 * x]), avg(r0[2 * x + 1], r1[2 * x + 1]));
            dsth[x] = (pixel)avg(avg(r0[2 * x + 1], r1[2 * x + 1]), avg(r0[2 * x + 2], r1[2 * x + 2]));
            dstv[x] = (pixel)avg(avg(r1[2 * x], r2[2 * x]), avg(r1[2 * x + 1], r2[2 * x + 1]));
            dstc[x] = (pixel)avg(avg(r1[2 * x + 1], r2[2 * x + 1]), avg(r1[2 * x + 2], r2[2 * x + 2]));
        }
        dst0 += dst_stride;
        dsth += dst_stride;
        dstv += dst_stride;
        dstc += dst_stride;
    }
}

template <int W>
static void weight_w(pixel *dst, int dst_stride, pixel *src, int src_stride, const vesk_weight_t *w, int height)
{
    const int round = w->i_denom ? 1 << (w->i_denom - 1) : 0;
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < W; x++)
            dst[x] = clip_pixel(((src[x] * w->i_scale + round) >> w->i_denom) + w->i_offset);
}

static const vesk_weight_fn_t weight_table[6] = { weight_w<2>, weight_w<4>, weight_w<8>,
                                                  weight_w<12>, weight_w<16>, weight_w<20> };

static void weight_setup(vesk_weight_t *w) { w->weight_table = weight_table; }

void vesk_mc_init(uint32_t, vesk_mc_functions_t *mc)
{
    mc->plane_copy = plane_copy;
    mc->plane_interleave = plane_interleave;
    mc->plane_deinterleave = plane_deinterleave;
    mc->halfpel_filter = halfpel_filter;
    mc->integral_h4 = integral_h4;
    mc->integral_h8 = integral_h8;
    mc->integral_v4 = integral_v4;
    mc->integral_v8 = integral_v8;
    mc->lowres_build = lowres_build;
    mc->weight_table = weight_table;
    mc->weight_setup = weight_setup;
}
