// Reads what a decoder reads from an Annex B stream, by the syntax of H.264 clause 7.3: the NAL
// units, the fields of the parameter sets that slice headers depend on, the slice headers of P
// and B slices up to their weight tables, and the pic_struct of every timing message (clause
// D.1.3). Only what tests compare is kept.
#ifndef VESK_TESTS_ENCODER_STREAM_READER_H
#define VESK_TESTS_ENCODER_STREAM_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/encoder/context_fixture.h"

// One NAL unit: its type and its RBSP (emulation prevention bytes removed, header byte dropped).
struct StreamNal
{
    int type;
    std::vector<uint8_t> rbsp;
};

inline std::vector<StreamNal> stream_nals(const std::string &s)
{
    std::vector<size_t> starts; // first byte after each start code
    for (size_t i = 0; i + 3 <= s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<StreamNal> nals;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
        while (end > starts[k] && s[end - 1] == 0)
            end--; // the next start code's leading zero
        if (end <= starts[k])
            continue;
        StreamNal n{(uint8_t)s[starts[k]] & 0x1f, {}};
        int zeros = 0;
        for (size_t i = starts[k] + 1; i < end; i++) {
            const uint8_t b = (uint8_t)s[i];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b ? 0 : zeros + 1;
            n.rbsp.push_back(b);
        }
        nals.push_back(std::move(n));
    }
    return nals;
}

struct StreamSps
{
    int chroma_format_idc = 1;
    int log2_max_frame_num = 4;
    int poc_type = 0, log2_max_poc_lsb = 4, delta_pic_order_always_zero = 0;
    int frame_mbs_only = 1;
};

struct StreamPps
{
    int bottom_field_pic_order = 0;
    int num_ref_idx_default[2] = {1, 1};
    int weighted_pred = 0, weighted_bipred_idc = 0;
    int redundant_pic_cnt_present = 0;
};

// The explicit weights of one list-0 entry.
struct StreamWeight
{
    bool luma = false, chroma = false;
};

struct StreamSlice
{
    int nal_type, slice_type; // slice_type mod 5: 0 P, 1 B, 2 I
    int frame_num;
    int direct_spatial = -1; // B slices only
    int num_ref_idx[2] = {0, 0};
    // Per list-0 index, the picture number its reordering command names (-1 without a command).
    std::vector<int> l0_pic_num;
    std::vector<StreamWeight> l0_weight; // empty without a weight table
};

struct StreamInfo
{
    std::vector<StreamSlice> slices;
    // pic_struct of the picture timing messages, in stream order: their first four bits, which
    // holds for streams whose SPS signals pic_struct and no HRD (no delays come before it).
    std::vector<int> pic_structs;
};

namespace stream_reader_detail {

inline StreamSps read_sps(const std::vector<uint8_t> &rbsp)
{
    StreamSps s;
    BitReader b(rbsp.data(), rbsp.size());
    const uint32_t profile = b.u(8);
    b.u(16);
    b.ue();
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128) {
        s.chroma_format_idc = (int)b.ue();
        if (s.chroma_format_idc == 3)
            b.u(1);
        b.ue();
        b.ue();
        b.u(1);
        if (b.u(1))
            for (int i = 0; i < (s.chroma_format_idc == 3 ? 12 : 8); i++)
                if (b.u(1)) {
                    int last = 8, next = 8;
                    for (int j = 0; j < (i < 6 ? 16 : 64) && !b.overrun; j++) {
                        if (next)
                            next = (last + b.se() + 256) % 256;
                        last = next ? next : last;
                    }
                }
    }
    s.log2_max_frame_num = (int)b.ue() + 4;
    s.poc_type = (int)b.ue();
    if (s.poc_type == 0)
        s.log2_max_poc_lsb = (int)b.ue() + 4;
    else if (s.poc_type == 1) {
        s.delta_pic_order_always_zero = (int)b.u(1);
        b.se();
        b.se();
        for (uint32_t i = 0, n = b.ue(); i < n && !b.overrun; i++)
            b.se();
    }
    b.ue(); // max_num_ref_frames
    b.u(1);
    b.ue(); // picture size
    b.ue();
    s.frame_mbs_only = (int)b.u(1);
    return s;
}

inline StreamPps read_pps(const std::vector<uint8_t> &rbsp)
{
    StreamPps p;
    BitReader b(rbsp.data(), rbsp.size());
    b.ue();
    b.ue();
    b.u(1); // entropy_coding_mode_flag
    p.bottom_field_pic_order = (int)b.u(1);
    b.ue(); // num_slice_groups_minus1: the encoder writes one group
    p.num_ref_idx_default[0] = (int)b.ue() + 1;
    p.num_ref_idx_default[1] = (int)b.ue() + 1;
    p.weighted_pred = (int)b.u(1);
    p.weighted_bipred_idc = (int)b.u(2);
    b.se();
    b.se();
    b.se();
    b.u(1);
    b.u(1);
    p.redundant_pic_cnt_present = (int)b.u(1);
    return p;
}

