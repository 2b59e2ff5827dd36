// The LEB map in memory; see brellan_lebmap.h.
#include "kernel/brellan/lebmap/brellan_lebmap.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/lebmap/brellan_lebmap_copy.h"
#include "kernel/brellan/media/brellan_mac_hdr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

uint32_t popcount(uint32_t v) { return uint32_t(__builtin_popcount(v)); }

// Shifting a 32-bit value by 32 is undefined, hence the separate case. 24 pads give 0x00FFFFFF.
uint32_t all_pads(const brellan_lebmap *m) {
  return m->g.pads >= 32 ? 0xFFFFFFFFu : (1u << m->g.pads) - 1u;
}

// The layout code divides by chunk_media and align without testing them, so zero is refused here.
// eb_count stays below BRELLAN_LEBMAP_NO_EB so that the marker cannot name a real EB.
bool geometry_ok(const brellan_lebmap_geom *g) {
  return g->eb_count > 0 && g->eb_count < BRELLAN_LEBMAP_NO_EB && g->banks > 0 &&
         g->banks <= BRELLAN_LEBMAP_MAX_BANKS && (g->planes == 1 || g->planes == 2) && g->pads > 0 &&
         g->header_pads <= 1 && g->chunk_media > 0 && g->chunk_data > 0 && g->align > 0 && g->pages_per_eb > 1;
}

}  // namespace

// Finds the largest multiple of u, not above v, that w also divides. For v=95, u=12, w=8 it starts
// at 84, which 8 does not divide, and settles on 72. A result of a single u or less counts as
// nothing and gives 0.
uint32_t brellan_align_down_common(uint32_t v, uint32_t u, uint32_t w) {
  if (u == 0) return 0;
  uint32_t t = v / u * u;
  if (t <= u) return 0;
  if (w == 0) return t;
  while (t > u) {
    if (t % w == 0) return t;
    t -= u;
  }
  return 0;
}

