// EBML writer of the Matroska output.
#include "output/ebml.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/base.h"
#include "frontend.h"

// Assembles a Matroska file from nested contexts, each a growing byte buffer. Closing a context
// puts its id and size, then its bytes, into its parent; the parentless root is flushed to the
// file. A frame gathers its data in a context of its own, and once it has a timecode the next
// start, or the close, turns it into a block of the current cluster. The header goes out once,
// ahead of the frames, and closing the writer fills in its duration. Closed contexts move to a
// free list, so their buffers are reused.
static void list_unlink(vesk_ebml_context_t *c)
{
    *c->prev = c->next;
    if (c->next)
        c->next->prev = c->prev;
}

// prev holds the address of whatever pointer leads to c, the head or the previous node's next, so
// list_unlink needs neither the list nor a special case for the first node.
static void list_push(vesk_ebml_context_t **head, vesk_ebml_context_t *c)
{
    c->next = *head;
    c->prev = head;
    if (*head)
        (*head)->prev = &c->next;
    *head = c;
}

// A recycled context keeps its data buffer and capacity; only length is reset. It stays on
// used_list until closed, so one abandoned after an error is still freed with the writer.
vesk_ebml_context_t *vesk_ebml_context_new(vesk_ebml_writer_t *w, vesk_ebml_context_t *parent, uint32_t id)
{
    vesk_ebml_context_t *c = w->free_list;
    if (c)
        list_unlink(c);
    else if (!(c = (vesk_ebml_context_t *)calloc(1, sizeof(*c)))) {
        vesk_frontend_log("mkv", VESK_LOG_ERROR, "malloc of size %zu failed\n", sizeof(*c));
        return nullptr;
    }
    c->parent = parent;
    c->writer = w;
    c->id = id;
    c->length = 0;
    list_push(&w->used_list, c);
    return c;
}

int vesk_ebml_append(vesk_ebml_context_t *c, const void *data, uint64_t size)
{
    if (vesk_output_reserve(&c->data, &c->capacity, c->length + size, "mkv"))
        return -1;
    // memcpy must not be given a null pointer, even for zero bytes.
    if (size)
        memcpy(c->data + c->length, data, size);
    c->length += size;
    return 0;
}

int vesk_ebml_put_id(vesk_ebml_context_t *c, uint32_t id)
{
    uint8_t b[4];
    vesk_put_be32(b, id);
    // The id constants already hold their length marker, so only leading zero bytes are dropped:
    // 0x4286 goes out as 42 86 and 0xa3 as one byte.
    int n = id >= 0x1000000 ? 4 : id & 0xff0000 ? 3 : id & 0xff00 ? 2 : 1;
    return vesk_ebml_append(c, b + 4 - n, n);
}

int vesk_ebml_put_size(vesk_ebml_context_t *c, uint64_t n)
{
    if (!VESK_ASSERT(n < (1ull << 56) - 1))  // no EBML size holds it
        return -1;
    // A code of k bytes holds 7k bits of value behind its length marker; all ones means unknown.
    int k = 1;
    // 126 fits one byte, fe. 127 would be all ones there, so it takes two, 40 7f; 300 becomes 41
    // 2c. The bound above ends the loop at k = 8 at the latest, the size of b.
    while (n >= (1ull << (7 * k)) - 1)
        k++;
    uint8_t b[8];
    vesk_put_be64(b, n | 1ull << (7 * k));  // the length marker
    return vesk_ebml_append(c, b + 8 - k, k);
}

int vesk_ebml_put_uint(vesk_ebml_context_t *c, uint32_t id, uint64_t value)
{
    uint8_t b[8];
    vesk_put_be64(b, value);
    int n = 8;
    // At least one byte stays, so 0 is stored as a single 00, while 1000000 takes three, 0f 42 40.
    while (n > 1 && !b[8 - n])
        n--;
    return vesk_ebml_put_binary(c, id, b + 8 - n, n);
}

int vesk_ebml_put_string(vesk_ebml_context_t *c, uint32_t id, const char *text)
{
    return vesk_ebml_put_binary(c, id, text, strlen(text));
}

int vesk_ebml_put_binary(vesk_ebml_context_t *c, uint32_t id, const void *data, uint64_t size)
{
    if (vesk_ebml_put_id(c, id) || vesk_ebml_put_size(c, size))
        return -1;
    return vesk_ebml_append(c, data, size);
}

