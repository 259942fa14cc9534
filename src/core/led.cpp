#include "core/led.h"

#include "core/cmd.h"

void switch_conning_light(int state)
{
    // The LED tool's words end in one blank; every unknown state means "finished".
    const char *cmd = "lumask mesh_finish ";
    if (state == CONN_LIGHT_MESHING)
        cmd = "lumask meshing ";
    else if (state == CONN_LIGHT_JOIN)
        cmd = "lumask mesh_join ";
    // Nobody uses its result: on the loop it does not hold the loop.
    korvex_exec_cmd_queued(cmd);
}
