// The media event log's store, retirement actions and map-EB errors; see
// brellan_mel.h. The stream on the media is in brellan_mel_stream.cpp,
// the export in brellan_mel_export.cpp.
#include "kernel/brellan/mel/brellan_mel.h"

#include <cerrno>

#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// One row per known entity type; a `size` of 0 means the type has no fixed size.
struct type_row {
  uint16_t type;
  uint16_t size;
  const char *name;
};
// The same .def list expands to the enum in brellan_mel.h, so a type added there gets its enum
// value and its row together.
constexpr type_row kTypes[] = {
#define BRELLAN_MEL_TYPE(symbol, type, size, name) {type, size, name},
#include "kernel/brellan/mel/brellan_mel_types.def"
};

const type_row *row_of(uint16_t type) {
  for (const type_row &r : kTypes)
    if (r.type == type) return &r;
  return nullptr;
}

uint32_t popcount32(uint32_t v) { return uint32_t(__builtin_popcount(v)); }

// These helpers go through a byte copy because payload fields need not be aligned: the ECC event,
// for one, has a 32-bit count at offset 6.
void put16(uint8_t *p, uint16_t v) { kqor_memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { kqor_memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { kqor_memcpy(p, &v, 8); }
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  kqor_memcpy(&v, p, 2);
  return v;
}

uint8_t *bytes_of(brellan_mel_entity *en) { return reinterpret_cast<uint8_t *>(en); }
const uint8_t *bytes_of(const brellan_mel_entity *en) { return reinterpret_cast<const uint8_t *>(en); }

// Bits count from the low end of each byte, so chip 21 is bit 5 of byte 2.
bool bit_set(const uint8_t *map, uint32_t i) { return (map[i / 8] >> (i % 8)) & 1u; }
void set_bit(uint8_t *map, uint32_t i) { map[i / 8] = uint8_t(map[i / 8] | (1u << (i % 8))); }

uint32_t chips_per_bank(const brellan_mel_geometry *g) { return g->planes * g->pads; }
uint32_t chip_count(const brellan_mel_geometry *g) {
  // The product is taken in 64 bits so that a large bank count cannot wrap below the cap of 480.
  uint64_t n = uint64_t(g->banks) * chips_per_bank(g);
  return n > BRELLAN_MEL_MAX_CHIPS ? BRELLAN_MEL_MAX_CHIPS : uint32_t(n);
}

brellan_mel_chunk *new_chunk(brellan_mel *mel) {
  brellan_mel_chunk *c = mel->ops.chunk_alloc ? mel->ops.chunk_alloc(mel->ops.ctx)
                                              : static_cast<brellan_mel_chunk *>(kqor_malloc(sizeof(brellan_mel_chunk)));
  // Only the header is set here; `data` stays uninitialised until brellan_mel_alloc_entity zeroes
  // the part it hands out.
  if (c) {
    c->next = nullptr;
    c->used = 0;
    c->reserved = 0;
  }
  return c;
}

void free_chunk(brellan_mel *mel, brellan_mel_chunk *c) {
  if (mel->ops.chunk_free)
    mel->ops.chunk_free(mel->ops.ctx, c);
  else
    kqor_free(c, sizeof *c);
}

// Copies an EB's failure mask, limited to the chips the geometry has.
uint32_t failed_chips(brellan_mel *mel, uint16_t eb, uint8_t mask[BRELLAN_MEL_CHIP_BITMAP_BYTES]) {
  // Clearing first makes the result an empty mask and a count of 0 when there is no failure_mask
  // callback.
  kqor_memset(mask, 0, BRELLAN_MEL_CHIP_BITMAP_BYTES);
  if (mel->ops.failure_mask) mel->ops.failure_mask(mel->ops.ctx, eb, mask);
  const uint32_t chips = chip_count(&mel->geo);
  uint32_t n = 0;
  for (uint32_t i = 0; i < BRELLAN_MEL_MAX_CHIPS; i++) {
    if (!bit_set(mask, i)) continue;
    // Bits beyond the geometry are cleared as well as left uncounted, since callers copy the mask
    // into entities and size them by the count.
    if (i >= chips)
      mask[i / 8] = uint8_t(mask[i / 8] & ~(1u << (i % 8)));
    else
      n++;
  }
  return n;
}

int map_copy_of(const brellan_mel *mel, uint16_t eb) {
  // An unset copy slot holds 0xFFFF, so that value must not match as an EB number.
  for (uint32_t c = 0; c < BRELLAN_MEL_COPIES; c++)
    if (mel->map_eb[c] == eb && eb != 0xFFFFu) return int(c);
  return -1;
}

// Records the failed chips of a map EB and takes them out of its masks.
int record_map_errors(brellan_mel *mel, uint16_t eb, uint32_t copy) {
  uint8_t mask[BRELLAN_MEL_CHIP_BITMAP_BYTES];
  const uint32_t n = failed_chips(mel, eb, mask);
  if (n != 0) {
    // Four header bytes, the EB, a 32-bit count, then 8 bytes per chip: 3 chips take 34 bytes, and
    // the maximum of 480 takes 3850, exactly BRELLAN_MEL_MAX_ENTITY.
    brellan_mel_entity *ecc = brellan_mel_alloc_entity(mel, BRELLAN_MEL_ECC_EVENT, uint16_t(10 + 8 * n));
    if (!ecc) return -ENOMEM;
    uint8_t *p = bytes_of(ecc);
    put16(p + 4, eb);
    put32(p + 6, n);
    uint32_t k = 0;
    for (uint32_t i = 0; i < BRELLAN_MEL_MAX_CHIPS && k < n; i++) {
      if (!bit_set(mask, i)) continue;
      uint8_t *item = p + 10 + 8 * k++;
      put16(item, uint16_t(i));
      put16(item + 2, eb);
      put32(item + 4, mel->ops.chip_errors ? mel->ops.chip_errors(mel->ops.ctx, eb, i) : 0);
    }
    // 66 bytes are the header, the EB and the 60-byte bitmap. The masks change only after this
    // entity exists, so a failed allocation leaves them as they were.
    brellan_mel_entity *ret = brellan_mel_alloc_entity(mel, BRELLAN_MEL_CHIPS_RETIRED, 66);
    if (!ret) return -ENOMEM;
    put16(bytes_of(ret) + 4, eb);
    kqor_memcpy(bytes_of(ret) + 6, mask, BRELLAN_MEL_CHIP_BITMAP_BYTES);
    brellan_mel_apply_action(mel, ret);
  }
  if (mel->ops.copy_ecc_event) mel->ops.copy_ecc_event(mel->ops.ctx, copy);
  // Runs after the pads were cleared, so it judges the reduced masks, and it runs even when no
  // chip was flagged. With K = 6, a bank with 7 good pads passes and one with 6 gives -ENOSPC.
  for (uint32_t b = 0; b < mel->geo.banks; b++)
    if (popcount32(mel->ops.base_mask(mel->ops.ctx, eb, b)) <= mel->geo.min_good_pads) return -ENOSPC;
  return 0;
}

}  // namespace

