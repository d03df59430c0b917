// ISO base media file writer of the MP4 output.
#include "output/isom.h"

#include <cstdlib>
#include <cstring>

#include "output/file.h"

namespace {

// The movie box is built in memory, each box's size filled in when it ends.
struct box_buffer_t
{
    uint8_t *data = nullptr;
    uint64_t length = 0, capacity = 0;
    // Set by the first failed growth and kept, so the builders run on without checks and the
    // writer looks at it once the movie box is done.
    bool failed = false;
};

void put(box_buffer_t *b, const void *p, uint64_t n)
{
    if (b->failed || (b->failed = vesk_output_reserve(&b->data, &b->capacity, b->length + n, "mp4") != 0))
        return;
    memcpy(b->data + b->length, p, n);
    b->length += n;
}

// The n low bytes of v, most significant first.
void put_be(box_buffer_t *b, int n, uint64_t v)
{
    uint8_t x[8];
    for (int i = 0; i < n; i++)
        x[i] = (uint8_t)(v >> 8 * (n - 1 - i));
    put(b, x, (uint64_t)n);
}

void put_zeros(box_buffer_t *b, int n)
{
    while (n-- > 0)
        put_be(b, 1, 0);
}

// Returns an offset, not a pointer, because growing the buffer may move it. The size stays 0 until
// box_end gets the offset back.
uint64_t box_start(box_buffer_t *b, const char *type)
{
    uint64_t at = b->length;
    put_be(b, 4, 0);
    put(b, type, 4);
    return at;
}

uint64_t full_box_start(box_buffer_t *b, const char *type, int version, uint32_t flags)
{
    uint64_t at = box_start(b, type);
    // The version takes the top byte and the flags the other three: version 1 with flags 3 is
    // 0x01000003.
    put_be(b, 4, (uint32_t)version << 24 | flags);
    return at;
}

void box_end(box_buffer_t *b, uint64_t at)
{
    // The size counts the box's own header and the boxes nested in it, so inner boxes end first.
    // After a failure the offset may lie outside the buffer, so nothing is stored.
    if (!b->failed)
        vesk_put_be32(b->data + at, (uint32_t)(b->length - at));
}

void put_matrix(box_buffer_t *b)
{
    // 1.0 is 0x10000 in the 16.16 entries, but 0x40000000 in the last one, which is 2.30 fixed
    // point.
    const uint32_t unity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : unity)
        put_be(b, 4, v);
}

// A time of a version-0 or version-1 box: 32 bits when every time of the box fits.
void put_time(box_buffer_t *b, int version, uint64_t v)
{
    put_be(b, version ? 8 : 4, v);
}

// Counts only bytes the sink accepted, because i_position becomes the offset of the next sample.
// Once a write has failed, the sink isn't called for more data.
int sink_write(vesk_isom_writer_t *w, const void *data, size_t size)
{
    if (w->b_failed || w->sink.write(w->sink.opaque, data, size)) {
        w->b_failed = 1;
        return -1;
    }
    w->i_position += size;
    return 0;
}

void put_sample_entry(box_buffer_t *b, const vesk_isom_writer_t *w)
{
    uint64_t stsd = full_box_start(b, "stsd", 0, 0);
    put_be(b, 4, 1);
    uint64_t avc1 = box_start(b, "avc1");
    put_zeros(b, 6);
    put_be(b, 2, 1);  // data reference index
    put_zeros(b, 16);
    put_be(b, 2, (uint32_t)w->i_width);
    put_be(b, 2, (uint32_t)w->i_height);
    put_be(b, 4, 0x480000);  // 72 dpi
    put_be(b, 4, 0x480000);
    put_be(b, 4, 0);
    put_be(b, 2, 1);  // frames per sample
    put_zeros(b, 32);  // compressor name
    put_be(b, 2, 0x18);    // colour, no alpha
    put_be(b, 2, 0xffff);
    uint64_t avcc = box_start(b, "avcC");
    put(b, w->p_avc_record, (uint64_t)w->i_avc_record_size);
    box_end(b, avcc);
    if (w->i_sar_width && w->i_sar_height) {
        uint64_t pasp = box_start(b, "pasp");
        put_be(b, 4, w->i_sar_width);
        put_be(b, 4, w->i_sar_height);
        box_end(b, pasp);
    }
    uint64_t btrt = box_start(b, "btrt");
    put_be(b, 4, w->i_buffer_size);
    put_be(b, 4, w->i_max_bitrate);
    put_be(b, 4, w->i_avg_bitrate);
    box_end(b, btrt);
    box_end(b, avc1);
    box_end(b, stsd);
}

