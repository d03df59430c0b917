// Rate-distortion pricing of CABAC runs: the cost and resulting state of the long one-context
// runs of level prefixes and vector differences, folded into tables by start state.
#ifndef VESK_ENCODER_RDO_H
#define VESK_ENCODER_RDO_H

#include <cstdint>

// [k][s]: from state s, k - 1 one-bins then (for 1 <= k <= 13) a zero-bin, plus 256 for the sign.
extern uint16_t vesk_cabac_size_unary[15][128];
extern uint8_t vesk_cabac_transition_unary[15][128];
// [s]: five one-bins from state s, plus 256 for the sign.
extern uint16_t vesk_cabac_size_5ones[128];
extern uint8_t vesk_cabac_transition_5ones[128];

// Builds the four tables once per process; later calls find them built and return.
void vesk_rd_cabac_size_tables_init(void);

#endif

// Counting twins of the CABAC writer's elements: each adds the cost in 1/256 bit of exactly the
// bins the writer codes, with the same contexts, to cb->i_bits_q8 and moves cb->state as those
// bins move it (a few bins whose context is not used again in the macroblock excepted). cb is a
// local copy; nothing is written.
struct vesk_encoder_t;
struct vesk_cabac_t;
void vesk_cabac_size_intra_mb_type(vesk_encoder_t *h, vesk_cabac_t *cb, int type, int c0, int c1, int c2, int c3,
                                   int c4, int c5);
void vesk_cabac_size_chroma_mode(vesk_encoder_t *h, vesk_cabac_t *cb);
void vesk_cabac_size_ref_idx(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block);
// Returns min(|mvd x|, 33) + 256 * min(|mvd y|, 33), like the writer.
int vesk_cabac_size_mvd(vesk_encoder_t *h, vesk_cabac_t *cb, int list, int block, int width);
// One block with a non-zero coefficient, without its coded_block_flag; categories 0..4.
void vesk_cabac_size_residual(vesk_encoder_t *h, vesk_cabac_t *cb, int cat, const int16_t *l);
// The 8x8 block: priced backwards like the others, which for its shared contexts is close to,
// not exactly, the writer's forward order.
void vesk_cabac_size_residual_8x8(vesk_encoder_t *h, vesk_cabac_t *cb, const int16_t *l);