int brellan_lebmap_alloc(brellan_lebmap **out, const brellan_lebmap_geom *g, const char *name,
                         const brellan_lebmap_media_ops *media, const brellan_lebmap_mel_ops *mel) {
  *out = nullptr;
  if (!geometry_ok(g)) return -EINVAL;
  if (g->pads > BRELLAN_LEBMAP_MAX_PADS) {
    kqor_err("no MAC ECC scheme.\n");
    return -EINVAL;
  }
  auto *m = static_cast<brellan_lebmap *>(kqor_malloc(sizeof(brellan_lebmap)));
  // sizeof does not evaluate its operand, so m may still be null here.
  const size_t rec_bytes = size_t(g->eb_count) * sizeof(*m->rec);
  if (m == nullptr) {
    kqor_err("unable to allocate base LEB map: requested %d bytes\n", int(sizeof *m + rec_bytes));
    return -ENOMEM;
  }
  // Hooks the caller does not supply stay null, which is what the later tests of media and mel
  // members rely on.
  std::memset(static_cast<void *>(m), 0, sizeof *m);
  m->g = *g;
  m->name = name ? name : "wyc??";
  if (media) m->media = *media;
  if (mel) m->mel = *mel;
  m->chips_per_bank = g->planes * g->pads;
  // Each failure below returns this code unless it sets its own, as the codec failure does.
  int rc = -ENOMEM;
  m->rec = static_cast<uint32_t(*)[BRELLAN_LEBMAP_RECORD_WORDS]>(kqor_malloc(rec_bytes));
  if (m->rec == nullptr) {
    kqor_err("unable to allocate base LEB map: requested %d bytes\n", int(sizeof *m + rec_bytes));
    goto fail;
  }
  std::memset(m->rec, 0, rec_bytes);
  norwyn_mutex_init(&m->mutex, "qor_iemh");
  // Both images share one block. image[1] points into its second half, so only image[0] is ever
  // freed.
  m->image[0] = static_cast<uint8_t *>(kqor_malloc(2 * BRELLAN_LEBMAP_COPY_BYTES));
  if (m->image[0] == nullptr) {
    kqor_err("cannot allocate LEB map header.\n");
    goto fail_mutex;
  }
  std::memset(m->image[0], 0, 2 * BRELLAN_LEBMAP_COPY_BYTES);
  m->image[1] = m->image[0] + BRELLAN_LEBMAP_COPY_BYTES;
  // The page buffers hold a data chunk plus one map copy, or the larger size the media reports for
  // EB 0 or 1.
  m->page_buf_bytes = g->chunk_data + BRELLAN_LEBMAP_COPY_BYTES;
  if (media && media->page_bytes) {
    for (uint32_t eb = 0; eb < 2 && eb < g->eb_count; eb++) {
      const uint32_t b = media->page_bytes(media->ctx, uint16_t(eb), 0);
      if (b > m->page_buf_bytes) m->page_buf_bytes = b;
    }
  }
  m->page_buf = static_cast<uint8_t *>(kqor_malloc(m->page_buf_bytes));
  if (m->page_buf == nullptr) {
    kqor_err("cannot preallocate LEB map nand page.\n");
    goto fail_image;
  }
  m->verify_buf = static_cast<uint8_t *>(kqor_malloc(m->page_buf_bytes));
  if (m->verify_buf == nullptr) {
    kqor_err("cannot preallocate LEB map verification page.\n");
    goto fail_page;
  }
  m->codec = qor_soft_ecc_create(qor_soft_ecc_code(g->pads <= 24 ? QOR_SOFT_ECC_289_64 : QOR_SOFT_ECC_232_64));
  if (m->codec == nullptr) {
    kqor_err("cannot initialize MAC ECC engine.\n");
    rc = -EINVAL;
    goto fail_verify;
  }
  brellan_rand_gen_seed(&m->gen, m->media.wall_seconds ? m->media.wall_seconds(m->media.ctx) : kqor_get_seconds());
  // No lock is needed because the map has not been handed out yet. The records, geometry and hooks
  // must be in place first, and a supplied mel drop hook is already called once here.
  brellan_lebmap_reset_locked(m);
  *out = m;
  return 0;

// The labels undo the steps in reverse order, each falling through to the next, so a new
// allocation needs its label at the matching place.
fail_verify:
  kqor_free(m->verify_buf, m->page_buf_bytes);
fail_page:
  kqor_free(m->page_buf, m->page_buf_bytes);
fail_image:
  kqor_free(m->image[0], 2 * BRELLAN_LEBMAP_COPY_BYTES);
fail_mutex:
  norwyn_mutex_destroy(&m->mutex);
  kqor_free(m->rec, rec_bytes);
fail:
  kqor_free(m, sizeof *m);
  return rc;
}

void brellan_lebmap_free(brellan_lebmap *m) {
  if (m == nullptr) return;
  // The hook runs first, while the records and buffers still exist.
  if (m->mel.drop) m->mel.drop(m->mel.ctx, m);
  qor_soft_ecc_destroy(m->codec);
  // A buffer still lent out is the borrower's bug; never free twice.
  if (m->verify_buf) kqor_free(m->verify_buf, m->page_buf_bytes);
  if (m->page_buf) kqor_free(m->page_buf, m->page_buf_bytes);
  kqor_free(m->image[0], 2 * BRELLAN_LEBMAP_COPY_BYTES);
  norwyn_mutex_destroy(&m->mutex);
  // The size is worked out again from eb_count, so the geometry must not change after allocation.
  kqor_free(m->rec, size_t(m->g.eb_count) * sizeof(*m->rec));
  kqor_free(m, sizeof *m);
}