void put_sample_table(box_buffer_t *b, const vesk_isom_writer_t *w)
{
    const vesk_isom_sample_t *s = w->samples;
    const uint32_t n = w->i_samples;
    uint64_t stbl = box_start(b, "stbl");
    put_sample_entry(b, w);

    // Decoding time deltas, run-length coded; the last sample's is its duration.
    auto delta = [&](uint32_t i) {
        // The last sample has no successor: it takes i_last_duration if set, else repeats the
        // previous delta, and a lone sample gets 1. vesk_isom_media_duration uses the same rule,
        // so the deltas add up to the media duration.
        return (uint32_t)(i + 1 < n ? s[i + 1].i_dts - s[i].i_dts
                                    : w->i_last_duration ? w->i_last_duration : n > 1 ? s[i].i_dts - s[i - 1].i_dts : 1);
    };
    uint64_t stts = full_box_start(b, "stts", 0, 0);
    uint64_t count_at = b->length;
    put_be(b, 4, 0);
    uint32_t runs = 0;
    // Neighbouring samples with equal deltas share one entry. DTS 0, 1, 2, 4 without
    // i_last_duration give deltas 1, 1, 2, 2, stored as the pairs (2, 1) and (2, 2).
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        while (j < n && delta(j) == delta(i))
            j++;
        put_be(b, 4, j - i);
        put_be(b, 4, delta(i));
        runs++;
        i = j;
    }
    if (!b->failed)
        vesk_put_be32(b->data + count_at, runs);
    box_end(b, stts);

    bool any_offset = false, negative = false;
    for (uint32_t i = 0; i < n; i++) {
        any_offset |= s[i].i_cts_offset != 0;
        negative |= s[i].i_cts_offset < 0;
    }
    if (any_offset) {
        // Version 1 makes the offsets signed; version 0 defines them as unsigned.
        uint64_t ctts = full_box_start(b, "ctts", negative ? 1 : 0, 0);
        count_at = b->length;
        put_be(b, 4, 0);
        runs = 0;
        for (uint32_t i = 0; i < n;) {
            uint32_t j = i + 1;
            while (j < n && s[j].i_cts_offset == s[i].i_cts_offset)
                j++;
            put_be(b, 4, j - i);
            put_be(b, 4, (uint32_t)s[i].i_cts_offset);
            runs++;
            i = j;
        }
        if (!b->failed)
            vesk_put_be32(b->data + count_at, runs);
        box_end(b, ctts);
    }

    uint32_t syncs = 0;
    for (uint32_t i = 0; i < n; i++)
        syncs += s[i].b_sync != 0;
    if (syncs < n) {  // without the box every sample is a sync sample
        uint64_t stss = full_box_start(b, "stss", 0, 0);
        put_be(b, 4, syncs);
        for (uint32_t i = 0; i < n; i++)
            if (s[i].b_sync)
                put_be(b, 4, i + 1);
        box_end(b, stss);
    }

    // One sample per chunk: every sample has its own offset.
    uint64_t stsc = full_box_start(b, "stsc", 0, 0);
    put_be(b, 4, n ? 1 : 0);
    if (n) {
        // First chunk 1, one sample per chunk, sample description 1: this single entry holds for
        // the chunks after it too.
        put_be(b, 4, 1);
        put_be(b, 4, 1);
        put_be(b, 4, 1);
    }
    box_end(b, stsc);

    uint64_t stsz = full_box_start(b, "stsz", 0, 0);
    put_be(b, 4, 0);
    put_be(b, 4, n);
    for (uint32_t i = 0; i < n; i++)
        put_be(b, 4, s[i].i_size);
    box_end(b, stsz);

    // Offsets never decrease from one sample to the next, so the last one decides whether 32 bits
    // are enough for the table.
    const bool wide = n && s[n - 1].i_offset > UINT32_MAX;
    uint64_t stco = full_box_start(b, wide ? "co64" : "stco", 0, 0);
    put_be(b, 4, n);
    for (uint32_t i = 0; i < n; i++)
        put_be(b, wide ? 8 : 4, s[i].i_offset);
    box_end(b, stco);
    box_end(b, stbl);
}

