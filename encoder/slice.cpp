// Slice writer: the slice header, the macroblock loop with its size limits, and the slices of
// a band of macroblock rows.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "common/base.h"
#include "common/bitstream.h"
#include "common/cabac.h"
#include "common/common.h"
#include "common/cpu.h"
#include "common/deblock.h"
#include "common/frame.h"
#include "common/macroblock.h"
#include "common/predict.h"
#include "common/set.h"
#include "encoder/analyse.h"
#include "encoder/cabac.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"
#include "encoder/nal.h"
#include "encoder/pipeline.h"
#include "encoder/ratecontrol.h"

/****************************************************************************
 * Slice header
 ****************************************************************************/

void vesk_slice_header_init(vesk_encoder_t *h, vesk_slice_header_t *sh, vesk_sps_t *sps, vesk_pps_t *pps,
                            int i_idr_pic_id, int i_frame, int i_qp)
{
    // The caller must have set sh->i_type, the reference lists and h->i_ref0 beforehand: they are
    // read below and not filled in here.
    const vesk_param_t *param = &h->param;
    sh->sps = sps;
    sh->pps = pps;
    sh->i_first_mb = 0;
    sh->i_last_mb = h->mb.i_mb_count - 1;
    sh->i_pps_id = pps->i_id;
    sh->i_frame_num = i_frame;
    sh->b_mbaff = param->interlaced;
    sh->b_field_pic = 0;
    sh->b_bottom_field = 0;
    // A negative id marks a picture that is not IDR; the header writer tests this sign to choose
    // between the IDR and non-IDR syntax.
    sh->i_idr_pic_id = i_idr_pic_id;
    sh->i_poc = 0;
    sh->i_delta_poc_bottom = 0;
    sh->i_delta_poc[0] = sh->i_delta_poc[1] = 0;
    sh->i_redundant_pic_cnt = 0;

    // A second pass whose first pass made no automatic decision makes it afresh, as the
    // statistics reader promised.
    h->mb.b_direct_auto_write = param->direct == VESK_DIRECT_AUTO && param->bframes > 0 &&
                                (param->rc.b_stat_write || !param->rc.b_stat_read || h->rc->b_direct_auto_afresh);
    // When b_direct_auto_read is set, the direct mode field is left untouched here, so whatever
    // value it already holds goes into the header.
    if (!h->mb.b_direct_auto_read && sh->i_type == VESK_SLICE_TYPE_B) {
        // Temporal direct scales vectors through the picture that the colocated one referenced, so
        // it is offered only if that picture is the first entry of list 0.
        if (h->fref1[0]->i_poc_l0ref0 == h->fref0[0]->i_poc) {
            // Entry 1 scores spatial and entry 0 temporal; a tie, such as 0 against 0 before
            // anything has been scored, gives temporal.
            if (h->mb.b_direct_auto_write)
                sh->b_direct_spatial_mv_pred = h->stat.i_direct_score[1] > h->stat.i_direct_score[0];
            else
                sh->b_direct_spatial_mv_pred = param->direct == VESK_DIRECT_SPATIAL;
        } else {
            // Spatial is forced here, so auto mode is switched off for this slice: there is no
            // choice to make.
            h->mb.b_direct_auto_write = 0;
            sh->b_direct_spatial_mv_pred = 1;
        }
    }

    sh->b_num_ref_idx_override = 0;
    sh->i_num_ref_idx_l0_active = 1;
    sh->i_num_ref_idx_l1_active = 1;

    sh->b_ref_pic_list_reordering[0] = h->b_ref_reorder[0];
    sh->b_ref_pic_list_reordering[1] = h->b_ref_reorder[1];
    if (sh->b_ref_pic_list_reordering[0]) {
        // Each entry is coded as a step from the previous one, starting at the current frame
        // number. With i_frame 10 and references 7 and 9, the steps are -3 (idc 0, arg 2) and then
        // +2 (idc 1, arg 1).
        int pred_frame_num = i_frame;
        const int mask = (1 << sps->log2_max_frame_num) - 1;
        for (int i = 0; i < h->i_ref0; i++) {
            int diff = h->fref0[i]->i_frame_num - pred_frame_num;
            sh->ref_pic_list_order[0][i].idc = diff > 0;
            // A step of 0, from a repeated reference, becomes -1 & mask. With 4-bit frame numbers
            // that is 15, a step of 16, which wraps round to the same picture.
            sh->ref_pic_list_order[0][i].arg = (abs(diff) - 1) & mask;
            pred_frame_num = h->fref0[i]->i_frame_num;
        }
    }

    sh->i_cabac_init_idc = param->cabac_idc;
    sh->i_qp = i_qp;
    // The header carries only the difference from the PPS value, so i_qp and i_qp_delta have to
    // change together, as vesk_slice_write does for later slices.
    sh->i_qp_delta = i_qp - pps->pic_init_qp;
    sh->b_sp_for_switch = 0;
    sh->i_qs_delta = 0;

    // H.264's filter thresholds are zero for table indexes below 16, so filtering at a fixed QP
    // would change nothing there. With offsets -2 and 0, QP 19 gives 15 and turns the filter off,
    // while QP 20 gives 16 and keeps it. A variable QP may rise above the slice QP, so it skips
    // this test.
    const int deblock_thresh = i_qp + 2 * std::min(param->deblock_alpha, param->deblock_beta);
    // Value 2 filters inside the slice but not across its edges, so sliced threads do not depend
    // on each other's pixels; 0 filters all edges and 1 none.
    if (param->deblock_enabled && (h->mb.b_variable_qp || deblock_thresh > 15))
        sh->i_disable_deblocking_filter_idc = param->sliced_threads ? 2 : 0;
    else
        sh->i_disable_deblocking_filter_idc = 1;
    // Both offsets are held doubled, as the filter tables are indexed, and halved again when the
    // header is written.
    sh->i_alpha_c0_offset = param->deblock_alpha * 2;
    sh->i_beta_offset = param->deblock_beta * 2;
}

