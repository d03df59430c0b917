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