// Builds the boxes from the outside in, ending each after its children. One version serves mvhd,
// tkhd and mdhd, so a movie or media duration past 32 bits widens the times in all three. Movie
// and media share one timescale, so durations need no conversion.
void put_movie(box_buffer_t *b, const vesk_isom_writer_t *w)
{
    const uint64_t media_duration = vesk_isom_media_duration(w);
    const uint64_t movie_duration = w->b_edit ? w->i_edit_duration : media_duration;
    const int version = movie_duration > UINT32_MAX || media_duration > UINT32_MAX ? 1 : 0;

    uint64_t moov = box_start(b, "moov");
    uint64_t mvhd = full_box_start(b, "mvhd", version, 0);
    put_time(b, version, 0);  // creation and modification times
    put_time(b, version, 0);
    put_be(b, 4, w->i_timescale);
    put_time(b, version, movie_duration);
    put_be(b, 4, 0x10000);  // rate 1.0
    put_be(b, 2, 0x100);    // volume 1.0
    put_zeros(b, 10);
    put_matrix(b);
    put_zeros(b, 24);
    put_be(b, 4, 2);  // next track id
    box_end(b, mvhd);

    // Initial object descriptor: no scene, OD, audio or graphics profile; the visual one.
    uint64_t iods = full_box_start(b, "iods", 0, 0);
    const uint8_t od[] = {0x10, 7, 0x00, 0x4f, 0xff, 0xff, 0xff, w->i_visual_profile_level, 0xff};
    put(b, od, sizeof(od));
    box_end(b, iods);

    uint64_t trak = box_start(b, "trak");
    uint64_t tkhd = full_box_start(b, "tkhd", version, 3);  // enabled, in the movie
    put_time(b, version, 0);
    put_time(b, version, 0);
    put_be(b, 4, 1);  // track id
    put_be(b, 4, 0);
    put_time(b, version, movie_duration);
    put_zeros(b, 16);  // reserved, layer, alternate group, volume, reserved
    put_matrix(b);
    put_be(b, 4, w->i_layout_width);
    put_be(b, 4, w->i_layout_height);
    box_end(b, tkhd);

    if (w->b_edit) {
        // The media time is signed in this box, so its 32-bit limit is INT32_MAX, while the
        // duration may use all 32 bits.
        const int v = w->i_edit_duration > UINT32_MAX || w->i_edit_media_time > INT32_MAX ? 1 : 0;
        uint64_t edts = box_start(b, "edts");
        uint64_t elst = full_box_start(b, "elst", v, 0);
        put_be(b, 4, 1);
        put_time(b, v, w->i_edit_duration);
        put_time(b, v, (uint64_t)w->i_edit_media_time);
        put_be(b, 4, 0x10000);  // rate 1.0
        box_end(b, elst);
        box_end(b, edts);
    }

    uint64_t mdia = box_start(b, "mdia");
    uint64_t mdhd = full_box_start(b, "mdhd", version, 0);
    put_time(b, version, 0);
    put_time(b, version, 0);
    put_be(b, 4, w->i_timescale);
    put_time(b, version, media_duration);
    // Three letters of 5 bits, each the letter's code minus 0x60: 21, 14 and 4 give 0x55c4.
    put_be(b, 2, 0x55c4);  // "und"
    put_be(b, 2, 0);
    box_end(b, mdhd);
    uint64_t hdlr = full_box_start(b, "hdlr", 0, 0);
    put_be(b, 4, 0);
    put(b, "vide", 4);
    put_zeros(b, 12);
    put(b, "VideoHandler", 13);
    box_end(b, hdlr);

    uint64_t minf = box_start(b, "minf");
    uint64_t vmhd = full_box_start(b, "vmhd", 0, 1);
    put_zeros(b, 8);
    box_end(b, vmhd);
    uint64_t dinf = box_start(b, "dinf");
    uint64_t dref = full_box_start(b, "dref", 0, 0);
    put_be(b, 4, 1);
    box_end(b, full_box_start(b, "url ", 0, 1));  // the data is in this file
    box_end(b, dref);
    box_end(b, dinf);
    put_sample_table(b, w);
    box_end(b, minf);
    box_end(b, mdia);
    box_end(b, trak);
    box_end(b, moov);
}

}  // namespace

// Sample data comes first and the movie box last. The 40 bytes written here put the free box at
// 24, the mdat header at 32 and the first sample at 40. vesk_isom_writer_close overwrites part of
// them, so the sink must be able to rewrite.
int vesk_isom_writer_open(vesk_isom_writer_t *w, const vesk_isom_sink_t *sink)
{
    memset(w, 0, sizeof(*w));
    w->sink = *sink;
    // ftyp, then 16 bytes that are a free box and a 32-bit mdat header, or one 64-bit mdat
    // header when the data passes 4 GiB.
    const uint8_t head[] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'a', 'v', 'c', '1', 0, 0, 0, 0,
                            'a', 'v', 'c', '1', 'i', 's', 'o', 'm',
                            0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'};
    w->i_mdat_start = 24;
    return sink_write(w, head, sizeof(head));
}

