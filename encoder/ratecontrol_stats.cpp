// Zones, two-pass statistics and macroblock-tree files.
// Statistics files come from outside the encoder: every value read is range-checked, numbers are
// read and printed independently of the locale, and outputs are created exclusively under
// temporary names that take their final names only after a complete run.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base.h"
#include "common/cpu.h"
#include "common/log2exp2.h"
#include "common/param.h"
#include "encoder/ratecontrol.h"

char *vesk_strcat_alloc(const char *text, const char *suffix)
{
    size_t a = strlen(text), b = strlen(suffix);
    if (a + b + 1 > (size_t)INT_MAX)
        return nullptr;
    char *s = (char *)vesk_malloc((int)(a + b + 1));
    if (!s)
        return nullptr;
    memcpy(s, text, a);
    memcpy(s + a, suffix, b + 1);
    return s;
}

/****************************************************************************
 * Locale-independent number reading
 ****************************************************************************/

static void skip_blanks(const char *&p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
}

// A signed decimal integer that fits an int, after optional blanks; p moves past it.
static bool read_int(const char *&p, int &v)
{
    const char *s = p;
    skip_blanks(s);
    if (*s == '+')
        s++;
    long long x;
    const char *end = s + strlen(s);
    auto r = std::from_chars(s, end, x);
    if (r.ec != std::errc() || x < INT_MIN || x > INT_MAX)
        return false;
    v = (int)x;
    p = r.ptr;
    return true;
}

// A finite real after optional blanks; p moves past it.
// Reads straight into the width the value is kept in: the file's reals are single precision, and a
// detour through double could round a decimal differently.
template <class T>
static bool read_real(const char *&p, T &v)
{
    const char *s = p;
    skip_blanks(s);
    if (*s == '+')
        s++;
    const char *end = s + strlen(s);
    auto r = std::from_chars(s, end, v, std::chars_format::general);
    if (r.ec != std::errc() || !std::isfinite(v))
        return false;
    p = r.ptr;
    return true;
}

static bool read_literal(const char *&p, const char *lit)
{
    size_t n = strlen(lit);
    if (strncmp(p, lit, n))
        return false;
    p += n;
    return true;
}

// Blanks, then the literal.
static bool read_key(const char *&p, const char *key)
{
    const char *s = p;
    skip_blanks(s);
    if (!read_literal(s, key))
        return false;
    p = s;
    return true;
}

/****************************************************************************
 * Zones
 ****************************************************************************/

// The parser sets text options (file names, the zone text) to copies it makes. A zone's record
// is the library's own and is released with a plain free, and a zone never reopens files, so
// such a copy is released at once and the encoder's text stays in the record.
static void drop_zone_texts(vesk_param_t *zp, const vesk_param_t *base)
{
    char **mine[] = {&zp->cqmfile, &zp->dump_yuv, &zp->rc.psz_stat_out, &zp->rc.psz_stat_in, &zp->rc.zones};
    char *const theirs[] = {base->cqmfile, base->dump_yuv, base->rc.psz_stat_out, base->rc.psz_stat_in, base->rc.zones};
    for (int i = 0; i < 5; i++)
        if (*mine[i] != theirs[i]) {
            free(*mine[i]);  // from the runtime's string duplication
            *mine[i] = theirs[i];
        }
}

