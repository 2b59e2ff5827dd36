// The destager's reading thread of a cache-format log: one LEB at a time
// in log order, it reads the packets that are valid and dirty into ten
// buffers, hands each filled buffer to the caching product and, when the
// product gives it back, marks the buffer's packets clean; it works only
// while a destage job is installed, at the job's pace.
//
// Contract:
// - qor_destager_start(log, ops, name, &out): allocates the destager (its
//   control as in qor_destager.h) with its ten buffers of
//   QOR_DSTG_BUFFER_UNITS entries each and starts its thread "<name>-
//   <log name>-destager". 0, -ENOMEM (nothing left behind) or the thread's
//   start error. The reads go through `ops->read_units_async`, else
//   `ops->read_units` (waiting), else the log channel's read without
//   waiting (`read_eb_async`), else its EB read; up to four runs are read
//   side by side and taken in position order as they complete. The dirty
//   test through `ops->packet_dirty`
//   (default: bit 0 of the packet-state map), the cleaning through
//   `ops->clear_dirty` (default: the packet-state map, histograms moved).
// - qor_destager_stop(ds, limit_us): asks the thread to stop and waits at
//   most `limit_us` for it. 0 when it stopped (everything freed): reads
//   without waiting that are still in flight are let go at once (a late
//   completion writes only into memory its read owns). -ETIMEDOUT when the
//   thread is still inside a waiting read or a product call: it then frees
//   the destager itself on its way out. Either way the caller must not use
//   `ds` again.
// - The thread: without a job, or with a hold job (kind 1), it sleeps.
//   With a destage job it chooses a LEB (qor_destager_choose_leb), reads
//   its dirty valid packets in runs into a free buffer (entry i: the
//   packet's header and position, its sector, its logical address; a
//   dirty record of the driver's own, not user data (class other than
//   0x90), is made clean at once instead) and hands each
//   filled buffer over through the product's slot 1: its answer is the
//   product's delay, or QOR_AMBRYL_NO_MORE_BUFFERS, which stops hand-overs
//   until a buffer comes back. With no buffer left, slot 2 is told. A LEB
//   read completely whose buffers are all back is finished (accounting and
//   pacing of qor_destager_finish_leb; a LEB that had nothing dirty first
//   goes to slot 6 when present). A read error (at its completion or when
//   it is started) leaves that run's packets out of the buffer: they stay
//   dirty for a later pass.
// - qor_destager_return_buffer(buffer): the product gives a buffer back;
//   the thread then clears the dirty bit of each run of entries with an
//   address and consecutive positions, unless the buffer's LEB was reused
//   meanwhile (its sequence changed), and frees the buffer.
// - The groomer's claim (qor_destager_claim_leb with `wait` 1) is answered
//   by the thread: a LEB being read is given up (its buffers not yet
//   handed over go back unread), and finished.
#pragma once

#include <cstdint>

#include "kernel/agents/destager/qor_destager.h"

#define QOR_DSTG_BUFFERS 10u
#define QOR_DSTG_BUFFER_UNITS 256u
#define QOR_DSTG_SLEEP_US 20000000ull
#define QOR_DSTG_STOP_LIMIT_US 20000000ull

struct qor_destage_buffer {
  uint8_t *data;     // units x sector bytes
  uint64_t *addr;    // logical address per entry, all ones none
  uint32_t used;     // entries used
  uint32_t last;     // 1 on the last buffer of its LEB
  struct qor_destage_job *job;
  struct qor_destage_buffer *self;
  struct qor_destage_buffer *next;  // list link
  uint8_t *headers;  // 16 bytes per entry: the packet header, then its u32 position
  uint32_t first_pos, last_pos;     // all ones none
  uint16_t leb;
  uint64_t leb_seq;
  struct qor_destager *ds;
};

int qor_destager_start(struct qor_log *log, const struct qor_destager_ops *ops, const char *name,
                       struct qor_destager **out);
int qor_destager_stop(struct qor_destager *ds, uint64_t limit_us);
// The first half of a stop: the thread is asked to stop and every groomer
// claim, present or to come, is answered at once (1). The destager stays
// until qor_destager_stop.
void qor_destager_cancel_claims(struct qor_destager *ds);
void qor_destager_return_buffer(struct qor_destage_buffer *buffer);

// Whether packet `pos` of an EB is dirty (bit 0 of its state in the
// log's packet-state map; a chunk never written holds no dirty packet).
int qor_destager_packet_dirty(struct qor_log_lebs *lebs, uint16_t eb, uint32_t pos);

// Ditching a run of clean cached data (the destager's returned buffers,
// the groomer in ditch mode): [lba, lba + n) is unmapped where it still
// maps to data of the LEB of sequence `seq` or older (a newer write
// stays), and the sectors freed (*freed) are taken off their storage
// unit's usage. The step that failed, with its error in *err.
enum qor_ditch_result {
  QOR_DITCH_DONE = 0,
  QOR_DITCH_UNMAP_FAILED = 1,   // nothing was taken off the usage
  QOR_DITCH_ACCOUNT_FAILED = 2, // unmapped, the accounting failed
  QOR_DITCH_NO_UNITS = 3        // unmapped, the device keeps no units (-ENXIO)
};
int qor_destager_ditch_run(const struct qor_destager_ops *ops, uint64_t seq, uint64_t lba, uint32_t n,
                           uint64_t *freed, int *err);
