// Pipeline software state: states, locks, the low-level buffer and the
// erase-block information table.
#include "kernel/brellan/card/brellan_pipeline_state.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/log/eb/qor_eb_row.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"

// The table is an array of the EB information rows of the log's EB layer:
// the control plane indexes it with the pipeline's own word constants.
static_assert(BRELLAN_EB_INFO_WORDS == QOR_EB_INFO_WORDS);
static_assert(BRELLAN_EB_INFO_ERASE_COUNT == QOR_EB_INFO_ERASE_COUNT);
static_assert(BRELLAN_EB_INFO_TIME_STAMP == QOR_EB_INFO_TIME_STAMP);

// Expects eb_info to be null or a valid table, since it is not cleared here and the allocation
// below would free it. On -ENOMEM everything made here has been released again.
int brellan_pipeline_init_state(brellan_pipeline *pl) {
  pl->client_kind = 0;
  pl->client_ops = nullptr;
  pl->log = nullptr;
  pl->client_device = nullptr;
  memset(pl->stats, 0, sizeof pl->stats);
  memset(pl->interval_stats, 0, sizeof pl->interval_stats);
  qor_state_init(&pl->channel_state, "qor_chan_state", NORWYN_CHANNEL_INITIALIZING);
  qor_state_init(&pl->client_state, "qor_clnt_state", QOR_CLIENT_DETACHED);
  norwyn_mutex_init(&pl->coarse_lock, "qor_coarse_rwlock");
  pl->channel_lock_count = 0;
  pl->channel_lock_refusal = 0;
  norwyn_init_spin(&pl->ecc_count_lock, "ecc-count-lock");
  norwyn_init_spin(&pl->req_lock, "qor_req");
  norwyn_condvar_init(&pl->req_cv, "qor_req");
  norwyn_init_spin(&pl->stats_lock, "qor_stats_interval");
  // Must precede the allocations: brellan_pipeline_free_state returns at once while this is 0, and
  // a failed allocation would then leave the locks and states behind.
  pl->state_ready = 1;

  pl->ll_buffer = static_cast<uint8_t *>(kqor_vmalloc(BRELLAN_LL_BUFFER_BYTES));
  if (pl->ll_buffer == nullptr) {
    brellan_pipeline_free_state(pl);
    return -ENOMEM;
  }
  pl->ll_buffer_size = BRELLAN_LL_BUFFER_BYTES;

  if (brellan_pipeline_alloc_eb_info(pl) != 0) {
    brellan_pipeline_free_state(pl);
    return -ENOMEM;
  }
  return 0;
}

// An existing table of the right size is kept with its contents. On a changed EB count the old
// table is freed first and its rows are lost, so a failed allocation leaves no table and a count
// of 0.
int brellan_pipeline_alloc_eb_info(brellan_pipeline *pl) {
  const uint32_t count = pl->geom.eb_count;
  if (pl->eb_info != nullptr && pl->eb_info_count == count) return 0;
  if (pl->eb_info != nullptr) {
    kqor_vfree(pl->eb_info, uint64_t(pl->eb_info_count) * BRELLAN_EB_INFO_WORDS * 4);
    pl->eb_info = nullptr;
    pl->eb_info_count = 0;
  }
  const uint64_t words = uint64_t(count) * BRELLAN_EB_INFO_WORDS;
  // Without EBs there is no table and no error; a later call with a known geometry can still make
  // one.
  if (words == 0) return 0;
  auto *rows = static_cast<uint32_t *>(kqor_vmalloc(words * 4));
  if (rows == nullptr) {
    kqor_err("%s Failed to allocate EB info table\n", norwyn_nand_get_bus_name(pl->dev));
    return -ENOMEM;
  }
  memset(rows, 0, words * 4);
  // New rows are dated one hour back rather than now.
  const uint32_t stamp = uint32_t(norwyn_getwallclocktime() - 3600);
  // At most eight banks are marked; with 4 banks, entries 0 to 3 become all ones and any others
  // stay 0 from the memset.
  const uint32_t banks = pl->geom.banks < 8 ? pl->geom.banks : 8;
  for (uint32_t eb = 0; eb < count; ++eb) {
    qor_eb_row *row = qor_eb_row_of(rows, eb);
    row->time_stamp = stamp;
    for (uint32_t b = 0; b < banks; ++b) row->retry_steps[b] = 0xFFFFFFFFu;
  }
  // Table and count are set together, only once the rows are filled in.
  pl->eb_info = rows;
  pl->eb_info_count = count;
  return 0;
}

// Can be called twice, or after a failed init: the ready flag makes a further call do nothing.
// Both buffers are freed with their recorded sizes, so those must still match the allocation.
void brellan_pipeline_free_state(brellan_pipeline *pl) {
  if (!pl->state_ready) return;
  if (pl->eb_info != nullptr) {
    kqor_vfree(pl->eb_info, uint64_t(pl->eb_info_count) * BRELLAN_EB_INFO_WORDS * 4);
    pl->eb_info = nullptr;
    pl->eb_info_count = 0;
  }
  if (pl->ll_buffer != nullptr) {
    kqor_vfree(pl->ll_buffer, pl->ll_buffer_size);
    pl->ll_buffer = nullptr;
  }
  norwyn_condvar_destroy(&pl->req_cv);
  norwyn_destroy_spin(&pl->req_lock);
  norwyn_mutex_destroy(&pl->coarse_lock);
  norwyn_destroy_spin(&pl->ecc_count_lock);
  norwyn_destroy_spin(&pl->stats_lock);
  // Has to come before the state object is destroyed; a client already STOPPED is not moved again.
  if (qor_state_value(&pl->client_state) != QOR_CLIENT_STOPPED)
    qor_transition_state(&pl->client_state, QOR_CLIENT_STOPPED, 0);
  qor_state_destroy(&pl->client_state);
  qor_state_destroy(&pl->channel_state);
  pl->client_kind = 0;
  pl->state_ready = 0;
}
