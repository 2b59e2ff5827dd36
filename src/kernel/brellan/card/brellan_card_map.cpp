// The LEB map and event log of a running pipeline; see brellan_card_map.h.
#include "kernel/brellan/card/brellan_card_map.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/lebmap/brellan_lebmap_copy.h"
#include "kernel/brellan/lebmap/brellan_lebmap_store.h"
#include "kernel/brellan/lebmap/brellan_lebmap_header.h"
#include "kernel/brellan/media/brellan_randomizer.h"
#include "kernel/log/eb/qor_eb_die.h"
#include "kernel/log/eb/qor_eb_geometry.h"
#include "kernel/log/eb/qor_eb_media.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Words of an EB information row used by the event log: one state and
// error byte per chip (bytes 0-479), the 60-byte failure bitmap from word
// 120, and the erase count.
constexpr uint32_t kRowFailureWord = 120;
constexpr uint32_t kRowEraseCount = BRELLAN_EB_INFO_ERASE_COUNT;
// Comes to 296 bytes, or 74 words; brellan_card_lebmap_record asserts this at compile time.
constexpr uint32_t kRecordBytes = BRELLAN_LEBMAP_RECORD_WORDS * 4;
constexpr uint32_t kRegIdentity = 0x1204;

brellan_card_map *cm_of(void *ctx) { return static_cast<brellan_card_map *>(ctx); }
brellan_lebmap *map_of(void *ctx) { return cm_of(ctx)->pl->lebmap; }

// Returns the live row, not a copy. The functions here that read or change its chip bytes or
// failure bitmap do so under nand_stats_lock.
uint32_t *row_of(brellan_pipeline *pl, uint16_t eb) {
  if (pl->eb_info == nullptr || eb >= pl->eb_info_count) return nullptr;
  return pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS;
}

// Gives the index of the map copy that lives on this EB, or -1 when the EB holds neither.
int copy_of(const brellan_lebmap *m, uint16_t eb) {
  for (int i = 0; i < 2; i++)
    if (m->copy_eb[i] == eb) return i;
  return -1;
}

// The log follows the map's copy EBs (the map moves them on reset, clear
// and placement); called under the map mutex.
void sync_copies(brellan_card_map *cm, const brellan_lebmap *m) {
  for (uint32_t i = 0; i < BRELLAN_MEL_COPIES; i++) cm->mel.map_eb[i] = m->copy_eb[i];
}

// ---- the event log's view of the map (map mutex held by the caller) ----

uint32_t mel_base_mask(void *ctx, uint16_t eb, uint32_t bank) {
  const uint32_t *r = brellan_lebmap_get_eb_record(map_of(ctx), eb);
  return r && bank < BRELLAN_LEBMAP_MAX_BANKS ? r[BRELLAN_LEBMAP_W_BASE(bank)] : 0;
}

// Retires pads of one bank. The bits leave the base mask and each plane mask together, so that no
// plane goes on using a pad the base mask has lost: a mask of 0x3FF with pads 0x004 becomes 0x3FB.
// The bank's layout is then computed again from the new masks, and only after that are the cached
// sizes dropped, or a reader could cache the old ones again.
void mel_clear_pads(void *ctx, uint16_t eb, uint32_t bank, uint32_t pads) {
  brellan_card_map *cm = cm_of(ctx);
  brellan_lebmap *m = cm->pl->lebmap;
  uint32_t *r = brellan_lebmap_get_eb_record(m, eb);
  if (r == nullptr || bank >= m->g.banks) return;
  r[BRELLAN_LEBMAP_W_BASE(bank)] &= ~pads;
  for (uint32_t p = 0; p < m->g.planes; p++) r[BRELLAN_LEBMAP_W_MASK(bank, p)] &= ~pads;
  brellan_lebmap_compute_bank_layout(m, bank, eb, r);
  qor_eb_info_reset_cached_sizes(&cm->eb, eb);
}

void mel_set_status(void *ctx, uint16_t eb, uint32_t status) {
  brellan_card_map *cm = cm_of(ctx);
  brellan_lebmap_set_status(cm->pl->lebmap, eb, status);
  qor_eb_info_reset_cached_sizes(&cm->eb, eb);
}

void mel_failure_mask(void *ctx, uint16_t eb, uint8_t mask[BRELLAN_MEL_CHIP_BITMAP_BYTES]) {
  brellan_pipeline *pl = cm_of(ctx)->pl;
  // Cleared first, so an EB without a row reports no failed chips.
  std::memset(mask, 0, BRELLAN_MEL_CHIP_BITMAP_BYTES);
  norwyn_spin_lock(&pl->nand_stats_lock);
  if (const uint32_t *row = row_of(pl, eb)) std::memcpy(mask, row + kRowFailureWord, BRELLAN_MEL_CHIP_BITMAP_BYTES);
  norwyn_spin_unlock(&pl->nand_stats_lock);
}

// Reads the chip's own byte at the start of the row. The byte can carry the 0x80 bit that
// mel_raise_chip_error sets, so it is not always a plain count.
uint32_t mel_chip_errors(void *ctx, uint16_t eb, uint32_t chip) {
  brellan_pipeline *pl = cm_of(ctx)->pl;
  uint32_t n = 0;
  norwyn_spin_lock(&pl->nand_stats_lock);
  if (const uint32_t *row = row_of(pl, eb); row && chip < BRELLAN_MEL_MAX_CHIPS)
    n = reinterpret_cast<const uint8_t *>(row)[chip];
  norwyn_spin_unlock(&pl->nand_stats_lock);
  return n;
}