// Derives the bank's header pad, data pads and byte counts from its plane masks and the EB's seed.
// The results are stored in the record, so it must run again after a mask or seed changes, or the
// getters answer old sizes.
void brellan_lebmap_compute_bank_layout(brellan_lebmap *m, uint32_t b, uint32_t eb, uint32_t *rec) {
  (void)eb;
  const brellan_lebmap_geom &g = m->g;
  const uint32_t mask0 = rec[BRELLAN_LEBMAP_W_MASK(b, 0)];
  const uint32_t seed = rec[BRELLAN_LEBMAP_W_SEED] & 0xFFFFu;
  // Only plane 0's mask takes part in the choice, but the chosen pad is left out of both planes'
  // data below.
  int hp = brellan_mac_hdr_pick_pad(g.header_pads != 0, g.pads, mask0, seed);
  uint32_t data_mask;
  if (g.header_pads && hp >= 0) {
    // With mask 0xFF and header pad 5 the data mask is 0xDF. If no pad can be picked, the fixed
    // data_pads range is used instead.
    data_mask = mask0 & ~(1u << hp);
  } else {
    data_mask = g.data_pads >= 32 ? mask0 : mask0 & ((1u << g.data_pads) - 1u);
  }
  // All ones marks a bank without a header pad, since 0 is a valid pad number.
  rec[BRELLAN_LEBMAP_W_HEADER_PAD(b)] = hp < 0 ? 0xFFFFFFFFu : uint32_t(hp);
  rec[BRELLAN_LEBMAP_W_DATA_PADS(b)] = data_mask;
  // A plane's NAND bytes are those of its data pads only: the header pad
  // (or, without one, the pads past the data pads, which hold parity)
  // carries no data bytes.
  auto data_of = [&](uint32_t mask) -> uint32_t {
    if (g.header_pads && hp >= 0) return mask & ~(1u << hp);
    return g.data_pads >= 32 ? mask : mask & ((1u << g.data_pads) - 1u);
  };
  auto plane_raw = [&](uint32_t mask) -> uint32_t { return popcount(data_of(mask)) * g.pad_page_bytes; };
  uint32_t x, p0, p1;
  if (g.planes == 1) {
    x = mask0 == 0 ? 0 : brellan_align_down_common(plane_raw(mask0), g.chunk_media, g.align);
    p0 = x;
    p1 = 0;
  } else {
    // The planes are added before rounding to chunks, so a chunk may take its bytes from both. The
    // sum is 64-bit because two 32-bit sizes can exceed 32 bits.
    const uint64_t sum = uint64_t(plane_raw(mask0)) + plane_raw(rec[BRELLAN_LEBMAP_W_MASK(b, 1)]);
    const uint64_t u = sum / g.chunk_media;
    const uint64_t ur = u * g.chunk_media;
    // Doubling the alignment makes each half aligned too. With chunk_media 12, align 4 and a sum
    // of 90, 84 is rejected because 8 does not divide it, and 72 gives 36 bytes per plane.
    x = brellan_align_down_common(ur > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ur), g.chunk_media, g.align * 2);
    p0 = x / 2;
    p1 = x / 2;
  }
  rec[BRELLAN_LEBMAP_W_DATA_BYTES(b)] = x;
  // x is a whole number of chunks, so dividing first loses nothing.
  rec[BRELLAN_LEBMAP_W_PACKET_BYTES(b)] = x / g.chunk_media * g.chunk_data;
  rec[BRELLAN_LEBMAP_W_PLANE_BYTES(b, 0)] = p0;
  rec[BRELLAN_LEBMAP_W_PLANE_BYTES(b, 1)] = p1;
}