// Writes the fields in the order the H.264 slice header syntax demands. Each condition mirrors one
// a decoder evaluates from the SPS, the PPS or earlier fields, so a field written under a
// different condition would shift everything after it.
void vesk_slice_header_write(vesk_bitwriter_t *s, const vesk_slice_header_t *sh, int i_nal_ref_idc)
{
    const vesk_sps_t *sps = sh->sps;
    const vesk_pps_t *pps = sh->pps;
    if (sh->b_mbaff)
        VESK_ASSERT(sh->i_first_mb % (2 * sps->i_mb_width) == 0);
    // With MBAFF the address counts macroblock pairs. At a width of 120, the slice starting at
    // macroblock 240 (the second pair row) writes 120, which is why a slice must begin on a pair
    // row.
    vesk_bitwriter_write_ue(s, sh->i_first_mb >> sh->b_mbaff);
    // The codes from 5 upwards state that all slices of the picture have the same type, so slices
    // of different types must not be mixed in one picture.
    vesk_bitwriter_write_ue(s, sh->i_type + 5);
    vesk_bitwriter_write_ue(s, sh->i_pps_id);
    // Only the low bits are sent and the decoder restores the rest: with 4 bits, frame 17 is
    // written as 1.
    vesk_bitwriter_write(s, sps->log2_max_frame_num, sh->i_frame_num & ((1 << sps->log2_max_frame_num) - 1));
    if (!sps->frame_mbs_only_flag) {
        vesk_bitwriter_write1(s, sh->b_field_pic);
        if (sh->b_field_pic)
            vesk_bitwriter_write1(s, sh->b_bottom_field);
    }
    if (sh->i_idr_pic_id >= 0)
        vesk_bitwriter_write_ue(s, sh->i_idr_pic_id);
    if (sps->pic_order_cnt_type == 0) {
        // The mask also handles a negative order count: with 4 bits, -2 is written as 14.
        vesk_bitwriter_write(s, sps->log2_max_pic_order_cnt_lsb,
                             sh->i_poc & ((1 << sps->log2_max_pic_order_cnt_lsb) - 1));
        if (pps->bottom_field_pic_order_in_frame_present_flag && !sh->b_field_pic)
            vesk_bitwriter_write_se(s, sh->i_delta_poc_bottom);
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        vesk_bitwriter_write_se(s, sh->i_delta_poc[0]);
        if (pps->bottom_field_pic_order_in_frame_present_flag && !sh->b_field_pic)
            vesk_bitwriter_write_se(s, sh->i_delta_poc[1]);
    }
    if (pps->redundant_pic_cnt_present_flag)
        vesk_bitwriter_write_ue(s, sh->i_redundant_pic_cnt);

    if (sh->i_type == VESK_SLICE_TYPE_B)
        vesk_bitwriter_write1(s, sh->b_direct_spatial_mv_pred);
    if (sh->i_type == VESK_SLICE_TYPE_P || sh->i_type == VESK_SLICE_TYPE_B) {
        // Without the override the decoder takes the active reference counts from the PPS, so the
        // flag must be set whenever the slice's counts differ from those.
        vesk_bitwriter_write1(s, sh->b_num_ref_idx_override);
        if (sh->b_num_ref_idx_override) {
            vesk_bitwriter_write_ue(s, sh->i_num_ref_idx_l0_active - 1);
            if (sh->i_type == VESK_SLICE_TYPE_B)
                vesk_bitwriter_write_ue(s, sh->i_num_ref_idx_l1_active - 1);
        }
    }

    if (sh->i_type != VESK_SLICE_TYPE_I) {
        const int lists = sh->i_type == VESK_SLICE_TYPE_B ? 2 : 1;
        for (int list = 0; list < lists; list++) {
            vesk_bitwriter_write1(s, sh->b_ref_pic_list_reordering[list]);
            if (sh->b_ref_pic_list_reordering[list]) {
                const int n = list ? sh->i_num_ref_idx_l1_active : sh->i_num_ref_idx_l0_active;
                // The loop runs over the active count, so ref_pic_list_order must be filled for at
                // least that many entries whenever the list's flag is set.
                for (int i = 0; i < n; i++) {
                    vesk_bitwriter_write_ue(s, sh->ref_pic_list_order[list][i].idc);
                    vesk_bitwriter_write_ue(s, sh->ref_pic_list_order[list][i].arg);
                }
                // Code 3 ends the list of reordering commands.
                vesk_bitwriter_write_ue(s, 3);
            }
        }
    }

    if (pps->weighted_pred_flag && sh->i_type == VESK_SLICE_TYPE_P) {
        // The denominators are sent once for all references and are taken from reference 0, so
        // every weighted reference must use the same ones, and reference 0 must hold valid ones
        // even when it is unweighted itself.
        vesk_bitwriter_write_ue(s, sh->weight[0][0].i_denom);
        vesk_bitwriter_write_ue(s, sh->weight[0][1].i_denom);
        for (int i = 0; i < sh->i_num_ref_idx_l0_active; i++) {
            const int luma = sh->weight[i][0].weight_table != nullptr;
            // Both chroma planes share one flag, so a weight on either plane sends the scale and
            // offset of both; the unweighted plane must still hold usable values.
            const int chroma = sh->weight[i][1].weight_table || sh->weight[i][2].weight_table;
            vesk_bitwriter_write1(s, luma);
            if (luma) {
                vesk_bitwriter_write_se(s, sh->weight[i][0].i_scale);
                vesk_bitwriter_write_se(s, sh->weight[i][0].i_offset);
            }
            vesk_bitwriter_write1(s, chroma);
            if (chroma)
                for (int j = 1; j < 3; j++) {
                    vesk_bitwriter_write_se(s, sh->weight[i][j].i_scale);
                    vesk_bitwriter_write_se(s, sh->weight[i][j].i_offset);
                }
        }
    }

    // Reference marking exists only in NAL units with a nonzero reference idc; a disposable
    // picture must leave it out.
    if (i_nal_ref_idc != 0) {
        if (sh->i_idr_pic_id >= 0) {
            vesk_bitwriter_write1(s, 0);  // no_output_of_prior_pics_flag
            vesk_bitwriter_write1(s, 0);  // long_term_reference_flag
        } else {
            vesk_bitwriter_write1(s, sh->i_mmco_command_count > 0);
            if (sh->i_mmco_command_count > 0) {
                for (int i = 0; i < sh->i_mmco_command_count; i++) {
                    vesk_bitwriter_write_ue(s, 1);  // mark a short-term picture unused
                    // The difference is sent minus one, so each stored value has to be at least 1.
                    // The 0 after the loop ends the command list.
                    vesk_bitwriter_write_ue(s, sh->mmco[i].i_difference_of_pic_nums - 1);
                }
                vesk_bitwriter_write_ue(s, 0);
            }
        }
    }

    if (pps->entropy_coding_mode_flag && sh->i_type != VESK_SLICE_TYPE_I)
        vesk_bitwriter_write_ue(s, sh->i_cabac_init_idc);
    vesk_bitwriter_write_se(s, sh->i_qp_delta);
    if (pps->deblocking_filter_control_present_flag) {
        vesk_bitwriter_write_ue(s, sh->i_disable_deblocking_filter_idc);
        if (sh->i_disable_deblocking_filter_idc != 1) {
            vesk_bitwriter_write_se(s, sh->i_alpha_c0_offset >> 1);
            vesk_bitwriter_write_se(s, sh->i_beta_offset >> 1);
        }
    }
}

