// ISO base media file writer of the MP4 output: one AVC video track, the samples in one mdat
// written as they come, the movie box after it at close.
#ifndef VESK_OUTPUT_ISOM_H
#define VESK_OUTPUT_ISOM_H

#include <cstddef>
#include <cstdint>

// Where the file goes: appends, and rewrites of bytes already written (the mdat header).
typedef struct vesk_isom_sink_t
{
    void *opaque;
    int (*write)(void *opaque, const void *data, size_t size);
    int (*rewrite)(void *opaque, uint64_t offset, const void *data, size_t size);
} vesk_isom_sink_t;

typedef struct vesk_isom_sample_t
{
    uint64_t i_offset;      // in the file
    int64_t i_dts;          // track time scale; the first sample's is the origin
    int32_t i_cts_offset;   // composition time minus decoding time
    uint32_t i_size;
    int b_sync;
} vesk_isom_sample_t;

typedef struct vesk_isom_writer_t
{
    vesk_isom_sink_t sink;
    uint64_t i_position;       // bytes written
    uint64_t i_mdat_start;     // the 16 bytes that become the mdat header
    vesk_isom_sample_t *samples;
    uint32_t i_samples;
    uint64_t i_samples_capacity;  // bytes
    int64_t i_last_duration;      // of the last sample, 0 = that of the sample before
    int b_failed;

    // The track, set before close.
    uint32_t i_timescale;
    int i_width, i_height;                       // visual size of the sample description
    uint32_t i_layout_width, i_layout_height;    // track header size, 16.16 fixed point
    uint32_t i_sar_width, i_sar_height;          // pixel aspect ratio, 0 = none
    uint8_t *p_avc_record;
    int i_avc_record_size;
    uint32_t i_buffer_size, i_max_bitrate, i_avg_bitrate;  // bitrate record
    int b_edit;
    uint64_t i_edit_duration;   // movie time scale
    int64_t i_edit_media_time;  // track time scale
    uint8_t i_visual_profile_level;
} vesk_isom_writer_t;

// Writes the file type (major brand "avc1", version 0) and the place of the mdat header. 0 or -1.
int vesk_isom_writer_open(vesk_isom_writer_t *w, const vesk_isom_sink_t *sink);
// Keeps a copy of the AVC decoder configuration record. 0 or -1.
int vesk_isom_set_avc_record(vesk_isom_writer_t *w, const uint8_t *record, int size);
// Writes the sample's bytes into the mdat and keeps its timing. DTS must increase. 0 or -1.
int vesk_isom_add_sample(vesk_isom_writer_t *w, const uint8_t *data, uint32_t size, int64_t i_dts,
                         int32_t i_cts_offset, int b_sync);
// The track's duration: the last DTS (from the first) plus the last sample's duration.
uint64_t vesk_isom_media_duration(const vesk_isom_writer_t *w);
// Completes the mdat header (64-bit once the data passes 4 GiB), writes the movie box and
// frees what the writer holds. The movie time scale is the track's. 0 or -1.
int vesk_isom_writer_close(vesk_isom_writer_t *w);
// Frees what the writer holds without writing.
void vesk_isom_writer_free(vesk_isom_writer_t *w);

#endif