void brellan_mel_init(brellan_mel *mel, brellan_req_engine *engine, const brellan_mel_geometry *geo,
                      const brellan_mel_map_ops *ops, norwyn_mutex *mutex, norwyn_spinlock *retire_lock) {
  kqor_memset(mel, 0, sizeof *mel);
  mel->engine = engine;
  mel->geo = *geo;
  mel->ops = *ops;
  mel->map_mutex = mutex;
  mel->retire_lock = retire_lock;
  mel->map_eb[0] = mel->map_eb[1] = 0xFFFFu;
  // Streams start on page 1 because page 0 of each map EB holds the map copy.
  for (brellan_mel_cursor &c : mel->cursor) c.next_page = 1;
}

void brellan_mel_free_entities(brellan_mel *mel) {
  brellan_mel_chunk *c = mel->head;
  while (c) {
    brellan_mel_chunk *next = c->next;
    free_chunk(mel, c);
    c = next;
  }
  mel->head = mel->tail = nullptr;
  mel->entities = 0;
  mel->upset_entities = 0;
  // The cursors point into the chunks just freed, so they must go back to the start along with the
  // list.
  for (brellan_mel_cursor &cur : mel->cursor) cur = {nullptr, 0, 1};
}

brellan_mel_entity *brellan_mel_alloc_entity(brellan_mel *mel, uint16_t type, uint16_t size) {
  if (size < 4 || size > BRELLAN_MEL_CHUNK_PAYLOAD) return nullptr;
  brellan_mel_chunk *c = mel->tail;
  // `used` never exceeds the payload, so the subtraction cannot wrap. With 8170 bytes used, 6
  // remain: a 66-byte entity opens a new chunk, and those 6 bytes stay unused.
  if (!c || BRELLAN_MEL_CHUNK_PAYLOAD - c->used < size) {
    brellan_mel_chunk *fresh = new_chunk(mel);
    if (!fresh) return nullptr;
    if (c)
      c->next = fresh;
    else
      mel->head = fresh;
    mel->tail = c = fresh;
  }
  auto *en = reinterpret_cast<brellan_mel_entity *>(c->data + c->used);
  kqor_memset(en, 0, size);
  en->type = type;
  en->size = size;
  c->used += size;
  mel->entities++;
  return en;
}

