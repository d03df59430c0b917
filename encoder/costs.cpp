// Per-lambda cost tables of motion vectors and reference indices.
#include "encoder/costs.h"

#include <cmath>
#include <mutex>

int16_t vesk_ref_cost_tab[VESK_LAMBDA_COUNT][3][33];

static_assert(sizeof(((vesk_encoder_t *)nullptr)->cost_mv) / sizeof(uint16_t *) == VESK_LAMBDA_COUNT);

// The rows depend on lambda alone, so all of them are written once per process: an encoder
// opened while another one analyses never writes under its lock-free readers.
static void ref_cost_tab_build(void)
{
    for (int lambda = 0; lambda < VESK_LAMBDA_COUNT; lambda++)
        for (int i = 0; i < 33; i++)
        {
            int ue_bits = 2 * (31 - __builtin_clz((unsigned)i + 1)) + 1;
            vesk_ref_cost_tab[lambda][0][i] = 0;
            vesk_ref_cost_tab[lambda][1][i] = (int16_t)lambda;
            vesk_ref_cost_tab[lambda][2][i] = (int16_t)(lambda * ue_bits);
        }
}

// Single precision throughout, each step rounded in the order written, then truncated: the
// table is part of the encoder's output contract and open checks one of its entries.
static void cost_mv_fill(uint16_t *cost, int lambda)
{
    float l = (float)lambda;
    cost[0] = (uint16_t)(int)((0.0f + 0.718f) * l + 0.5f);
    for (int i = 1; i <= VESK_COST_MV_RANGE; i++)
    {
        float bits = (2.0f * std::log2((float)(i + 1)) + 0.718f) + 1.0f;
        uint16_t c = (uint16_t)(int)(bits * l + 0.5f);
        cost[i] = c;
        cost[-i] = c;
    }
}

int vesk_analyse_cost_tables_init(vesk_encoder_t *h, int qp)
{
    int lambda = vesk_lambda_tab[qp];
    if (h->cost_mv[lambda])
        return 0;

    uint16_t *mem = (uint16_t *)vesk_malloc((2 * VESK_COST_MV_RANGE + 1) * (int)sizeof(uint16_t));
    if (!mem)
        return -1;
    h->cost_mv[lambda] = mem + VESK_COST_MV_RANGE;
    cost_mv_fill(h->cost_mv[lambda], lambda);

    static std::once_flag ref_cost_built;
    std::call_once(ref_cost_built, ref_cost_tab_build);

    if (h->param.me != VESK_ME_ESA && h->param.me != VESK_ME_TESA)
        return 0;
    if (h->cost_mv_fpel[lambda][0])
        return 0;
    for (int j = 0; j < 4; j++)
    {
        mem = (uint16_t *)vesk_malloc((2 * VESK_COST_MV_FPEL_RANGE + 1) * (int)sizeof(uint16_t));
        if (!mem)
            return -1;
        uint16_t *fpel = mem + VESK_COST_MV_FPEL_RANGE;
        h->cost_mv_fpel[lambda][j] = fpel;
        for (int n = -VESK_COST_MV_FPEL_RANGE; n < VESK_COST_MV_FPEL_RANGE; n++)
            fpel[n] = h->cost_mv[lambda][4 * n + j];
    }
    return 0;
}

void vesk_analyse_cost_tables_free(vesk_encoder_t *h)
{
    for (int lambda = 0; lambda < VESK_LAMBDA_COUNT; lambda++)
    {
        if (h->cost_mv[lambda])
            vesk_free(h->cost_mv[lambda] - VESK_COST_MV_RANGE);
        h->cost_mv[lambda] = nullptr;
        for (int j = 0; j < 4; j++)
        {
            if (h->cost_mv_fpel[lambda][j])
                vesk_free(h->cost_mv_fpel[lambda][j] - VESK_COST_MV_FPEL_RANGE);
            h->cost_mv_fpel[lambda][j] = nullptr;
        }
    }
}
