// The pairing LED, driven through the platform's LED tool.
#pragma once

enum { CONN_LIGHT_FINISH = 0, CONN_LIGHT_MESHING = 1, CONN_LIGHT_JOIN = 2 };

void switch_conning_light(int state);
