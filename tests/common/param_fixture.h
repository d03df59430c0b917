// A default parameter set that releases the texts the by-name parser copied into it.
#ifndef VESK_TESTS_COMMON_PARAM_FIXTURE_H
#define VESK_TESTS_COMMON_PARAM_FIXTURE_H

#include <cstdlib>

#include "vesk.h"

struct param_fixture
{
    vesk_param_t p, defaults;

    param_fixture()
    {
        vesk_param_default(&p);
        vesk_param_default(&defaults);
    }
    ~param_fixture()
    {
        free(p.cqmfile);
        free(p.dump_yuv);
        free(p.rc.zones);
        if (p.rc.psz_stat_out != defaults.rc.psz_stat_out)
            free(p.rc.psz_stat_out);
        if (p.rc.psz_stat_in != defaults.rc.psz_stat_in)
            free(p.rc.psz_stat_in);
    }
    int parse(const char *name, const char *value) { return vesk_param_parse(&p, name, value); }
};

#endif
