// The data path of a pipeline; see brellan_datapipe.h.
#include "kernel/brellan/card/brellan_datapipe.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_card_eq.h"
#include "kernel/brellan/card/brellan_card_map.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/card/brellan_channel_bringup.h"
#include "kernel/brellan/card/brellan_format.h"
#include "kernel/brellan/card/brellan_minimal.h"
#include "kernel/brellan/ecc/brellan_ecc.h"
#include "kernel/brellan/card/brellan_pipeline_state.h"
#include "kernel/brellan/card/brellan_upgrade_card.h"
#include "kernel/brellan/engine/brellan_pool.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/issue/brellan_issue.h"
#include "kernel/brellan/issue/brellan_tag_mismatch.h"
#include "kernel/brellan/nand/brellan_die_mask.h"
#include "kernel/brellan/nand/brellan_encode.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/lebmap/brellan_lebmap_header.h"
#include "kernel/brellan/media/brellan_randomizer.h"
#include "kernel/brellan/lebmap/brellan_lebmap_probe.h"
#include "kernel/brellan/lebmap/brellan_lebmap_store.h"
#include "kernel/brellan/pipeline/brellan_pipe_lebmap.h"
#include "kernel/brellan/pipeline/brellan_pipe_quiesce.h"
#include "kernel/brellan/pipeline/brellan_pipe_startup.h"
#include "kernel/brellan/pipeline/brellan_pipe_steps.h"
#include "kernel/brellan/pipeline/brellan_pipe_worker.h"
#include "kernel/brellan/ring/brellan_cmd_ring.h"
#include "kernel/brellan/ring/brellan_cring.h"
#include "kernel/brellan/ring/brellan_dma.h"
#include "kernel/brellan/ring/brellan_retry.h"
#include "kernel/brellan/ring/brellan_worker.h"
#include "kernel/log/eb/qor_eb_row.h"
#include "kernel/log/lostdie/qor_lost_die.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_irq.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"

struct brellan_datapipe {
  brellan_pipeline *pl;
  brellan_ring ring;
  brellan_cring cring;
  uint32_t cring_up;  // atomic: the interrupt entry may serve the ring
  brellan_worker worker;
  uint32_t worker_running;  // atomic
  brellan_issue_state issue;
  brellan_randomizer rand;  // seed words of the pipeline's reads and page programs
  brellan_ecc ecc;  // host decoding of the chunks the card hands over
  brellan_rr rr;    // read retry over the data pads
  uint32_t steps_done;
  uint8_t *bounce;  // one page for the LEB map's partial reads
  uint32_t bounce_bytes;
};

namespace {

constexpr uint32_t kStartupBytes = 0x1524, kIntrMask = 0x500, kMiscIntrMask = 0x508;
constexpr uint32_t kPowercutArm = 0xC00, kPowercutControl = 0xC10;
constexpr uint32_t kRegIdentity = 0x1204;  // bits 30-31: the randomizer's capability level

brellan_datapipe *dp_of(void *ctx) { return static_cast<brellan_pipeline *>(ctx)->data; }
brellan_pipeline *pl_of(void *ctx) { return static_cast<brellan_pipeline *>(ctx); }
const char *name_of(brellan_pipeline *pl) { return brellan_dev_name(pl->dev); }

// ---- the LEB map's media: synchronous requests of the pipeline ----

int read_pages(void *ctx, uint16_t eb, uint16_t page, uint32_t off, void *buf, uint32_t len, uint64_t flags) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_datapipe *d = pl->data;
  brellan_req_engine *e = &pl->reqs;
  auto *out = static_cast<uint8_t *>(buf);
  int worst = 0;
  uint32_t p = page;
  // Whole pages, from the page that holds `off` on.
  while (len > 0 && p < e->geo.pages_per_eb) {
    const uint32_t plen = brellan_media_page_len(e, eb, uint16_t(p));
    if (plen == 0 || plen > d->bounce_bytes) return -EINVAL;
    if (off >= plen) {
      off -= plen;
      p++;
      continue;
    }
    int rc = brellan_read_sync(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, uint16_t(p))), d->bounce,
                               plen, flags);
    if (rc != 0 && rc != -1025 && rc != BRELLAN_ERETRY) return rc;
    if (rc != 0) worst = rc;
    const uint32_t n = plen - off < len ? plen - off : len;
    std::memcpy(out, d->bounce + off, n);
    // A page that stayed uncorrectable ends the read, its bytes delivered
    // as they came: a header chunk written to every pad decodes from any
    // pad that read well.
    if (rc == BRELLAN_ERETRY) return rc;
    out += n;
    len -= n;
    off = 0;
    p++;
  }
  return len == 0 ? worst : -EINVAL;
}

// Header chunks and the media probe read EBs that may be erased or hold
// another format: not retried. Pages a copy was written to are retried as
// the map's own reads (the map holds its mutex while it waits).
int media_read(void *ctx, uint16_t eb, uint16_t page, uint32_t off, void *buf, uint32_t len) {
  return read_pages(ctx, eb, page, off, buf, len, REQ_NO_RETRY | REQ_NO_RETRY_MSG);
}
int media_read_written(void *ctx, uint16_t eb, uint16_t page, uint32_t off, void *buf, uint32_t len) {
  return read_pages(ctx, eb, page, off, buf, len, REQ_MAP_OWNED);
}

// Programs of the LEB map (and the start-up programs) are ordered: each
// completes once its page's flush record is done, and a die that failed
// the program fails the request.
int media_program(void *ctx, uint16_t eb, uint16_t page, const void *buf, uint32_t len) {
  brellan_req_engine *e = &pl_of(ctx)->reqs;
  return brellan_sync_page_program(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, page)), buf, len, nullptr);
}

int media_erase(void *ctx, uint16_t eb) { return brellan_sync_erase_block(&pl_of(ctx)->reqs, eb, nullptr, 0); }