void mel_raise_chip_error(void *ctx, uint16_t eb, uint32_t chip, uint8_t count) {
  brellan_pipeline *pl = cm_of(ctx)->pl;
  if (chip >= BRELLAN_MEL_MAX_CHIPS) return;
  norwyn_spin_lock(&pl->nand_stats_lock);
  if (uint32_t *row = row_of(pl, eb)) {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(row);
    // The top bit is set on whatever is stored, so a count of 5 becomes 133. The byte only rises:
    // a later, smaller report leaves the larger one standing.
    const uint8_t v = uint8_t(count | 0x80u);
    if (v > bytes[chip]) bytes[chip] = v;
    // Chip 13, for example, is bit 5 of bitmap byte 1.
    reinterpret_cast<uint8_t *>(row + kRowFailureWord)[chip / 8] |= uint8_t(1u << (chip % 8));
  }
  // This part stands outside the row test, so the pad is counted even for an EB that has no row.
  const uint32_t per_bank = pl->nand.planes * pl->nand.total_pads;
  if (per_bank) {
    // Undoes the chip numbering used in brellan_card_map_die_failed. With 2 planes and 10 pads a
    // bank has 20 chips, so chip 27 is bank 1, pad 7. The test of per_bank above also keeps both
    // divisors from being zero.
    const uint32_t bank = chip / per_bank, pad = chip % pl->nand.total_pads;
    // The counter table is used for 8 banks of 30 pads, and a counter stops at 255 instead of
    // wrapping to 0.
    if (bank < 8 && pad < 30 && pl->pad_counters[bank][pad] < 255) pl->pad_counters[bank][pad]++;
  }
  norwyn_spin_unlock(&pl->nand_stats_lock);
}

// Clears the chip bytes and the failure bitmap under one hold of the lock, so that another holder
// never sees one without the other. The rest of the row is left as it is.
void mel_reset_error_stats(void *ctx, uint16_t eb) {
  brellan_pipeline *pl = cm_of(ctx)->pl;
  norwyn_spin_lock(&pl->nand_stats_lock);
  if (uint32_t *row = row_of(pl, eb)) {
    std::memset(row, 0, BRELLAN_MEL_MAX_CHIPS);
    std::memset(row + kRowFailureWord, 0, BRELLAN_MEL_CHIP_BITMAP_BYTES);
  }
  norwyn_spin_unlock(&pl->nand_stats_lock);
}

void mel_copy_ecc_event(void *ctx, uint32_t copy) {
  if (copy < 2) map_of(ctx)->ecc_event[copy] = 1;
}

// A stream page of a map EB as the EB's masks lay it out now: pads retired
// since the copy was written shrink its pages, and the rewrite that follows
// lays the stream on the smaller pages of the same EB.
uint32_t mel_page_len(void *ctx, uint16_t eb, uint32_t page) {
  brellan_card_map *cm = cm_of(ctx);
  // A length of 0 means that there is no such page. The 16-bit limit matters because of the cast
  // below: page 0x10001 would otherwise turn into page 1.
  if (page >= cm->mel.geo.pages_per_eb || page > 0xFFFFu) return 0;
  return brellan_media_page_len(&cm->pl->reqs, eb, uint16_t(page));
}

// Stream pages go through the map's page write, which reads each page back.
int mel_write_page(void *ctx, uint16_t eb, uint32_t page, const void *buffer) {
  brellan_lebmap *m = map_of(ctx);
  const int copy = copy_of(m, eb);
  if (copy < 0 || page > 0xFFFFu) return -EINVAL;
  // The map's page write takes no length, so a page larger than the log's own page size is refused
  // before the buffer is read.
  if (m->media.page_bytes(m->media.ctx, eb, uint16_t(page)) > cm_of(ctx)->mel.geo.page_bytes) return -EINVAL;
  // The page write takes no page number either; next_page of the copy is how it learns where to
  // write.
  m->next_page[copy] = uint16_t(page);
  return brellan_lebmap_write_page(m, uint32_t(copy), static_cast<const uint8_t *>(buffer));
}

// Retried like any read: a die rebuilt from the parity is recorded by the
// event log at once (the map holds its mutex while it waits here), which
// retires the die's pad on the map EB and marks the copy for a rewrite.
int mel_read_page(void *ctx, uint16_t eb, uint32_t page, void *buffer) {
  brellan_card_map *cm = cm_of(ctx);
  brellan_req_engine *e = &cm->pl->reqs;
  const uint32_t len = mel_page_len(ctx, eb, page);
  // Zero is mel_page_len's answer for a page out of range. The upper limit keeps the read within a
  // buffer of the log's page size.
  if (len == 0 || len > cm->mel.geo.page_bytes) return -EINVAL;
  return brellan_read_sync(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, uint16_t(page))), buffer, len,
                           REQ_MAP_OWNED);
}

// An EB without a row answers all ones, which keeps it apart from an EB that was never erased.
uint64_t mel_erase_count(void *ctx, uint16_t eb) {
  const uint32_t *row = row_of(cm_of(ctx)->pl, eb);
  return row ? row[kRowEraseCount] : ~uint64_t(0);
}

uint64_t mel_bytes_written(void *ctx) { return __atomic_load_n(&cm_of(ctx)->pl->bytes_written, __ATOMIC_RELAXED); }

