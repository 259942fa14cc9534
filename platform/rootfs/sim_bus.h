/*
 * The main loop of the simulated router's bus services (the cloud-sync and
 * procd stand-ins): one object on the bus until the loop ends.
 */
#ifndef KORVEX_SIM_BUS_H
#define KORVEX_SIM_BUS_H

#include <libubus.h>

/* sim_bus_serve: takes [-s SOCKET] from the command line, connects, registers
 * OBJ and runs the loop. The process's exit status: 0 after the loop, 1 when
 * the bus or the object cannot be had (said on standard error as PROG), 2 for
 * a bad command line. */
int sim_bus_serve(int argc, char **argv, const char *prog, struct ubus_object *obj);

#endif