uint32_t media_page_bytes(void *ctx, uint16_t eb, uint16_t page) {
  return brellan_media_page_len(&pl_of(ctx)->reqs, eb, page);
}

bool media_channel_bad(void *ctx) { return qor_state_value(&pl_of(ctx)->channel_state) == NORWYN_CHANNEL_BAD; }

bool media_attached(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  return __atomic_load_n(&pl->device, __ATOMIC_ACQUIRE) != nullptr ||
         qor_state_value(&pl->client_state) != QOR_CLIENT_DETACHED;
}

// ---- init steps ----

int step_hw_check(void *ctx) { return brellan_sysmon_hw_failure(pl_of(ctx)) ? BRELLAN_HW_FAILURE : 0; }

int step_state(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  auto *d = static_cast<brellan_datapipe *>(kqor_malloc(sizeof(brellan_datapipe)));
  if (d == nullptr) return -ENOMEM;
  std::memset(static_cast<void *>(d), 0, sizeof *d);
  d->pl = pl;
  __atomic_store_n(&pl->data, d, __ATOMIC_RELEASE);
  kqor_set_bit(BRELLAN_PF_WORKER_EXITED_BIT, &pl->flags);
  qor_memstat_init(&pl->dev->memstat);
  return 0;
}
void unstep_state(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_datapipe *d = pl->data;
  __atomic_store_n(&pl->data, static_cast<brellan_datapipe *>(nullptr), __ATOMIC_RELEASE);
  // An interrupt entry that loaded the pointer before it was cleared may
  // still be running.
  kqor_synchronize_irq(pl->dev->pci_dev);
  qor_memstat_destroy(&pl->dev->memstat);
  if (d->bounce) kqor_free(d->bounce, d->bounce_bytes);
  kqor_free(d, sizeof *d);
}

// The engine starts with room for every bank; the channel's bring-up
// narrows its geometry to the part.
int step_engine(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  norwyn_nand_device *dev = pl->dev;
  brellan_req_geometry g{};
  g.banks = BRELLAN_MAX_BANKS;
  g.sector_bytes = 8;
  g.max_request_bytes = 1u << 20;
  g.write_buffer_bytes = 256u << 10;
  g.pkt_cmd_bytes = 64u << 10;
  g.packet_stride = 520;
  g.extra_flush_pages = 1;
  g.bank_shift = 3;
  g.eb_count = 16;
  g.pages_per_eb = 64;
  g.page_bytes = 16384;
  g.max_transfer_bytes = 128u << 10;
  g.ecc_chunk_bytes = 512;
  g.marker_params = 3;
  g.ctrl_window_offset = pl->nand.ctrl_bar_offset;
  brellan_req_env env{brellan_dev_name(dev), dev->pci_dev, int(dev->numa_node), &pl->channel_state, &pl->flags,
                      &dev->memstat};
  return brellan_req_engine_init(&pl->reqs, pl, &env, &g) != 0 ? -ENOMEM : 0;
}
void unstep_engine(void *ctx) { brellan_req_engine_teardown(&pl_of(ctx)->reqs); }

int step_rings(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_datapipe *d = pl->data;
  brellan_ring_windows win = brellan_ring_windows_of(pl->csr.bar, pl->csr.dma0, pl->csr.dma1);
  if (brellan_ring_init(&d->ring, &pl->reqs, pl->dev->pci_dev, &win) != 0) {
    kqor_err("%s: failed to allocate hardware command queue\n", name_of(pl));
    return -ENOMEM;
  }
  brellan_ring_install(&d->ring);
  brellan_dma_start(&d->ring);
  return 0;
}
void unstep_rings(void *ctx) {
  brellan_datapipe *d = dp_of(ctx);
  brellan_dma_stop(&d->ring);
  brellan_ring_destroy(&d->ring);
}

uint32_t cring_ctrl_read(void *ctx, uint32_t reg) { return brellan_ctrl_read(&pl_of(ctx)->csr, reg); }

int step_completions(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_datapipe *d = pl->data;
  brellan_cring_init(&d->cring, &d->ring, pl->csr.ctrl, BRELLAN_MAX_BANKS, 8, 2);
  d->cring.ops.ctx = pl;
  d->cring.ops.ctrl_read = cring_ctrl_read;
  if (pl->master != pl && pl->master->data != nullptr) {
    d->cring.master = &pl->master->data->cring;
    pl->master->data->cring.next = &d->cring;
  }
  __atomic_store_n(&d->cring_up, 1u, __ATOMIC_RELEASE);
  brellan_intr_active_set(pl->dev);
  kqor_set_bit(BRELLAN_PF_INTERRUPTS_ARMED_BIT, &pl->flags);
  brellan_intr_arm(&d->cring);
  brellan_queue_engine_release(&d->cring);
  return 0;
}
void unstep_completions(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_datapipe *d = pl->data;
  brellan_intr_active_clear(pl->dev);
  kqor_clear_bit(BRELLAN_PF_INTERRUPTS_ARMED_BIT, &pl->flags);
  __atomic_store_n(&d->cring_up, 0u, __ATOMIC_RELEASE);
  if (pl->master != pl && pl->master->data != nullptr) pl->master->data->cring.next = nullptr;
  // The ring is freed only once no interrupt entry that saw it up still
  // serves it.
  kqor_synchronize_irq(pl->dev->pci_dev);
  brellan_cring_destroy(&d->cring);
}

void nand_service(void *ctx) { brellan_service_completion_ring(&dp_of(ctx)->cring); }
uint32_t nand_bank_completed(void *ctx, uint32_t bank) {
  return __atomic_load_n(&dp_of(ctx)->cring.bank_cmd_done[bank], __ATOMIC_ACQUIRE);
}
void nand_completions_reset(void *ctx) {
  for (uint32_t &done : dp_of(ctx)->cring.bank_cmd_done) __atomic_store_n(&done, 0u, __ATOMIC_RELEASE);
}
int nand_kick_worker(void *ctx) {
  brellan_kick_worker(&dp_of(ctx)->worker);
  return 0;
}
const uint32_t *nand_lebmap(void *ctx, uint16_t eb) {
  return brellan_lebmap_get_eb_record(pl_of(ctx)->lebmap, eb);
}