// ---- the map's view of the event log's stream (map mutex held) ----

int stream_find_tail(void *ctx, brellan_lebmap *m, uint16_t eb, uint16_t *next_page) {
  // The tail's reads are the first of the copies' EBs at a load: the log
  // must know them to take their errors.
  sync_copies(cm_of(ctx), m);
  // The search starts with page 1 as the next page, since page 0 of a copy belongs to the map
  // itself.
  uint32_t count = 0, next = 1;
  int rc = brellan_mel_find_tail(&cm_of(ctx)->mel, eb, &count, &next);
  if (rc != 0) return rc;
  *next_page = uint16_t(next);
  // The count travels in the same int as the error codes, so one above 0x7FFFFFFF, which would
  // come out negative, is reported as a bad stream instead.
  return count > 0x7FFFFFFFu ? -EBADMSG : int(count);
}

// The log's positive results become 0 for the map, and the next page it finds is not passed on.
int stream_load(void *ctx, brellan_lebmap *m, uint16_t eb) {
  brellan_card_map *cm = cm_of(ctx);
  sync_copies(cm, m);
  uint32_t next = 1;
  int rc = brellan_mel_load(&cm->mel, eb, &next);
  return rc < 0 ? rc : 0;
}

void stream_drop(void *ctx, brellan_lebmap *) {
  brellan_card_map *cm = cm_of(ctx);
  // The map holds this table before the log is initialized, since brellan_card_map_create passes
  // it to brellan_lebmap_alloc first. Until mel_ready is set there are no entities or cursors to
  // touch.
  if (!cm->mel_ready) return;
  brellan_mel_free_entities(&cm->mel);
  // Both the entities and the write positions start afresh, so a later append does not carry on
  // from the dropped stream.
  for (uint32_t i = 0; i < BRELLAN_MEL_COPIES; i++) brellan_mel_rewind(&cm->mel, i);
}

int stream_append(void *ctx, brellan_lebmap *m, uint32_t copy, bool from_start) {
  brellan_card_map *cm = cm_of(ctx);
  if (copy >= BRELLAN_MEL_COPIES) return -EINVAL;
  sync_copies(cm, m);
  if (from_start) {
    // The map has just written page 0 of the copy: the stream starts over
    // on the page after it.
    brellan_mel_rewind(&cm->mel, copy);
    cm->mel.cursor[copy].next_page = m->next_page[copy];
  }
  uint8_t *buf = m->page_buf;
  if (buf == nullptr) return -ENOMEM;
  // The map's page buffer is lent to the append, and the field stays null meanwhile so that nested
  // code cannot take the same buffer; a nested call of this function would get -ENOMEM. It goes
  // back whether or not the append succeeds.
  m->page_buf = nullptr;
  int rc = brellan_mel_append(&cm->mel, copy, buf);
  m->page_buf = buf;
  // mel_write_page moves next_page with each page it writes. After a successful append the log's
  // cursor has the last word, which keeps the map and the log at the same position.
  if (rc == 0) m->next_page[copy] = uint16_t(cm->mel.cursor[copy].next_page);
  return rc;
}

// Errors other readers saw on a map EB were only noted on the completion
// path; they are recorded here, under the map mutex.
int stream_record_noted(void *ctx, brellan_lebmap *m) {
  brellan_card_map *cm = cm_of(ctx);
  // The usual case is that nothing was noted, and it ends here before any other work.
  if (__atomic_load_n(&cm->mel.deferred_errors, __ATOMIC_ACQUIRE) == 0) return 0;
  sync_copies(cm, m);
  const int rc = brellan_mel_record_deferred(&cm->mel);
  // The answer 1 tells the map that noted errors were taken up, 0 that there were none. A log
  // without room (-ENOSPC) counts as 1 too; other errors pass through.
  return rc == 0 || rc == -ENOSPC ? 1 : rc;
}

// Brings the log's cursors into line with the positions the map holds, for each copy.
void stream_cursor_to_end(void *ctx, brellan_lebmap *m) {
  brellan_card_map *cm = cm_of(ctx);
  sync_copies(cm, m);
  for (uint32_t i = 0; i < BRELLAN_MEL_COPIES; i++) brellan_mel_mark_written(&cm->mel, i, m->next_page[i]);
}

// ---- the EB geometry's view of the map and rows ----

int eb_bank(void *ctx, uint16_t eb, uint32_t bank, qor_eb_bank *out) {
  brellan_lebmap *m = map_of(ctx);
  const uint32_t *r = brellan_lebmap_get_eb_record(m, eb);
  if (r == nullptr || bank >= m->g.banks) return -EINVAL;
  out->packet_bytes = r[BRELLAN_LEBMAP_W_PACKET_BYTES(bank)];
  out->data_bytes = r[BRELLAN_LEBMAP_W_DATA_BYTES(bank)];
  // Only the first plane's mask and bytes are handed on, although the record keeps them for each
  // plane.
  out->plane_mask = r[BRELLAN_LEBMAP_W_MASK(bank, 0)];
  out->plane_bytes = r[BRELLAN_LEBMAP_W_PLANE_BYTES(bank, 0)];
  out->header_pad = r[BRELLAN_LEBMAP_W_HEADER_PAD(bank)];
  return 0;
}

int eb_status(void *ctx, uint16_t eb) {
  brellan_lebmap *m = map_of(ctx);
  // The context exists before pl->lebmap is set and after it is cleared, hence the null test.
  if (m == nullptr || eb >= m->g.eb_count) return -EINVAL;
  return int(brellan_lebmap_get_eb_status(m, eb));
}

