// The CAP's handling of candidates reported by the agent list: an encrypted
// copy of the backhaul settings for each one, and CAP initialisation for an
// RE that asks for its configuration.
#pragma once

#include <cstdint>

extern uint8_t korvex_bh_initted;

void korvex_prepare_configs_for_candidate(const uint8_t mac[6]);
void korvex_handle_re_config_request(const uint8_t mac[6]);
int korvex_send_configs_to_kernel(const uint8_t mac[6]);
int korvex_config_ready();
int korvex_cap_init();