// The engine's and the control plane's geometry are the channel's, as its
// last bring-up left it.
void publish_geometry(brellan_pipeline *pl) {
  const brellan_nand *ch = &pl->nand;
  brellan_req_geometry &g = pl->reqs.geo;
  g.banks = ch->banks;
  g.bank_shift = ch->bank_log2;
  g.eb_count = ch->block_count ? ch->block_count : ch->blocks;
  g.pages_per_eb = ch->pages_per_leb;
  g.page_bytes = ch->row_data;
  g.ecc_chunk_bytes = ch->chunk_data;
  g.multiplane = ch->two_plane_mode ? 1u : 0u;
  g.dies_per_row = ch->parity_pads ? ch->layout_width / ch->parity_pads : 0;
  // The pipeline's geometry as the control plane reports it.
  brellan_geometry &pg = pl->geom;
  pg.eb_count = g.eb_count;
  pg.planes = ch->planes ? ch->planes : 1;
  pg.banks = ch->banks;
  pg.data_pads = ch->data_pads;
  pg.total_pads = ch->total_pads;
  pg.parity_pads = ch->parity_pads;
  pg.pads_per_bank_plane = ch->total_pads;
  pg.pad_raw_page_bytes = ch->page_bytes;
  pg.block_pages = ch->pages_per_leb;
  pg.page_size = ch->page_bytes;
  pg.geom_page_max_bytes = ch->row_data;
  pg.geom_block_max_bytes = ch->leb_data;
  pg.eb_data_bytes = ch->leb_data;
  pg.page_buffer_size = ch->row_data;
  pg.page_byte_alignment = 8;
  pg.packet_header_bytes = 8;
  pg.default_sector_size = 512;
  pg.ecc_chunk_size = ch->chunk_data;
  pg.ecc_chunk_size_raw = ch->chunk_bytes;
  pg.ecc_chunk_data = ch->chunk_data;
  pg.ecc_correctable = ch->ecc_strength;
  pg.min_good_pads_per_bank = ch->min_pads_data;
  pg.ecc_bypass = ch->ecc_bypass;
}

int step_channel(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_nand *ch = &pl->nand;
  ch->e = &pl->reqs;
  ch->ops.ctx = pl;
  ch->ops.service = nand_service;
  ch->ops.bank_completed = nand_bank_completed;
  ch->ops.completions_reset = nand_completions_reset;
  ch->ops.kick_worker = nand_kick_worker;
  ch->ops.lebmap = nand_lebmap;
  int rc = brellan_pipeline_channel_bringup(pl);
  if (rc != 0) return rc;
  if (ch->banks == 0 || ch->pages_per_leb == 0 || ch->row_data == 0) return -EINVAL;
  publish_geometry(pl);
  return 0;
}
// The EB opener, footer and index buffers, sized by the part's ECC chunk
// (an opener area is whole chunks): allocated once the channel told it.
// The engine's teardown frees them.
int step_ioc(void *ctx) { return brellan_req_engine_alloc_ioc(&pl_of(ctx)->reqs) == 0 ? 0 : -ENOMEM; }

void unstep_channel(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  pl->nand.ops = brellan_nand_ops{};
  pl->nand.e = &pl->reqs;
}

// The channel has said whether it runs dynamic equalization and with
// which limits: the pipeline's equalization follows it.
int step_eq(void *ctx) { return brellan_card_eq_create(pl_of(ctx)); }
void unstep_eq(void *ctx) { brellan_card_eq_destroy(pl_of(ctx)); }

int step_allocator(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  if (brellan_initialize_request_allocator(&pl->reqs) != 0) {
    kqor_err("%s: brellan_initialize_request_allocator failed\n", name_of(pl));
    return -ENOMEM;
  }
  return 0;
}
void unstep_allocator(void *ctx) { brellan_destroy_request_allocator(&pl_of(ctx)->reqs); }

void wake_worker(void *ctx) { brellan_kick_worker(&static_cast<brellan_datapipe *>(ctx)->worker); }

// A flush record whose page program failed on some dies completed (under
// the flush lock, in the completion service). Every failed die is marked
// in the EB's information row, in each plane, with its pad's failure
// counter; the row says the EB lost a die since it was opened and asks for
// a groom, which the log takes up when the engine's deferred replay runs
// on the worker (replay_deferred): the page's data still reads through its
// parity, and the groom moves it off the EB before the reclaim retires the
// chips.
void flush_failed(void *ctx, brellan_flush_record *rec) {
  brellan_pipeline *pl = static_cast<brellan_datapipe *>(ctx)->pl;
  const uint32_t planes = pl->nand.planes ? pl->nand.planes : 1u, pads = pl->nand.total_pads;
  if (pads == 0 || rec->eb >= pl->eb_info_count || pl->eb_info == nullptr) return;
  for (uint32_t bit = 0; bit < BRELLAN_FAIL_MASK_BYTES * 8u; bit++) {
    if (!((rec->fail_mask[bit / 8u] >> (bit % 8u)) & 1u)) continue;
    brellan_card_map_die_failed(pl, rec->eb, bit / pads / planes, bit % pads);
  }
  qor_eb_row *row = qor_eb_row_of(pl->eb_info, rec->eb);
  __atomic_fetch_or(&row->flags, QOR_EB_ROW_LOST_DIE | BRELLAN_EB_FLAG_FAILURES, __ATOMIC_ACQ_REL);
}

// The worker's pass after a failed flush: the attached log asks for the
// grooms deferred in the rows.
void replay_deferred(void *ctx) {
  qor_log_lost_die_replay(__atomic_load_n(&pl_of(ctx)->log, __ATOMIC_ACQUIRE));
}