uint32_t *eb_row(void *ctx, uint16_t eb) { return row_of(cm_of(ctx)->pl, eb); }

// The engine's media table: the EB geometry's sizes and positions, the
// engine's own physical pages and retry steps.
int media_mapped(void *ctx, uint16_t eb) { return qor_eb_media_mapped(&cm_of(ctx)->eb, eb); }
uint32_t media_capacity(void *ctx, uint16_t eb) { return qor_eb_media_capacity(&cm_of(ctx)->eb, eb); }
void media_pos_to_page(void *ctx, uint16_t eb, uint32_t offset, uint16_t *page, uint32_t *in_page) {
  qor_eb_media_pos_to_page(&cm_of(ctx)->eb, eb, offset, page, in_page);
}
uint32_t media_page_len(void *ctx, uint16_t eb, uint16_t page) {
  return qor_eb_media_page_len(&cm_of(ctx)->eb, eb, page);
}
uint32_t media_page_start(void *ctx, uint16_t eb, uint16_t page) {
  return qor_eb_media_page_start(&cm_of(ctx)->eb, eb, page);
}
// This and media_retry_step go to the table that the engine had before, with that table's own
// context: its functions do not expect a brellan_card_map.
uint16_t media_phys_page(void *ctx, uint16_t eb, uint16_t page) {
  brellan_card_map *cm = cm_of(ctx);
  return cm->engine_media.phys_page(cm->engine_media_ctx, eb, page);
}
uint32_t media_retry_step(void *ctx, uint16_t eb, uint32_t bank) {
  brellan_card_map *cm = cm_of(ctx);
  return cm->engine_media.stored_retry_step(cm->engine_media_ctx, eb, bank);
}

// The gate for the card services. Create stores pl->map last, with release order, so a pointer
// seen by this acquire load comes with a finished map and log. Callers turn a null answer into
// their own error or empty result.
brellan_card_map *ready(brellan_pipeline *pl) {
  brellan_card_map *cm = __atomic_load_n(&pl->map, __ATOMIC_ACQUIRE);
  return cm != nullptr && pl->lebmap != nullptr && cm->mel_ready ? cm : nullptr;
}

// ---- randomizer mode through the map's record ----

uint8_t *rand_record(void *cookie, uint32_t eb) {
  return reinterpret_cast<uint8_t *>(brellan_lebmap_get_eb_record(static_cast<brellan_pipeline *>(cookie)->lebmap, eb));
}
uint32_t rand_read(void *cookie, uint32_t reg) {
  return brellan_ctrl_read(&static_cast<brellan_pipeline *>(cookie)->csr, reg);
}
void rand_write(void *cookie, uint32_t reg, uint32_t v) {
  brellan_ctrl_write(&static_cast<brellan_pipeline *>(cookie)->csr, reg, v);
}
// Accepts what the randomizer emits and does nothing with it.
void rand_emit(void *, uint32_t, uint32_t) {}

}  // namespace

