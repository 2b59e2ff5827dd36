// Card services of the control plane's table that wrap card-management
// primitives which cannot sit in the table themselves.
//
// brellan_card_write_register writes a controller register of the
// pipeline through its register window, and does nothing when the
// pipeline has no register mapping. brellan_card_channel_dump logs the
// channel's state with the reason through the current dump routine (which
// tests and the data path may replace).
#pragma once

#include <cstdint>

struct brellan_pipeline;
struct brellan_ll_call;

void brellan_card_write_register(brellan_pipeline *pl, uint32_t offset, uint32_t value);
void brellan_card_channel_dump(brellan_pipeline *pl, const char *reason);
// The device request of a low-level user request on the pipeline's
// request engine (brellan_sync_ll_request).
int brellan_card_ll_request(brellan_pipeline *pl, brellan_ll_call *call);