// Callers hold the mutex or own a map not yet handed out, and must themselves check for an
// attached log. Every record goes back to all pads good, and the known copy locations are
// forgotten.
void brellan_lebmap_reset_locked(brellan_lebmap *m) {
  m->copy_eb[0] = m->copy_eb[1] = BRELLAN_LEBMAP_NO_EB;
  m->next_page[0] = m->next_page[1] = 0;
  m->ecc_event[0] = m->ecc_event[1] = 0;
  if (m->mel.drop) m->mel.drop(m->mel.ctx, m);
  const uint32_t all = all_pads(m);
  for (uint32_t eb = 0; eb < m->g.eb_count; eb++) {
    uint32_t *r = m->rec[eb];
    std::memset(r, 0, BRELLAN_LEBMAP_RECORD_WORDS * sizeof(uint32_t));
    r[BRELLAN_LEBMAP_W_STATUS] = BRELLAN_LEBMAP_F_RAND_MODE2 << 8;  // seed 0, mode 2: what an erase leaves
    for (uint32_t b = 0; b < m->g.banks; b++) {
      // The base and plane masks are filled before the layout call, which reads the masks and the
      // seed cleared above.
      r[BRELLAN_LEBMAP_W_BASE(b)] = all;
      for (uint32_t p = 0; p < m->g.planes; p++) r[BRELLAN_LEBMAP_W_MASK(b, p)] = all;
      brellan_lebmap_compute_bank_layout(m, b, eb, r);
    }
  }
  m->full_rewrite = 1;
  m->valid[0] = m->valid[1] = 0;
}

int brellan_lebmap_reset(brellan_lebmap *m) {
  if (m == nullptr) return -EINVAL;
  norwyn_mutex_lock(&m->mutex);
  // Tested under the same lock as the reset, so no other holder of the mutex can act between the
  // two.
  if (m->media.attached && m->media.attached(m->media.ctx)) {
    norwyn_mutex_unlock(&m->mutex);
    kqor_err("%s: LEB map reset refused while a log is attached.\n", m->name);
    return -EBUSY;
  }
  brellan_lebmap_reset_locked(m);
  norwyn_mutex_unlock(&m->mutex);
  return 0;
}

// Unlike a reset this keeps the EB records, next_page and ecc_event. It only forgets the two
// copies and asks for a full rewrite.
int brellan_lebmap_clear(brellan_lebmap *m) {
  if (m == nullptr) return -EINVAL;
  norwyn_mutex_lock(&m->mutex);
  if (m->media.attached && m->media.attached(m->media.ctx)) {
    norwyn_mutex_unlock(&m->mutex);
    kqor_err("%s: LEB map clear refused while a log is attached.\n", m->name);
    return -EBUSY;
  }
  m->full_rewrite = 1;
  m->copy_eb[0] = m->copy_eb[1] = BRELLAN_LEBMAP_NO_EB;
  m->valid[0] = m->valid[1] = 0;
  norwyn_mutex_unlock(&m->mutex);
  return 0;
}

// The pointer leads into the live table and no lock is taken. It is good until the map is freed,
// and a caller that edits masks must recompute the layout.
uint32_t *brellan_lebmap_get_eb_record(brellan_lebmap *m, uint32_t eb) {
  return m != nullptr && eb < m->g.eb_count ? m->rec[eb] : nullptr;
}

int brellan_lebmap_read_written(brellan_lebmap *m, uint16_t eb, uint16_t page, uint32_t offset, void *buf,
                                uint32_t len) {
  // Falls back to the plain read when the media has no separate call. One of the two must be set,
  // since the pointer is called untested.
  auto rd = m->media.read_written ? m->media.read_written : m->media.read;
  return rd(m->media.ctx, eb, page, offset, buf, len);
}

uint32_t brellan_lebmap_get_eb_status(const brellan_lebmap *m, uint32_t eb) {
  if (m == nullptr || eb >= m->g.eb_count) return BRELLAN_EB_RETIRED;
  // Holding a map copy overrides the stored status, which stays unchanged in the record.
  if (eb == m->copy_eb[0] || eb == m->copy_eb[1]) return BRELLAN_EB_MAP_COPY;
  return m->rec[eb][BRELLAN_LEBMAP_W_STATUS] & 0xFFu;
}

