// EBML writer of the Matroska output: elements are built in growable buffers ("contexts") and
// finished top-level pieces go to the file.
#ifndef VESK_OUTPUT_EBML_H
#define VESK_OUTPUT_EBML_H

#include <cstdint>

#include "output/file.h"

struct vesk_ebml_writer_t;

typedef struct vesk_ebml_context_t
{
    struct vesk_ebml_context_t *next;
    struct vesk_ebml_context_t **prev;   // the link that points to this context
    struct vesk_ebml_context_t *parent;  // none for the root
    struct vesk_ebml_writer_t *writer;
    uint32_t id;                         // 0: the bytes go out without ID and size
    uint8_t *data;
    uint64_t length;
    uint64_t capacity;
} vesk_ebml_context_t;

typedef struct vesk_ebml_writer_t
{
    vesk_output_file_t file;
    uint64_t i_duration_offset;        // file offset of the Duration value
    vesk_ebml_context_t *root;         // header bytes and finished clusters on their way to the file
    vesk_ebml_context_t *cluster;      // the open cluster, none between clusters
    vesk_ebml_context_t *frame;        // data of the frame being built, none when no frame is open
    vesk_ebml_context_t *free_list;
    vesk_ebml_context_t *used_list;
    int64_t i_default_duration;        // ns, 0 = none
    int64_t i_timecode_scale;          // ns per tick
    int64_t i_cluster_timecode;        // ticks
    int64_t i_frame_timecode;          // ns
    int64_t i_max_timecode;            // ns, largest frame timecode so far
    int b_header_written;
    int b_frame_pending;               // the open frame has its timecode: it is written at the next start or close
    int b_any_frame;                   // a frame has been written
    int b_keyframe;
    int b_discardable;
} vesk_ebml_writer_t;

vesk_ebml_writer_t *vesk_ebml_writer_open(const char *psz_filename);
vesk_ebml_context_t *vesk_ebml_context_new(vesk_ebml_writer_t *w, vesk_ebml_context_t *parent, uint32_t id);
int vesk_ebml_append(vesk_ebml_context_t *c, const void *data, uint64_t size);
int vesk_ebml_put_id(vesk_ebml_context_t *c, uint32_t id);
// Size code of 1 to 8 bytes, the shortest that holds n; the all-ones value of a length means
// "unknown" and is never written. n must be below 2^56 - 1.
int vesk_ebml_put_size(vesk_ebml_context_t *c, uint64_t n);
int vesk_ebml_put_uint(vesk_ebml_context_t *c, uint32_t id, uint64_t value);
int vesk_ebml_put_string(vesk_ebml_context_t *c, uint32_t id, const char *text);
int vesk_ebml_put_binary(vesk_ebml_context_t *c, uint32_t id, const void *data, uint64_t size);
int vesk_ebml_put_float(vesk_ebml_context_t *c, uint32_t id, float value);
int vesk_ebml_flush_context(vesk_ebml_context_t *c);
int vesk_ebml_close_context(vesk_ebml_context_t *c, uint64_t *p_offset);
int vesk_ebml_write_header(vesk_ebml_writer_t *w, const char *writing_app, const char *codec_id,
                           const void *codec_private, int i_private_size, int64_t i_default_duration,
                           int64_t i_timecode_scale, int i_width, int i_height, int i_display_width,
                           int i_display_height, int i_display_unit);
int vesk_ebml_start_frame(vesk_ebml_writer_t *w);
int vesk_ebml_add_frame_data(vesk_ebml_writer_t *w, const void *data, int size);
int vesk_ebml_set_frame(vesk_ebml_writer_t *w, int64_t i_timecode, int b_keyframe, int b_discardable);
int vesk_ebml_flush_frame(vesk_ebml_writer_t *w);
int vesk_ebml_close_cluster(vesk_ebml_writer_t *w);
// Writes what is left, the Duration, closes the file and frees the writer; 0 or -1.
int vesk_ebml_writer_close(vesk_ebml_writer_t *w, int64_t i_last_delta);
void vesk_ebml_contexts_free(vesk_ebml_writer_t *w);

#endif