// One '/'-separated piece: "start,end[,q=qp|,b=factor][,name=value...]".
static int parse_zone(vesk_encoder_t *h, vesk_zone_t *z, char *piece)
{
    const char *p = piece;
    z->b_force_qp = 0;
    z->qp = 0;
    z->bitrate_factor = 1.0f;
    z->param = nullptr;
    if (!read_int(p, z->start_frame) || !read_literal(p, ",") || !read_int(p, z->end_frame)) {
        vesk_log(h, VESK_LOG_ERROR, "invalid zone: \"%s\"\n", piece);
        return -1;
    }
    const char *q = p;
    float factor;
    char kind = 0;  // 'q' or 'b' when the zone has one
    if (read_literal(q, ",q=") && read_int(q, z->qp)) {
        z->b_force_qp = 1;
        kind = 'q';
        p = q;
    } else if (q = p, read_literal(q, ",b=") && read_real(q, factor)) {
        z->bitrate_factor = factor;
        kind = 'b';
        p = q;
    }
    if (!*p)
        return 0;
    // q= and b= are the zone's own, not parameters: name what is wrong with a second one.
    for (const char *t = p; kind && *t;) {
        t += *t == ',';
        size_t n = strcspn(t, ",=");
        if (n == 1 && (*t == 'q' || *t == 'b')) {
            if (kind == *t)
                vesk_log(h, VESK_LOG_ERROR, "invalid zone: \"%s\": %c= given twice\n", piece, *t);
            else
                vesk_log(h, VESK_LOG_ERROR,
                         "invalid zone: \"%s\": a zone takes q= (a QP) or b= (a bitrate factor), not both\n", piece);
            return -1;
        }
        t += strcspn(t, ",");
    }

    z->param = (vesk_param_t *)vesk_malloc(sizeof(vesk_param_t));
    if (!z->param)
        return -1;
    memcpy(z->param, &h->param, sizeof(vesk_param_t));
    z->param->param_free = vesk_free;
    char *rest = piece + (p - piece);
    char *save = nullptr;
    for (char *tok = strtok_r(rest, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        char *value = strchr(tok, '=');
        if (value)
            *value++ = 0;
        int bad = vesk_param_parse(z->param, tok, value);
        drop_zone_texts(z->param, &h->param);
        if (bad) {
            vesk_log(h, VESK_LOG_ERROR, "invalid zone param: %s = %s\n", tok, value ? value : "(null)");
            return -1;
        }
    }
    return 0;
}

int vesk_rc_parse_zones(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    vesk_param_t *p = &h->param;
    char *text = vesk_strcat_alloc(p->rc.zones, "");
    if (!text)
        return -1;
    int count = 1;
    for (const char *c = text; *c; c++)
        count += *c == '/';
    vesk_zone_t *zones = (vesk_zone_t *)vesk_malloc((int)sizeof(vesk_zone_t) * count);
    if (!zones) {
        vesk_free(text);
        return -1;
    }
    memset(zones, 0, sizeof(vesk_zone_t) * count);
    rc->zone_list_parsed = zones;
    p->rc.zone_list = zones;
    p->rc.zone_count = count;

    int ret = 0;
    char *piece = text;
    for (int i = 0; i < count && !ret; i++) {
        char *next = strchr(piece, '/');
        if (next)
            *next++ = 0;
        ret = parse_zone(h, &zones[i], piece);
        piece = next;
    }
    vesk_free(text);
    return ret;
}

int vesk_rc_init_zones(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    vesk_param_t *p = &h->param;
    if (p->rc.zones && !p->rc.zone_count && vesk_rc_parse_zones(h) < 0)
        return -1;
    if (!p->rc.zone_count)
        return 0;

    for (int i = 0; i < p->rc.zone_count; i++) {
        const vesk_zone_t *z = &p->rc.zone_list[i];
        if (z->start_frame < 0 || z->end_frame < z->start_frame) {
            vesk_log(h, VESK_LOG_ERROR, "invalid zone: start=%d end=%d\n", z->start_frame, z->end_frame);
            return -1;
        }
        if (z->b_force_qp && (z->qp < 0 || z->qp > 51)) {
            vesk_log(h, VESK_LOG_ERROR, "invalid zone: q=%d is outside 0..51\n", z->qp);
            return -1;
        }
        // The factor multiplies the bitrate: it must be a positive, finite number.
        if (!z->b_force_qp && !(z->bitrate_factor > 0.0f && std::isfinite(z->bitrate_factor))) {
            vesk_log(h, VESK_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", z->bitrate_factor);
            return -1;
        }
    }

    rc->zone_total = p->rc.zone_count + 1;
    rc->zone_table = (vesk_zone_t *)vesk_malloc((int)sizeof(vesk_zone_t) * rc->zone_total);
    if (!rc->zone_table)
        return -1;
    // Teardown reads every entry, also after a failure below.
    memset(rc->zone_table, 0, sizeof(vesk_zone_t) * rc->zone_total);
    vesk_zone_t *def = &rc->zone_table[0];
    *def = {0, INT_MAX, 0, 0, 1.0f, nullptr};
    def->param = (vesk_param_t *)vesk_malloc(sizeof(vesk_param_t));
    if (!def->param)
        return -1;
    memcpy(def->param, &h->param, sizeof(vesk_param_t));
    for (int i = 0; i < p->rc.zone_count; i++) {
        rc->zone_table[i + 1] = p->rc.zone_list[i];
        if (!rc->zone_table[i + 1].param)
            rc->zone_table[i + 1].param = def->param;
    }
    return 0;
}

vesk_zone_t *vesk_rc_get_zone(vesk_encoder_t *h, int frame_num)
{
    vesk_ratecontrol_t *rc = h->rc;
    for (int i = rc->zone_total - 1; i >= 0; i--) {
        vesk_zone_t *z = &rc->zone_table[i];
        if (frame_num >= z->start_frame && frame_num <= z->end_frame)
            return z;
    }
    return nullptr;
}

/****************************************************************************
 * Reading the statistics
 ****************************************************************************/

// Position of " key" (or key at the start) inside the header, or null.
static const char *header_find(const char *header, const char *key)
{
    size_t n = strlen(key);
    for (const char *s = strstr(header, key); s; s = strstr(s + 1, key))
        if (s == header || s[-1] == ' ')
            return s + n;
    return nullptr;
}

static bool header_int(const char *header, const char *key, int &v)
{
    const char *s = header_find(header, key);
    return s && read_int(s, v);
}

// The options line of the first pass against this pass's settings.
static int check_header(vesk_encoder_t *h, const char *header, int *first_mb_count)
{
    vesk_param_t *p = &h->param;
    const char *s = header + strlen("#options:");
    int w, ht;
    if (!read_int(s, w) || !read_literal(s, "x") || !read_int(s, ht) || w <= 0 || ht <= 0) {
        vesk_log(h, VESK_LOG_ERROR, "resolution specified in stats file not valid\n");
        return -1;
    }
    if (p->rc.mbtree && (p->width != w || p->height != ht)) {
        vesk_log(h, VESK_LOG_ERROR, "MB-tree doesn't support different resolution than 1st pass (%dx%d vs %dx%d)\n",
                 p->width, p->height, w, ht);
        return -1;
    }
    // Room for field coding, which rounds the height to macroblock pairs.
    // In 64 bits: a size near the int limit must not overflow the rounding.
    *first_mb_count = (int)std::min<int64_t>(((int64_t)w + 15) / 16 * (((int64_t)ht + 31) / 32 * 2), INT_MAX);

    if ((s = header_find(header, "timebase="))) {
        int num, den;
        if (!read_int(s, num) || !read_literal(s, "/") || !read_int(s, den) || num < 0 || den < 0) {
            vesk_log(h, VESK_LOG_ERROR, "timebase specified in stats file not valid\n");
            return -1;
        }
        if ((uint32_t)num != p->timebase_num || (uint32_t)den != p->timebase_den) {
            vesk_log(h, VESK_LOG_ERROR, "timebase mismatch with 1st pass (%u/%u vs %u/%u)\n", p->timebase_num,
                     p->timebase_den, (uint32_t)num, (uint32_t)den);
            return -1;
        }
    }

    int v;
    if (header_int(header, "bitdepth=", v) && v != 8) {
        vesk_log(h, VESK_LOG_ERROR, "different bitdepth setting than first pass (%d vs %d)\n", 8, v);
        return -1;
    }
    const struct
    {
        const char *key, *name;
        int mine;
    } same[] = {
        {"weightp=", "weightp", std::max(p->weightp, 0)}, {"bframes=", "bframes", p->bframes},
        {"b_pyramid=", "b_pyramid", p->b_pyramid},        {"intra_refresh=", "intra_refresh", p->intra_refresh},
        {"open_gop=", "open_gop", p->open_gop},
    };
    for (const auto &k : same)
        if (header_int(header, k.key, v) && v != k.mine) {
            vesk_log(h, VESK_LOG_ERROR, "different %s setting than first pass (%d vs %d)\n", k.name, k.mine, v);
            return -1;
        }

    if ((s = header_find(header, "keyint="))) {
        char mine[32];
        if (p->keyint == 1 << 30)
            strcpy(mine, "infinite ");
        else
            snprintf(mine, sizeof(mine), "%d ", p->keyint);
        size_t n = strlen(mine);
        if (strncmp(s, mine, n)) {
            int theirs = (int)strcspn(s, " ");
            vesk_log(h, VESK_LOG_ERROR, "different keyint setting than first pass (%.*s vs %.*s)\n", (int)n - 1, mine,
                     theirs, s);
            return -1;
        }
    }

    const char *q = header_find(header, "qp=");
    if (q && q[0] == '0' && (q[1] == ' ' || !q[1]) && p->rc.rc_method == VESK_RC_ABR)
        vesk_log(h, VESK_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n");
    if (!header_find(header, "direct=3") && p->direct == 3) {
        vesk_log(h, VESK_LOG_WARNING, "direct=auto not used on the first pass\n");
        h->mb.b_direct_auto_write = 1;
        h->rc->b_direct_auto_afresh = 1;  // every slice header keeps the flag set (slice.cpp)
    }

    if (header_int(header, "b_adapt=", v) && v >= 0 && v <= 2)
        p->b_adapt = v;
    else if (p->bframes) {
        vesk_log(h, VESK_LOG_ERROR, "b_adapt method specified in stats file not valid\n");
        return -1;
    }

    if ((p->rc.mbtree || p->rc.vbv_bufsize) && header_int(header, "rc_lookahead=", v)) {
        // The same bounds as parameter validation gives the lookahead.
        float fps = p->fps_num && p->fps_den ? (float)p->fps_num / (float)p->fps_den : 25.0f;
        int maxrate = std::max(p->rc.bitrate, p->rc.vbv_maxrate);
        float bufsec = maxrate ? (float)p->rc.vbv_bufsize / (float)maxrate : 0.0f;
        float limit = std::max((float)p->keyint, bufsec * fps);
        v = vesk_clip3(v, 0, VESK_LOOKAHEAD_MAX);
        if ((float)v > limit)
            v = (int)limit;
        p->rc.rc_lookahead = v;
    }
    return 0;
}

static int slice_type_of(char letter, int *frame_type)
{
    switch (letter) {
    case 'I':
        *frame_type = VESK_TYPE_IDR;
        return VESK_SLICE_TYPE_I;
    case 'i':
        *frame_type = VESK_TYPE_I;
        return VESK_SLICE_TYPE_I;
    case 'P':
        *frame_type = VESK_TYPE_P;
        return VESK_SLICE_TYPE_P;
    case 'B':
        *frame_type = VESK_TYPE_BREF;
        return VESK_SLICE_TYPE_B;
    case 'b':
        *frame_type = VESK_TYPE_B;
        return VESK_SLICE_TYPE_B;
    default:
        return -1;
    }
}

// One entry (the text of its line, without the ';'). Returns the number of fields read (12 for a
// complete line) or -1 for a bad letter; *e the entry filled. Range errors count as missing fields.
static int parse_entry(const char *line, int mb_limit, vesk_ratecontrol_entry_t *e, int *frame)
{
    const char *p = line;
    int n = 0, out, v;
    float qp;
    char type;
    if (!read_key(p, "in:") || !read_int(p, *frame))
        return 0;
    n = 1;
    if (!read_key(p, "out:") || !read_int(p, out) || !read_key(p, "type:") || !*p)
        return n;
    type = *p++;
    if (slice_type_of(type, &e->frame_type) < 0)
        return -1;
    e->slice_type = slice_type_of(type, &e->frame_type);
    e->is_ref = type != 'b';
    n++;
    int *fields[] = {&e->duration, &e->cpb_duration};
    const char *keys[] = {"dur:", "cpbdur:"};
    for (int i = 0; i < 2; i++, n++)
        if (!read_key(p, keys[i]) || !read_int(p, *fields[i]) || *fields[i] < 1)
            return n;
    if (!read_key(p, "q:") || !read_real(p, qp) || qp < 0 || qp > 51)
        return n;
    e->first_qscale = vesk_qp2qscale(qp);
    n++;
    int *counts[] = {&e->tex_bits, &e->mv_bits, &e->misc_bits, &e->intra_mbs, &e->inter_mbs, &e->skip_mbs};
    const char *count_keys[] = {"tex:", "mv:", "misc:", "imb:", "pmb:", "smb:"};
    for (int i = 0; i < 6; i++, n++)
        if (!read_key(p, count_keys[i]) || !read_int(p, *counts[i]) || *counts[i] < 0)
            return n;
    if ((int64_t)e->intra_mbs + e->inter_mbs + e->skip_mbs > mb_limit)
        return n - 1;
    if (!read_key(p, "d:") || !*p || !strchr("st-", *p))
        return n;
    e->direct_mode = *p++;
    n++;

    // References: "ref:" then up to 16 counts, each followed by a blank.
    if (!read_key(p, "ref:"))
        return n - 1;
    e->ref_count = 0;
    while (e->ref_count < 16) {
        const char *q = p;
        if (!read_int(q, v))
            break;
        if (v < 0 || *q != ' ')
            return n - 1;
        e->ref_use[e->ref_count++] = v;
        p = q + 1;
    }

    e->weight_denom[0] = e->weight_denom[1] = -1;
    if (read_key(p, "w:")) {
        int w[8] = {}, k = 0;
        while (k < 8 && read_int(p, w[k])) {
            k++;
            if (!read_literal(p, ","))
                break;
        }
        bool ok = w[0] >= 0 && w[0] <= 7 && (k < 4 || (w[3] >= 0 && w[3] <= 7));
        for (int i = 0; i < k; i++)
            if (i != 0 && i != 3 && (w[i] < -128 || w[i] > 127))
                ok = false;
        if (k != 3 && k != 8)
            k = 0;
        else if (!ok)
            return n - 1;
        if (k) {
            e->weight_denom[0] = (int16_t)w[0];
            e->weights[0][0] = (int16_t)w[1];
            e->weights[0][1] = (int16_t)w[2];
        }
        if (k == 8) {
            e->weight_denom[1] = (int16_t)w[3];
            for (int i = 0; i < 2; i++) {
                e->weights[1 + i][0] = (int16_t)w[4 + 2 * i];
                e->weights[1 + i][1] = (int16_t)w[5 + 2 * i];
            }
        }
    }
    skip_blanks(p);
    if (*p)
        return n - 1;  // text the format does not hold
    return n;
}

int vesk_rc_stats_read(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    vesk_param_t *p = &h->param;
    if (!p->rc.psz_stat_in) {
        vesk_log(h, VESK_LOG_ERROR, "assertion failed in encoder/ratecontrol: h->param.rc.psz_stat_in\n");
        return -1;
    }
    char *text = vesk_read_file(p->rc.psz_stat_in);
    if (!text) {
        vesk_log(h, VESK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    if (p->rc.mbtree) {
        char *name = vesk_strcat_alloc(p->rc.psz_stat_in, ".mbtree");
        rc->mbtree_in = name ? fopen(name, "rb") : nullptr;
        vesk_free(name);
        if (!rc->mbtree_in) {
            vesk_log(h, VESK_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n");
            vesk_free(text);
            return -1;
        }
    }

    int ret = -1;
    char *body = text;
    int mb_limit = h->mb.i_mb_count;
    // Every first pass writes its options line first: a file without one is damaged or is no
    // statistics file, and nothing of it could be checked against this pass.
    if (strncmp(text, "#options:", 9)) {
        vesk_log(h, VESK_LOG_ERROR, "statistics are damaged: the #options line is missing\n");
        goto fail;
    }
    {
        char *nl = strchr(text, '\n');
        if (!nl)
            goto fail;
        *nl = 0;
        if (check_header(h, text, &mb_limit) < 0)
            goto fail;
        body = nl + 1;
    }

    {
        int num = 0;
        for (const char *c = body + (*body ? 1 : 0); *c; c++)
            num += *c == ';';
        if (!num) {
            vesk_log(h, VESK_LOG_ERROR, "empty stats file\n");
            goto fail;
        }
        if (p->frame_total > 0 && p->frame_total < num)
            vesk_log(h, VESK_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n", p->frame_total, num);
        if (p->frame_total > num) {
            vesk_log(h, VESK_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n", p->frame_total, num);
            goto fail;
        }
        if ((size_t)num > (size_t)INT_MAX / sizeof(vesk_ratecontrol_entry_t) / 2) {
            vesk_log(h, VESK_LOG_ERROR, "statistics are damaged: %d entries is more than a stream holds\n", num);
            goto fail;
        }
        rc->num_entries = num;
        rc->entries = (vesk_ratecontrol_entry_t *)vesk_malloc((int)sizeof(vesk_ratecontrol_entry_t) * num);
        if (!rc->entries)
            goto fail;
        memset(rc->entries, 0, sizeof(vesk_ratecontrol_entry_t) * num);
        for (int i = 0; i < num; i++) {
            vesk_ratecontrol_entry_t *e = &rc->entries[i];
            e->slice_type = VESK_SLICE_TYPE_P;
            e->first_qscale = e->new_qscale = vesk_qp2qscale(20);
            e->misc_bits = rc->mb_count + 10;
            e->chosen_qp = 0;
        }

        // Lines seen per frame number, to refuse a frame given twice.
        uint8_t *seen = (uint8_t *)vesk_malloc(num);
        if (!seen)
            goto fail;
        memset(seen, 0, num);
        char *line = body;
        for (int i = 0; i < num; i++) {
            char *end = strchr(line, ';');
            *end = 0;
            vesk_ratecontrol_entry_t parsed = {};
            int frame = -1;
            int e = parse_entry(line, mb_limit, &parsed, &frame);
            if (e >= 1 && (frame < 0 || frame >= num)) {
                vesk_log(h, VESK_LOG_ERROR, "bad frame number (%d) at stats line %d\n", frame, i);
                vesk_free(seen);
                goto fail;
            }
            if (e < 12) {
                vesk_log(h, VESK_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", i, e);
                vesk_free(seen);
                goto fail;
            }
            if (seen[frame]) {
                vesk_log(h, VESK_LOG_ERROR, "statistics are damaged at line %d: frame %d given twice\n", i, frame);
                vesk_free(seen);
                goto fail;
            }
            seen[frame] = 1;
            parsed.new_qscale = rc->entries[frame].new_qscale;
            parsed.chosen_qp = 0;
            rc->entries[frame] = parsed;
            line = end + 1;
        }
        vesk_free(seen);
        // What follows the last ';' is the start of an entry that was cut off.
        const char *rest = line;
        skip_blanks(rest);
        if (*rest) {
            vesk_log(h, VESK_LOG_ERROR, "statistics are damaged at line %d: truncated entry\n", num);
            goto fail;
        }
    }

    if (rc->mbtree_in) {
        // The file holds one record per reference frame: a mismatch fails now, not hours later.
        int64_t refs = 0;
        for (int i = 0; i < rc->num_entries; i++)
            refs += rc->entries[i].is_ref;
        int64_t expected = refs * (1 + 2 * (int64_t)h->mb.i_mb_count);
        struct stat st;
        if (fstat(fileno(rc->mbtree_in), &st) || !S_ISREG(st.st_mode) || st.st_size != expected) {
            vesk_log(h, VESK_LOG_ERROR,
                     "MB-tree stats file does not match the statistics (%lld bytes, expected %lld)\n",
                     (long long)(S_ISREG(st.st_mode) ? st.st_size : -1), (long long)expected);
            goto fail;
        }
    }
    ret = 0;
fail:
    vesk_free(text);
    return ret;
}

/****************************************************************************
 * Writing the statistics
 ****************************************************************************/

// The record that owns the files; thread contexts hold copies of its pointers.
static vesk_ratecontrol_t *stats_owner(vesk_encoder_t *h)
{
    return h->thread[0] && h->thread[0]->rc ? h->thread[0]->rc : h->rc;
}

// Creates `name` for writing, refusing to follow a link; a stale regular file is replaced.
static FILE *create_exclusive(vesk_encoder_t *h, const char *name)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE *f = fdopen(fd, "wb");
            if (!f) {
                close(fd);
                unlink(name);
            }
            return f;
        }
        struct stat st;
        if (errno != EEXIST || attempt || lstat(name, &st))
            return nullptr;
        if (!S_ISREG(st.st_mode)) {
            vesk_log(h, VESK_LOG_ERROR, "\"%s\" exists and is not a regular file\n", name);
            return nullptr;
        }
        if (unlink(name))
            return nullptr;
    }
    return nullptr;
}

// True when `name` exists (through links) as something other than a regular file: a device, a
// pipe or a directory, which the final rename would replace.
static bool exists_not_regular(const char *name)
{
    struct stat st;
    return !stat(name, &st) && !S_ISREG(st.st_mode);
}

int vesk_rc_stats_open_outputs(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    vesk_param_t *p = &h->param;
    // The final names are checked before anything is created, so that a refused run leaves nothing.
    const bool mbtree_out = p->rc.mbtree && !p->rc.b_stat_read;
    if (mbtree_out) {
        rc->mbtree_out_name = vesk_strcat_alloc(p->rc.psz_stat_out, ".mbtree");
        if (!rc->mbtree_out_name)
            return -1;
    }
    for (const char *name : {(const char *)p->rc.psz_stat_out, (const char *)rc->mbtree_out_name})
        if (name && exists_not_regular(name)) {
            vesk_log(h, VESK_LOG_ERROR, "\"%s\" exists and is not a regular file\n", name);
            return -1;
        }
    rc->stats_out_temp_name = vesk_strcat_alloc(p->rc.psz_stat_out, ".temp");
    if (!rc->stats_out_temp_name)
        return -1;
    rc->stats_out = create_exclusive(h, rc->stats_out_temp_name);
    if (!rc->stats_out) {
        vesk_log(h, VESK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    if (char *opts = vesk_param_options_string(h, 1)) {
        if (fprintf(rc->stats_out, "#options: %s\n", opts) < 0)
            rc->b_stats_write_error = 1;
        vesk_free(opts);
    } else
        rc->b_stats_write_error = 1;  // a later pass refuses a file without its options line
    if (mbtree_out) {
        rc->mbtree_out_temp_name = vesk_strcat_alloc(p->rc.psz_stat_out, ".mbtree.temp");
        if (!rc->mbtree_out_temp_name)
            return -1;
        rc->mbtree_out = create_exclusive(h, rc->mbtree_out_temp_name);
        if (!rc->mbtree_out) {
            vesk_log(h, VESK_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n");
            return -1;
        }
    }
    return 0;
}

static int write_failed(vesk_encoder_t *h)
{
    stats_owner(h)->b_stats_write_error = 1;
    vesk_log(h, VESK_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n");
    return -1;
}

int vesk_rc_stats_write_entry(vesk_encoder_t *h, const vesk_ratecontrol_entry_t *e, int in, int out, char type,
                              float qp)
{
    vesk_ratecontrol_t *rc = h->rc;
    char q[64] = "0.00";
    // Only what the reader takes: a quantiser of 0..51 (a NaN becomes 0).
    qp = qp > 0 ? std::min(qp, 51.0f) : 0.0f;
    auto r = std::to_chars(q, q + sizeof(q) - 1, qp, std::chars_format::fixed, 2);
    if (r.ec == std::errc())
        *r.ptr = 0;
    char line[1024];  // the longest line the int fields allow is well below this
    int n =
        snprintf(line, sizeof(line),
                 "in:%d out:%d type:%c dur:%d cpbdur:%d q:%s tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c ref:", in,
                 out, type, e->duration, e->cpb_duration, q, e->tex_bits, e->mv_bits, e->misc_bits, e->intra_mbs,
                 e->inter_mbs, e->skip_mbs, e->direct_mode);
    for (int i = 0; i < std::min(e->ref_count, 16); i++)
        n += snprintf(line + n, sizeof(line) - n, "%d ", e->ref_use[i]);
    if (e->weight_denom[0] >= 0) {
        n += snprintf(line + n, sizeof(line) - n, "w:%d,%d,%d", e->weight_denom[0], e->weights[0][0], e->weights[0][1]);
        if (e->weight_denom[1] >= 0)
            n += snprintf(line + n, sizeof(line) - n, ",%d,%d,%d,%d,%d\n", e->weight_denom[1], e->weights[1][0],
                          e->weights[1][1], e->weights[2][0], e->weights[2][1]);
        else
            n += snprintf(line + n, sizeof(line) - n, "\n");
    }
    n += snprintf(line + n, sizeof(line) - n, ";\n");
    if (!rc->stats_out || fwrite(line, 1, n, rc->stats_out) != (size_t)n)
        return write_failed(h);
    return 0;
}

int vesk_rc_mbtree_write(vesk_encoder_t *h, int slice_type, const float *qp_offset)
{
    vesk_ratecontrol_t *rc = h->rc;
    uint8_t *buf = (uint8_t *)rc->mbtree_buf[0];
    for (int i = 0; i < h->mb.i_mb_count; i++) {
        // Offsets x 256 in 8.8 fixed point, kept inside int16.
        float v = vesk_clip3(qp_offset[i] * 256.0f, -32768.0f, 32767.0f);
        int16_t fixed = (int16_t)v;
        buf[2 * i] = (uint8_t)((uint16_t)fixed >> 8);
        buf[2 * i + 1] = (uint8_t)fixed;
    }
    uint8_t type = (uint8_t)slice_type;
    if (!rc->mbtree_out || fwrite(&type, 1, 1, rc->mbtree_out) != 1 ||
        fwrite(buf, 2, h->mb.i_mb_count, rc->mbtree_out) != (size_t)h->mb.i_mb_count)
        return write_failed(h);
    return 0;
}

// Flushes and closes one output; a failure of either marks the statistics as incomplete.
static void close_output(vesk_ratecontrol_t *rc, FILE *f, bool *regular)
{
    struct stat st;
    *regular = fstat(fileno(f), &st) || S_ISREG(st.st_mode);
    if (fflush(f) || ferror(f))
        rc->b_stats_write_error = 1;
    if (fclose(f))
        rc->b_stats_write_error = 1;
}

// Both outputs are closed before either is renamed, so that a failure of one keeps both under
// their temporary names: a final statistics file never pairs with a macroblock-tree file of
// another run. They take their final names only after a complete run, each in one rename that
// replaces the earlier file (never a delete first); the macroblock-tree file goes first, and the
// statistics follow only when it did.
void vesk_rc_stats_close_outputs(vesk_encoder_t *h)
{
    vesk_ratecontrol_t *rc = h->rc;
    struct output_t
    {
        FILE *f;
        const char *temp, *final_name;
        bool regular;
    } outputs[2] = {{rc->mbtree_out, rc->mbtree_out_temp_name, rc->mbtree_out_name, true},
                    {rc->stats_out, rc->stats_out_temp_name, h->param.rc.psz_stat_out, true}};
    for (output_t &o : outputs)
        if (o.f)
            close_output(rc, o.f, &o.regular);
    bool renamed = true;
    for (const output_t &o : outputs) {
        if (!o.f)
            continue;
        if (rc->b_stats_write_error)
            vesk_log(h, VESK_LOG_WARNING, "statistics could not be written completely; left in \"%s\"\n", o.temp);
        else if (!o.regular)
            continue;
        else if (h->i_frame < rc->num_entries)
            vesk_log(h, VESK_LOG_WARNING, "encode ended before the statistics it read; new statistics left in \"%s\"\n",
                     o.temp);
        else if (!renamed)
            vesk_log(h, VESK_LOG_WARNING, "statistics left in \"%s\" beside the macroblock-tree file\n", o.temp);
        else if (exists_not_regular(o.final_name)) {
            // Made since the open: a rename would replace it.
            vesk_log(h, VESK_LOG_ERROR, "\"%s\" exists and is not a regular file; statistics left in \"%s\"\n",
                     o.final_name, o.temp);
            renamed = false;
        } else if (rename(o.temp, o.final_name)) {
            vesk_log(h, VESK_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", o.temp, o.final_name);
            renamed = false;
        }
    }
    rc->stats_out = rc->mbtree_out = nullptr;
    vesk_free(rc->stats_out_temp_name);
    vesk_free(rc->mbtree_out_temp_name);
    vesk_free(rc->mbtree_out_name);
    rc->stats_out_temp_name = rc->mbtree_out_temp_name = rc->mbtree_out_name = nullptr;
}

/****************************************************************************
 * Macroblock-tree records and weights of the statistics
 ****************************************************************************/

int vesk_macroblock_tree_read(vesk_encoder_t *h, vesk_frame_t *frame, const float *quant_offsets)
{
    vesk_ratecontrol_t *rc = h->rc;
    // A frame past the statistics has no record: it is treated as a non-reference.
    const vesk_ratecontrol_entry_t *e =
        frame->i_frame >= 0 && frame->i_frame < rc->num_entries ? &rc->entries[frame->i_frame] : nullptr;
    if (!e || !e->is_ref) {
        vesk_adaptive_quant_frame(h, frame, quant_offsets);
        return 0;
    }
    const int slice_type = e->slice_type;
    const int n = h->mb.i_mb_count;
    if (rc->mbtree_buf_pos < 0) {
        for (;;) {
            rc->mbtree_buf_pos++;
            uint8_t type;
            if (fread(&type, 1, 1, rc->mbtree_in) != 1 ||
                fread(rc->mbtree_buf[rc->mbtree_buf_pos], 2, n, rc->mbtree_in) != (size_t)n) {
                vesk_log(h, VESK_LOG_ERROR, "Incomplete MB-tree stats file.\n");
                return -1;
            }
            if (type == slice_type)
                break;
            if (rc->mbtree_buf_pos == 1 || !rc->mbtree_buf[1]) {
                vesk_log(h, VESK_LOG_ERROR, "MB-tree frametype %d doesn't match actual frametype %d.\n", type,
                         slice_type);
                return -1;
            }
        }
    }
    const uint8_t *buf = (const uint8_t *)rc->mbtree_buf[rc->mbtree_buf_pos];
    for (int i = 0; i < n; i++) {
        int16_t fixed = (int16_t)(uint16_t)(buf[2 * i] << 8 | buf[2 * i + 1]);
        frame->f_qp_offset[i] = fixed * (1.0f / 256.0f);
        if (h->frames.b_have_lowres)
            frame->i_inv_qscale_factor[i] = vesk_exp2fix8(frame->f_qp_offset[i]);
    }
    rc->mbtree_buf_pos--;
    return 0;
}

void vesk_rc_stats_fallback(vesk_encoder_t *h, int p_frames, double p_qp_sum)
{
    vesk_param_t *p = &h->param;
    const int qp = p_frames ? (int)(p_qp_sum / p_frames + 1) : 24;
    int qp_const[3];
    qp_const[VESK_SLICE_TYPE_P] = vesk_clip3(qp, 0, 51);
    qp_const[VESK_SLICE_TYPE_I] = vesk_clip3((int)(vesk_qscale2qp(vesk_qp2qscale(qp) / fabs(p->rc.ipratio)) + 0.5), 0, 51);
    qp_const[VESK_SLICE_TYPE_B] = vesk_clip3((int)(vesk_qscale2qp(vesk_qp2qscale(qp) * fabs(p->rc.pbratio)) + 0.5), 0, 51);
    vesk_log(h, VESK_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", h->rc->num_entries);
    vesk_log(h, VESK_LOG_ERROR, "continuing anyway, at constant QP=%d\n", qp);
    if (p->b_adapt)
        vesk_log(h, VESK_LOG_ERROR, "disabling adaptive B-frames\n");
    // Every context, the first included, whichever frame thread runs the lookahead now. The rate
    // control records are read only at frame start and end, on this thread; the parameters of a
    // context whose job is still running are read by that job, and it takes them from the context
    // before it at its next turn.
    for (int i = 0; i < std::max(p->threads, 1); i++) {
        vesk_encoder_t *t = h->thread[i] ? h->thread[i] : h;
        if (!t->rc)
            continue;
        t->rc->is_abr = 0;
        t->rc->is_2pass = 0;
        memcpy(t->rc->qp_const, qp_const, sizeof(qp_const));
        if (t != h && t->b_thread_active)
            continue;
        vesk_param_t *tp = &t->param;
        tp->rc.qp = qp;
        tp->rc.rc_method = VESK_RC_CQP;
        tp->rc.b_stat_read = 0;
        tp->b_adapt = 0;
        tp->scenecut = 0;
        tp->rc.mbtree = 0;
        if (tp->bframes > 1)
            tp->bframes = 1;
    }
}

int vesk_ratecontrol_slice_type(vesk_encoder_t *h, int n)
{
    if (!h->param.rc.b_stat_read)
        return 0;
    vesk_ratecontrol_t *rc = h->rc;
    if (n >= 0 && n < rc->num_entries)
        return rc->entries[n].frame_type;
    vesk_rc_stats_fallback(h, h->stat.i_frame_count[VESK_SLICE_TYPE_P], h->stat.f_frame_qp[VESK_SLICE_TYPE_P]);
    return 0;
}

void vesk_ratecontrol_set_weights(vesk_encoder_t *h, vesk_frame_t *frame)
{
    vesk_ratecontrol_t *rc = h->rc;
    if (h->param.weightp <= 0 || frame->i_frame < 0 || frame->i_frame >= rc->num_entries)
        return;
    const vesk_ratecontrol_entry_t *e = &rc->entries[frame->i_frame];
    for (int plane = 0; plane < 3; plane++) {
        int denom = e->weight_denom[plane ? 1 : 0];
        if (denom < 0)
            continue;
        vesk_weight_t *w = &frame->weight[0][plane];
        w->i_scale = e->weights[plane][0];
        w->i_denom = denom;
        w->i_offset = e->weights[plane][1];
        h->mc_functions.weight_setup(&h->mc_functions, w);
    }
}

int vesk_ratecontrol_reorder_references(vesk_encoder_t *h)
{
    const vesk_ratecontrol_entry_t *e = h->rc->cur_entry;
    if (!e || e->ref_count != h->i_ref0)
        return -1;
    const int n = h->i_ref0;
    vesk_frame_t *frames[16];
    int use[16];
    vesk_weight_t weights[16][3];
    memcpy(frames, h->fref0, sizeof(frames));
    memcpy(use, e->ref_use, sizeof(use));
    memcpy(weights, h->fenc->weight, sizeof(weights));
    memset(&h->fenc->weight[1][0], 0, sizeof(vesk_weight_t) * 15 * 3);
    // Index 0 stays; the others follow the first pass's use counts, most used first, each with
    // its weights (and the blind duplicate's index with it).
    const int blind = h->i_blind_duplicate;
    for (int ref = 1; ref < n; ref++) {
        int best = 1;
        for (int i = 2; i < n; i++)
            if (use[i] > use[best])
                best = i;
        use[best] = -1;
        h->fref0[ref] = frames[best];
        memcpy(h->fenc->weight[ref], weights[best], sizeof(weights[best]));
        if (best == blind)
            h->i_blind_duplicate = ref;
    }
    return 0;
}
