// Stand-in for the encode loop while the encoder library is not built (see CMakeLists.txt):
// the program stops after the set-up, having checked every option, the input and the filters.
#include "cli.h"
#include "filters/video.h"
#include "frontend.h"

int vesk_frontend_encode(vesk_param_t *, vesk_frontend_opt_t *opt)
{
    vesk_frontend_log("vesk", VESK_LOG_ERROR, "this build has no encoder\n");
    vesk_active_filter.destroy(opt->p_input_handle);
    vesk_active_output.close(opt->p_output_handle, -1, -1);
    return -1;
}
