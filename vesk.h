/* vesk: H.264/MPEG-4 AVC encoder library, public interface. */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The encoder handle; its layout is private to the library. */
typedef struct vesk_encoder_t vesk_encoder_t;

/* CPU capability flags of vesk_param_t.cpu */
#define VESK_CPU_CACHE32         0x0000001
#define VESK_CPU_CACHE64         0x0000002
#define VESK_CPU_ALTIVEC         0x0000004
#define VESK_CPU_MMX             0x0000008
#define VESK_CPU_MMX2            0x0000010
#define VESK_CPU_SSE             0x0000020
#define VESK_CPU_SSE2            0x0000040
#define VESK_CPU_SSE2_SLOW       0x0000080
#define VESK_CPU_SSE2_FAST       0x0000100
#define VESK_CPU_SSE3            0x0000200
#define VESK_CPU_SSSE3           0x0000400
#define VESK_CPU_FAST_SHUFFLE    0x0000800
#define VESK_CPU_SLOW_MOD4_STACK 0x0001000
#define VESK_CPU_SSE4            0x0002000
#define VESK_CPU_SSE42           0x0004000
#define VESK_CPU_SSE_MISALIGN    0x0008000
#define VESK_CPU_LZCNT           0x0010000
#define VESK_CPU_ARMV6           0x0020000
#define VESK_CPU_NEON            0x0040000
#define VESK_CPU_FAST_NEON_MRC   0x0080000
#define VESK_CPU_SLOW_CTZ        0x0100000
#define VESK_CPU_SLOW_ATOM       0x0200000

/* Partitions tried by analysis (analyse_intra, analyse) */
#define VESK_ANALYSE_I4X4        0x0001
#define VESK_ANALYSE_I8X8        0x0002
#define VESK_ANALYSE_P8X8        0x0010
#define VESK_ANALYSE_P4X4        0x0020
#define VESK_ANALYSE_B8X8        0x0100

/* Direct prediction modes (direct) */
#define VESK_DIRECT_NONE         0
#define VESK_DIRECT_SPATIAL      1
#define VESK_DIRECT_TEMPORAL     2
#define VESK_DIRECT_AUTO         3

/* Integer-pel search methods (me) */
#define VESK_ME_DIA              0
#define VESK_ME_HEX              1
#define VESK_ME_UMH              2
#define VESK_ME_ESA              3
#define VESK_ME_TESA             4

/* Rate-control methods (rc.rc_method) */
#define VESK_RC_CQP              0
#define VESK_RC_CRF              1
#define VESK_RC_ABR              2

/* B-pyramid modes (b_pyramid) */
#define VESK_B_PYRAMID_NONE      0
#define VESK_B_PYRAMID_STRICT    1
#define VESK_B_PYRAMID_NORMAL    2

/* Log levels (log and the level of log_callback) */
#define VESK_LOG_NONE          (-1)
#define VESK_LOG_ERROR           0
#define VESK_LOG_WARNING         1
#define VESK_LOG_INFO            2
#define VESK_LOG_DEBUG           3

/* Colourspaces of pictures: the kind in the low byte, flags above it */
#define VESK_CSP_I420            0x0001
#define VESK_CSP_YV12            0x0002
#define VESK_CSP_NV12            0x0003
#define VESK_CSP_VFLIP           0x1000  /* planes stored bottom row first */
#define VESK_CSP_HIGH_DEPTH      0x2000  /* 16-bit samples */

/* Picture types (vesk_picture_t.i_type) */
#define VESK_TYPE_AUTO           0x0000  /* the encoder decides */
#define VESK_TYPE_IDR            0x0001
#define VESK_TYPE_I              0x0002
#define VESK_TYPE_P              0x0003
#define VESK_TYPE_BREF           0x0004  /* B picture used as reference */
#define VESK_TYPE_B              0x0005
#define VESK_TYPE_KEYFRAME       0x0006  /* IDR, or I with open GOPs */

/* Picture structures (vesk_picture_t.i_pic_struct): H.264 pic_struct plus one */
#define VESK_PIC_STRUCT_AUTO              0
#define VESK_PIC_STRUCT_PROGRESSIVE       1
#define VESK_PIC_STRUCT_TOP               2
#define VESK_PIC_STRUCT_BOTTOM            3
#define VESK_PIC_STRUCT_TOP_BOTTOM        4
#define VESK_PIC_STRUCT_BOTTOM_TOP        5
#define VESK_PIC_STRUCT_TOP_BOTTOM_TOP    6
#define VESK_PIC_STRUCT_BOTTOM_TOP_BOTTOM 7
#define VESK_PIC_STRUCT_DOUBLE            8
#define VESK_PIC_STRUCT_TRIPLE            9