int brellan_mel_for_each(const brellan_mel *mel, int (*fn)(void *arg, const brellan_mel_entity *en), void *arg) {
  for (const brellan_mel_chunk *c = mel->head; c; c = c->next)
    for (uint32_t off = 0; off < c->used;) {
      const auto *en = reinterpret_cast<const brellan_mel_entity *>(c->data + off);
      if (int rc = fn(arg, en)) return rc;
      // The step relies on the minimum size of 4 that brellan_mel_alloc_entity enforces; a size of
      // 0 would loop forever. It is read after the callback, which therefore must not change it.
      off += en->size;
    }
  return 0;
}

uint64_t brellan_mel_bytes(const brellan_mel *mel) {
  uint64_t n = 0;
  for (const brellan_mel_chunk *c = mel->head; c; c = c->next) n += c->used;
  return n;
}

const char *brellan_mel_type_name(uint16_t type) {
  const type_row *r = row_of(type);
  return r ? r->name : "unknown";
}

uint16_t brellan_mel_fixed_size(uint16_t type) {
  const type_row *r = row_of(type);
  return r ? r->size : 0;
}

uint32_t brellan_mel_chip_index(const brellan_mel_geometry *g, uint32_t bank, uint32_t plane, uint32_t pad) {
  return bank * chips_per_bank(g) + plane * g->pads + pad;
}

int brellan_mel_apply_action(brellan_mel *mel, const brellan_mel_entity *en) {
  if ((en->type >> 8) != 1) return 0;
  const uint8_t *p = bytes_of(en);
  // An entity too short to hold an EB gets 0xFFFF, which the range check below rejects for any
  // eb_count up to 65535.
  const uint16_t eb = en->size >= 6 ? get16(p + 4) : 0xFFFFu;
  if (eb >= mel->geo.eb_count) return 0;
  // The map callbacks below run under this spin lock, so they must not sleep.
  if (mel->retire_lock) norwyn_spin_lock_irqsave(mel->retire_lock);
  if (en->type == BRELLAN_MEL_EB_RETIRED) {
    mel->ops.set_eb_status(mel->ops.ctx, eb, BRELLAN_MEL_EB_STATUS_RETIRED);
  } else if (en->type == BRELLAN_MEL_CHIPS_RETIRED && en->size >= 66 && mel->geo.pads != 0) {
    const uint32_t chips = chip_count(&mel->geo);
    // Planes share a bank's pad mask. With 2 planes of 8 pads, chips 21 and 29 both clear pad 5 of
    // bank 1, the second time without effect.
    for (uint32_t i = 0; i < chips; i++)
      if (bit_set(p + 6, i))
        mel->ops.clear_pads(mel->ops.ctx, eb, i / chips_per_bank(&mel->geo), 1u << (i % mel->geo.pads));
  }
  if (mel->retire_lock) norwyn_spin_unlock_irqrestore(mel->retire_lock);
  return 0;
}