int vesk_ebml_put_float(vesk_ebml_context_t *c, uint32_t id, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    uint8_t b[4];
    vesk_put_be32(b, bits);
    return vesk_ebml_put_binary(c, id, b, 4);
}

int vesk_ebml_flush_context(vesk_ebml_context_t *c)
{
    int ret = c->parent ? vesk_ebml_append(c->parent, c->data, c->length)
                        : vesk_output_file_write(&c->writer->file, c->data, c->length);
    // Emptied even when the write fails, so the same bytes are not sent twice.
    c->length = 0;
    return ret;
}

// Children must be closed before their parent, whose size is taken from the bytes it holds at that
// moment. Afterwards c is on the free list, even on failure, and must not be used again.
int vesk_ebml_close_context(vesk_ebml_context_t *c, uint64_t *p_offset)
{
    int ret = 0;
    if (c->id)
        ret = vesk_ebml_put_id(c->parent, c->id) || vesk_ebml_put_size(c->parent, c->length) ? -1 : 0;
    // The parent now ends with c's id and size, so its length is where c's bytes will start, and
    // an offset inside c becomes one inside the parent. After the flush that length would be
    // wrong.
    if (p_offset)
        *p_offset += c->parent->length;
    if (vesk_ebml_flush_context(c))
        ret = -1;
    list_unlink(c);
    list_push(&c->writer->free_list, c);
    return ret;
}

vesk_ebml_writer_t *vesk_ebml_writer_open(const char *psz_filename)
{
    vesk_ebml_writer_t *w = (vesk_ebml_writer_t *)calloc(1, sizeof(*w));
    if (!w)
        return nullptr;
    // Keeps the division in vesk_ebml_flush_frame from meeting a zero scale before the header sets
    // one; 1000000 ns is 1 ms.
    w->i_timecode_scale = 1000000;
    if (vesk_output_file_open(&w->file, psz_filename, "mkv")) {
        free(w);
        return nullptr;
    }
    if (!(w->root = vesk_ebml_context_new(w, nullptr, 0))) {
        vesk_output_file_close(&w->file, 1);
        free(w);
        return nullptr;
    }
    return w;
}

