// Timecode input: timestamps from a timecode file (v1: frame ranges with rates, v2: one time per
// frame) in a time base chosen, unless one is given, so that every frame time is exact.
#include "input/timecode.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

#include "frontend.h"

namespace {

constexpr uint64_t TIMEBASE_LIMIT = 1ULL << 32;  // both parts of an H.264 time base lie below it
constexpr int LINE_SIZE = 256;
constexpr double RATE_PRECISION = 5e-6;
// The rate search gives up after this many multiples of the numerator. Rates of one frame a
// second or more end within 100001; only rates below one frame in 100 seconds may need more.
constexpr uint64_t RATE_SEARCH_STEPS = 1ULL << 26;
// Frames of a v1 table over an input of unknown length: about 26 days at 30 frames a second.
constexpr int64_t V1_TABLE_MAX = 1 << 26;
// Timestamps are signed 64-bit: a scaled time must stay below this.
constexpr double PTS_LIMIT = 9223372036854775807.0;

struct timecode_hnd_t
{
    vesk_input_t input;
    vesk_input_handle_t hin;
    int b_auto_timebase_num;
    int b_auto_timebase_den;
    uint64_t timebase_num;
    uint64_t timebase_den;
    int64_t stored_pts_num;
    int64_t *pts;
    double assume_fps;     // for frames past the table
    double last_timecode;  // seconds, the time of frame last_frame
    int64_t last_frame;
};

struct tc_file_t
{
    FILE *f;
    int line;  // number of the last line read, the header being line 1
    char buf[LINE_SIZE];
};

// Reads the next line into the buffer: 1, 0 at the end of the file, -1 (logged) for a line that
// does not fit the buffer.
int read_line(tc_file_t *tf)
{
    if (!fgets(tf->buf, LINE_SIZE, tf->f))
        return 0;
    tf->line++;
    size_t len = strlen(tf->buf);
    if (len == LINE_SIZE - 1 && tf->buf[len - 1] != '\n') {
        int c = fgetc(tf->f);
        if (c != '\n' && c != EOF)
            return vesk_frontend_error("timecode", "tcfile line %d is longer than %d characters\n", tf->line,
                                       LINE_SIZE - 1);
    }
    return 1;
}

int is_comment(const char *line)
{
    return line[0] == '\n' || line[0] == '\r' || line[0] == '#';
}

// The line without its line end, for messages.
const char *line_text(tc_file_t *tf)
{
    tf->buf[strcspn(tf->buf, "\r\n")] = 0;
    return tf->buf;
}

// A decimal number that may be followed by more text: 1 with the value (saturated at the largest
// value), 0 when there is no number.
int read_u64(const char **p, uint64_t *value)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(*p, &end, 10);
    if (end == *p)
        return 0;
    *value = errno == ERANGE ? UINT64_MAX : v;
    *p = end;
    return 1;
}

// "num/den", "num" or neither: how many of the two numbers the text gives.
int read_timebase(const char *text, uint64_t *num, uint64_t *den)
{
    if (!text || !read_u64(&text, num))
        return 0;
    if (*text != '/')
        return 1;
    text++;
    return read_u64(&text, den) ? 2 : 1;
}

uint64_t lcm(uint64_t a, uint64_t b)
{
    return a / std::gcd(a, b) * b;
}

// The first multiple f of the numerator for which d = round(s × f) × e, truncated, gives d / f
// within the precision of the rate. 0 with both, -1 when d reaches 2^32 or the search its bound.
int search_rate(uint64_t num, double fps, uint64_t *d_out, uint64_t *f_out)
{
    double s, e;
    vesk_decimal_split(fps, &s, &e);
    for (uint64_t k = 1; k <= RATE_SEARCH_STEPS; k++) {
        uint64_t f = k * num;
        double d = round(s * (double)f) * e;
        if (!(d < (double)TIMEBASE_LIMIT))
            return -1;
        uint64_t di = (uint64_t)d;
        if (fabs((double)di / ((double)f * e) - s) < RATE_PRECISION) {
            *d_out = di;
            *f_out = f;
            return 0;
        }
    }
    return -1;
}

// Folds a rate's denominator into an automatic time-base denominator.
void fold_denominator(timecode_hnd_t *h, uint64_t d)
{
    h->timebase_den = h->timebase_den ? lcm(h->timebase_den, d) : d;
    if (h->timebase_den >= TIMEBASE_LIMIT)
        h->b_auto_timebase_den = 0;
}

