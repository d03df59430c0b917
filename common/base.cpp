// Library utilities (stand-in until the utilities branch is merged).
#include "common/base.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "common/common.h"
#include "common/cpu.h"

void vesk_log_default(void *, int level, const char *fmt, va_list arg)
{
    static const char *const names[] = { "error", "warning", "info", "debug" };
    const char *name = level >= 0 && level <= 3 ? names[level] : "unknown";
    fprintf(stderr, "vesk [%s]: ", name);
    vfprintf(stderr, fmt, arg);
}

void vesk_log(vesk_encoder_t *h, int level, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    if (!h)
        vesk_log_default(nullptr, level, fmt, arg);
    else if (level <= h->param.log)
        h->param.log_callback(h->param.log_private, level, fmt, arg);
    va_end(arg);
}

void *vesk_malloc(int size)
{
    void *p = aligned_alloc(16, ((size_t)(size > 0 ? size : 0) + 15) & ~(size_t)15);
    if (!p)
        vesk_log(nullptr, VESK_LOG_ERROR, "malloc of size %d failed\n", size);
    return p;
}

void vesk_free(void *p) { free(p); }

char *vesk_read_file(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    char *buf = nullptr;
    long size = fseek(f, 0, SEEK_END) ? -1 : ftell(f);
    if (size > 0 && size < 0x7ffffff0 && !fseek(f, 0, SEEK_SET) && (buf = (char *)vesk_malloc((int)size + 2))) {
        size_t got = fread(buf, 1, (size_t)size, f);
        if (got != (size_t)size) {
            vesk_free(buf);
            buf = nullptr;
        } else {
            if (buf[size - 1] != '\n')
                buf[size++] = '\n';
            buf[size] = 0;
        }
    }
    fclose(f);
    return buf;
}

int vesk_cpu_count(void)
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof(set), &set) ? 1 : CPU_COUNT(&set);
}

void vesk_fraction_reduce(uint32_t *n, uint32_t *d)
{
    uint32_t a = *n, b = *d;
    if (!a || !b)
        return;
    while (b) {
        uint32_t c = a % b;
        a = b;
        b = c;
    }
    *n /= a;
    *d /= a;
}

uint32_t vesk_cpu_detect(void)
{
    return VESK_CPU_MMX | VESK_CPU_MMX2 | VESK_CPU_SSE | VESK_CPU_SSE2;
}

void vesk_param_default(vesk_param_t *p)
{
    memset(p, 0, sizeof(*p));
    p->cpu = vesk_cpu_detect();
    p->deterministic = 1;
    p->sync_lookahead = -1;
    p->csp = VESK_CSP_I420;
    p->level = -1;
    p->videoformat = 5;
    p->colorprim = p->transfer = p->colormatrix = 2;
    p->ref = 3;
    p->keyint = 250;
    p->scenecut = 40;
    p->bframes = 3;
    p->b_adapt = 1;
    p->b_pyramid = VESK_B_PYRAMID_NORMAL;
    p->deblock_enabled = 1;
    p->cabac = 1;
    memset(p->cqm4iy, 16, 16);
    memset(p->cqm4ic, 16, 16);
    memset(p->cqm4py, 16, 16);
    memset(p->cqm4pc, 16, 16);
    memset(p->cqm8i, 16, 64);
    memset(p->cqm8p, 16, 64);
    p->log_callback = vesk_log_default;
    p->log = VESK_LOG_INFO;
    p->analyse_intra = VESK_ANALYSE_I4X4 | VESK_ANALYSE_I8X8;
    p->analyse = 0x113;
    p->transform_8x8 = 1;
    p->weightp = 2;
    p->weightb = 1;
    p->direct = VESK_DIRECT_SPATIAL;
    p->me = VESK_ME_HEX;
    p->merange = 16;
    p->mvrange = -1;
    p->mvrange_thread = -1;
    p->subme = 7;
    p->chroma_me = 1;
    p->mixed_refs = 1;
    p->trellis = 1;
    p->fast_pskip = 1;
    p->dct_decimate = 1;
    p->psy_rd_strength = 1.0f;
    p->psy = 1;
    p->deadzone_inter = 21;
    p->deadzone_intra = 11;
    p->rc.rc_method = VESK_RC_CRF;
    p->rc.qp = 23;
    p->rc.qpmax = 51;
    p->rc.qpstep = 4;
    p->rc.crf = 23.0f;
    p->rc.ratetol = 1.0f;
    p->rc.vbv_init = 0.9f;
    p->rc.ipratio = 1.4f;
    p->rc.pbratio = 1.3f;
    p->rc.aq_mode = 1;
    p->rc.aq_strength = 1.0f;
    p->rc.mbtree = 1;
    p->rc.rc_lookahead = 40;
    p->rc.psz_stat_out = (char *)"vesk_2pass.log";
    p->rc.psz_stat_in = (char *)"vesk_2pass.log";
    p->rc.qcomp = 0.6f;
    p->rc.qblur = 0.5f;
    p->rc.cplxblur = 20.0f;
    p->repeat_headers = 1;
    p->annexb = 1;
    p->vfr_input = 1;
    p->fps_num = 25;
    p->fps_den = 1;
    p->top_field_first = 1;
}