/****************************************************************************
 * Payload buffer growth
 ****************************************************************************/

// Moves the payload buffer into a new one of new_size bytes with its first `used` bytes: the
// writer, the coder and every NAL record whose payload lies in it (with b_open the open one too)
// move with them. -1 when the allocation fails, with the old buffer kept.
static int bitstream_move(vesk_encoder_t *h, int new_size, size_t used, int b_open)
{
    uint8_t *old = h->out.p_bitstream;
    uint8_t *buf = (uint8_t *)vesk_malloc(new_size + VESK_NAL_ESCAPE_SLACK);
    if (!buf)
        return -1;
    // The copy comes before the pointers move, and `used` must not exceed either buffer's size.
    memcpy(buf, old, used);
    // Addresses are compared as integers because the pointers tested may belong to other buffers.
    // The slack is part of the range, so a pointer just past i_bitstream still counts as inside.
    const uintptr_t lo = (uintptr_t)old, hi = lo + (uintptr_t)h->out.i_bitstream + VESK_NAL_ESCAPE_SLACK;
    auto inside = [&](const uint8_t *p) { return (uintptr_t)p >= lo && (uintptr_t)p < hi; };
    auto rebase = [&](uint8_t *&p) { p = buf + (p - old); };
    // The writer is moved without a test, so it must be pointing into this payload buffer on every
    // call.
    rebase(h->out.bs.p_start);
    rebase(h->out.bs.p);
    h->out.bs.p_end = buf + new_size;
    // The coder only when it codes into this buffer (a CABAC slice being written).
    if (inside(h->cabac.p_start)) {
        rebase(h->cabac.p_start);
        rebase(h->cabac.p);
        h->cabac.p_end = buf + new_size;
    }
    // Packed units (in the output buffer) and units of other contexts stay where they are.
    for (int i = 0; i < h->out.i_nal + b_open && i < h->out.i_nals_allocated; i++)
        if (inside(h->out.nal[i].p_payload))
            rebase(h->out.nal[i].p_payload);
    // The old block is released only after rebasing, since each new pointer is computed from its
    // offset in the old one.
    vesk_free(old);
    h->out.p_bitstream = buf;
    h->out.i_bitstream = new_size;
    return 0;
}