// A page's program is staged by the channel's encoder when its flush
// record opens, within what the record took over from its append.
// The page's seed words go first: the card scrambles the page with them
// when the program is triggered.
void flush_record_program(void *ctx, brellan_flush_record *rec) {
  brellan_datapipe *d = static_cast<brellan_datapipe *>(ctx);
  brellan_pipeline *pl = d->pl;
  (void)brellan_randomizer_seed_write(&d->rand, rec->eb, rec->page_start, rec->page_len, rec->phys_page);
  brellan_encode_flush_program(&pl->nand, rec, uint32_t(rec->eb) | uint32_t(rec->phys_page) << 16);
}

// The engine, rings, encoder and worker report a failure they cannot
// recover from here; the channel goes BAD once, which stops the worker's
// watchdog and lets the failed requests complete with their error.
void fail_channel(void *ctx, int quiet) {
  brellan_fail_channel(static_cast<brellan_datapipe *>(ctx)->pl, quiet == 0);
}

// ---- host ECC and read retry ----

uint32_t ecc_ctrl_read(void *ctx, uint32_t reg) { return brellan_ctrl_read(&pl_of(ctx)->csr, reg); }
void ecc_ctrl_write(void *ctx, uint32_t reg, uint32_t value) { brellan_ctrl_write(&pl_of(ctx)->csr, reg, value); }
void cring_ecc_checkbytes(void *ctx, const uint32_t *words, uint32_t n) { brellan_ecc_record(&dp_of(ctx)->ecc, words, n); }
// A command that failed on some dies fails its request, or marks the
// flush record of its page (a program of the append stream), instead of
// failing the channel. A failed command of a request that waits on it (an
// erase, a direct page program) fails that request with its chips: its
// caller retires them or reports the failure. A failed program of the
// append stream marks the page's flush record; when the record completes,
// flush_failed marks the dies in the EB's row and the log grooms the EB:
// the page reads back through the read retry's parity rebuild meanwhile.
// Only a record that names no command and no flush record fails the
// channel.
int cring_nand_failure(void *ctx, uint32_t record, uint32_t first_word, const uint8_t mask[BRELLAN_FAIL_MASK_LEN]) {
  uint8_t copy[BRELLAN_FAIL_MASK_LEN];
  std::memcpy(copy, mask, sizeof copy);
  const uint32_t kind = record & 0xFFu;
  if (kind < 16u || kind >= 16u + BRELLAN_MAX_BANKS) return 0;
  brellan_pipeline *pl = pl_of(ctx);
  if (brellan_nand_command_failure(&pl->nand, record, first_word, copy)) return 1;
  kqor_err("%s: command failure record 0x%08x names no command in flight; failing the channel\n", name_of(pl),
           record);
  return 0;
}
int cring_depacketizer_failure(void *ctx, uint32_t tag, const uint32_t words[4]) {
  return brellan_report_magic_mismatch(&dp_of(ctx)->issue, tag, words);
}
uint32_t rr_pad_mask(void *ctx, uint16_t, uint32_t) {
  const uint32_t pads = pl_of(ctx)->nand.data_pads;
  return pads >= 32 ? 0xFFFFFFFFu : (1u << pads) - 1;
}
void rr_die_recovered(void *ctx, uint16_t eb, uint32_t bank, uint32_t pad) {
  brellan_card_map_die_failed(pl_of(ctx), eb, bank, pad);
}
void completion_eb_report(void *ctx, uint16_t eb, uint64_t request_flags) {
  brellan_card_map_eb_report(pl_of(ctx), eb, request_flags);
}

// The completion ring hands chunks the card did not correct to the host
// decoder; every record is read whole, so the ring stays in step with the
// card. An uncorrectable chunk's read is retried over the data pads, then
// completes with its uncorrectable status.
int step_ecc(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_datapipe *d = pl->data;
  const brellan_nand *ch = &pl->nand;
  brellan_ecc_ops eo{};
  eo.ctx = pl;
  eo.ctrl_read = ecc_ctrl_read;
  eo.ctrl_write = ecc_ctrl_write;
  if (brellan_ecc_decoder_init(&d->ecc, &pl->reqs, pl->csr.ctrl, &eo) != 0) return -ENOMEM;
  // The command-failure records carry a status byte per pad of a bank and
  // plane: their size and the chips they name follow the channel's shape,
  // known from the channel reset on.
  d->cring.dies_per_bank = ch->total_pads;
  d->cring.planes = ch->planes ? ch->planes : 1;
  brellan_ecc_layout &l = d->ecc.layout;
  l.banks = ch->banks;
  l.planes = 1;
  l.pads = ch->total_pads;
  l.plane_bytes = ch->row_raw;
  l.chunk_data_bytes = ch->chunk_data;
  l.chunk_bytes = ch->chunk_bytes;
  const uint32_t data_mask = rr_pad_mask(pl, 0, 0);
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    l.data_pads[b] = data_mask;
    l.header_pad[b] = ch->data_pads;
  }
  if (brellan_rr_init(&d->rr, &pl->reqs, 128, ch->banks, ch->total_pads) != 0) {
    brellan_ecc_decoder_free(&d->ecc);
    return -ENOMEM;
  }
  d->rr.ops.ctx = pl;
  d->rr.ops.pad_mask = rr_pad_mask;
  brellan_card_eq_retry_ops(&d->rr.ops);
  d->rr.ops.die_recovered = rr_die_recovered;
  d->cring.ecc_record_bytes = brellan_ecc_record_block_bytes(&d->ecc);
  d->cring.ops.ecc_checkbytes = cring_ecc_checkbytes;
  d->cring.ops.depacketizer_failure = cring_depacketizer_failure;
  d->cring.ops.nand_failure = cring_nand_failure;
  return 0;
}
void unstep_ecc(void *ctx) {
  brellan_datapipe *d = dp_of(ctx);
  d->cring.ops.ecc_checkbytes = nullptr;
  d->cring.ops.depacketizer_failure = nullptr;
  d->cring.ops.nand_failure = nullptr;
  brellan_rr_destroy(&d->rr);
  brellan_ecc_decoder_free(&d->ecc);
}

