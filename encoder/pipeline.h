// Frame pipeline: reference management, slice writing, the row filter and the frame end.
#ifndef VESK_ENCODER_PIPELINE_H
#define VESK_ENCODER_PIPELINE_H

#include "common/common.h"

// References (encoder/pipeline.cpp).
int vesk_reference_update(vesk_encoder_t *h);
void vesk_reference_reset(vesk_encoder_t *h);
void vesk_reference_hierarchy_reset(vesk_encoder_t *h);
void vesk_reference_build_list(vesk_encoder_t *h, int i_poc);
void vesk_reference_check_reorder(vesk_encoder_t *h);
// Inserts a duplicate of list-0 reference i_ref with the weights w at index 1: 1; -1 when refused
// (fewer than 2 references, or weightp not 2); VESK_NO_MEMORY when its record cannot be allocated.
int vesk_reference_duplicate_weighted(vesk_encoder_t *h, int i_ref, const vesk_weight_t *w);
// Returns the frame's weighted duplicates to the blank pool and clears their slots.
void vesk_reference_release_duplicates(vesk_encoder_t *h);
void vesk_intra_refresh_position(vesk_encoder_t *h);

// Slices (encoder/slice.cpp).
void vesk_slice_header_init(vesk_encoder_t *h, vesk_slice_header_t *sh, vesk_sps_t *sps, vesk_pps_t *pps,
                            int i_idr_pic_id, int i_frame, int i_qp);
void vesk_slice_header_write(vesk_bitwriter_t *s, const vesk_slice_header_t *sh, int i_nal_ref_idc);
int vesk_slice_write(vesk_encoder_t *h);
int vesk_slices_write(vesk_encoder_t *h);
int vesk_bitstream_grow(vesk_encoder_t *h);
// Room for a raw payload of `bytes` bytes behind the payload writer, which must be on a byte
// boundary between NAL units; the buffer grows when needed. 0, or -1 (logged).
int vesk_bitstream_reserve(vesk_encoder_t *h, int64_t bytes);

// Row filter and frame end (encoder/frame_end.cpp).
void vesk_fdec_filter_rows(vesk_encoder_t *h, int mb_y, int b_inloop);
int vesk_encoder_frame_end(vesk_encoder_t *h, vesk_encoder_t *current, vesk_nal_t **pp_nal, int *pi_nal,
                           vesk_picture_t *pic_out);
// After a failure in the middle of h's frame: its input frame (unless already released into
// current's pools) and its weighted duplicates go back to their pools and its units are
// dropped, so that close finds every frame. Returns -1.
int vesk_encoder_frame_abandon(vesk_encoder_t *h, vesk_encoder_t *current, int b_fenc_released);
int vesk_dump_frame(vesk_encoder_t *h, FILE *f, const vesk_frame_t *fdec);
// Records that frame number i_frame is in the dump of the main context dump; 0 or -1.
int vesk_dump_mark(vesk_encoder_t *dump, int i_frame);
// At close: moves the dumped frames together in display order and cuts the file after them, when
// frames still in flight never reached it. 0 or -1 (logged).
int vesk_dump_finish(vesk_encoder_t *h);

#endif
