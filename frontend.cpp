// Log lines of the front end.
#include "frontend.h"

#include <cstdio>
#include <unistd.h>

#include "vesk.h"

// Writes the front end's messages to standard error and drops those above this level. The two
// logging functions share log_line, which adds the module and level names; vesk_frontend_print
// makes the same test itself and writes the bare text.
int vesk_frontend_log_level = VESK_LOG_INFO;

// Adds no newline, so the message has to bring its own. The caller starts and ends arg, which is
// used up here and must not be read again without a new va_start.
static void log_line(const char *name, int i_level, const char *fmt, va_list arg)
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
    // One line at a time, also when the read-ahead worker logs.
    flockfile(stderr);
    fprintf(stderr, "%s [%s]: ", name, s_level);
    vfprintf(stderr, fmt, arg);
    funlockfile(stderr);
}

void vesk_frontend_log(const char *name, int i_level, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    log_line(name, i_level, fmt, arg);
    va_end(arg);
}

int vesk_frontend_error(const char *name, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    log_line(name, VESK_LOG_ERROR, fmt, arg);
    va_end(arg);
    return -1;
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