int step_worker(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_datapipe *d = pl->data;
  brellan_worker_init(&d->worker, &d->cring, &pl->channel_state);
  d->worker.master = pl->master == pl;
  d->worker.own_completion.rr = &d->rr;
  // EBs that completed requests saw failed dies on (the LEB map's own go
  // to the event log).
  d->worker.own_completion.ops.ctx = pl;
  d->worker.own_completion.ops.eb_report = completion_eb_report;
  // The completion ring's interrupt service may already wake the worker
  // through the engine: the context is published before the hook that
  // reads it.
  __atomic_store_n(&pl->reqs.hooks.ctx, static_cast<void *>(d), __ATOMIC_RELEASE);
  pl->reqs.hooks.flush_record_program = flush_record_program;
  pl->reqs.hooks.fail_channel = fail_channel;
  pl->reqs.hooks.flush_failed = flush_failed;
  d->worker.ops.ctx = pl;
  d->worker.ops.replay_deferred = replay_deferred;
  __atomic_store_n(&pl->reqs.hooks.wake_worker, &wake_worker, __ATOMIC_RELEASE);
  return 0;
}
void unstep_worker(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  __atomic_store_n(&pl->reqs.hooks.wake_worker, static_cast<void (*)(void *)>(nullptr), __ATOMIC_RELEASE);
  pl->reqs.hooks.fail_channel = nullptr;
  pl->reqs.hooks.flush_failed = nullptr;
  brellan_worker_destroy(&pl->data->worker);
}

// An append that runs past its EB takes the next one from the data log
// attached to the pipeline (none attached: no EB to open). The opener's
// first chunk, which the log leaves to the pipeline, becomes the EB header
// chunk: it draws the EB's new seed, with which the rest of the EB is
// scrambled, and carries it on the media for the next start.
int issue_open_append_eb(void *ctx, uint64_t *point, void *opener, uint32_t *len) {
  brellan_pipeline *pl = static_cast<brellan_pipeline *>(ctx);
  void *log = __atomic_load_n(&pl->log, __ATOMIC_ACQUIRE);
  if (!log) return -ENODEV;
  int rc = qor_log_open_append_eb(log, point, opener, len);
  if (rc == 0 && pl->lebmap != nullptr && *len >= pl->lebmap->g.chunk_data)
    brellan_lebmap_open_eb_header(pl->lebmap, static_cast<uint8_t *>(opener), brellan_addr_eb(*point),
                                  &pl->data->rand.gen);
  return rc;
}

// ---- the randomizer: seeds from the EB's LEB map record, words on the ring ----

uint8_t *rand_record(void *ctx, uint32_t eb) {
  return reinterpret_cast<uint8_t *>(brellan_lebmap_get_eb_record(pl_of(ctx)->lebmap, eb));
}
void rand_emit(void *ctx, uint32_t offset, uint32_t value) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_engine_cmd_write(&pl->reqs, value, pl->nand.ctrl_bar_offset + offset);
}
uint32_t rand_read(void *ctx, uint32_t reg) { return brellan_ctrl_read(&pl_of(ctx)->csr, reg); }
void rand_write(void *ctx, uint32_t reg, uint32_t v) { brellan_ctrl_write(&pl_of(ctx)->csr, reg, v); }

// The module's ECC bypass setting is the randomizer's bypass flag: while
// it is set (ECC bypass, raw mode) no seed word goes out.
static_assert(sizeof(bypass_ecc) == sizeof(uint32_t), "bypass_ecc read as the randomizer's flag");

void rand_setup(brellan_pipeline *pl, brellan_randomizer *r) {
  static const brellan_randomizer_ops ops = {rand_record, rand_emit, rand_read, rand_write};
  *r = brellan_randomizer{};
  r->ops = &ops;
  r->cookie = pl;
  r->name = name_of(pl);
  r->chunk_size = pl->nand.chunk_data;
  r->banks = pl->nand.banks;
  r->first_unit = 1;
  r->ctrl_bit2_set = 1;  // bring-up programs the control registers
  r->bypass = reinterpret_cast<const volatile uint32_t *>(&bypass_ecc);
  brellan_randomizer_caps_from_identity(r, brellan_ctrl_read(&pl->csr, kRegIdentity));
  brellan_randomizer_seed_init(r);
}

// The data log's layout: appends follow its opener area, units and footer.
int issue_set_layout(void *ctx, uint32_t opener_area, uint32_t footer_area, uint32_t sector_size, uint32_t unit_size) {
  return brellan_issue_set_layout(&static_cast<brellan_datapipe *>(ctx)->issue, opener_area, footer_area, sector_size,
                                  unit_size);
}

// The log's fast-rescan level: what the EB indexes record from now on.
void issue_set_fast_rescan(void *ctx, uint32_t level) {
  brellan_datapipe *d = static_cast<brellan_datapipe *>(ctx);
  d->pl->fast_rescan_level = level;
  brellan_issue_set_index_mode(&d->issue, level);
}

int step_issue(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_nand *ch = &pl->nand;
  brellan_issue_geometry ig{};
  ig.header_bytes = 64;
  ig.index_payload = 512;
  ig.stride = pl->reqs.geo.packet_stride;
  ig.index_buf_size = 8184 + 4 * 512;
  ig.chunk_bytes = ch->chunk_data;
  ig.chunk_nand = ch->chunk_bytes;
  ig.default_opcode = 0x30;
  ig.bypass_ecc = ch->ecc_bypass;
  brellan_issue_log_ops log{};
  log.ctx = pl;
  log.open_append_eb = issue_open_append_eb;
  if (brellan_issue_install(&pl->data->issue, &pl->reqs, ch, &ig, &log) != 0) return -EINVAL;
  rand_setup(pl, &pl->data->rand);
  pl->data->issue.rand = &pl->data->rand;
  pl->reqs.hooks.set_layout = issue_set_layout;
  pl->reqs.hooks.set_fast_rescan = issue_set_fast_rescan;
  return 0;
}

