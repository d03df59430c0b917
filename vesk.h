/* vesk: H.264/MPEG-4 AVC encoder library, public interface. */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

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


/* Stand-in declarations until the full public interface lands (replaced on merge). */
#define VESK_CSP_I420 1
#define VESK_CSP_YV12 2
#define VESK_CSP_NV12 3

#define VESK_LOG_NONE    (-1)
#define VESK_LOG_ERROR   0
#define VESK_LOG_WARNING 1
#define VESK_LOG_INFO    2
#define VESK_LOG_DEBUG   3

#define VESK_RC_CQP 0
#define VESK_RC_CRF 1
#define VESK_RC_ABR 2

#define VESK_ANALYSE_I4X4 0x0001
#define VESK_ANALYSE_I8X8 0x0002
#define VESK_ANALYSE_P8X8 0x0010
#define VESK_ANALYSE_P4X4 0x0020
#define VESK_ANALYSE_B8X8 0x0100

#define VESK_ME_DIA  0
#define VESK_ME_HEX  1
#define VESK_ME_UMH  2
#define VESK_ME_ESA  3
#define VESK_ME_TESA 4

#define VESK_DIRECT_NONE     0
#define VESK_DIRECT_SPATIAL  1
#define VESK_DIRECT_TEMPORAL 2
#define VESK_DIRECT_AUTO     3

#define VESK_B_PYRAMID_NONE   0
#define VESK_B_PYRAMID_STRICT 1
#define VESK_B_PYRAMID_NORMAL 2

#define VESK_CQM_FLAT   0
#define VESK_CQM_JVT    1
#define VESK_CQM_CUSTOM 2

#define VESK_KEYINT_MAX_INFINITE (1 << 30)

typedef struct vesk_encoder_t vesk_encoder_t;

typedef struct vesk_nal_t
{
    int i_ref_idc;
    int i_type;
    int b_long_startcode;
    int i_first_mb;
    int i_last_mb;
    int i_payload;
    uint8_t *p_payload;
} vesk_nal_t;

typedef struct vesk_zone_t vesk_zone_t;

typedef struct vesk_param_t
{
    unsigned int cpu;
    int threads;
    int sliced_threads;
    int deterministic;
    int sync_lookahead;

    int width, height;
    int csp;
    int level;
    int frame_total;
    int nal_hrd;

    int sar_height, sar_width;
    int overscan;
    int videoformat;
    int fullrange;
    int colorprim;
    int transfer;
    int colormatrix;
    int chromaloc;

    int ref;
    int dpb_size;
    int keyint;
    int min_keyint;
    int scenecut;
    int intra_refresh;
    int bframes;
    int b_adapt;
    int b_bias;
    int b_pyramid;
    int open_gop;
    int deblock_enabled;
    int deblock_alpha;
    int deblock_beta;
    int cabac;
    int cabac_idc;
    int interlaced;
    int constrained_intra;
    int cqm_preset;
    char *cqmfile;
    uint8_t cqm4iy[16], cqm4ic[16], cqm4py[16], cqm4pc[16];
    uint8_t cqm8i[64], cqm8p[64];

    void (*log_callback)(void *, int, const char *, va_list);
    void *log_private;
    int log;
    char *dump_yuv;

    unsigned int analyse_intra;
    unsigned int analyse;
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

    struct
    {
        int rc_method;
        int qp;
        int qpmin;
        int qpmax;
        int qpstep;
        int bitrate;
        float crf;
        float crf_max;
        float ratetol;
        int vbv_maxrate;
        int vbv_bufsize;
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

    unsigned int crop_left, crop_top, crop_right, crop_bottom;
    int aud;
    int repeat_headers;
    int annexb;
    int sps_id;
    int vfr_input;
    int pulldown;
    unsigned int fps_num, fps_den;
    unsigned int timebase_num, timebase_den;
    int top_field_first;
    int pic_struct;
    int fake_interlaced;
    int slice_max_size;
    int slice_max_mbs;
    int slices;
    void (*param_free)(void *);
    void (*nal_callback)(vesk_encoder_t *, vesk_nal_t *);
} vesk_param_t;

void vesk_param_default(vesk_param_t *param);

#ifdef __cplusplus
}
#endif

#endif