// Builds the map, the EB geometry and the event log, and switches the engine to the map's page
// sizes. The order matters: the map comes first, then the engine's table that looks into it, then
// the log that reads and writes through both, and pl->map last, which opens the card services.
// Only the two allocations can fail, and both come before the engine is touched.
int brellan_card_map_create(brellan_pipeline *pl, const brellan_lebmap_geom *g, const char *name,
                            const brellan_lebmap_media_ops *media) {
  auto *cm = static_cast<brellan_card_map *>(kqor_malloc(sizeof(brellan_card_map)));
  if (cm == nullptr) return -ENOMEM;
  // The zeroed block also means mel_ready is 0, which stream_drop relies on if the map calls it
  // early.
  std::memset(static_cast<void *>(cm), 0, sizeof *cm);
  cm->pl = pl;
  norwyn_init_spin(&cm->retire_lock, "qor_retire");
  brellan_lebmap_mel_ops stream{};
  stream.ctx = cm;
  stream.find_tail = stream_find_tail;
  stream.load = stream_load;
  stream.drop = stream_drop;
  stream.append = stream_append;
  stream.cursor_to_end = stream_cursor_to_end;
  stream.record_noted = stream_record_noted;
  brellan_lebmap *m = nullptr;
  // The stream table is in the map's hands from here on, while pl->lebmap is still null and the
  // log is not set up.
  int rc = brellan_lebmap_alloc(&m, g, name, media, &stream);
  if (rc != 0) {
    norwyn_destroy_spin(&cm->retire_lock);
    kqor_free(cm, sizeof *cm);
    return rc;
  }
  qor_eb_geometry &eg = cm->eb.geo;
  eg.banks = g->banks;
  eg.planes = g->planes;
  eg.total_pads = g->pads;
  eg.data_pads = g->data_pads;
  eg.pages_per_block = g->pages_per_eb;
  eg.reserved_tail_pages = pl->geom.reserved_tail_pages;
  // The geometry keeps its own copy of the chunk sizes, so brellan_card_map_chunks_changed has to
  // update both places.
  eg.chunk_data = g->chunk_data;
  eg.chunk_raw = g->chunk_media;
  eg.eb_count = g->eb_count;
  cm->eb.src.ctx = cm;
  cm->eb.src.bank = eb_bank;
  cm->eb.src.status = eb_status;
  cm->eb.src.row = eb_row;
  // The map must be in place before the engine's table is replaced, because the new functions
  // reach it through pl->lebmap.
  __atomic_store_n(&pl->lebmap, m, __ATOMIC_RELEASE);
  // From now on the engine cuts requests by the map's pages: the map's
  // records exist (a fresh map), and nothing runs on the engine yet.
  brellan_req_engine *e = &pl->reqs;
  // The engine's own table is saved for two purposes: the physical page and retry step functions
  // still call it, and destroy puts it back.
  cm->engine_media = e->media;
  cm->engine_media_ctx = e->media_ctx;
  // These initializers go by position, so their order must follow the members of
  // brellan_media_ops.
  brellan_media_ops media_ops{media_mapped,   media_capacity,  media_pos_to_page, media_page_len,
                              media_page_start, media_phys_page, media_retry_step};
  e->media = media_ops;
  e->media_ctx = cm;

  // The stream's pages are the map EBs' pages as a fresh map lays them out.
  brellan_mel_geometry mg{};
  mg.eb_count = g->eb_count;
  mg.banks = g->banks;
  mg.planes = g->planes;
  mg.pads = g->pads;
  mg.min_good_pads = g->min_good_pads;
  // Page 1 is taken because it is the first page of a stream. The value becomes the upper limit
  // that mel_write_page and mel_read_page check against, as retired pads only make pages smaller.
  mg.page_bytes = media->page_bytes(media->ctx, 0, 1);
  mg.pages_per_eb = g->pages_per_eb;
  brellan_mel_map_ops ops{};
  ops.ctx = cm;
  ops.base_mask = mel_base_mask;
  ops.clear_pads = mel_clear_pads;
  ops.set_eb_status = mel_set_status;
  ops.failure_mask = mel_failure_mask;
  ops.chip_errors = mel_chip_errors;
  ops.copy_ecc_event = mel_copy_ecc_event;
  ops.write_page = mel_write_page;
  ops.read_page = mel_read_page;
  ops.page_len = mel_page_len;
  ops.erase_count = mel_erase_count;
  ops.bytes_written = mel_bytes_written;
  ops.raise_chip_error = mel_raise_chip_error;
  ops.reset_error_stats = mel_reset_error_stats;
  // The log gets the map's own mutex instead of one of its own, which is why the callbacks above
  // run with the map mutex held.
  brellan_mel_init(&cm->mel, &pl->reqs, &mg, &ops, &m->mutex, &cm->retire_lock);
  sync_copies(cm, m);
  __atomic_store_n(&cm->mel_ready, 1u, __ATOMIC_RELEASE);
  __atomic_store_n(&pl->map, cm, __ATOMIC_RELEASE);
  // Must come after pl->map is stored, since the function returns at once while that is null.
  brellan_card_map_sizes_changed(pl);
  return 0;
}

void brellan_card_map_sizes_changed(brellan_pipeline *pl) {
  brellan_card_map *cm = pl->map;
  if (cm == nullptr) return;
  // A 32-bit counter lets the loop end when there are 65536 EBs; a 16-bit one would wrap to 0 and
  // go on.
  for (uint32_t eb = 0; eb < cm->eb.geo.eb_count; eb++) qor_eb_info_reset_cached_sizes(&cm->eb, uint16_t(eb));
}

// Takes over new chunk sizes or a changed ECC bypass. The bank layouts of each EB depend on them,
// so all are computed again under the map mutex, and the cached sizes follow afterwards. A zero
// size is ignored, and values equal to the present ones cost only the comparison.
void brellan_card_map_chunks_changed(brellan_pipeline *pl, uint32_t chunk_media, uint32_t chunk_data, bool ecc_bypass) {
  brellan_card_map *cm = pl->map;
  brellan_lebmap *m = pl->lebmap;
  if (cm == nullptr || m == nullptr || chunk_media == 0 || chunk_data == 0) return;
  norwyn_mutex_lock(&m->mutex);
  const bool same = m->g.chunk_media == chunk_media && m->g.chunk_data == chunk_data && m->g.ecc_bypass == (ecc_bypass ? 1u : 0u);
  if (!same) {
    m->g.chunk_media = chunk_media;
    m->g.chunk_data = chunk_data;
    m->g.ecc_bypass = ecc_bypass ? 1u : 0u;
    cm->eb.geo.chunk_raw = chunk_media;
    cm->eb.geo.chunk_data = chunk_data;
    for (uint32_t eb = 0; eb < m->g.eb_count; eb++) {
      uint32_t *r = brellan_lebmap_get_eb_record(m, eb);
      if (r == nullptr) continue;
      for (uint32_t b = 0; b < m->g.banks; b++) brellan_lebmap_compute_bank_layout(m, b, eb, r);
    }
  }
  norwyn_mutex_unlock(&m->mutex);
  // Done once the layouts are new, so that no size worked out from an old layout is cached again.
  if (!same) brellan_card_map_sizes_changed(pl);
}