int step_lebmap(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  brellan_datapipe *d = pl->data;
  brellan_nand *ch = &pl->nand;
  brellan_req_engine *e = &pl->reqs;
  brellan_lebmap_geom g{};
  g.eb_count = e->geo.eb_count;
  g.banks = ch->banks;
  g.planes = ch->planes == 2 ? 2 : 1;
  g.pads = ch->total_pads;
  g.data_pads = ch->data_pads;
  g.header_pads = 0;
  g.pad_page_bytes = ch->page_bytes;
  g.chunk_media = ch->chunk_bytes;
  g.chunk_data = ch->chunk_data;
  g.align = 8;
  g.min_good_pads = ch->min_pads_data;
  g.pages_per_eb = e->geo.pages_per_eb;
  g.health_reserve = pl->health_reserve;
  g.split_mode = 2;
  g.ecc_bypass = ch->ecc_bypass;
  brellan_lebmap_media_ops media{};
  media.ctx = pl;
  media.read = media_read;
  media.read_written = media_read_written;
  media.program = media_program;
  media.erase = media_erase;
  media.page_bytes = media_page_bytes;
  media.channel_bad = media_channel_bad;
  media.attached = media_attached;
  // The information rows follow the channel's EB count.
  int rc = brellan_pipeline_alloc_eb_info(pl);
  if (rc == 0) rc = brellan_card_map_create(pl, &g, name_of(pl), &media);
  if (rc == 0) {
    // The largest page of a fresh map (the engine cuts by the map's pages
    // from now on; retirements only shrink them).
    d->bounce_bytes = 0;
    for (uint32_t p = 0; p < e->geo.pages_per_eb; p++) {
      const uint32_t n = brellan_media_page_len(e, 0, uint16_t(p));
      if (n > d->bounce_bytes) d->bounce_bytes = n;
    }
    d->bounce = static_cast<uint8_t *>(kqor_malloc(d->bounce_bytes ? d->bounce_bytes : 1));
    if (d->bounce == nullptr) {
      brellan_card_map_destroy(pl);
      rc = -ENOMEM;
    }
  }
  if (rc != 0) {
    kqor_err("%s MINIMAL MODE DRIVER: Failed to create LEB map\n", name_of(pl));
    pl->dev->flags |= BRELLAN_MINIMAL | BRELLAN_MINIMAL_NO_LEBMAP;
    qor_transition_state(&pl->channel_state, NORWYN_CHANNEL_MINIMAL_MODE, 0);
    return -ENOMEM;
  }
  return 0;
}
void unstep_lebmap(void *ctx) { brellan_card_map_destroy(pl_of(ctx)); }

int step_running(void *ctx) {
  brellan_pipeline *pl = pl_of(ctx);
  const int state = qor_state_value(&pl->channel_state);
  if (state == NORWYN_CHANNEL_INITIALIZING) {
    qor_transition_state(&pl->channel_state, NORWYN_CHANNEL_RUNNING, 0);
    return 0;
  }
  if (state == NORWYN_CHANNEL_BAD) {
    kqor_err("%s: channel failed during startup.\n", name_of(pl));
    return -EIO;
  }
  kqor_err("%s: channel in unexpected state during startup.\n", name_of(pl));
  return -EINVAL;
}

const brellan_pipe_step kInitSteps[] = {
    {"hardware check", step_hw_check, nullptr},
    {"pipeline state", step_state, unstep_state},
    {"request engine", step_engine, unstep_engine},
    {"rings", step_rings, unstep_rings},
    {"completion ring", step_completions, unstep_completions},
    {"channel reset", step_channel, unstep_channel},
    {"read equalization", step_eq, unstep_eq},
    {"I/O control buffers", step_ioc, nullptr},
    {"host ECC", step_ecc, unstep_ecc},
    {"request allocator", step_allocator, unstep_allocator},
    {"worker", step_worker, unstep_worker},
    {"issue paths", step_issue, nullptr},
    {"LEB map", step_lebmap, unstep_lebmap},
    {"channel start", step_running, nullptr},
};
constexpr uint32_t kInitStepCount = sizeof kInitSteps / sizeof kInitSteps[0];

// ---- the channel restart ----

// The pieces laid out from the channel's ECC chunk geometry at start: the
// read and program conversion of the issue paths, the randomizer's unit,
// and the LEB map's page layout of every EB (the engine's page table).
// A restart whose bring-up chose another chunk geometry (the module's ECC
// bypass switched, as raw mode does, and back) lays them out again, so
// that a page read takes the bring-up's page size. The LEB map's bounce
// buffer keeps the size of a start: a map read of a larger page answers
// -EINVAL (raw reads go through their own buffers).
void publish_chunk_geometry(brellan_pipeline *pl) {
  brellan_datapipe *d = pl->data;
  const brellan_nand *ch = &pl->nand;
  d->issue.geo.chunk_bytes = ch->chunk_data;
  d->issue.geo.chunk_nand = ch->chunk_bytes;
  d->issue.geo.bypass_ecc = ch->ecc_bypass;
  d->rand.chunk_size = ch->chunk_data;
  brellan_card_map_chunks_changed(pl, ch->chunk_bytes, ch->chunk_data, ch->ecc_bypass);
}