int vesk_ebml_write_header(vesk_ebml_writer_t *w, const char *writing_app, const char *codec_id,
                           const void *codec_private, int i_private_size, int64_t i_default_duration,
                           int64_t i_timecode_scale, int i_width, int i_height, int i_display_width,
                           int i_display_height, int i_display_unit)
{
    if (w->b_header_written)
        return -1;
    w->i_default_duration = i_default_duration;
    w->i_timecode_scale = i_timecode_scale;

    // Errors gather in bad and are tested at the end. Contexts left open by an early return stay
    // on used_list for vesk_ebml_contexts_free.
    int bad = 0;
    vesk_ebml_context_t *ebml = vesk_ebml_context_new(w, w->root, 0x1a45dfa3);
    if (!ebml)
        return -1;
    bad |= vesk_ebml_put_uint(ebml, 0x4286, 1);  // EBMLVersion
    bad |= vesk_ebml_put_uint(ebml, 0x42f7, 1);  // EBMLReadVersion
    bad |= vesk_ebml_put_uint(ebml, 0x42f2, 4);  // EBMLMaxIDLength
    bad |= vesk_ebml_put_uint(ebml, 0x42f3, 8);  // EBMLMaxSizeLength
    bad |= vesk_ebml_put_string(ebml, 0x4282, "matroska");
    bad |= vesk_ebml_put_uint(ebml, 0x4287, 2);  // DocTypeVersion
    bad |= vesk_ebml_put_uint(ebml, 0x4285, 2);  // DocTypeReadVersion
    bad |= vesk_ebml_close_context(ebml, nullptr);

    // Segment of unknown size: everything after it belongs to it.
    const uint8_t unknown = 0xff;
    bad |= vesk_ebml_put_id(w->root, 0x18538067);
    bad |= vesk_ebml_append(w->root, &unknown, 1);

    vesk_ebml_context_t *info = vesk_ebml_context_new(w, w->root, 0x1549a966);
    if (!info)
        return -1;
    bad |= vesk_ebml_put_string(info, 0x4d80, "Ovrin Matroska Writer b0");  // MuxingApp
    bad |= vesk_ebml_put_string(info, 0x5741, writing_app);
    bad |= vesk_ebml_put_uint(info, 0x2ad7b1, (uint64_t)i_timecode_scale);
    // Duration, rewritten at close: its value's offset inside Info, then inside the root.
    bad |= vesk_ebml_put_id(info, 0x4489) | vesk_ebml_put_size(info, 4);
    uint64_t offset = info->length;
    bad |= vesk_ebml_append(info, "\0\0\0\0", 4);
    bad |= vesk_ebml_close_context(info, &offset);

    vesk_ebml_context_t *tracks = vesk_ebml_context_new(w, w->root, 0x1654ae6b);
    vesk_ebml_context_t *entry = tracks ? vesk_ebml_context_new(w, tracks, 0xae) : nullptr;
    vesk_ebml_context_t *video = entry ? vesk_ebml_context_new(w, entry, 0xe0) : nullptr;
    if (!video)
        return -1;
    bad |= vesk_ebml_put_uint(entry, 0xd7, 1);    // TrackNumber
    bad |= vesk_ebml_put_uint(entry, 0x73c5, 1);  // TrackUID
    bad |= vesk_ebml_put_uint(entry, 0x83, 1);    // TrackType: video
    bad |= vesk_ebml_put_uint(entry, 0x9c, 0);    // FlagLacing
    bad |= vesk_ebml_put_string(entry, 0x86, codec_id);
    if (codec_private && i_private_size)
        bad |= vesk_ebml_put_binary(entry, 0x63a2, codec_private, (uint64_t)i_private_size);
    // With 0 the element is left out, and vesk_ebml_writer_close takes i_last_delta as the length
    // of the last frame.
    if (i_default_duration)
        bad |= vesk_ebml_put_uint(entry, 0x23e383, (uint64_t)i_default_duration);
    bad |= vesk_ebml_put_uint(video, 0xb0, (uint64_t)i_width);
    bad |= vesk_ebml_put_uint(video, 0xba, (uint64_t)i_height);
    bad |= vesk_ebml_put_uint(video, 0x54b2, (uint64_t)i_display_unit);
    bad |= vesk_ebml_put_uint(video, 0x54b0, (uint64_t)i_display_width);
    bad |= vesk_ebml_put_uint(video, 0x54ba, (uint64_t)i_display_height);
    bad |= vesk_ebml_close_context(video, nullptr);
    bad |= vesk_ebml_close_context(entry, nullptr);
    bad |= vesk_ebml_close_context(tracks, nullptr);

    // The root's bytes will start at i_position, so this is the value's place in the file. It must
    // be computed before the flush.
    w->i_duration_offset = w->file.i_position + offset;
    bad |= vesk_ebml_flush_context(w->root);
    if (bad)
        return -1;
    w->b_header_written = 1;
    return 0;
}

int vesk_ebml_start_frame(vesk_ebml_writer_t *w)
{
    if (vesk_ebml_flush_frame(w))
        return -1;
    if (!w->frame && !(w->frame = vesk_ebml_context_new(w, nullptr, 0)))
        return -1;
    // Drops data that was added but never given a timecode by vesk_ebml_set_frame.
    w->frame->length = 0;
    w->b_keyframe = w->b_discardable = 0;
    return 0;
}

int vesk_ebml_add_frame_data(vesk_ebml_writer_t *w, const void *data, int size)
{
    if (!w->frame)
        return -1;
    return vesk_ebml_append(w->frame, data, (uint64_t)size);
}

int vesk_ebml_set_frame(vesk_ebml_writer_t *w, int64_t i_timecode, int b_keyframe, int b_discardable)
{
    if (!w->frame)
        return -1;
    w->i_frame_timecode = i_timecode;
    w->b_keyframe = b_keyframe;
    w->b_discardable = b_discardable;
    // Reordered pictures may bring a lower timecode after a higher one, so the largest is kept for
    // the duration.
    if (!w->b_any_frame || i_timecode > w->i_max_timecode)
        w->i_max_timecode = i_timecode;
    w->b_frame_pending = 1;
    return 0;
}

