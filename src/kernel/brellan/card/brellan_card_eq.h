// The read equalization of a running pipeline (brellan/eq): made at
// pipeline bring-up once the NAND channel has come up, gone at teardown.
//
// brellan_card_eq_create makes pl->eq for the channel's banks and block
// range with the part's limits, its EB figures from the EB information
// rows (erase count, write time stamp) and the card's temperatures. When
// the channel runs dynamic equalization the PROM's models are decoded and
// the tables allocated (brellan_eq_setup), and the NAND channel takes its
// read values from them and keeps what it programmed in their bank cache; otherwise the object exists with equalization
// off and every entry point leaves values alone. -ENOMEM when the object
// cannot be had (an allocation failure of the tables only turns dynamic
// equalization off, with its message).
//
// brellan_card_eq_reset is the log's reset of an EB's equalization values
// (a fresh opener: the EB was just erased and is written anew); it takes
// the pipeline as `pipeline`, so that it fits the log pipe's card table.
//
// brellan_card_eq_retry_ops fills the equalization slots of the pipeline's
// read retry (its context is the pipeline): a read that did not decode
// sweeps the equalization values of its bank (brellan_eq_rr_*), and the
// values of a read that then decoded are kept for its EB and bank. While
// the pipeline has no equalization object, or runs without dynamic
// equalization, the slots answer "no step".
#pragma once

#include <cstdint>

struct brellan_pipeline;
struct brellan_rr_ops;

int brellan_card_eq_create(brellan_pipeline *pl);
void brellan_card_eq_destroy(brellan_pipeline *pl);
void brellan_card_eq_reset(void *pipeline, uint16_t eb);
void brellan_card_eq_retry_ops(struct brellan_rr_ops *ops);