// Grows the payload buffer by 100000 bytes. -1 when the allocation fails: the old buffer is
// freed then, so the encoder holds no half-moved state.
int vesk_bitstream_grow(vesk_encoder_t *h)
{
    const int old_size = h->out.i_bitstream;
    // The constants are subtracted from the limit instead of being added to old_size, so the test
    // itself cannot overflow an int.
    if (old_size > INT32_MAX - 100000 - VESK_NAL_ESCAPE_SLACK) {
        vesk_log(h, VESK_LOG_ERROR, "payload buffer cannot grow further\n");
        return -1;
    }
    // The whole old buffer is copied, not just the part up to bs.p: in a CABAC slice bs.p stays at
    // the start of the coded data while the coder has moved further on. The 1 includes the open
    // NAL record, which i_nal does not count yet.
    if (bitstream_move(h, old_size + 100000, (size_t)old_size, 1) < 0) {
        vesk_free(h->out.p_bitstream);
        h->out.p_bitstream = nullptr;
        h->out.i_bitstream = 0;
        return -1;
    }
    return 0;
}

// Makes room for a payload of known size before its NAL unit is opened, hence b_open 0 below. Only
// the bit writer's position is considered, so it must not be called while CABAC is coding. On
// failure the old buffer stays valid, unlike in vesk_bitstream_grow.
int vesk_bitstream_reserve(vesk_encoder_t *h, int64_t bytes)
{
    vesk_bitwriter_t &bs = h->out.bs;
    // The cached word, a trailing byte and the 3 bytes a flush may store past the end.
    const int64_t room = bytes + 8;
    if (bs.p_end - bs.p >= room)
        return 0;
    // The 4 extra bytes cover the word around the write position; the copy below is capped at the
    // old size in case they reach past it.
    const size_t used = (size_t)(bs.p - h->out.p_bitstream) + 4;
    // The old size again beyond what is needed: the units that follow (the encoder's own SEI,
    // the slices) keep their room, and a run of reservations costs time linear in their sum.
    const int64_t limit = INT32_MAX - VESK_NAL_ESCAPE_SLACK;
    // For example, with 50000 bytes written of a 100000-byte buffer and 70000 requested, room is
    // 70008, need is 120012 and the new size is 220012.
    const int64_t need = (int64_t)used + room;
    const int64_t size = std::min(need + h->out.i_bitstream, limit);
    if (need > limit) {
        vesk_log(h, VESK_LOG_ERROR, "payload of %" PRId64 " bytes does not fit a payload buffer\n", bytes);
        return -1;
    }
    return bitstream_move(h, (int)size, std::min(used, (size_t)h->out.i_bitstream), 0);
}

/****************************************************************************
 * One slice
 ****************************************************************************/