// Looks at the stored status byte alone, so the map-copy override of brellan_lebmap_get_eb_status
// does not apply.
bool brellan_lebmap_eb_is_usable(const brellan_lebmap *m, uint32_t eb) {
  return m != nullptr && eb < m->g.eb_count && (m->rec[eb][BRELLAN_LEBMAP_W_STATUS] & 0xFFu) == BRELLAN_EB_USABLE;
}

uint32_t brellan_lebmap_count_usable(const brellan_lebmap *m, uint32_t first, uint32_t count) {
  uint32_t n = 0;
  // The 64-bit sum keeps first + count from wrapping; EBs past the end of the map are not counted.
  for (uint64_t eb = first; eb < uint64_t(first) + count && m && eb < m->g.eb_count; eb++)
    n += brellan_lebmap_eb_is_usable(m, uint32_t(eb));
  return n;
}

void brellan_lebmap_set_status(brellan_lebmap *m, uint32_t eb, uint32_t status) {
  if (m == nullptr || eb >= m->g.eb_count) return;
  uint32_t &w = m->rec[eb][BRELLAN_LEBMAP_W_STATUS];
  // Only the low byte changes, so the flags above it survive: 0xAB02 set to status 5 becomes
  // 0xAB05.
  w = (w & ~0xFFu) | (status & 0xFFu);
}

uint32_t brellan_lebmap_get_flags(const brellan_lebmap *m, uint32_t eb) {
  return m != nullptr && eb < m->g.eb_count ? (m->rec[eb][BRELLAN_LEBMAP_W_STATUS] >> 8) & 0xFFu : 0u;
}

// The word argument is expanded inside the function body, so it must use the parameter name bank.
// Out-of-range arguments answer 0, which for the header pad is also a valid pad number.
#define BRELLAN_LEBMAP_BANK_GETTER(fn, word)                                        \
  uint32_t fn(const brellan_lebmap *m, uint32_t eb, uint32_t bank) {               \
    if (m == nullptr || eb >= m->g.eb_count || bank >= m->g.banks) return 0;        \
    return m->rec[eb][word];                                                        \
  }
BRELLAN_LEBMAP_BANK_GETTER(brellan_lebmap_get_header_pad, BRELLAN_LEBMAP_W_HEADER_PAD(bank))
BRELLAN_LEBMAP_BANK_GETTER(brellan_lebmap_get_bank_data_bytes, BRELLAN_LEBMAP_W_DATA_BYTES(bank))
BRELLAN_LEBMAP_BANK_GETTER(brellan_lebmap_get_bank_packet_bytes, BRELLAN_LEBMAP_W_PACKET_BYTES(bank))
BRELLAN_LEBMAP_BANK_GETTER(brellan_lebmap_get_bank_plane_bytes, BRELLAN_LEBMAP_W_PLANE_BYTES(bank, 0))
BRELLAN_LEBMAP_BANK_GETTER(brellan_lebmap_get_bank_plane_mask, BRELLAN_LEBMAP_W_MASK(bank, 0))
#undef BRELLAN_LEBMAP_BANK_GETTER

uint32_t brellan_lebmap_get_page_data_bytes(const brellan_lebmap *m, uint32_t eb) {
  uint32_t n = 0;
  // The null test sits in the loop condition, so a null map sums to 0.
  for (uint32_t b = 0; m && b < m->g.banks; b++) n += brellan_lebmap_get_bank_data_bytes(m, eb, b);
  return n;
}

uint32_t brellan_lebmap_get_page_packet_bytes(const brellan_lebmap *m, uint32_t eb) {
  uint32_t n = 0;
  for (uint32_t b = 0; m && b < m->g.banks; b++) n += brellan_lebmap_get_bank_packet_bytes(m, eb, b);
  return n;
}