// The rate as the time base's numerator can express it exactly; -1 when it cannot.
double correct_fps(timecode_hnd_t *h, double fps)
{
    uint64_t d, f;
    if (search_rate(h->timebase_num, fps, &d, &f)) {
        vesk_frontend_error("timecode", "tcfile fps correction failed.\n"
                            "                  Specify an appropriate timebase manually or remake tcfile.\n");
        return -1;
    }
    if (h->b_auto_timebase_den)
        fold_denominator(h, d);
    return (double)d / (double)f;
}

// Time base in nanoseconds: the greatest common divisor of the frame durations; 0 or -1.
int auto_timebase(timecode_hnd_t *h, const std::vector<double> &rates)
{
    uint64_t num = 0;
    for (double r : rates) {
        double s, e;
        vesk_decimal_split(r, &s, &e);
        double ns = round(1e9 / s) / e;
        if (!(ns >= 1) || !(ns < 18446744073709551616.0)) {
            num = 0;
            break;
        }
        num = std::gcd(num, (uint64_t)ns);
    }
    if (!num || num >= TIMEBASE_LIMIT)
        return vesk_frontend_error("timecode", "automatic timebase generation failed.\n"
                                   "                  Specify timebase manually.\n");
    h->timebase_den = 1000000000;
    h->timebase_num = num;
    return 0;
}

// A rate as the nanosecond time base of auto_timebase keeps it.
double nanosecond_rate(double r)
{
    double s, e;
    vesk_decimal_split(r, &s, &e);
    return 1e9 / round(1e9 / s) * e;
}

int valid_rate(double r)
{
    return r > 0 && std::isfinite(r);
}

struct range_t
{
    int64_t start, end;
    double fps;
};

// Frame times of a v1 file: every frame lasts 1 / rate of the last range that holds it, or
// 1 / assumed rate outside the ranges.
void v1_times(const std::vector<range_t> &ranges, const std::vector<double> &rates, double assume, double *times,
              int64_t count)
{
    times[0] = 0;
    int64_t n = 1;  // next frame to time; frame n - 1 is the one whose duration applies
    for (size_t i = 0; i < ranges.size(); i++) {
        for (; n <= ranges[i].start && n < count; n++)
            times[n] = times[n - 1] + 1 / assume;
        n = ranges[i].start + 1;  // a range over frames already timed starts again from its start
        for (; n <= ranges[i].end + 1 && n < count; n++)
            times[n] = times[n - 1] + 1 / rates[i];
    }
    for (; n < count; n++)
        times[n] = times[n - 1] + 1 / assume;
}

