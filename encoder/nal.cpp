// NAL units: raw payloads in the context's payload buffer, packed with start codes or sizes.
#include "encoder/nal.h"

#include <algorithm>
#include <cstring>

#include "common/base.h"
#include "common/common.h"
#include "common/cpu.h"

static uint8_t *payload_position(vesk_encoder_t *h)
{
    return h->out.bs.p_start + vesk_bitwriter_pos(&h->out.bs) / 8;
}

void vesk_nal_start(vesk_encoder_t *h, int i_type, int i_ref_idc)
{
    vesk_nal_t *nal = &h->out.nal[h->out.i_nal];
    nal->i_ref_idc = i_ref_idc;
    nal->i_type = i_type;
    nal->b_long_startcode = 1;
    nal->i_payload = 0;
    nal->p_payload = payload_position(h);
}

int vesk_nal_array_grow(vesk_encoder_t *h)
{
    if (h->out.i_nal < h->out.i_nals_allocated)
        return 0;
    int64_t bytes = (int64_t)2 * h->out.i_nals_allocated * (int64_t)sizeof(vesk_nal_t);
    if (bytes > INT32_MAX)
        return -1;
    vesk_nal_t *nal = (vesk_nal_t *)vesk_malloc((int)bytes);
    if (!nal)
        return -1;
    memcpy(nal, h->out.nal, h->out.i_nals_allocated * sizeof(vesk_nal_t));
    vesk_free(h->out.nal);
    h->out.nal = nal;
    h->out.i_nals_allocated *= 2;
    return 0;
}

int vesk_nal_end(vesk_encoder_t *h)
{
    vesk_nal_t *nal = &h->out.nal[h->out.i_nal];
    nal->i_payload = (int)(payload_position(h) - nal->p_payload);
    if (h->param.nal_callback)
        h->param.nal_callback(h, nal);
    h->out.i_nal++;
    return vesk_nal_array_grow(h);
}

static void write_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void vesk_nal_encode(vesk_encoder_t *h, uint8_t *dst, vesk_nal_t *nal)
{
    uint8_t *start = dst;
    const uint8_t *src = nal->p_payload;
    const uint8_t *end = src + nal->i_payload;

    if (h->param.annexb) {
        if (nal->b_long_startcode)
            *dst++ = 0x00;
        *dst++ = 0x00;
        *dst++ = 0x00;
        *dst++ = 0x01;
    } else
        dst += 4; // the size goes here once it is known

    *dst++ = (uint8_t)((nal->i_ref_idc << 5) | nal->i_type);
    vesk_nal_escape_t escape = h->bitstream_functions.nal_escape ? h->bitstream_functions.nal_escape : vesk_nal_escape;
    dst = escape(dst, src, end);

    if (!h->param.annexb)
        write_be32(start, (uint32_t)(dst - start - 4));

    nal->i_payload = (int)(dst - start);
    nal->p_payload = start;
}

int vesk_encoder_encapsulate_nals(vesk_encoder_t *h, int start)
{
    int64_t raw = 0;
    for (int i = start; i < h->out.i_nal; i++)
        raw += h->out.nal[i].i_payload;
    if (h->param.nal_callback)
        return (int)raw;

    // Every context packs into the one buffer of the main context, so that growing it never
    // leaves another context holding the freed buffer.
    vesk_encoder_t *owner = h->thread[0] ? h->thread[0] : h;
    // The units before start lie packed back to back from the buffer's start: they end where the
    // last of them ends (no re-summing, so packing unit after unit stays linear).
    const int64_t done = start > 0 ? h->out.nal[start - 1].p_payload + h->out.nal[start - 1].i_payload -
                                         owner->out.nal_buffer
                                   : 0;

    // Worst case: what is packed already, escaping growth of 3/2, a 4-byte start code or size and
    // the header byte per NAL, and the kernels' over-write.
    int count = h->out.i_nal - start;
    int64_t need = done + raw * 3 / 2 + (int64_t)count * 5 + VESK_NAL_ESCAPE_SLACK;
    if (owner->out.nal_buffer_size < need) {
        // At least doubling, for the same reason.
        int64_t size = std::max(need + raw / 2, 2 * (int64_t)owner->out.nal_buffer_size);
        if (size > INT32_MAX)
            size = need + raw / 2;
        if (size > INT32_MAX)
            return -1;
        uint8_t *buf = (uint8_t *)vesk_malloc((int)size);
        if (!buf)
            return -1;
        if (done > 0)
            memcpy(buf, owner->out.nal_buffer, (size_t)done);
        // The units packed earlier in this call move with the bytes.
        for (int i = 0; i < start; i++)
            h->out.nal[i].p_payload = buf + (h->out.nal[i].p_payload - owner->out.nal_buffer);
        vesk_free(owner->out.nal_buffer);
        owner->out.nal_buffer = buf;
        owner->out.nal_buffer_size = (int)size;
    }

    uint8_t *nal_start = owner->out.nal_buffer + done;
    uint8_t *dst = nal_start;
    for (int i = start; i < h->out.i_nal; i++) {
        vesk_nal_t *nal = &h->out.nal[i];
        nal->b_long_startcode = !i || nal->i_type == VESK_NAL_SPS || nal->i_type == VESK_NAL_PPS;
        vesk_nal_encode(h, dst, nal);
        dst += nal->i_payload;
    }

    vesk_cpu_emms(); // the escaping kernels may leave MMX state
    return (int)(dst - nal_start);
}