/* One NAL unit: the raw payload until packed, the packed unit afterwards. */
typedef struct vesk_nal_t
{
    int i_ref_idc;        /* nal_ref_idc 0..3 */
    int i_type;           /* nal_unit_type */
    int b_long_startcode; /* 4-byte start code (else 3 bytes), Annex B only */
    int i_first_mb;       /* first macroblock of a slice NAL */
    int i_last_mb;        /* last macroblock of a slice NAL */
    int i_payload;        /* bytes of the payload, or of the packed unit */
    uint8_t *p_payload;
} vesk_nal_t;

struct vesk_param_t;

/* One rate-control zone. */
typedef struct vesk_zone_t
{
    int start_frame, end_frame;  /* input frame numbers, inclusive */
    int b_force_qp;              /* 1: force qp; 0: scale the bitrate */
    int qp;
    float bitrate_factor;
    struct vesk_param_t *param;  /* parameters inside the zone, or null */
} vesk_zone_t;

/* The parameter set of an encoder. Field order and widths are part of the interface. */
typedef struct vesk_param_t
{
    /* CPU and threads */
    uint32_t cpu;
    int threads;              /* 0 = automatic */
    int sliced_threads;
    int deterministic;
    int sync_lookahead;       /* -1 automatic, 0 no lookahead thread */

    /* Video properties */
    int width;
    int height;
    int csp;
    int level;                /* level_idc; -1 = chosen by the encoder */
    int frame_total;
    int nal_hrd;              /* 0 none, 1 vbr, 2 cbr */

    /* Video usability information */
    int sar_height;
    int sar_width;
    int overscan;             /* 0 undef, 1 show, 2 crop */
    int videoformat;
    int fullrange;
    int colorprim;
    int transfer;
    int colormatrix;
    int chromaloc;

    /* Bitstream */
    int ref;
    int dpb_size;
    int keyint;               /* 1073741824 = infinite */
    int min_keyint;           /* 0 = automatic */
    int scenecut;
    int intra_refresh;
    int bframes;
    int b_adapt;
    int b_bias;
    int b_pyramid;
    int open_gop;             /* 0 none, 1 normal, 2 bluray */
    int deblock_enabled;
    int deblock_alpha;
    int deblock_beta;
    int cabac;
    int cabac_idc;
    int interlaced;
    int constrained_intra;
    int cqm_preset;           /* 0 flat, 1 jvt, 2 custom */
    char *cqmfile;
    uint8_t cqm4iy[16];       /* matrices row by row */
    uint8_t cqm4ic[16];
    uint8_t cqm4py[16];
    uint8_t cqm4pc[16];
    uint8_t cqm8i[64];
    uint8_t cqm8p[64];

    /* Logging and debugging */
    void (*log_callback)(void *p_private, int i_level, const char *psz_fmt, va_list arg);
    void *log_private;
    int log;                  /* highest level printed */
    char *dump_yuv;

    /* Analysis */
    uint32_t analyse_intra;
    uint32_t analyse;
    int transform_8x8;
    int weightp;
    int weightb;
    int direct;
    int chroma_qp_offset;
    int me;
    int merange;
    int mvrange;
    int mvrange_thread;
    int subme;
    int chroma_me;
    int mixed_refs;
    int trellis;
    int fast_pskip;
    int dct_decimate;
    int nr;
    float psy_rd_strength;
    float psy_trellis_strength;
    int psy;
    int deadzone_inter;
    int deadzone_intra;
    int psnr;
    int ssim;

    /* Rate control */
    struct
    {
        int rc_method;
        int qp;
        int qpmin;
        int qpmax;
        int qpstep;
        int bitrate;          /* kbit/s */
        float crf;
        float crf_max;
        float ratetol;
        int vbv_maxrate;      /* kbit/s */
        int vbv_bufsize;      /* kbit */
        float vbv_init;
        float ipratio;
        float pbratio;
        int aq_mode;
        float aq_strength;
        int mbtree;
        int rc_lookahead;
        int b_stat_write;
        char *psz_stat_out;
        int b_stat_read;
        char *psz_stat_in;
        float qcomp;
        float qblur;
        float cplxblur;
        vesk_zone_t *zone_list;
        int zone_count;
        char *zones;
    } rc;

    /* Cropping, muxing and timing */
    uint32_t crop_left;
    uint32_t crop_top;
    uint32_t crop_right;
    uint32_t crop_bottom;
    int aud;
    int repeat_headers;
    int annexb;
    int sps_id;
    int vfr_input;
    int pulldown;
    uint32_t fps_num;
    uint32_t fps_den;
    uint32_t timebase_num;    /* 0 = derived at validation */
    uint32_t timebase_den;
    int top_field_first;
    int pic_struct;
    int fake_interlaced;
    int slice_max_size;       /* bytes; 0 = no limit */
    int slice_max_mbs;
    int slices;

    /* Called with the record's own address once the encoder no longer needs it. */
    void (*param_free)(void *);
    /* Called with each finished (raw, unpacked) NAL unit. */
    void (*nal_callback)(vesk_encoder_t *h, vesk_nal_t *nal);
} vesk_param_t;

