// Quantisation matrices: the matrix file and the per-QP quantisation tables.
#ifndef VESK_COMMON_CQM_H
#define VESK_COMMON_CQM_H

#include <cstdint>

#include "vesk.h"

// Chroma QP by luma QP (H.264 Table 8-15) for indices -12..63, stored from index 0:
// vesk_chroma_qp_table[qp + 12]; below 0 gives 0, above 51 gives 39.
extern const uint8_t vesk_chroma_qp_table[76];

int vesk_cqm_parse_file(vesk_encoder_t *h, const char *filename);
int vesk_cqm_parse_list(vesk_encoder_t *h, const char *buf, const char *name, uint8_t *cqm,
                        const uint8_t *jvt, int length);

// Builds from h->pps->scaling_list (column by column), for the lists in PPS order
// (4x4: intra Y, inter Y, intra C, inter C; 8x8: intra Y, inter Y):
//   quant4_mult[list][qp 0..51][16]     uint16 forward multiplier
//   quant4_offset[list][qp 0..51][16]   uint16 rounding offset (dead zone)
//   dequant4_scale[list][qp % 6][16]    int    dequantisation scale
//   unquant4_scale[list][qp 0..51][16]  int    2^(qp/6 + 23) / multiplier base, for trellis
// and the same with 64 positions for quant8_*, dequant8_scale, unquant8_scale (2^(qp/6 + 24)).
// Positions are column by column, the coefficient layout of the transforms.
int vesk_cqm_init(vesk_encoder_t *h);
void vesk_cqm_delete(vesk_encoder_t *h);

#endif
