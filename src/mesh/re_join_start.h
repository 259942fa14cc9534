// The RE join start: a CAP's offer, from the driver's probe response or the
// bus method update_cap, takes the mesh lock, fetches and decrypts the offered
// backhaul settings and starts the join worker.
#pragma once

#include <cstdint>

#include "core/ubus_c.h"

// The argument policy of update_cap, in the order of its members.
enum { UPDATE_CAP_MAC, UPDATE_CAP_BAND, __UPDATE_CAP_MAX };
extern const struct blobmsg_policy updateCapPolicy[__UPDATE_CAP_MAX];

// Handler of the bus method update_cap (updateCapPolicy): status 0, 2 for a
// missing or bad argument, or UBUS_STATUS_UNKNOWN_ERROR when it ran out of
// memory (logged).
int korvex_update_cap(struct ubus_context *ctx, struct ubus_object *obj,
                      struct ubus_request_data *req, const char *method, struct blob_attr *msg);

// Handler of the driver event "tarnel_probe_rsp": data holds the CAP's MAC.
void event_tarnel_proberesp(int arg, void *data);

// Starts a join with the CAP. 0 when started or when nothing had to be done
// (a join runs, or the router is initialised); -1 on failure, with the mesh
// lock released unless another process holds it.
int korvex_handle_cap_config_response(const uint8_t *cap_mac, const char *band);

// This router's MAC on the interface of band (NULL or empty: the backhaul
// band, else 5G). The output, or NULL. Builds commands: may throw
// std::bad_alloc to the entry that called it.
uint8_t *korvex_get_own_mac(uint8_t out[6], const char *band);