typedef struct vesk_image_t
{
    int i_csp;                /* colourspace with flags */
    int i_plane;              /* 2 or 3 */
    int i_stride[4];          /* bytes */
    uint8_t *plane[4];
} vesk_image_t;

typedef struct vesk_image_properties_t
{
    /* One quantiser offset per macroblock in raster order, or null. */
    float *quant_offsets;
    /* Releases quant_offsets once used; null = the caller keeps them. */
    void (*quant_offsets_free)(void *);
} vesk_image_properties_t;

/* HRD timing of a coded picture, in seconds. */
typedef struct vesk_hrd_t
{
    double cpb_initial_arrival_time;
    double cpb_final_arrival_time;
    double cpb_removal_time;
    double dpb_output_time;
} vesk_hrd_t;

typedef struct vesk_sei_payload_t
{
    int payload_size;         /* bytes */
    int payload_type;         /* SEI payload type */
    uint8_t *payload;
} vesk_sei_payload_t;

typedef struct vesk_sei_t
{
    int num_payloads;
    vesk_sei_payload_t *payloads;
    /* Called on each payload's bytes once written, then on the payload array; null = the caller keeps them. */
    void (*sei_free)(void *);
} vesk_sei_t;

typedef struct vesk_picture_t
{
    int i_type;               /* in: forced type or VESK_TYPE_AUTO; out: the type coded */
    int i_qpplus1;            /* in: forced quantiser plus one, 0 = none */
    int i_pic_struct;
    int b_keyframe;           /* out */
    int64_t i_pts;
    int64_t i_dts;            /* out */
    vesk_param_t *param;      /* in: parameters from this picture on, or null */
    vesk_image_t img;
    vesk_image_properties_t prop;
    vesk_hrd_t hrd_timing;    /* out */
    vesk_sei_t extra_sei;     /* in */
} vesk_picture_t;

/* Parameter set */
void vesk_param_default(vesk_param_t *param);
int  vesk_param_default_preset(vesk_param_t *param, const char *preset, const char *tune);
int  vesk_param_parse(vesk_param_t *param, const char *name, const char *value);
void vesk_param_apply_fast_first_pass(vesk_param_t *param);
int  vesk_param_apply_profile(vesk_param_t *param, const char *profile);

/* Pictures */
void vesk_picture_init(vesk_picture_t *pic);
int  vesk_picture_alloc(vesk_picture_t *pic, int i_csp, int i_width, int i_height);
void vesk_picture_clean(vesk_picture_t *pic);

/* Encoder */
vesk_encoder_t *vesk_encoder_open(vesk_param_t *param);
void vesk_encoder_parameters(vesk_encoder_t *h, vesk_param_t *param);
int  vesk_encoder_headers(vesk_encoder_t *h, vesk_nal_t **pp_nal, int *pi_nal);
int  vesk_encoder_encode(vesk_encoder_t *h, vesk_nal_t **pp_nal, int *pi_nal,
                         vesk_picture_t *pic_in, vesk_picture_t *pic_out);
int  vesk_encoder_delayed_frames(vesk_encoder_t *h);
int  vesk_encoder_maximum_delayed_frames(vesk_encoder_t *h);
int  vesk_encoder_reconfigure(vesk_encoder_t *h, vesk_param_t *param);
void vesk_encoder_request_intra_refresh(vesk_encoder_t *h);
int  vesk_encoder_invalidate_reference(vesk_encoder_t *h, int64_t pts);
void vesk_encoder_close(vesk_encoder_t *h);

/* Utilities */
void   *vesk_malloc(int size);
void    vesk_free(void *p);
int64_t vesk_time_us(void);
int     vesk_cpu_count(void);
void    vesk_fraction_reduce(uint32_t *n, uint32_t *d);
void    vesk_fraction_reduce64(uint64_t *n, uint64_t *d);

/* Level limits (H.264 Table A-1 and clause A.3), one row per level_idc in table order,
 * ended by a row of zeros. The front end reads max_dpb_bytes to derive a reference count. */
typedef struct vesk_level_t
{
    int level_idc;
    int max_mb_rate;          /* macroblocks per second */
    int max_frame_mbs;
    int max_dpb_bytes;
    int max_bitrate;          /* kbit/s */
    int max_cpb;              /* kbit */
    int max_mv_range;         /* largest vertical vector component, pixels */
    int max_mvs_per_2mb;
    int slice_rate;
    int min_cr;
    int bipred_8x8_only;
    int direct_8x8_required;
    int frame_only;
} vesk_level_t;

extern const vesk_level_t vesk_levels[];

#ifdef __cplusplus
}
#endif

#endif
