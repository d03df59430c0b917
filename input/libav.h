// What the inputs that decode through FFmpeg's libraries (libavformat, FFMS2) share.
#ifndef VESK_INPUT_LIBAV_H
#define VESK_INPUT_LIBAV_H

// Routes FFmpeg's log lines into the front end's log under the module's name: its errors as
// warnings, those of demuxers, parsers and decoders (damage they met) counted; its warnings at
// the debug level.
void vesk_libav_log_attach(const char *module);

// Errors FFmpeg has reported since the log was attached.
int vesk_libav_errors(void);

// What an input module knows of the damage it has reported.
typedef struct vesk_libav_damage_t
{
    int errors;         // FFmpeg's error count at the last look
    int last_frame;     // the frame last reported, -1 for none
} vesk_libav_damage_t;

void vesk_libav_damage_init(vesk_libav_damage_t *d);
// Reports damage (a warning naming the frame; the run then counts as failed) when FFmpeg has
// reported errors since the last look, or b_flagged says the decoder found frame damaged; once
// per frame.
void vesk_libav_check_damage(vesk_libav_damage_t *d, const char *module, int frame, int b_flagged);

#endif