// The NAND channel's reset and configuration on a running data path: the
// bring-up again, whose programming of the controller (ECC and randomizer
// modes, timings, bank enables, ECC chunk geometry) is that of a fresh
// start, and the geometry it gives published again. The map, the engine
// and the host decoder were laid out for the card's shape: a reset that
// finds another shape (banks, pads, planes, pages or EBs) fails.
int channel_reset(brellan_pipeline *pl) {
  brellan_datapipe *d = pl->data;
  if (d == nullptr || d->steps_done != kInitStepCount) return -ENODEV;
  const brellan_nand *ch = &pl->nand;
  const uint32_t shape[] = {ch->banks, ch->total_pads, ch->data_pads, ch->planes, ch->pages_per_leb, pl->reqs.geo.eb_count};
  int rc = brellan_pipeline_channel_bringup(pl);
  if (rc != 0) return rc;
  const uint32_t now[] = {ch->banks, ch->total_pads, ch->data_pads, ch->planes, ch->pages_per_leb,
                          ch->block_count ? ch->block_count : ch->blocks};
  if (std::memcmp(shape, now, sizeof shape) != 0 || ch->row_data == 0) {
    kqor_err("%s: channel reset found another NAND geometry.\n", name_of(pl));
    return -EIO;
  }
  publish_geometry(pl);
  publish_chunk_geometry(pl);
  return 0;
}

int channel_quiesce(brellan_pipeline *pl) {
  brellan_datapipe *d = pl->data;
  if (d == nullptr || d->steps_done != kInitStepCount) return 0;
  return brellan_pipeline_quiesce(pl);
}

// ---- start-up programming over the pipeline ----

bool su_usable(void *ctx, uint32_t eb) { return brellan_lebmap_get_eb_status(pl_of(ctx)->lebmap, eb) == 0; }
uint32_t su_page_bytes(void *ctx, uint32_t eb, uint32_t page) {
  return brellan_media_page_len(&pl_of(ctx)->reqs, uint16_t(eb), uint16_t(page));
}
int su_program(void *ctx, uint32_t eb, uint32_t page, const void *buf, uint32_t len) {
  return media_program(ctx, uint16_t(eb), uint16_t(page), buf, len);
}
bool su_flushes_done(void *ctx) {
  brellan_req_engine *e = &pl_of(ctx)->reqs;
  return __atomic_load_n(&e->flush_done, __ATOMIC_ACQUIRE) == __atomic_load_n(&e->flush_issued, __ATOMIC_ACQUIRE);
}
uint32_t su_read(void *ctx, uint32_t reg) { return brellan_ctrl_read(&pl_of(ctx)->csr, reg); }
void su_write(void *ctx, uint32_t reg, uint32_t v) { brellan_ctrl_write(&pl_of(ctx)->csr, reg, v); }
void su_sleep(void *, uint32_t ms) { kqor_msleep(ms); }
void su_progress(void *ctx, bool on) { pl_of(ctx)->data->worker.startup_probe = on ? 1 : 0; }

bool worker_exited(void *ctx) { return kqor_test_bit(BRELLAN_PF_WORKER_EXITED_BIT, &pl_of(ctx)->flags); }
void worker_kick(void *ctx) { brellan_kick_worker(&dp_of(ctx)->worker); }
void worker_wait(void *ctx, uint32_t us) {
  brellan_worker *w = &dp_of(ctx)->worker;
  norwyn_spin_lock(&w->exit_lock);
  if (!worker_exited(ctx)) norwyn_condvar_timedwait(&w->exit_cv, &w->exit_lock, us);
  norwyn_spin_unlock(&w->exit_lock);
}

}  // namespace

void brellan_datapipe_install_channel_hooks(void) {
  brellan_channel_quiesce = channel_quiesce;
  brellan_channel_reset = channel_reset;
}

int brellan_pipeline_init(brellan_pipeline *pl, norwyn_nand_device *dev) {
  (void)dev;
  uint32_t done = 0;
  int rc = brellan_pipe_run_steps(kInitSteps, kInitStepCount, pl, brellan_dev_name(pl->dev), &done);
  if (rc == 0) pl->data->steps_done = done;
  return rc;
}

int brellan_start_load_lebmap(brellan_pipeline *pl) {
  // Media of the older format holds no map of this one: once found, the
  // load fails and attach stays refused until a format.
  (void)brellan_upgrade_detect(pl, nullptr);
  brellan_lebmap_start_ops o{};
  o.ctx = pl;
  o.probe_needed = pl->upgrade_pending == 0;
  o.probe = [](void *c) { return brellan_probe_media_headers(pl_of(c)->lebmap); };
  o.load = [](void *c) { return pl_of(c)->upgrade_pending ? -EINVAL : brellan_lebmap_load(pl_of(c)->lebmap); };
  o.old_format_found = [](void *c) { return pl_of(c)->upgrade_pending != 0; };
  brellan_lebmap_start_result r = brellan_start_load_lebmap(&o, name_of(pl));
  // The map's copies carry no per-EB seeds: whether a copy loaded or the
  // map is the fresh one, every EB's seed comes back from its header
  // chunk, so its data (and a format's opener scan) reads as written.
  if (pl->upgrade_pending == 0) (void)brellan_lebmap_restore_seeds(pl->lebmap);
  // The load reset the map and replayed its retirements.
  brellan_card_map_sizes_changed(pl);
  if (r.lebmap_absent) pl->lebmap_absent = 1;
  if (r.attach_disabled) pl->dev->attach_disabled = 1;
  return r.result;
}