int parse_v1(timecode_hnd_t *h, tc_file_t *tf, std::vector<double> &times, int64_t input_frames)
{
    int r;
    while ((r = read_line(tf)) == 1 && is_comment(tf->buf))
        ;
    if (r < 0)
        return -1;
    double assume = 0;
    if (!r || (sscanf(tf->buf, "assume %lf", &assume) != 1 && sscanf(tf->buf, "Assume %lf", &assume) != 1))
        return vesk_frontend_error("timecode", "tcfile parsing error: assumed fps not found\n");
    if (!valid_rate(assume))
        return vesk_frontend_error("timecode", "invalid assumed fps %.6f\n", assume);

    std::vector<range_t> ranges;
    int64_t count = -1;  // from a TDecimate line
    while ((r = read_line(tf)) == 1) {
        int64_t last;
        if (is_comment(tf->buf)) {
            if (sscanf(tf->buf, "# TDecimate Mode 3:  Last Frame = %" SCNd64, &last) == 1) {
                if (last < 0 || last >= INT_MAX)
                    return vesk_frontend_error("timecode", "invalid input tcfile at line %d: %s\n", tf->line,
                                               line_text(tf));
                count = last + 1;
            }
            continue;
        }
        range_t rg;
        if (sscanf(tf->buf, "%" SCNd64 ",%" SCNd64 ",%lf", &rg.start, &rg.end, &rg.fps) != 3)
            return vesk_frontend_error("timecode", "invalid input tcfile\n");
        int64_t prev_start = ranges.empty() ? -1 : ranges.back().start;
        int64_t prev_end = ranges.empty() ? -1 : ranges.back().end;
        // Frame numbers stay below INT_MAX so that the frame count fits a frame number.
        if (rg.start > rg.end || rg.start <= prev_start || rg.end <= prev_end || rg.end >= INT_MAX ||
            !valid_rate(rg.fps))
            return vesk_frontend_error("timecode", "invalid input tcfile at line %d: %s\n", tf->line, line_text(tf));
        ranges.push_back(rg);
    }
    if (r < 0)
        return -1;
    if (count < 0)
        count = ranges.empty() ? 1 : ranges.back().end + 1;
    // Frames past the input's end are never asked for. For an input of unknown length the table
    // is bounded, so that a range to frame 2^31 does not ask for gigabytes.
    if (input_frames > 0 && count > input_frames)
        count = input_frames;
    else if (input_frames <= 0 && count > V1_TABLE_MAX)
        return vesk_frontend_error("timecode",
                                   "input tcfile covers %" PRId64 " frames, more than the %" PRId64
                                   " an input of unknown length can be timed for\n",
                                   count, V1_TABLE_MAX);

    // The assumed rate (kept last) is corrected first, then each range's in order.
    std::vector<double> raw_rates;
    for (const range_t &rg : ranges)
        raw_rates.push_back(rg.fps);
    raw_rates.push_back(assume);
    std::vector<double> rates(raw_rates.size());
    rates.back() = correct_fps(h, assume);
    if (rates.back() < 0)
        return -1;
    for (size_t i = 0; i < ranges.size(); i++)
        if ((rates[i] = correct_fps(h, raw_rates[i])) < 0)
            return -1;
    // One time past the table: the last frame lasts as its range says, not as the assumed rate.
    times.resize((size_t)count + 1);
    v1_times(ranges, rates, rates.back(), times.data(), count + 1);

    if (h->b_auto_timebase_num && !h->b_auto_timebase_den) {
        if (auto_timebase(h, raw_rates))
            return -1;
        for (size_t i = 0; i < rates.size(); i++)
            rates[i] = nanosecond_rate(raw_rates[i]);
        v1_times(ranges, rates, rates.back(), times.data(), count + 1);
    }
    h->assume_fps = rates.back();
    return 0;
}

int parse_v2(timecode_hnd_t *h, tc_file_t *tf, std::vector<double> &times, const vesk_stream_info_t *info)
{
    long start = ftell(tf->f);
    int first_line = tf->line;
    size_t count = 0;
    int r;
    while ((r = read_line(tf)) == 1)
        count += !is_comment(tf->buf);
    if (r < 0)
        return -1;
    if (!count)
        return vesk_frontend_error("timecode", "input tcfile doesn't have any timecodes!\n");
    if (start < 0 || fseek(tf->f, start, SEEK_SET))
        return vesk_frontend_error("timecode", "cannot read the timecode file again\n");
    tf->line = first_line;

    times.resize(count);
    for (size_t i = 0; i < count;) {
        if (read_line(tf) != 1)
            return vesk_frontend_error("timecode", "invalid input tcfile for frame %zu\n", i);
        if (is_comment(tf->buf))
            continue;
        double ms;
        if (sscanf(tf->buf, "%lf", &ms) != 1 || !std::isfinite(ms))
            return vesk_frontend_error("timecode", "invalid input tcfile for frame %zu\n", i);
        times[i] = ms * 0.001;
        // Each time lies after the one before, by a step whose rate is a number.
        if (i && (!(times[i] > times[i - 1]) || !valid_rate(1 / (times[i] - times[i - 1]))))
            return vesk_frontend_error("timecode", "invalid input tcfile for frame %zu\n", i);
        i++;
    }

    if (count == 1) {
        // A given denominator stays: only an automatic one follows the stream's rate.
        if (h->b_auto_timebase_den)
            h->timebase_den = (uint32_t)info->i_fps_num;
        h->assume_fps = (double)info->i_fps_num / info->i_fps_den;
        if (!valid_rate(h->assume_fps))
            return vesk_frontend_error("timecode", "invalid assumed fps %.6f\n", h->assume_fps);
        return 0;
    }
    if (h->b_auto_timebase_den) {
        std::vector<double> rates(count - 1);
        for (size_t i = 0; i + 1 < count; i++) {
            rates[i] = 1 / (times[i + 1] - times[i]);
            // Once the denominator is no longer automatic, further searches change nothing.
            if (!h->b_auto_timebase_den)
                continue;
            uint64_t d, f;
            if (search_rate(h->timebase_num, rates[i], &d, &f)) {
                h->timebase_den = TIMEBASE_LIMIT;
                h->b_auto_timebase_den = 0;
            } else
                fold_denominator(h, d);
        }
        if (h->b_auto_timebase_num && !h->b_auto_timebase_den && auto_timebase(h, rates))
            return -1;
    }
    h->assume_fps = 1 / (times[count - 1] - times[count - 2]);
    return 0;
}

