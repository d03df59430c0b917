// Log lines of the front end.
#include "frontend.h"

#include <cstdio>
#include <unistd.h>

#include "vesk.h"

int vesk_frontend_log_level = VESK_LOG_INFO;

void vesk_frontend_log(const char *name, int i_level, const char *fmt, ...)
{
    if (i_level > vesk_frontend_log_level)
        return;
    const char *s_level;
    switch (i_level) {
    case VESK_LOG_ERROR:   s_level = "error"; break;
    case VESK_LOG_WARNING: s_level = "warning"; break;
    case VESK_LOG_INFO:    s_level = "info"; break;
    case VESK_LOG_DEBUG:   s_level = "debug"; break;
    default:               s_level = "unknown"; break;
    }
    fprintf(stderr, "%s [%s]: ", name, s_level);
    va_list arg;
    va_start(arg, fmt);
    vfprintf(stderr, fmt, arg);
    va_end(arg);
}

void vesk_frontend_print(int i_level, const char *fmt, ...)
{
    if (i_level > vesk_frontend_log_level)
        return;
    va_list arg;
    va_start(arg, fmt);
    vfprintf(stderr, fmt, arg);
    va_end(arg);
}

void vesk_frontend_set_title(const char *title)
{
    if (!isatty(STDERR_FILENO))
        return;
    // OSC 0: set icon name and window title; BEL ends it.
    fprintf(stderr, "\033]0;%s\007", title);
}
