// Rate-distortion CABAC cost tables.
#include "encoder/rdo.h"

#include <mutex>

#include "common/cabac.h"

uint16_t vesk_cabac_size_unary[15][128];
uint8_t vesk_cabac_transition_unary[15][128];
uint16_t vesk_cabac_size_5ones[128];
uint8_t vesk_cabac_transition_5ones[128];

static void rd_cabac_size_tables_build(void)
{
    for (int k = 0; k < 15; k++)
        for (int s = 0; s < 128; s++)
        {
            int cost = 0;
            int state = s;
            for (int i = 1; i < k; i++)
            {
                cost += vesk_cabac_entropy[state ^ 1];
                state = vesk_cabac_transition[state][1];
            }
            if (k >= 1 && k <= 13)
            {
                cost += vesk_cabac_entropy[state];
                state = vesk_cabac_transition[state][0];
            }
            vesk_cabac_size_unary[k][s] = (uint16_t)(cost + 256);
            vesk_cabac_transition_unary[k][s] = (uint8_t)state;
        }
    for (int s = 0; s < 128; s++)
    {
        int cost = 0;
        int state = s;
        for (int i = 0; i < 5; i++)
        {
            cost += vesk_cabac_entropy[state ^ 1];
            state = vesk_cabac_transition[state][1];
        }
        vesk_cabac_size_5ones[s] = (uint16_t)(cost + 256);
        vesk_cabac_transition_5ones[s] = (uint8_t)state;
    }
}

// Every open calls this; the tables are written once so that an encoder opened while another
// one encodes never writes under its readers.
void vesk_rd_cabac_size_tables_init(void)
{
    static std::once_flag built;
    std::call_once(built, rd_cabac_size_tables_build);
}