// Base masks are counted once per bank, so planes are left out of the total as well. With 1000
// EBs, 4 banks and 24 pads the total is 96000; a reserve of 1000 lowers it to 86400, and 80000
// good pads then give 92 percent.
int brellan_lebmap_health_percent(const brellan_lebmap *m, uint32_t *percent) {
  if (m == nullptr || m->g.eb_count == 0) return -ENOENT;
  const uint64_t total = uint64_t(m->g.eb_count) * m->g.banks * m->g.pads;
  uint64_t good = 0;
  for (uint32_t eb = 0; eb < m->g.eb_count; eb++) {
    // A retired EB adds nothing to the good pads but stays in the total, so it lowers the result.
    if (brellan_lebmap_get_eb_status(m, eb) == BRELLAN_EB_RETIRED) continue;
    for (uint32_t b = 0; b < m->g.banks; b++) good += popcount(m->rec[eb][BRELLAN_LEBMAP_W_BASE(b)]);
  }
  // The limit keeps 10000 - reserve from wrapping. A reserve of 10000 makes the divisor 0, which
  // is answered as 0 percent.
  const uint32_t reserve = m->g.health_reserve > 10000 ? 10000 : m->g.health_reserve;
  const uint64_t denom = total * (10000 - reserve) / 10000;
  uint64_t p = denom == 0 ? 0 : good * 100 / denom;
  *percent = p > 100 ? 100u : uint32_t(p);
  return 0;
}

// Brings back pads masked out of single planes since the base was set; pads missing from the base
// stay out.
void brellan_lebmap_reset_eb_stats(brellan_lebmap *m, uint32_t eb) {
  if (m == nullptr || eb >= m->g.eb_count) return;
  uint32_t *r = m->rec[eb];
  for (uint32_t b = 0; b < m->g.banks; b++) {
    for (uint32_t p = 0; p < m->g.planes; p++) r[BRELLAN_LEBMAP_W_MASK(b, p)] = r[BRELLAN_LEBMAP_W_BASE(b)];
    brellan_lebmap_compute_bank_layout(m, b, eb, r);
  }
}

// The saved masks take 8 bytes per bank and 4 per plane, so bank 1, plane 1 starts at byte 12.
void brellan_lebmap_restore_plane_masks(brellan_lebmap *m, uint32_t eb, const uint8_t values[64]) {
  if (m == nullptr || values == nullptr || eb >= m->g.eb_count) return;
  uint32_t *r = m->rec[eb];
  for (uint32_t b = 0; b < m->g.banks && b < BRELLAN_LEBMAP_MAX_BANKS; b++) {
    for (uint32_t p = 0; p < m->g.planes && p < 2; p++) {
      uint32_t v = 0;
      std::memcpy(&v, values + 8 * b + 4 * p, 4);
      // The AND stops a saved mask from reviving a pad the base has lost: 0xFF against base 0xF7
      // stays 0xF7.
      r[BRELLAN_LEBMAP_W_MASK(b, p)] = v & r[BRELLAN_LEBMAP_W_BASE(b)];
    }
    brellan_lebmap_compute_bank_layout(m, b, eb, r);
  }
}

void brellan_lebmap_eb_reerased(brellan_lebmap *m, uint32_t eb) {
  if (m == nullptr || eb >= m->g.eb_count) return;
  // Clears just the bad-header flag; the status byte and the other flags are kept.
  m->rec[eb][BRELLAN_LEBMAP_W_STATUS] &= ~(BRELLAN_LEBMAP_F_HEADER_BAD << 8);
  brellan_lebmap_reset_eb_stats(m, eb);
}

// One bank at the limit is enough: with min_good_pads 20, a bank with 20 good pads exhausts the EB
// and one with 21 does not. Base masks decide, so pads masked in a plane alone do not count
// against it.
bool brellan_lebmap_eb_exhausted(const brellan_lebmap *m, uint32_t eb) {
  if (m == nullptr || eb >= m->g.eb_count) return true;
  for (uint32_t b = 0; b < m->g.banks; b++)
    if (popcount(m->rec[eb][BRELLAN_LEBMAP_W_BASE(b)]) <= m->g.min_good_pads) return true;
  return false;
}