void brellan_card_map_destroy(brellan_pipeline *pl) {
  brellan_card_map *cm = pl->map;
  brellan_lebmap *m = pl->lebmap;
  // The engine's table is put back only while it still belongs to this map; a table that someone
  // else has set since stays.
  if (cm != nullptr && pl->reqs.media_ctx == cm) {
    pl->reqs.media = cm->engine_media;
    pl->reqs.media_ctx = cm->engine_media_ctx;
  }
  // Both pointers are withdrawn before any memory goes, so ready() answers null from here on.
  __atomic_store_n(&pl->map, static_cast<brellan_card_map *>(nullptr), __ATOMIC_RELEASE);
  __atomic_store_n(&pl->lebmap, static_cast<brellan_lebmap *>(nullptr), __ATOMIC_RELEASE);
  // The map's free drops the log's entities through the stream table.
  brellan_lebmap_free(m);
  // The block is freed after the map because the map's stream table uses it as context while the
  // map is being freed.
  if (cm == nullptr) return;
  brellan_mel_free_entities(&cm->mel);
  norwyn_destroy_spin(&cm->retire_lock);
  kqor_free(cm, sizeof *cm);
}

// ---- card services ----

int brellan_card_lebmap_record(brellan_pipeline *pl, uint16_t eb, uint8_t record[296]) {
  // The copy has a fixed size, so a change to the record's word count stops the build here instead
  // of overrunning the caller's array.
  static_assert(kRecordBytes == 296, "the control plane's map record");
  const uint32_t *r = ready(pl) ? brellan_lebmap_get_eb_record(pl->lebmap, eb) : nullptr;
  if (r == nullptr) return -EINVAL;
  std::memcpy(record, r, kRecordBytes);
  return 0;
}

int brellan_card_lebmap_get_randomizer(brellan_pipeline *pl, uint16_t eb, uint16_t *seed) {
  const uint32_t *r = ready(pl) ? brellan_lebmap_get_eb_record(pl->lebmap, eb) : nullptr;
  if (r == nullptr) return -EINVAL;
  *seed = uint16_t(r[BRELLAN_LEBMAP_W_SEED]);
  return 0;
}

// The mode is applied as far as the card offers it; the EB keeps its seed.
int brellan_card_lebmap_set_randomizer(brellan_pipeline *pl, uint16_t eb, uint16_t mode) {
  // The range check also covers the direct index into m->rec further down.
  if (!ready(pl) || eb >= pl->lebmap->g.eb_count) return -EINVAL;
  static const brellan_randomizer_ops ops = {rand_record, rand_emit, rand_read, rand_write};
  brellan_randomizer r{};
  r.ops = &ops;
  r.cookie = pl;
  r.name = brellan_dev_name(pl->dev);
  brellan_randomizer_caps_from_identity(&r, brellan_ctrl_read(&pl->csr, kRegIdentity));
  brellan_lebmap *m = pl->lebmap;
  norwyn_mutex_lock(&m->mutex);
  // The present seed is read and handed back with the new mode under one hold of the mutex, so the
  // map cannot change the record in between.
  const uint16_t seed = uint16_t(m->rec[eb][BRELLAN_LEBMAP_W_SEED]);
  // The control registers' mode-0 bit was set when the channel came up.
  r.ctrl_bit2_set = 1;
  const int rc = brellan_randomizer_set_eb_mode(&r, eb, seed, mode);
  norwyn_mutex_unlock(&m->mutex);
  return rc < 0 ? rc : 0;
}

int brellan_card_lebmap_copy(brellan_pipeline *pl, uint32_t index, uint16_t *eb, uint16_t *page) {
  // A map that is not ready answers -ENOENT here, unlike the -EINVAL of the other services, and so
  // stays apart from a bad index.
  if (!ready(pl)) return -ENOENT;
  if (index > 1) return -EINVAL;
  brellan_lebmap *m = pl->lebmap;
  // EB and page are read under one hold of the mutex, so the two belong together even if the map
  // moves the copy.
  norwyn_mutex_lock(&m->mutex);
  *eb = m->copy_eb[index];
  *page = m->next_page[index];
  norwyn_mutex_unlock(&m->mutex);
  return 0;
}

int brellan_card_lebmap_hold(brellan_pipeline *pl, uint32_t hold) {
  return ready(pl) ? brellan_lebmap_hold(pl->lebmap, hold) : -EINVAL;
}

int brellan_card_lebmap_persist(brellan_pipeline *pl) {
  return ready(pl) ? brellan_lebmap_persist(pl->lebmap, false) : -EINVAL;
}

// A cleared or reset map takes every EB's seed back from its header
// chunk: the data on the media stays readable.
int brellan_card_lebmap_clear(brellan_pipeline *pl) {
  int rc = ready(pl) ? brellan_lebmap_clear(pl->lebmap) : -EINVAL;
  // A failure to restore the seeds is not reported; the result speaks for the clear alone.
  if (rc == 0) (void)brellan_lebmap_restore_seeds(pl->lebmap);
  return rc;
}

int brellan_card_mel_clear(brellan_pipeline *pl) {
  brellan_card_map *cm = ready(pl);
  if (cm == nullptr) return -EINVAL;
  int rc = brellan_lebmap_reset(pl->lebmap);
  if (rc == 0) (void)brellan_lebmap_restore_seeds(pl->lebmap);
  // Every EB's record changed: the cached sizes go.
  if (rc == 0) brellan_card_map_sizes_changed(pl);
  return rc;
}

int brellan_card_mel_export(brellan_pipeline *pl, void *user) {
  brellan_card_map *cm = ready(pl);
  if (cm == nullptr) return -EINVAL;
  brellan_lebmap *m = pl->lebmap;
  norwyn_mutex_lock(&m->mutex);
  // The log's copy EBs are refreshed and the time is read under the mutex. It is released before
  // the export itself, which works with the caller's destination.
  sync_copies(cm, m);
  brellan_mel_export_info info{};
  info.program_time = brellan_lebmap_le32(m->image[0] + BRELLAN_LEBMAP_OFF_DAY);
  norwyn_mutex_unlock(&m->mutex);
  info.serial = pl->serial_number;
  return brellan_mel_export(&cm->mel, user, &info);
}