int vesk_ebml_flush_frame(vesk_ebml_writer_t *w)
{
    // Only a frame with its timecode is written: the bytes put ahead of the first picture (the
    // SEI) make no block of their own when no picture follows.
    if (!w->b_frame_pending)
        return 0;
    int64_t t = w->i_frame_timecode / w->i_timecode_scale;
    // A block stores its time as a signed 16-bit offset from its cluster: with the cluster at
    // 1000, a frame at 33768 is 32768 away and starts a new one.
    if (w->cluster && (t - w->i_cluster_timecode < INT16_MIN || t - w->i_cluster_timecode > INT16_MAX) &&
        vesk_ebml_close_cluster(w))
        return -1;
    int bad = 0;
    if (!w->cluster) {
        w->i_cluster_timecode = t;
        if (!(w->cluster = vesk_ebml_context_new(w, w->root, 0x1f43b675)))
            return -1;
        bad |= vesk_ebml_put_uint(w->cluster, 0xe7, (uint64_t)t);  // Timecode
    }
    uint8_t head[4];
    head[0] = 0x81;  // track 1 as a size code
    // With the cluster at 1000, time 1041 gives 00 29 and time 960 gives ff d8.
    vesk_put_be16(head + 1, (uint16_t)(int16_t)(t - w->i_cluster_timecode));
    head[3] = (uint8_t)((w->b_keyframe ? 0x80 : 0) | (w->b_discardable ? 0x01 : 0));
    bad |= vesk_ebml_put_id(w->cluster, 0xa3);  // SimpleBlock
    bad |= vesk_ebml_put_size(w->cluster, w->frame->length + 4);
    bad |= vesk_ebml_append(w->cluster, head, 4);
    bad |= vesk_ebml_append(w->cluster, w->frame->data, w->frame->length);
    // Cleared before bad is tested, so a frame whose writing failed here is not tried again.
    w->frame->length = 0;
    w->b_frame_pending = 0;
    w->b_any_frame = 1;
    if (bad)
        return -1;
    // A cluster is held in memory until closed, because its size goes ahead of its content; this
    // limit keeps that buffer from growing without end.
    if (w->cluster->length > 1048576)
        return vesk_ebml_close_cluster(w);
    return 0;
}

int vesk_ebml_close_cluster(vesk_ebml_writer_t *w)
{
    if (!w->cluster)
        return 0;
    int ret = vesk_ebml_close_context(w->cluster, nullptr);
    w->cluster = nullptr;
    if (vesk_ebml_flush_context(w->root))
        ret = -1;
    return ret;
}

void vesk_ebml_contexts_free(vesk_ebml_writer_t *w)
{
    // Each context sits on one of the two lists, root and frame included, so walking both frees
    // them all.
    for (vesk_ebml_context_t **list : {&w->free_list, &w->used_list})
        while (vesk_ebml_context_t *c = *list) {
            *list = c->next;
            free(c->data);
            free(c);
        }
    w->root = w->cluster = w->frame = nullptr;
}

// Flushes first, since the last frame is still pending and its cluster open. w is freed whatever
// the result.
int vesk_ebml_writer_close(vesk_ebml_writer_t *w, int64_t i_last_delta)
{
    int ret = 0;
    if (vesk_ebml_flush_frame(w) || vesk_ebml_close_cluster(w))
        ret = -1;
    if (w->b_header_written && w->file.b_seekable && !ret) {
        // With no frame the file lasts nothing, not one frame.
        float duration = 0;
        // In ns, a largest timecode of 9960000000, a default duration of 40000000 and a scale of
        // 1000000 give 10000 ticks.
        if (w->b_any_frame)
            duration =
                (float)((double)(w->i_max_timecode + (w->i_default_duration ? w->i_default_duration : i_last_delta)) /
                        (double)w->i_timecode_scale);
        uint32_t bits;
        memcpy(&bits, &duration, 4);
        uint8_t b[4];
        vesk_put_be32(b, bits);
        if (vesk_output_file_rewrite(&w->file, w->i_duration_offset, b, 4))
            ret = -1;
    }
    vesk_ebml_contexts_free(w);
    if (vesk_output_file_close(&w->file, !w->b_header_written))
        ret = -1;
    free(w);
    return ret;
}
