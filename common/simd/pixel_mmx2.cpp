// MMX2 comparison kernels: SSE2 on XMM registers, four columns at a time where the work allows.
#include "common/simd/esa.h"
#include "common/simd/hadamard.h"
#include "common/simd/pixel.h"
#include "common/simd/ssd.h"

VESK_TRANSFORM_KERNELS(ISA_MMX2, mmx2)
VESK_SATD_KERNEL(ISA_MMX2, mmx2, 4, 4)
VESK_INTRA_SATD_KERNELS(ISA_MMX2, mmx2)
VESK_MEASURE_KERNELS(ISA_MMX2, mmx2)
VESK_ESA_KERNELS(ISA_MMX2, mmx2)

void vesk_pixel_intra_satd8_x3_i8_core_mmx2(const pixel *fenc, const int16_t edges[16], int res[3])
{
    intra_satd8_x3_core<ISA_MMX2>(fenc, edges, res);
}

namespace {

// The 8-point transform of s[0..7] that the core expects: with p = s[k] + s[k + 4] and
// q = s[k + 4] - s[k], the values p0+p1+p2+p3, p1+p3-p0-p2, p2+p3-p0-p1, p0+p3-p1-p2 and the same
// four of q.
template <class S>
void edge_transform(S s, int16_t out[8])
{
    int p[4], q[4];
    for (int k = 0; k < 4; k++)
    {
        p[k] = s(k) + s(k + 4);
        q[k] = s(k + 4) - s(k);
    }
    for (int h = 0; h < 2; h++)
    {
        const int *a = h ? q : p;
        out[4 * h + 0] = (int16_t)(a[0] + a[1] + a[2] + a[3]);
        out[4 * h + 1] = (int16_t)(a[1] + a[3] - a[0] - a[2]);
        out[4 * h + 2] = (int16_t)(a[2] + a[3] - a[0] - a[1]);
        out[4 * h + 3] = (int16_t)(a[0] + a[3] - a[1] - a[2]);
    }
}

} // namespace

// The slot's form: transforms the filtered left edge (top row first) and top edge for the core.
void vesk_pixel_intra_satd8_x3_i8_mmx2(const pixel *fenc, const pixel edge[33], int res[3])
{
    alignas(16) int16_t edges[16];
    edge_transform([edge](int k) { return (int)edge[14 - k]; }, edges);
    edge_transform([edge](int k) { return (int)edge[16 + k]; }, edges + 8);
    vesk_pixel_intra_satd8_x3_i8_core_mmx2(fenc, edges, res);
}