// The event goes to the log, then to the media unless the map is held.
int brellan_card_mel_add_event(brellan_pipeline *pl, const norwyn_ioctl_mel_event_t *event) {
  // The event is passed on as raw bytes, so its size must match the log's record exactly.
  static_assert(sizeof(norwyn_ioctl_mel_event_t) == BRELLAN_MEL_EVENT_BYTES, "the event record");
  brellan_card_map *cm = ready(pl);
  if (cm == nullptr) return -EINVAL;
  int rc = brellan_mel_inject_event(&cm->mel, reinterpret_cast<const uint8_t *>(event));
  if (rc < 0) return rc;
  brellan_lebmap *m = pl->lebmap;
  norwyn_mutex_lock(&m->mutex);
  int prc = m->held ? 0 : brellan_lebmap_persist_locked(m, false);
  norwyn_mutex_unlock(&m->mutex);
  // A failed write outranks the log's result, though the event stays in the log by then. If the
  // log answered 1, a write that fails with -EIO returns -EIO, while a good write or a held map
  // returns 1.
  return prc < 0 ? prc : rc;
}

int brellan_card_mel_replace(brellan_pipeline *pl, const uint8_t *image) {
  if (!ready(pl)) return -EINVAL;
  brellan_lebmap *m = pl->lebmap;
  norwyn_mutex_lock(&m->mutex);
  // Both copies get the same log image, so they agree before they are written. The caller's image
  // must have NORWYN_MEL_IMAGE_SIZE bytes, as no length is passed.
  for (uint32_t i = 0; i < 2; i++) std::memcpy(m->image[i] + BRELLAN_LEBMAP_OFF_MEL, image, NORWYN_MEL_IMAGE_SIZE);
  int rc = brellan_lebmap_persist_locked(m, true);
  norwyn_mutex_unlock(&m->mutex);
  return rc;
}

int brellan_card_eb_page_info(brellan_pipeline *pl, norwyn_ioctl_eb_info_t *rec) {
  brellan_card_map *cm = ready(pl);
  if (cm == nullptr) return -EINVAL;
  const qor_eb_dev *d = &cm->eb;
  const uint16_t eb = rec->eb;
  const uint32_t page = rec->page;
  // Pages go round the banks: with 4 banks, page 10 is on bank 2. A geometry without banks uses
  // bank 0, which avoids a division by zero.
  const uint32_t bank = d->geo.banks ? page % d->geo.banks : 0;
  const bool two = d->geo.planes == 2;
  rec->packets = qor_eb_page_packets(d, eb, page);
  rec->packet_offset = qor_eb_page_to_packet_offset(d, eb, page);
  rec->bank_value = qor_eb_page_bank_value(d, eb, page);
  rec->column_limit = qor_eb_bank_limit_or_rest(d, eb, bank, 0);
  // With a single plane there is no second column, and its fields read 0.
  rec->column_beyond = two ? qor_eb_bank_limit_or_rest(d, eb, bank, 1) : 0;
  rec->column_count = qor_eb_bank_count_or_rest(d, eb, bank, 0);
  rec->column_remainder = two ? qor_eb_bank_count_or_rest(d, eb, bank, 1) : 0;
  return 0;
}

int brellan_card_eb_pages(brellan_pipeline *pl, norwyn_ioctl_eb_pages_t *rec) {
  brellan_card_map *cm = ready(pl);
  if (cm == nullptr) return -EINVAL;
  const qor_eb_dev *d = &cm->eb;
  if (rec->eb >= d->geo.eb_count) return -EINVAL;
  rec->usable_pages = uint16_t(qor_eb_usable_pages(d, rec->eb));
  rec->packets = qor_eb_packet_count(d, rec->eb);
  rec->raw_packets = qor_eb_raw_packet_count(d, rec->eb);
  return 0;
}

// The packet index is a position in the EB's packet space; the die is that
// of the byte `packet_offset` past it on its page, counted in raw bytes.
int brellan_card_page_info(brellan_pipeline *pl, norwyn_ioctl_page_info_t *rec) {
  brellan_card_map *cm = ready(pl);
  // All ones means not found. The function returns 0 on each path, so a caller has to look at
  // these fields to learn whether the lookup worked.
  rec->die = 0xFFFFFFFFu;
  rec->page_group = 0xFFFFFFFFu;
  if (cm == nullptr) return 0;
  const qor_eb_dev *d = &cm->eb;
  if (rec->eb >= d->geo.eb_count || rec->packet_index >= qor_eb_packet_count(d, rec->eb)) return 0;
  const qor_eb_pos pos{rec->packet_index, rec->eb};
  uint64_t phys = 0;
  if (qor_eb_packet_pos_to_phys_addr(d, &pos, &phys) != 0) return 0;
  const int32_t die = qor_eb_addr_to_die(d, phys, rec->packet_offset, 0xFFFFFFFFu, nullptr);
  // The page group is filled in only together with a valid die, so both fields are set or neither
  // is.
  if (die < 0) return 0;
  rec->die = uint32_t(die);
  rec->page_group = qor_eb_addr_page_group(d, phys);
  return 0;
}

