// The vesk program: command line, set-up of output, input and filters, encode loop.
#ifndef VESK_CLI_H
#define VESK_CLI_H

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <getopt.h>

#include "input/input.h"
#include "output/output.h"
#include "vesk.h"

typedef struct vesk_frontend_opt_t
{
    int b_progress;
    int i_seek;
    void *p_input_handle;   // the input's handle, later the head of the filter chain's
    void *p_output_handle;
    FILE *p_qpfile;
    FILE *p_tcfile_out;
    double f_pts_scale;     // 0 = none
    int i_pulldown;         // row of vesk_pulldown_table, 0 = none
} vesk_frontend_opt_t;

// What the command line gives besides the parameter set.
typedef struct vesk_frontend_cli_t
{
    vesk_param_t defaults;  // library defaults only, for the help text
    vesk_frontend_opt_t opt;
    vesk_input_opt_t input_opt;
    vesk_output_opt_t output_opt;
    const char *muxer;
    const char *demuxer;
    const char *output_filename;
    const char *input_filename;
    const char *profile;
    const char *tcfile_name;
    const char *vf;
    int b_user_ref;
    int b_user_interlaced;
    int b_user_fps;
    int b_thread_input;
    int b_fast_first_pass;  // allowed
    int b_slow_firstpass;   // given
    // What the set-up has opened so far, for closing it again after a failure.
    int b_output_open;
    int b_input_open;
    int b_chain;            // the source filter heads the chain: its destroy closes the input
} vesk_frontend_cli_t;

extern const char vesk_short_options[];
// The long options, ended by an empty row.
extern const struct option vesk_long_options[];
extern const char *const vesk_muxer_names[];
extern const char *const vesk_demuxer_names[];
extern const char *const vesk_pulldown_names[];
extern const char *const vesk_log_level_names[];

// Set by the SIGINT handler, read by the encode loop once per pass.
extern volatile sig_atomic_t vesk_frontend_interrupted;
void vesk_frontend_sigint(int signal);

// Results of vesk_frontend_parse_options besides 0 and -1: the help or version text was printed.
constexpr int VESK_CLI_DONE = 1;

// Both passes over the options, the fast first pass and the profile; the file names.
// 0 to go on, VESK_CLI_DONE after help or version, -1 after an error (logged).
int vesk_frontend_parse_options(int argc, char **argv, vesk_param_t *param, vesk_frontend_cli_t *cli);

// The help text at level 0 (--help), 1 (--longhelp) or 2 (--fullhelp), with the defaults of the
// parameter set in brackets.
void vesk_frontend_help(const vesk_param_t *defaults, int level);
// The list's names joined by ", " into the buffer of `size` bytes (cut to fit); the buffer.
char *vesk_frontend_join_names(char *buf, size_t size, const char *const *list);

// The whole program; its result is main's.
int vesk_frontend_main(int argc, char **argv);

// The encode loop; built only with the encoder library (encode_loop.cpp).
int vesk_frontend_encode(vesk_param_t *param, vesk_frontend_opt_t *opt);

// Reference count lowered to what the level's picture buffer holds (a no-op
// without the encoder's level table).
void vesk_frontend_level_ref_limit(vesk_param_t *param);

// qpfile: forces the type and quantiser of frame i_frame from the file; closes it
// on a faulty line.
void vesk_frontend_parse_qpfile(vesk_frontend_opt_t *opt, vesk_picture_t *pic, int i_frame);

#endif