int brellan_pipeline_start(brellan_pipeline *pl) {
  brellan_datapipe *d = pl->data;
  brellan_channel_start_begin(pl);
  kqor_clear_bit(BRELLAN_PF_WORKER_EXITED_BIT, &pl->flags);
  int rc = brellan_worker_start(&d->worker);
  if (rc != 0) {
    kqor_set_bit(BRELLAN_PF_WORKER_EXITED_BIT, &pl->flags);
    (void)brellan_channel_start_finish(pl);
    return rc;
  }
  __atomic_store_n(&d->worker_running, 1u, __ATOMIC_RELEASE);
  const uint32_t queued = brellan_channel_start_finish(pl);
  if (queued & (1u << BRELLAN_INIT_FAILURE_QUEUED_BIT)) {
    if (queued & (1u << BRELLAN_INIT_FAILURE_DUMP_BIT) && brellan_channel_dump)
      brellan_channel_dump(pl, "Failing Channel due to error interrupt during initialization.");
    return BRELLAN_CHANNEL_FAILED;
  }

  brellan_startup_ops su{};
  su.ctx = pl;
  su.bytes = brellan_ctrl_read(&pl->csr, kStartupBytes);
  su.eb_count = pl->reqs.geo.eb_count;
  su.pages_per_eb = pl->reqs.geo.pages_per_eb;
  su.flush_wait_ms = BRELLAN_STARTUP_FLUSH_WAIT_MS;
  su.eb_usable = su_usable;
  su.page_bytes = su_page_bytes;
  su.program = su_program;
  su.flushes_done = su_flushes_done;
  su.channel_bad = [](void *c) { return media_channel_bad(c); };
  su.reg_read = su_read;
  su.reg_write = su_write;
  su.sleep_ms = su_sleep;
  su.in_progress = su_progress;
  rc = brellan_startup_program(&su, name_of(pl));
  if (rc != 0) return rc;

  bool load = true;
  if (pl->nand.ecc_bypass) {
    kqor_info("%s: ECC bypass mode, disabling LEB map and attach.\n", name_of(pl));
    load = false;
    pl->dev->attach_disabled = 1;
  }
  if (load) (void)brellan_start_load_lebmap(pl);
  if (pl->powercut_flush_enabled) {
    brellan_ctrl_write(&pl->csr, kPowercutArm, 0xFFFFFFFFu);
    brellan_ctrl_write(&pl->csr, kPowercutControl, 1);
  }
  return 0;
}

int brellan_pipeline_quiesce(brellan_pipeline *pl) {
  brellan_quiesce_ops o{};
  o.ctx = pl;
  o.channel_bad = [](void *c) { return media_channel_bad(c); };
  o.busy = [](void *c) {
    brellan_req_engine *e = &pl_of(c)->reqs;
    return brellan_engine_pending(e) != 0 || !brellan_queue_empty(&e->rr_q) || !brellan_queue_empty(&e->hold_q);
  };
  o.service = [](void *c) { return int(brellan_service_pipeline(&dp_of(c)->worker, 0)); };
  o.sleep_ms = su_sleep;
  o.drop = [](void *c) {
    brellan_pipeline *p = pl_of(c);
    brellan_req_engine *e = &p->reqs;
    brellan_issue_state *s = &p->data->issue;
    norwyn_spin_lock(&e->issue_lock);
    uint32_t words[2];
    const uint32_t n = brellan_quiesce_drop_words(s->pending_discard, e->geo.sector_bytes, words);
    for (uint32_t i = 0; i < n; i++) brellan_engine_cmd_write(e, words[i], p->nand.ctrl_bar_offset + 0x340);
    e->hw.depkt_seq = (e->hw.depkt_seq + n) & 0xFFFFu;
    s->pending_discard = 0;
    if (n) brellan_engine_doorbell(e);
    norwyn_spin_unlock(&e->issue_lock);
    return 0;
  };
  return brellan_pipeline_quiesce(&o, BRELLAN_QUIESCE_ROUNDS);
}

void brellan_pipeline_stop(brellan_pipeline *pl, norwyn_nand_device *dev) {
  // A running format ends (-EINTR) before the worker it waits on stops.
  brellan_format_cancel(pl);
  kqor_set_bit(BRELLAN_PF_STOP_WORKER_BIT, &pl->flags);
  brellan_datapipe *d = pl->data;
  if (d != nullptr && d->steps_done == kInitStepCount && !(dev->flags & BRELLAN_MINIMAL) &&
      qor_state_value(&pl->channel_state) != NORWYN_CHANNEL_BAD)
    (void)brellan_pipeline_quiesce(pl);
  if (pl->csr.ctrl == nullptr) return;
  brellan_ctrl_write(&pl->csr, kIntrMask, 0xFFFFFFFFu);
  brellan_ctrl_write(&pl->csr, kMiscIntrMask, 0xFFFFFFFFu);
  if (d != nullptr && d->steps_done == kInitStepCount) brellan_dma_stop(&d->ring);
  kqor_csr_write(1, pl->csr.pcie + 4 * 25);
}

void brellan_pipeline_teardown(brellan_pipeline *pl) {
  brellan_datapipe *d = pl->data;
  if (d == nullptr) return;
  if (__atomic_load_n(&d->worker_running, __ATOMIC_ACQUIRE)) {
    kqor_set_bit(BRELLAN_PF_STOP_WORKER_BIT, &pl->flags);
    brellan_pipe_worker_ops w{pl, worker_exited, worker_kick, worker_wait};
    // Waits as long as it takes: the worker's memory is never freed under it.
    brellan_pipe_wait_worker(&w, name_of(pl), BRELLAN_WORKER_EXIT_ROUNDS, BRELLAN_WORKER_EXIT_WAIT_US, 0);
    brellan_worker_stop(&d->worker);  // joins the exited thread
    __atomic_store_n(&d->worker_running, 0u, __ATOMIC_RELEASE);
  }
  brellan_pipe_undo_steps(kInitSteps, d->steps_done, pl);
  brellan_upgrade_teardown(pl);
}

bool brellan_datapipe_intr(brellan_pipeline *pl, int *handled) {
  brellan_datapipe *d = __atomic_load_n(&pl->data, __ATOMIC_ACQUIRE);
  if (d == nullptr || __atomic_load_n(&d->cring_up, __ATOMIC_ACQUIRE) == 0) return false;
  *handled = brellan_intr_fast_ring(&d->cring);
  return true;
}

bool brellan_datapipe_worker_running(const brellan_pipeline *pl) {
  const brellan_datapipe *d = __atomic_load_n(&pl->data, __ATOMIC_ACQUIRE);
  return d != nullptr && __atomic_load_n(&d->worker_running, __ATOMIC_ACQUIRE) != 0;
}
