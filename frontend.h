// Helpers shared by every part of the front end: its log level and log lines.
#ifndef VESK_FRONTEND_H
#define VESK_FRONTEND_H

#include <cstdarg>

// Process-wide log level of the front end, -1 (none) .. 3 (debug).
extern int vesk_frontend_log_level;

// "%s [%s]: " with the module and level names, then the message, on standard error,
// when the level is at or below vesk_frontend_log_level.
void vesk_frontend_log(const char *name, int i_level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// vesk_frontend_log at level error; returns -1, for the failure paths that end with it.
int vesk_frontend_error(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The message alone on standard error, under the same level rule.
void vesk_frontend_print(int i_level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Sets the terminal window title (the console title of the progress line) with the
// standard escape sequence, when standard error is a terminal; does nothing otherwise.
void vesk_frontend_set_title(const char *title);

#endif