int vesk_isom_set_avc_record(vesk_isom_writer_t *w, const uint8_t *record, int size)
{
    uint8_t *p = (uint8_t *)malloc((size_t)size);
    if (!p)
        return -1;
    memcpy(p, record, (size_t)size);
    // The old record is dropped only once the copy exists, so a failed allocation leaves it in
    // place.
    free(w->p_avc_record);
    w->p_avc_record = p;
    w->i_avc_record_size = size;
    return 0;
}

// Appends the data to the output and records where it went. DTS must rise strictly from sample to
// sample; an equal or earlier one is refused before anything is written.
int vesk_isom_add_sample(vesk_isom_writer_t *w, const uint8_t *data, uint32_t size, int64_t i_dts,
                         int32_t i_cts_offset, int b_sync)
{
    if (w->i_samples && i_dts <= w->samples[w->i_samples - 1].i_dts)
        return -1;
    if (w->i_samples == UINT32_MAX ||
        vesk_output_reserve((uint8_t **)&w->samples, &w->i_samples_capacity,
                            (uint64_t)(w->i_samples + 1) * sizeof(vesk_isom_sample_t), "mp4"))
        return -1;
    vesk_isom_sample_t *s = &w->samples[w->i_samples];
    s->i_offset = w->i_position;
    s->i_dts = i_dts;
    s->i_cts_offset = i_cts_offset;
    s->i_size = size;
    s->b_sync = b_sync;
    if (sink_write(w, data, size))
        return -1;
    // Counted only after the write succeeded, so a failed sample never shows up in the tables.
    w->i_samples++;
    return 0;
}

uint64_t vesk_isom_media_duration(const vesk_isom_writer_t *w)
{
    const uint32_t n = w->i_samples;
    if (!n)
        return 0;
    const vesk_isom_sample_t *s = w->samples;
    int64_t last = w->i_last_duration ? w->i_last_duration : n > 1 ? s[n - 1].i_dts - s[n - 2].i_dts : 1;
    // With DTS 0, 1, 3 and no i_last_duration, the last gap of 2 is repeated: 3 - 0 + 2 = 5.
    return (uint64_t)(s[n - 1].i_dts - s[0].i_dts + last);
}

// Rebasing runs from the last sample to the first, because samples[0] is the base and must keep
// its value until the others are done. The mdat size is taken before the movie box moves
// i_position.
int vesk_isom_writer_close(vesk_isom_writer_t *w)
{
    // Sample times start at the first sample's DTS.
    for (uint32_t i = w->i_samples; i-- > 0;)
        w->samples[i].i_dts -= w->samples[0].i_dts;
    // Size of the box that starts at the 32-bit header, its 8 bytes included: 1000 bytes of
    // samples end at position 1040 and give 1008.
    uint64_t mdat_size = w->i_position - w->i_mdat_start - 8;
    uint8_t head[16];
    int ret = 0;
    if (mdat_size <= UINT32_MAX) {
        vesk_put_be32(head, (uint32_t)mdat_size);
        ret = w->b_failed || w->sink.rewrite(w->sink.opaque, w->i_mdat_start + 8, head, 4);
    } else {
        // A size of 1 announces a 64-bit size after the type. This header starts 8 bytes earlier
        // and covers the free box, so the sample offsets stay valid and the size grows by 8.
        vesk_put_be32(head, 1);
        memcpy(head + 4, "mdat", 4);
        vesk_put_be64(head + 8, mdat_size + 8);
        ret = w->b_failed || w->sink.rewrite(w->sink.opaque, w->i_mdat_start, head, 16);
    }
    box_buffer_t moov;
    put_movie(&moov, w);
    if (moov.failed || sink_write(w, moov.data, moov.length))
        ret = -1;
    free(moov.data);
    vesk_isom_writer_free(w);
    return ret ? -1 : 0;
}

// Releases memory only; the sink is left alone. The cleared pointers let it run again without
// effect.
void vesk_isom_writer_free(vesk_isom_writer_t *w)
{
    free(w->samples);
    free(w->p_avc_record);
    w->samples = nullptr;
    w->p_avc_record = nullptr;
    w->i_samples = 0;
}