namespace {

// What is remembered before a macroblock, to code it again after an overflow of the slice budget
// or of the payload buffer.
struct mb_backup_t
{
    int i_mv_bits;
    int i_tex_bits;
    // Used with i_skip_run in CAVLC slices only; CABAC slices use the three fields that follow the
    // skip run instead.
    vesk_bitwriter_t bs;
    int i_skip_run;
    vesk_cabac_t cabac;
    uint8_t byte_before;
    int b_have_byte;
};

// Saves positions and counters, not payload bytes: whatever is written after the saved position is
// simply overwritten on the next try. Analysis results are not saved either.
void backup_save(vesk_encoder_t *h, mb_backup_t *b, int b_cabac)
{
    b->i_mv_bits = h->stat.frame.i_mv_bits;
    b->i_tex_bits = h->stat.frame.i_tex_bits;
    if (b_cabac) {
        b->cabac = h->cabac;
        // A carry may change the byte just before the coder's write position.
        b->b_have_byte = h->cabac.p > h->cabac.p_start;
        if (b->b_have_byte)
            b->byte_before = h->cabac.p[-1];
    } else {
        b->bs = h->out.bs;
        b->i_skip_run = h->i_skip_run;
    }
}

// Needs the same b_cabac as the matching backup_save, because only that half of the backup was
// filled.
void backup_restore(vesk_encoder_t *h, const mb_backup_t *b, int b_cabac)
{
    h->stat.frame.i_mv_bits = b->i_mv_bits;
    h->stat.frame.i_tex_bits = b->i_tex_bits;
    if (b_cabac) {
        h->cabac = b->cabac;
        // The coder has just been restored, so p[-1] is the byte before the saved position, where
        // a later carry may have added one.
        if (b->b_have_byte)
            h->cabac.p[-1] = b->byte_before;
    } else {
        h->out.bs = b->bs;
        h->i_skip_run = b->i_skip_run;
    }
}

// Moves a backup taken before a buffer growth into the new buffer.
// The saved coder moves only in a CABAC slice: in a CAVLC one its pointers are null.
void backup_rebase(mb_backup_t *b, const uint8_t *old_buf, const uint8_t *new_buf, int new_size, int b_cabac)
{
    // byte_before is a value and not a pointer, so it needs no adjustment. Restoring after this
    // call puts the coder or writer into the new buffer.
    const intptr_t delta = new_buf - old_buf;
    b->bs.p_start += delta;
    b->bs.p += delta;
    b->bs.p_end = (uint8_t *)new_buf + new_size;
    if (!b_cabac)
        return;
    b->cabac.p_start += delta;
    b->cabac.p += delta;
    b->cabac.p_end = (uint8_t *)new_buf + new_size;
}

// DC-left, DC-top and DC-128 count as DC.
int chroma_mode_folded(int mode) { return mode >= VESK_PRED_I8C_DC_LEFT ? VESK_PRED_I8C_DC : mode; }

int is_skip(int type) { return type == P_SKIP || type == B_SKIP; }

// The entropy coding of one macroblock (after its analysis and encoding).
void write_mb(vesk_encoder_t *h, int b_cabac, int mb_xy, int b_first, int b_pair_top)
{
    const int b_skip = is_skip(h->mb.i_type);
    if (b_cabac) {
        // The flag belongs to the previous macroblock and is written late, once it is known that
        // another one follows. With MBAFF it is coded once per pair, so the bottom macroblock
        // writes none.
        if (!b_first && b_pair_top)
            vesk_cabac_encode_terminal(&h->cabac);  // end_of_slice_flag 0
        if (b_skip)
            vesk_cabac_write_skip_flag(h, 1);
        else {
            if (h->sh.i_type != VESK_SLICE_TYPE_I)
                vesk_cabac_write_skip_flag(h, 0);
            vesk_cabac_write_mb(h, &h->cabac);
        }
    } else {
        // CAVLC has no skip flag: skipped macroblocks are only counted, and the count is written
        // before the next coded one, even when it is 0, or at the end of the slice.
        if (b_skip)
            h->i_skip_run++;
        else {
            if (h->sh.i_type != VESK_SLICE_TYPE_I) {
                vesk_bitwriter_write_ue(&h->out.bs, h->i_skip_run);
                h->i_skip_run = 0;
            }
            vesk_cavlc_write_mb(h);
        }
    }
    (void)mb_xy;
}

int entropy_overflowed(const vesk_encoder_t *h, int b_cabac)
{
    // The coder's flag is ignored in CAVLC slices, where it does not describe the current output.
    return h->out.bs.b_overflow || (b_cabac && h->cabac.b_overflow);
}

int slice_bits(const vesk_encoder_t *h, int b_cabac)
{
    // In a CABAC slice the writer stands still after the header while the coder counts the
    // macroblock data, so the two positions add up.
    return vesk_bitwriter_pos(&h->out.bs) + (b_cabac ? vesk_cabac_pos(&h->cabac) : 0);
}

// Statistics of a coded macroblock (per-frame half of stat).
void count_mb(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    const int type = mb.i_type;
    h->stat.frame.i_mb_count[type]++;
    const int b_intra = vesk_is_intra(type);
    const int b_info = h->param.log >= VESK_LOG_INFO;
    if (b_info || h->param.rc.b_stat_write) {
        if (!b_intra && !is_skip(type) && type != B_DIRECT) {
            // Counts are in 8x8 blocks: an undivided 16x16 macroblock adds 4 to its partition,
            // while PART_8x8 adds 1 for each of its four sub-partitions.
            if (mb.i_partition != PART_8x8)
                h->stat.frame.i_mb_partition[mb.i_partition] += 4;
            else
                for (int i = 0; i < 4; i++)
                    h->stat.frame.i_mb_partition[mb.i_sub_partition[i]]++;
            if (h->param.ref > 1) {
                const int lists = h->sh.i_type == VESK_SLICE_TYPE_B ? 2 : 1;
                for (int l = 0; l < lists; l++)
                    for (int i = 0; i < 4; i++) {
                        // Index 4 * i is the first 4x4 block of each 8x8 block, the unit that has
                        // its own reference; a negative value means the list is unused there.
                        const int r = mb.cache.ref[l][vesk_block_cache_index[4 * i]];
                        if (r >= 0)
                            h->stat.frame.i_mb_count_ref[l][r]++;
                    }
            }
        }
    }
    if (b_info) {
        if (mb.i_cbp_luma || mb.i_cbp_chroma) {
            const int inter = !b_intra;
            // Each pair of slots holds intra, then inter: 0 and 1 count coded luma 8x8 blocks, 2
            // and 3 macroblocks with any chroma residual, 4 and 5 those with chroma AC. A luma
            // pattern of 5 adds 2.
            h->stat.frame.i_mb_cbp[inter] += __builtin_popcount(mb.i_cbp_luma & 15);
            h->stat.frame.i_mb_cbp[2 + inter] += mb.i_cbp_chroma != 0;
            h->stat.frame.i_mb_cbp[4 + inter] += mb.i_cbp_chroma == 2;
        }
        // Entry 0 is the total and entry 1 the part that used the 8x8 transform, so their ratio is
        // the share among inter macroblocks with luma residual.
        if (!b_intra && mb.i_cbp_luma) {
            h->stat.frame.i_mb_count_8x8dct[0]++;
            h->stat.frame.i_mb_count_8x8dct[1] += mb.b_transform_8x8;
        }
        // I_PCM carries raw samples and has no prediction mode to count. The rows are 16x16, 8x8,
        // 4x4 and chroma, with 4 counts for an I_8x8 macroblock and 16 for a 4x4 one.
        if (b_intra && type != I_PCM) {
            if (type == I_16x16)
                h->stat.frame.i_mb_pred_mode[0][mb.i_intra16x16_mode]++;
            else if (type == I_8x8)
                for (int i = 0; i < 16; i += 4)
                    h->stat.frame.i_mb_pred_mode[1][mb.cache.intra4x4_modes[vesk_block_cache_index[i]]]++;
            else
                for (int i = 0; i < 16; i++)
                    h->stat.frame.i_mb_pred_mode[2][mb.cache.intra4x4_modes[vesk_block_cache_index[i]]]++;
            h->stat.frame.i_mb_pred_mode[3][chroma_mode_folded(mb.i_chroma_mode)]++;
        }
    }
}

}  // namespace