// Converts between packet position, logical address and physical address. The low byte of the
// flags names the form given, and the WANT bits name the forms to fill in; a request for the given
// form itself is ignored. Results are written one after another, so an error on the second can
// leave the first already changed.
int brellan_card_translate_address(brellan_pipeline *pl, norwyn_ioctl_addr_xlate_t *rec) {
  brellan_card_map *cm = ready(pl);
  if (cm == nullptr) return -EINVAL;
  const qor_eb_dev *d = &cm->eb;
  const uint32_t src = rec->flags & 0xFFu;
  const bool want_pos = rec->flags & NORWYN_XLATE_WANT_PACKET, want_log = rec->flags & NORWYN_XLATE_WANT_LOGICAL,
             want_phys = rec->flags & NORWYN_XLATE_WANT_PHYSICAL;
  int rc = 0;
  if (src == NORWYN_XLATE_SRC_PACKET) {
    // A position packs the offset in bits 0 to 31 and the EB in bits 32 to 47: 0x500000010 is EB
    // 5, offset 16. Anything above that is refused, as the casts below would drop it silently.
    if ((rec->packet_position >> 48) != 0) return -EINVAL;
    const qor_eb_pos pos{uint32_t(rec->packet_position), uint16_t(rec->packet_position >> 32)};
    if (want_log && (rc = qor_eb_packet_pos_to_addr(d, &pos, &rec->logical_address)) != 0) return rc;
    if (want_phys && (rc = qor_eb_packet_pos_to_phys_addr(d, &pos, &rec->physical_address)) != 0) return rc;
    return 0;
  }
  qor_eb_pos pos{};
  if (src == NORWYN_XLATE_SRC_LOGICAL) {
    if (want_pos) {
      if ((rc = qor_eb_addr_to_packet_pos(d, rec->logical_address, &pos, nullptr)) != 0) return rc;
      // The same packing as in the packet case, so this result can be given back as a source.
      rec->packet_position = uint64_t(pos.offset) | uint64_t(pos.eb) << 32;
    }
    if (want_phys && (rc = qor_eb_addr_logical_to_phys_page(d, rec->logical_address, &rec->physical_address)) != 0)
      return rc;
    return 0;
  }
  if (src == NORWYN_XLATE_SRC_PHYSICAL) {
    if (want_pos) {
      if ((rc = qor_eb_phys_addr_to_packet_pos(d, rec->physical_address, &pos)) != 0) return rc;
      rec->packet_position = uint64_t(pos.offset) | uint64_t(pos.eb) << 32;
    }
    if (want_log && (rc = qor_eb_addr_phys_to_logical_page(d, rec->physical_address, &rec->logical_address)) != 0)
      return rc;
    return 0;
  }
  return -EINVAL;
}

// Marks one die as failed on an EB, in the chip byte and the bitmap of each of its planes, and
// counts it for the pad. It needs only the rows and the NAND's geometry, so it works without a
// map.
void brellan_card_map_die_failed(brellan_pipeline *pl, uint16_t eb, uint32_t bank, uint32_t pad) {
  // A plane count of 0 is taken as 1, so that the loop below still marks a chip.
  const uint32_t planes = pl->nand.planes ? pl->nand.planes : 1u, pads = pl->nand.total_pads;
  if (pads == 0 || pad >= pads || bank >= BRELLAN_LEBMAP_MAX_BANKS) return;
  constexpr uint8_t kDieFailed = 176;
  norwyn_spin_lock(&pl->nand_stats_lock);
  if (uint32_t *row = row_of(pl, eb)) {
    uint8_t *states = reinterpret_cast<uint8_t *>(row);
    uint8_t *failed = reinterpret_cast<uint8_t *>(row + kRowFailureWord);
    for (uint32_t p = 0; p < planes && p < 2; p++) {
      // Chips are numbered by bank, then plane, then pad. With 2 planes and 10 pads, bank 1 and
      // pad 7 give chips 27 and 37.
      const uint32_t chip = (bank * planes + p) * pads + pad;
      if (chip >= BRELLAN_MEL_MAX_CHIPS) continue;
      // The byte is only ever raised, so a higher value already there is kept.
      if (states[chip] < kDieFailed) states[chip] = kDieFailed;
      failed[chip / 8] |= uint8_t(1u << (chip % 8));
    }
  }
  // Counted once for the die, not once for each plane, and also when the EB has no row.
  if (bank < 8 && pad < 30 && pl->pad_counters[bank][pad] < 255) pl->pad_counters[bank][pad]++;
  norwyn_spin_unlock(&pl->nand_stats_lock);
}

void brellan_card_map_eb_report(brellan_pipeline *pl, uint16_t eb, uint64_t request_flags) {
  brellan_card_map *cm = __atomic_load_n(&pl->map, __ATOMIC_ACQUIRE);
  // An EB of 0xFFFF is turned away before the comparison, so it cannot match a copy slot that
  // holds the same value.
  if (cm == nullptr || !__atomic_load_n(&cm->mel_ready, __ATOMIC_ACQUIRE) || eb == 0xFFFFu) return;
  bool map_eb = false;
  // The copies are compared with atomic loads and no map mutex, so the caller need not hold it.
  // EBs that carry no map copy are left alone here.
  for (uint32_t i = 0; i < BRELLAN_MEL_COPIES; i++)
    map_eb = map_eb || __atomic_load_n(&cm->mel.map_eb[i], __ATOMIC_ACQUIRE) == eb;
  if (map_eb) (void)brellan_mel_record_map_eb_errors(&cm->mel, eb, request_flags);
}
