// The pipeline's side of a data log's channel.
//
// `brellan_log_pipe` is what the layer owning a pipeline hands a log as
// the channel's `pipe`, and `brellan_log_pipe_ops` the `qor_log_pipe_ops`
// table built over it. It links the request engine (record appends, the
// append point, the channel state) and the LEB map (whether an EB may be
// used); it keeps the client state and the log registered with it.
//
// Contract:
// - brellan_log_pipe_init sets the object up over an engine (required), a
//   LEB map (may be null) and the log's packet format; -EINVAL without an
//   engine or with a format of no packet payload. The table it fills offers
//   a slot only where the object can answer soundly; every other slot is
//   null, which the log reads as "nothing offered":
//     eb_usable         the LEB map's word (null without a LEB map)
//     register_log      remembers (or forgets) the log and its table; a
//                       log forgotten takes its layout from the engine
//     set_layout        keeps the four layout values and hands them to the
//                       engine's `set_layout` hook, so appends place
//                       packets on the log's grid
//     set_append_point  the engine's synchronous set-append-point; the EB
//                       of the append point before the move into *prev_eb
//     append_record     brellan_record_append_async in the record class
//     client_state, set_client_state   the object's "qor_client_state"
//     channel_state     the engine's channel state (null when the engine
//                       has none)
//     now               seconds of the host clock (the card's own clock is
//                       not reachable from here)
//     append_eb, advance_append_point, close_append_point   the engine's
//                       append point and its synchronous advance and close
//     eq_reset          card management's reset of an EB's equalization
//                       values, once brellan_log_pipe_set_card gave it
//                       (null before)
//     nv_data           card management's copy of the card's NV data into
//                       the opener the log builds, once
//                       brellan_log_pipe_set_card gave it (null before).
//                       The log calls it on the request path under the
//                       issue spin lock: the service only copies the
//                       record refreshed earlier in thread context, it
//                       never refreshes (no sensor read, no sleeping).
//     update_bank_layout   null: the bank layout does not depend on an
//                       EB's first opening here, so there is nothing to
//                       redo.
// - append_record keeps its table contract: 0 and `done` exactly once, or
//   an error and no `done`.
// - brellan_log_pipe_destroy releases the object; the log must have been
//   unregistered and every record completed.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_request.h"
#include "kernel/log/object/qor_log_channel.h"
#include "kernel/port/util/kqor_state.h"

struct brellan_lebmap;

// Card management's services to the log (each slot may be null; the
// object keeps a copy).
struct brellan_log_pipe_card {
  void *ctx;
  // Resets an EB's read-equalization values (a fresh opener: the EB was
  // erased and is written anew).
  void (*eq_reset)(void *ctx, uint16_t eb);
  // Copies the card's NV data (at most `len` bytes) into an opener being
  // built; called under the issue spin lock, so it must not sleep.
  void (*nv_data)(void *ctx, uint8_t *out, uint32_t len);
};

struct brellan_log_pipe {
  brellan_req_engine *engine;
  brellan_lebmap *lebmap;          // may be null
  brellan_packet_format format;    // the log's packet format
  uint32_t record_class;           // queue class of record appends
  qor_state client;                // "qor_client_state"
  norwyn_spinlock lock;            // guards the registered log and the layout
  const qor_log_channel_ops *log_ops;
  qor_log *log;
  uint32_t opener_area;
  uint32_t footer_area;
  uint32_t sector_size;
  uint32_t unit_size;
  brellan_log_pipe_card card;      // card management's services
  qor_log_pipe_ops ops;            // the table handed to the log
};

int brellan_log_pipe_init(brellan_log_pipe *p, brellan_req_engine *e, brellan_lebmap *lebmap,
                          const brellan_packet_format *format, uint32_t record_class);
void brellan_log_pipe_destroy(brellan_log_pipe *p);
// Offers card management's services through the table (eq_reset,
// nv_data); call it
// before the table is handed out or copied.
void brellan_log_pipe_set_card(brellan_log_pipe *p, const brellan_log_pipe_card *card);
// The table over `p` (valid while `p` lives).
const qor_log_pipe_ops *brellan_log_pipe_ops(const brellan_log_pipe *p);
// The log registered with `p` and its table (either may be null).
void brellan_log_pipe_registered(brellan_log_pipe *p, const qor_log_channel_ops **ops, qor_log **log);