// Codes macroblocks from sh.i_first_mb until sh.i_last_mb or until the size budget is used up,
// then closes the NAL unit. A slice that is cut short lowers sh.i_last_mb, which tells
// vesk_slices_write where the next one starts. Returns -1 if the buffer cannot grow or the NAL
// unit cannot be closed.
int vesk_slice_write(vesk_encoder_t *h)
{
    vesk_mb_t &mb = h->mb;
    const int b_cabac = h->param.cabac;
    const int b_mbaff = h->sh.b_mbaff;

    // Size budget of the slice in bits.
    int budget = INT32_MAX;
    if (h->param.slice_max_size > 0) {
        // With slice_max_size 1500, CABAC and Annex B, the first NAL unit has overhead 12 and a
        // budget of 11904 bits; later ones have overhead 11 and get 11912.
        const int overhead = 11 + b_cabac - (h->param.annexb && h->out.i_nal > 0);
        budget = (h->param.slice_max_size - overhead) * 8;
    }

    if (vesk_bitwriter_pos(&h->out.bs) & 31)
        vesk_bitwriter_realign(&h->out.bs);
    // Taken before the NAL unit is opened and the header written, so the header counts against the
    // budget.
    const int bits_before = vesk_bitwriter_pos(&h->out.bs);

    vesk_nal_start(h, h->i_nal_type, h->i_nal_ref_idc);
    h->out.nal[h->out.i_nal].i_first_mb = h->sh.i_first_mb;
    vesk_mb_slice_init(h);

    // A slice that does not start the band continues from the QP where the previous one ended.
    if (h->sh.i_first_mb != h->i_threadslice_start * mb.i_mb_width) {
        // This must come before the header is written and the CABAC contexts are set up, since
        // both use the slice QP.
        h->sh.i_qp = mb.i_last_qp;
        h->sh.i_qp_delta = h->sh.i_qp - h->sh.pps->pic_init_qp;
    }

    vesk_slice_header_write(&h->out.bs, &h->sh, h->i_nal_ref_idc);
    if (b_cabac) {
        // CABAC data starts on a byte boundary after one-bits, and the flush moves the cached bits
        // into memory so that bs.p is the exact byte where the coder begins.
        vesk_bitwriter_align_one(&h->out.bs);
        vesk_bitwriter_flush(&h->out.bs);
        vesk_cabac_context_init(&h->cabac, h->sh.i_type, vesk_clip3(h->sh.i_qp, 0, 51), h->sh.i_cabac_init_idc);
        vesk_cabac_coder_start(&h->cabac, h->out.bs.p, h->out.bs.p_end);
    }
    mb.i_last_qp = h->sh.i_qp;
    mb.i_last_dqp = 0;
    h->i_skip_run = 0;

    int mb_xy = h->sh.i_first_mb;
    int mb_x = mb_xy % mb.i_mb_width;
    int mb_y = mb_xy / mb.i_mb_width;
    if (b_mbaff)
        mb_y = (mb_xy / (2 * mb.i_mb_width)) * 2;  // the first macroblock of a pair row
    int b_slice_end = 0;
    mb_backup_t backup{};

    while (mb_xy <= h->sh.i_last_mb && !b_slice_end) {
        // Room for the largest macroblock in the payload buffer.
        if ((b_cabac && h->cabac.p_end - h->cabac.p < 2500) || h->out.bs.p_end - h->out.bs.p < 2500) {
            // Growth has to come before backup_save, or the backup would hold pointers into the
            // freed buffer.
            if (vesk_bitstream_grow(h) < 0)
                return -1;
        }

        backup_save(h, &backup, b_cabac);
        const int bits_mb_start = slice_bits(h, b_cabac);

        // Starting a row filters what the rows above have made ready. A macroblock being coded
        // again at the start of a new slice already did this on its first try, and with MBAFF it
        // happens once per pair row.
        if (mb_x == 0 && !h->b_reencode_mb && (!b_mbaff || !(mb_y & 1)))
            vesk_fdec_filter_rows(h, mb_y, 1);

        vesk_mb_cache_load(h, mb_x, mb_y);
        vesk_mb_analyse(h);
        vesk_mb_encode(h);

        // Entropy coding; a full payload buffer is grown and the macroblock written again.
        for (;;) {
            write_mb(h, b_cabac, mb_xy, mb_xy == h->sh.i_first_mb, !b_mbaff || !(mb_y & 1));
            if (!entropy_overflowed(h, b_cabac))
                break;
            uint8_t *old = h->out.p_bitstream;
            // The first restore undoes the partial macroblock, including a byte changed by a
            // carry, before the buffer is copied. The second one, after the rebase, loads the same
            // state with pointers into the new buffer. Only the entropy coding is repeated;
            // analysis and encoding stand.
            backup_restore(h, &backup, b_cabac);
            h->out.bs.b_overflow = 0;
            h->cabac.b_overflow = 0;
            if (vesk_bitstream_grow(h) < 0)
                return -1;
            backup_rebase(&backup, old, h->out.p_bitstream, h->out.i_bitstream, b_cabac);
            backup_restore(h, &backup, b_cabac);
        }

        const int mb_size = slice_bits(h, b_cabac) - bits_mb_start;

        if (h->param.slice_max_size > 0) {
            int total = slice_bits(h, b_cabac) - bits_before;
            if (b_cabac) {
                // The budget shrinks by one byte at the 64th macroblock, the 128th and so on,
                // counted from the start of the slice: 11904 becomes 11896.
                if ((mb_xy - h->sh.i_first_mb) % 64 == 63)
                    budget -= 8;  // allowance for escape bytes
            } else {
                // Skips not yet written still cost bits if the slice ends here: a run of 3 takes a
                // 5-bit code.
                total += vesk_ue_size(h->i_skip_run);  // the pending skip run's code
            }
            // A macroblock coded again as the first of a new slice is accepted whatever its size,
            // which also clears the flag. Without this the same macroblock could be rejected
            // again.
            if (total > budget && !h->b_reencode_mb) {
                if (mb_xy == h->sh.i_first_mb) {
                    // A first macroblock that alone exceeds the budget cannot be split, so it is
                    // kept as a slice of its own. The loop runs on to its end so that the
                    // macroblock is still saved and counted.
                    h->sh.i_last_mb = mb_xy;
                    h->b_reencode_mb = 0;
                    b_slice_end = 1;
                } else {
                    // The macroblock is taken back out, and leaving here skips the cache save and
                    // the statistics, so it is counted once, in the next slice.
                    backup_restore(h, &backup, b_cabac);
                    h->b_reencode_mb = 1;
                    h->sh.i_last_mb = mb_xy - 1;
                    break;
                }
            } else
                h->b_reencode_mb = 0;
        }

        // Saved only after the size check, so a rejected macroblock does not become a neighbour
        // for later prediction.
        vesk_mb_cache_save(h);
        count_mb(h);

        // Strengths are needed only if the filtered picture is used, as a reference or for the
        // dump and quality measures.
        if (h->sh.i_disable_deblocking_filter_idc != 1 &&
            (h->fdec->b_kept_as_ref || h->param.dump_yuv || h->param.psnr || h->param.ssim)) {
            vesk_mb_deblock_cache_refresh(h);
            uint8_t(*bs)[4][4] = reinterpret_cast<uint8_t(*)[4][4]>(vesk_deblock_strength_row(h, mb_y)[mb_x]);
            if (vesk_is_intra(mb.i_type))
                memset(bs, 3, 32);
            else
                h->deblock_functions.strength(mb.cache.nonzero_count, mb.cache.ref, mb.cache.mv, bs, 4 >> b_mbaff,
                                              h->sh.i_type == VESK_SLICE_TYPE_B);
        }

        vesk_ratecontrol_mb(h, mb_size);

        // Next address: raster order, or by pairs with MBAFF.
        if (b_mbaff) {
            // Pairs run top, bottom, then the next column: at a width of 120 the addresses go 0,
            // 120, 1, 121 up to 239, then 240. That is why mb_xy is recomputed from the
            // coordinates.
            if (mb_y & 1) {
                mb_x++;
                mb_y--;
                if (mb_x == mb.i_mb_width) {
                    mb_x = 0;
                    mb_y += 2;
                }
            } else
                mb_y++;
            mb_xy = mb_x + mb_y * mb.i_mb_width;
        } else {
            mb_xy++;
            mb_x = mb_xy % mb.i_mb_width;
            mb_y = mb_xy / mb.i_mb_width;
        }
    }

    // Recorded after the loop because the size limit may have lowered it.
    h->out.nal[h->out.i_nal].i_last_mb = h->sh.i_last_mb;
    if (b_cabac) {
        // A flush that does not fit is made again from the same state in a grown buffer.
        for (;;) {
            backup_save(h, &backup, 1);
            vesk_cabac_coder_flush(h, &h->cabac);
            if (!h->cabac.b_overflow)
                break;
            uint8_t *old = h->out.p_bitstream;
            backup_restore(h, &backup, 1);
            h->cabac.b_overflow = 0;
            if (vesk_bitstream_grow(h) < 0)
                return -1;
            backup_rebase(&backup, old, h->out.p_bitstream, h->out.i_bitstream, 1);
        }
        // The writer has stood at the start of the CABAC data since the header; it must move to
        // the coder's end before the NAL unit is closed, or that data would be left out.
        h->out.bs.p = h->cabac.p;
    } else {
        if (h->out.bs.p_end - h->out.bs.p < 64 && vesk_bitstream_grow(h) < 0)
            return -1;
        // Skipped macroblocks at the end of the slice have no coded one after them to carry their
        // count, so it is written here, before the trailing bits.
        if (h->i_skip_run > 0)
            vesk_bitwriter_write_ue(&h->out.bs, h->i_skip_run);
        vesk_bitwriter_rbsp_trailing(&h->out.bs);
        vesk_bitwriter_flush(&h->out.bs);
    }
    if (vesk_nal_end(h) < 0)
        return -1;

    // True only for the slice that ends the band, so the leftover bits are worked out once and the
    // last rows are filtered once.
    if (h->sh.i_last_mb == h->i_threadslice_end * mb.i_mb_width - 1) {
        // Everything that is neither texture nor motion counts as miscellaneous, with 40 bits
        // added for each NAL unit.
        h->stat.frame.i_misc_bits =
            h->out.i_nal * 40 + vesk_bitwriter_pos(&h->out.bs) - (h->stat.frame.i_tex_bits + h->stat.frame.i_mv_bits);
        vesk_fdec_filter_rows(h, h->i_threadslice_end, 1);
    }
    return 0;
}