inline StreamSlice read_slice(const StreamNal &n, const StreamSps &sps, const StreamPps &pps)
{
    StreamSlice sl{};
    BitReader b(n.rbsp.data(), n.rbsp.size());
    sl.nal_type = n.type;
    b.ue(); // first_mb_in_slice
    sl.slice_type = (int)(b.ue() % 5);
    b.ue();
    sl.frame_num = (int)b.u(sps.log2_max_frame_num);
    int field = 0;
    if (!sps.frame_mbs_only && (field = (int)b.u(1)))
        b.u(1);
    if (n.type == 5)
        b.ue();
    if (sps.poc_type == 0) {
        b.u(sps.log2_max_poc_lsb);
        if (pps.bottom_field_pic_order && !field)
            b.se();
    } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
        b.se();
        if (pps.bottom_field_pic_order && !field)
            b.se();
    }
    if (pps.redundant_pic_cnt_present)
        b.ue();
    if (sl.slice_type == 1)
        sl.direct_spatial = (int)b.u(1);
    if (sl.slice_type == 2)
        return sl;
    sl.num_ref_idx[0] = pps.num_ref_idx_default[0];
    sl.num_ref_idx[1] = sl.slice_type == 1 ? pps.num_ref_idx_default[1] : 0;
    if (b.u(1)) {
        sl.num_ref_idx[0] = (int)b.ue() + 1;
        if (sl.slice_type == 1)
            sl.num_ref_idx[1] = (int)b.ue() + 1;
    }
    // Picture numbers of the reordering commands (clause 8.2.4.3.1, short-term pictures).
    const int max_frame_num = 1 << sps.log2_max_frame_num;
    for (int list = 0; list < 1 + (sl.slice_type == 1); list++) {
        if (!b.u(1))
            continue;
        int pred = sl.frame_num;
        for (int idc; (idc = (int)b.ue()) != 3 && !b.overrun;) {
            const int v = (int)b.ue();
            if (idc > 1)
                continue;
            int no_wrap = idc == 0 ? pred - (v + 1) : pred + (v + 1);
            no_wrap = no_wrap < 0 ? no_wrap + max_frame_num : no_wrap >= max_frame_num ? no_wrap - max_frame_num : no_wrap;
            pred = no_wrap;
            if (list == 0)
                sl.l0_pic_num.push_back(no_wrap > sl.frame_num ? no_wrap - max_frame_num : no_wrap);
        }
    }
    sl.l0_pic_num.resize((size_t)sl.num_ref_idx[0], -1);
    if ((pps.weighted_pred && sl.slice_type == 0) || (pps.weighted_bipred_idc == 1 && sl.slice_type == 1)) {
        b.ue();
        if (sps.chroma_format_idc)
            b.ue();
        for (int i = 0; i < sl.num_ref_idx[0]; i++) {
            StreamWeight w;
            if ((w.luma = b.u(1))) {
                b.se();
                b.se();
            }
            if (sps.chroma_format_idc && (w.chroma = b.u(1)))
                for (int k = 0; k < 4; k++)
                    b.se();
            sl.l0_weight.push_back(w);
        }
    }
    return sl;
}

} // namespace stream_reader_detail

// The slices and timing messages of a stream that holds one SPS and one PPS (repeated or not).
inline StreamInfo read_stream(const std::string &stream)
{
    using namespace stream_reader_detail;
    StreamInfo info;
    StreamSps sps;
    StreamPps pps;
    for (const StreamNal &n : stream_nals(stream)) {
        if (n.type == 7)
            sps = read_sps(n.rbsp);
        else if (n.type == 8)
            pps = read_pps(n.rbsp);
        else if (n.type == 1 || n.type == 5)
            info.slices.push_back(read_slice(n, sps, pps));
        else if (n.type == 6) {
            size_t i = 0;
            while (i + 1 < n.rbsp.size()) { // the last byte is the trailing bits
                int type = 0, size = 0;
                while (i < n.rbsp.size() && n.rbsp[i] == 0xff)
                    type += 255, i++;
                type += i < n.rbsp.size() ? n.rbsp[i++] : 0;
                while (i < n.rbsp.size() && n.rbsp[i] == 0xff)
                    size += 255, i++;
                size += i < n.rbsp.size() ? n.rbsp[i++] : 0;
                if (i + (size_t)size > n.rbsp.size())
                    break;
                if (type == 1 && size > 0)
                    info.pic_structs.push_back(n.rbsp[i] >> 4);
                i += (size_t)size;
            }
        }
    }
    return info;
}

#endif