int brellan_mel_retire_chip(brellan_mel *mel, uint16_t eb, uint32_t chip) {
  const brellan_mel_geometry *g = &mel->geo;
  if (eb >= g->eb_count || g->pads == 0 || g->pads > 32 || chip >= chip_count(g)) return -EINVAL;
  // The chip's plane is dropped, because a pad is retired across all planes of its bank.
  const uint32_t bank = chip / chips_per_bank(g), pad = chip % g->pads;
  const uint32_t good = mel->ops.base_mask(mel->ops.ctx, eb, bank);
  if (!(good & (1u << pad))) return 1;
  // The count is taken before the loss, so a bank may drop to exactly K. With K = 6, 7 good pads
  // can lose one, while at 6 the whole EB is retired.
  if (popcount32(good) > g->min_good_pads) {
    brellan_mel_entity *en = brellan_mel_alloc_entity(mel, BRELLAN_MEL_CHIPS_RETIRED, 66);
    if (!en) return -ENOMEM;
    put16(bytes_of(en) + 4, eb);
    for (uint32_t plane = 0; plane < g->planes; plane++)
      set_bit(bytes_of(en) + 6, brellan_mel_chip_index(g, bank, plane, pad));
    brellan_mel_apply_action(mel, en);
    return 1;
  }
  brellan_mel_entity *en = brellan_mel_alloc_entity(mel, BRELLAN_MEL_EB_RETIRED, 6);
  if (!en) return -ENOMEM;
  put16(bytes_of(en) + 4, eb);
  brellan_mel_apply_action(mel, en);
  return 0;
}

int brellan_mel_record_map_eb_errors(brellan_mel *mel, uint16_t eb, uint64_t request_flags) {
  const int copy = map_copy_of(mel, eb);
  if (copy < 0) {
    kqor_err("MEL code alerted with invalid LEB %d  (%d %d)\n", int(eb), int(mel->map_eb[0]), int(mel->map_eb[1]));
    return -EINVAL;
  }
  // Only a read the map issued while holding its mutex may change the
  // store from here. A mutex found free means the issuer does not hold it
  // (the flag was set by mistake): treated as a foreign read.
  bool owned = (request_flags & REQ_MAP_OWNED) != 0;
  // A successful trylock proves that nobody held the mutex, so it is released at once and the read
  // is handled as foreign.
  if (owned && mel->map_mutex && norwyn_mutex_trylock(mel->map_mutex)) {
    norwyn_mutex_unlock(mel->map_mutex);
    owned = false;
  }
  if (!owned) {
    // Not the map's read: the mutex may be free or held by anyone, so the
    // store is not touched here.
    __atomic_fetch_or(&mel->deferred_errors, 1u << copy, __ATOMIC_SEQ_CST);
    // Repeated errors on one copy collapse into a single pending bit, while this total counts
    // every read.
    __atomic_fetch_add(&mel->deferred_total, 1u, __ATOMIC_SEQ_CST);
    return 0;
  }
  return record_map_errors(mel, eb, uint32_t(copy));
}

int brellan_mel_record_deferred(brellan_mel *mel) {
  // Fetching and clearing in one step means a bit set by a concurrent completion is either handled
  // now or kept for the next call.
  const uint32_t pending = __atomic_exchange_n(&mel->deferred_errors, 0u, __ATOMIC_SEQ_CST);
  int result = 0;
  for (uint32_t c = 0; c < BRELLAN_MEL_COPIES; c++) {
    if (!(pending & (1u << c)) || mel->map_eb[c] == 0xFFFFu) continue;
    int rc = record_map_errors(mel, mel->map_eb[c], c);
    if (rc < result) result = rc;
  }
  return result;
}

int brellan_mel_add_upset_counts(brellan_mel *mel, uint64_t time, uint32_t a, uint32_t b, uint32_t c) {
  if (a == 0 && b == 0 && c == 0) return 0;
  // The mutex is taken here, so the caller must not already hold it.
  if (mel->map_mutex) norwyn_mutex_lock(mel->map_mutex);
  // The counters grow before the entity limit is checked, so they include counts whose entity is
  // refused or cannot be allocated.
  __atomic_fetch_add(&mel->upset_counts[0], a, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&mel->upset_counts[1], b, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&mel->upset_counts[2], c, __ATOMIC_SEQ_CST);
  int rc = 0;
  if (mel->upset_entities >= BRELLAN_MEL_MAX_UPSET_ENTITIES) {
    rc = -E2BIG;
  } else if (brellan_mel_entity *en = brellan_mel_alloc_entity(mel, BRELLAN_MEL_UPSET_COUNTS, 24)) {
    put64(bytes_of(en) + 4, time);
    put32(bytes_of(en) + 12, a);
    put32(bytes_of(en) + 16, b);
    put32(bytes_of(en) + 20, c);
    mel->upset_entities++;
  } else {
    rc = -ENOMEM;
  }
  if (mel->map_mutex) norwyn_mutex_unlock(mel->map_mutex);
  return rc;
}
