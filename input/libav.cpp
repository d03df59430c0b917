// FFmpeg's log lines in the front end's log, and the count of the errors among them.
#ifdef VESK_HAVE_FFMPEG
#include "input/libav.h"

#include <atomic>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

#include "frontend.h"
#include "input/input.h"
#include "vesk.h"

namespace {

// FFmpeg calls its log callback from whichever thread logs, decoder threads among them.
std::atomic<const char *> log_module{"lavf"};
std::atomic<int> log_errors{0};

void log_line(void *ctx, int level, const char *fmt, va_list arg)
{
    int our_level;
    if (level <= AV_LOG_ERROR)
        our_level = VESK_LOG_WARNING;
    else if (level <= AV_LOG_WARNING)
        our_level = VESK_LOG_DEBUG;
    else
        return;
    const AVClass *cls = ctx ? *(const AVClass **)ctx : nullptr;
    // Damage is what the demuxers, parsers and decoders complain of.
    AVClassCategory category = !cls ? AV_CLASS_CATEGORY_NA : cls->get_category ? cls->get_category(ctx) : cls->category;
    if (level <= AV_LOG_ERROR && (category == AV_CLASS_CATEGORY_DEMUXER || category == AV_CLASS_CATEGORY_DECODER ||
                                  category == AV_CLASS_CATEGORY_INPUT || category == AV_CLASS_CATEGORY_BITSTREAM_FILTER))
        log_errors.fetch_add(1, std::memory_order_relaxed);
    if (our_level > vesk_frontend_log_level)
        return;
    char text[512];
    int n = vsnprintf(text, sizeof(text), fmt, arg);
    if (n <= 0)
        return;
    // One line per message, whatever pieces FFmpeg sends.
    size_t len = (size_t)n < sizeof(text) ? (size_t)n : sizeof(text) - 1;
    const char *end = text[len - 1] == '\n' ? "" : "\n";
    const char *item = cls && cls->item_name ? cls->item_name(ctx) : nullptr;
    vesk_frontend_log(log_module.load(), our_level, "%s%s%s%s", item ? item : "", item ? ": " : "", text, end);
}

}  // namespace

void vesk_libav_log_attach(const char *module)
{
    log_module.store(module);
    av_log_set_callback(log_line);
}

int vesk_libav_errors(void)
{
    return log_errors.load(std::memory_order_relaxed);
}

void vesk_libav_damage_init(vesk_libav_damage_t *d)
{
    d->errors = vesk_libav_errors();
    d->last_frame = -1;
}

void vesk_libav_check_damage(vesk_libav_damage_t *d, const char *module, int frame, int b_flagged)
{
    int errors = vesk_libav_errors();
    if ((b_flagged || errors != d->errors) && frame != d->last_frame) {
        // FFmpeg's complaints come while the damaged data is read or decoded, a few frames before
        // the frame that holds it comes out in display order; the decoder's flags name that frame.
        if (b_flagged)
            vesk_frontend_log(module, VESK_LOG_WARNING, "frame %d is damaged (decoded with errors)\n", frame);
        else
            vesk_frontend_log(module, VESK_LOG_WARNING, "damaged input met while reading frame %d\n", frame);
        vesk_frontend_input_failed = 1;
        d->last_frame = frame;
    }
    d->errors = errors;
}
#endif
