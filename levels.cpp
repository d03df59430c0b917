// Reference count cut to what the level's decoded-picture buffer holds.
#include "cli.h"

void vesk_frontend_level_ref_limit(vesk_param_t *param)
{
    for (const vesk_level_t *l = vesk_levels; l->level_idc; l++)
        if (l->level_idc == param->level) {
            int64_t mbs = (int64_t)((param->width + 15) >> 4) * ((param->height + 15) >> 4);
            while (param->ref > 1 && (int64_t)param->ref * 384 * mbs > l->max_dpb_bytes)
                param->ref--;
            return;
        }
}