/****************************************************************************
 * The slices of a band
 ****************************************************************************/

static int slice_write_aligned(vesk_encoder_t *h) { return vesk_slice_write(h); }

// Splits the band from sh.i_first_mb to sh.i_last_mb into slices, changing both fields as it goes.
// The frame statistics are cleared once, so they add up over all its slices.
int vesk_slices_write(vesk_encoder_t *h)
{
    memset(&h->stat.frame, 0, sizeof(h->stat.frame));
    h->b_reencode_mb = 0;

    const int last_band = h->sh.i_last_mb;
    int n = 0;
    while (h->sh.i_first_mb <= last_band) {
        h->sh.i_last_mb = last_band;
        if (h->param.slice_max_mbs)
            h->sh.i_last_mb = h->sh.i_first_mb + h->param.slice_max_mbs - 1;
        else if (h->param.slices && !h->param.sliced_threads) {
            n++;
            // Rounding spreads the rows evenly: 45 rows in 4 slices end after rows 11, 23, 34 and
            // 45. When interlaced, the division is in pairs of rows, so no slice starts in the
            // middle of a pair.
            h->sh.i_last_mb = ((h->mb.i_mb_height >> h->param.interlaced) * n + h->param.slices / 2) / h->param.slices *
                                  (h->mb.i_mb_width << h->param.interlaced) -
                              1;
        }
        // A fixed macroblock count may reach past the band, so the end is cut to it.
        h->sh.i_last_mb = std::min(h->sh.i_last_mb, last_band);
        if (slice_write_aligned(h) < 0)
            return -1;
        // Reads i_last_mb after the write, since the size limit may have ended the slice early;
        // the macroblock taken back then opens the next slice.
        h->sh.i_first_mb = h->sh.i_last_mb + 1;
    }
    return 0;
}