// Reduces or checks the time base, then turns the times of the first `count` frames into
// timestamps; a time after them is where the frames past the table go on from. 0 or -1.
int make_timestamps(timecode_hnd_t *h, const std::vector<double> &times, size_t count)
{
    if (h->b_auto_timebase_num || h->b_auto_timebase_den) {
        uint64_t g = std::gcd(h->timebase_num, h->timebase_den);
        if (g) {
            h->timebase_num /= g;
            h->timebase_den /= g;
        }
        vesk_frontend_log("timecode", VESK_LOG_INFO, "automatic timebase generation %" PRIu64 "/%" PRIu64 "\n",
                          h->timebase_num, h->timebase_den);
    }
    if (!h->timebase_num || h->timebase_num >= TIMEBASE_LIMIT || !h->timebase_den ||
        h->timebase_den >= TIMEBASE_LIMIT)
        return vesk_frontend_error("timecode", "automatic timebase generation failed.\n"
                                   "                  Specify an appropriate timebase manually.\n");

    h->stored_pts_num = (int64_t)count;
    h->pts = (int64_t *)malloc(count * sizeof(int64_t));
    if (!h->pts)
        return vesk_frontend_error("timecode", "malloc failed\n");
    const double scale = (double)h->timebase_den / (double)h->timebase_num;
    h->pts[0] = 0;
    for (size_t i = 1; i < count; i++) {
        double v = times[i] * scale + 0.5;
        if (!(fabs(v) < PTS_LIMIT))
            return vesk_frontend_error("timecode", "timecode for frame %zu does not fit the timestamp range\n", i);
        h->pts[i] = (int64_t)v;
        if (h->pts[i] <= h->pts[i - 1])
            return vesk_frontend_error("timecode", "invalid timebase or timecode for frame %zu\n", i);
    }
    h->last_frame = (int64_t)(times.size() > count ? count : count - 1);
    h->last_timecode = times[(size_t)h->last_frame];
    return 0;
}

// Timestamp of frame n: the table's, else extrapolated at the assumed rate from the last time,
// which an updating call moves to frame n. 0 or -1 (logged) for a timestamp out of range.
int frame_pts(timecode_hnd_t *h, int64_t n, int b_updating, int64_t *pts)
{
    if (n < h->stored_pts_num) {
        *pts = h->pts[n];
        return 0;
    }
    if (b_updating && h->pts) {
        vesk_frontend_log("timecode", VESK_LOG_INFO,
                          "input timecode file missing data for frame %" PRId64 " and later\n"
                          "                 assuming constant fps %.6f\n",
                          n, h->assume_fps);
        free(h->pts);
        h->pts = nullptr;
        h->stored_pts_num = 0;
    }
    // One step per frame, so that frames passed over keep their place in time.
    double t = h->last_timecode;
    int64_t frame = h->last_frame;
    for (; frame < n; frame++)
        t += 1 / h->assume_fps;
    if (b_updating) {
        h->last_timecode = t;
        h->last_frame = frame;
    }
    double v = t * ((double)h->timebase_den / (double)h->timebase_num) + 0.5;
    if (!(fabs(v) < PTS_LIMIT))
        return vesk_frontend_error("timecode", "timestamp of frame %" PRId64 " does not fit the timestamp range\n", n);
    *pts = (int64_t)v;
    return 0;
}

void free_handle(timecode_hnd_t *h)
{
    free(h->pts);
    delete h;
}

}  // namespace

void vesk_decimal_split(double x, double *significand, double *exponent)
{
    *exponent = pow(10, floor(log10(x)));
    *significand = x / *exponent;
}

int vesk_timecode_open(const char *psz_filename, vesk_input_handle_t *p_handle, vesk_stream_info_t *info,
                       vesk_input_opt_t *opt)
{
    timecode_hnd_t *h = new (std::nothrow) timecode_hnd_t();
    if (!h)
        return vesk_frontend_error("timecode", "malloc failed\n");
    h->input = vesk_active_input;
    h->hin = *p_handle;
    vesk_timecode_input.alloc_picture = vesk_active_input.alloc_picture;
    vesk_timecode_input.clean_picture = vesk_active_input.clean_picture;

    uint64_t num = 0, den = 0;
    int given = read_timebase(opt->p_timebase, &num, &den);
    if ((given >= 1 && num >= TIMEBASE_LIMIT) || (given == 2 && den >= TIMEBASE_LIMIT)) {
        free_handle(h);
        return vesk_frontend_error("timecode", "timebase you specified exceeds H.264 maximum\n");
    }
    h->b_auto_timebase_num = given < 1;
    h->b_auto_timebase_den = given < 2;
    h->timebase_num = h->b_auto_timebase_num ? (uint64_t)(uint32_t)info->i_fps_den : num;
    h->timebase_den = h->b_auto_timebase_den ? 0 : den;
    // Every rate is searched as multiples of the numerator: 0 would never end the search.
    if (!h->timebase_num) {
        free_handle(h);
        return vesk_frontend_error("timecode", "timebase numerator must be above 0\n");
    }

    tc_file_t tf = {};
    tf.f = fopen(psz_filename, "rb");
    if (!tf.f) {
        free_handle(h);
        return vesk_frontend_error("timecode", "can't open `%s'\n", psz_filename);
    }
    int ret = -1, version = 0;
    std::vector<double> times;
    if (!vesk_file_is_regular(tf.f))
        vesk_frontend_error("timecode", "tcfile input incompatible with non-regular file `%s'\n", psz_filename);
    else if (read_line(&tf) < 0)
        ;
    else if ((sscanf(tf.buf, "# timecode format v%d", &version) != 1 &&
              sscanf(tf.buf, "# timestamp format v%d", &version) != 1) || (version != 1 && version != 2))
        vesk_frontend_error("timecode", "unsupported timecode format\n");
    else {
        // The tables grow with the file and its frame ranges: running out of memory is an error.
        try {
            if (version == 1 ? !parse_v1(h, &tf, times, info->i_frame_count) : !parse_v2(h, &tf, times, info))
                ret = make_timestamps(h, times, version == 1 ? times.size() - 1 : times.size());
        } catch (const std::bad_alloc &) {
            vesk_frontend_error("timecode", "malloc failed\n");
        }
    }
    fclose(tf.f);
    if (ret) {
        free_handle(h);
        return -1;
    }
    info->b_vfr = 1;
    info->i_timebase_num = (int)(uint32_t)h->timebase_num;
    info->i_timebase_den = (int)(uint32_t)h->timebase_den;
    *p_handle = h;
    return 0;
}

static int vesk_timecode_read_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle, int i_frame)
{
    timecode_hnd_t *h = (timecode_hnd_t *)handle;
    int ret = h->input.read_frame(pic, h->hin, i_frame);
    // A frame that was not read gets no timestamp, so the end of the input moves nothing on.
    if (ret)
        return ret;
    int64_t pts, next;
    if (frame_pts(h, i_frame, 1, &pts) || frame_pts(h, (int64_t)i_frame + 1, 0, &next)) {
        vesk_frontend_input_failed = 1;
        return -1;
    }
    pic->i_pts = pts;
    pic->i_duration = next - pts;
    return 0;
}

static int vesk_timecode_release_frame(vesk_input_picture_t *pic, vesk_input_handle_t handle)
{
    timecode_hnd_t *h = (timecode_hnd_t *)handle;
    return h->input.release_frame ? h->input.release_frame(pic, h->hin) : 0;
}

static int vesk_timecode_close(vesk_input_handle_t handle)
{
    timecode_hnd_t *h = (timecode_hnd_t *)handle;
    h->input.close(h->hin);
    free_handle(h);
    return 0;
}

vesk_input_t vesk_timecode_input = {vesk_timecode_open, nullptr, vesk_timecode_read_frame, vesk_timecode_release_frame,
                                    nullptr, vesk_timecode_close};
