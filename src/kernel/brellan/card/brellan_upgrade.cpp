// Media of the older format: brellan_upgrade.h.
#include "kernel/brellan/card/brellan_upgrade.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/media/brellan_mac_hdr.h"
#include "kernel/brellan/media/qor_soft_ecc.h"
#include "kernel/brellan/media/qor_soft_ecc_code.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/vmalloc_esx.h"

namespace {

// Copies through memcpy because the media fields sit at odd offsets (the count at byte 10 of an
// action entity, for one), where a direct load through a cast pointer could be misaligned. The
// bytes are taken in host order.
template <class T>
T get(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void put(uint8_t *p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A usage record's version word carries this mark in its upper 24 bits and the version in its low
// byte, so a word is tested with v >> 8 before the low byte means anything.
constexpr uint32_t kNvVersionMark = 0xC0FFEEu;
constexpr uint32_t kNv01 = 0xC0FFEE01u, kNv02 = 0xC0FFEE02u, kNv03 = 0xC0FFEE03u;
constexpr uint32_t kMaxFlags = 15u;
// Room kept after a page for an entity carried over from the previous one.
constexpr uint32_t kCarryRoom = BRELLAN_UPGRADE_ENTITY_MAX + 512u;

// Used both to allocate and to free the chip table, so g.eb_count must not change while a table
// exists: kqor_vfree has to get the size kqor_vmalloc was given.
size_t table_bytes(const brellan_upgrade *u) {
  return size_t(u->g.eb_count) * BRELLAN_UPGRADE_ROW_WORDS * sizeof(uint32_t);
}

// Sets one bit in the EB's row: chip 77 is bit 13 of word 2. Chips from 480 up and EBs outside the
// table are dropped silently, which lets the callers pass on numbers from the media without
// checking them first.
void mark(brellan_upgrade *u, uint32_t chip, uint32_t eb) {
  if (chip >= BRELLAN_UPGRADE_CHIPS || eb >= u->g.eb_count) return;
  u->chips[eb][chip / 32] |= 1u << (chip % 32);
}

// Recognises the randomized layout by its first two words and derives the seed. The seed's top bit
// is forced on, so it is nonzero even for S = 0; callers rely on that, since seed 0 means the
// plain layout. S = 0x1234 gives 0x9234.
bool randomized(const uint8_t *prefix, uint32_t *seed) {
  const uint64_t s = get<uint64_t>(prefix), m = get<uint64_t>(prefix + 8);
  if (m != ((s == 0 ? 0 : ~s) ^ BRELLAN_UPGRADE_HEADER_CHECK)) return false;
  *seed = uint32_t(s & 0xFFFFu) | 0x8000u;
  return true;
}

// The number of whole entries of `size` bytes from byte `first` that the
// entity holds: a count that runs past the entity is cut there.
uint32_t entries_in(uint32_t count, uint32_t len, uint32_t first, uint32_t size) {
  // The division drops a partial last entry, and the length test keeps the subtraction from
  // wrapping. With len 30, first 14 and size 8 there is room for 2 entries, so a stored count of 5
  // is cut to 2.
  const uint32_t room = len > first ? (len - first) / size : 0;
  return count < room ? count : room;
}

// One replacement action entity (version 1) of `len` bytes.
int replacement_action(brellan_upgrade *u, uint32_t type, const uint8_t *e, uint32_t len) {
  // An error is only remembered while the loop goes on, so each bad chip of the entity is logged
  // and the valid entries around it are still marked.
  int rc = 0;
  // A zero plane count is taken as 1, since the block number is divided by it below.
  const uint32_t planes = u->g.planes ? u->g.planes : 1;
  switch (type) {
    case 1:
    // Both actions name single chips of single blocks and differ here in entry size and in the
    // range check. The entry count is at byte 10 and the entries start at byte 14, so a shorter
    // entity has none.
    case 2: {
      const uint32_t size = type == 1 ? 8 : 4;
      const uint32_t n = len >= 14 ? entries_in(get<uint32_t>(e + 10), len, 14, size) : 0;
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t *entry = e + 14 + size * i;
        const uint32_t chip = get<uint16_t>(entry), block = get<uint16_t>(entry + 2);
        if (type == 1 && chip > BRELLAN_UPGRADE_CHIPS) {
          kqor_err("%s: invalid chip %u in replacement action record.\n", u->name, chip);
          rc = -EINVAL;
          continue;
        }
        // An EB spans one block number per plane: with 2 planes, blocks 100 and 101 both belong to
        // EB 50.
        mark(u, chip, block / planes);
      }
      break;
    }
    // Names a pad together with a mask of banks, and marks the chips on that pad for every plane
    // of those banks in every EB. Only the low 8 bits of the mask count.
    case 3: {
      const uint32_t n = len >= 12 ? entries_in(get<uint32_t>(e + 8), len, 12, 6) : 0;
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t *entry = e + 12 + 6 * i;
        const uint32_t pad = get<uint16_t>(entry), banks = get<uint16_t>(entry + 2) & 0xFFu;
        for (uint32_t b = 0; b < 8; b++) {
          if (!(banks & (1u << b))) continue;
          for (uint32_t j = 0; j < planes; j++) {
            // With 2 planes and 24 pads, bank 3, plane 1, pad 5 is chip (3 * 2 + 1) * 24 + 5 =
            // 173.
            const uint32_t chip = (b * planes + j) * u->g.pads + pad;
            if (chip >= BRELLAN_UPGRADE_CHIPS) continue;
            for (uint32_t eb = 0; eb < u->g.eb_count; eb++) mark(u, chip, eb);
          }
        }
      }
      break;
    }
    default:  // type 4 and unknown actions change nothing
      break;
  }
  return rc;
}

// Both values are non-negative, so the caller can tell them from walk's negative error codes.
enum walk_end { WALK_PAGE, WALK_STREAM_END };

// Walks the entities in buf[0, total): answers WALK_STREAM_END at the end
// marker, WALK_PAGE when the page is done with *carry bytes of an
// unfinished entity moved to the front, or -EINVAL. *result becomes
// -EINVAL when an action named an impossible chip.
int walk(brellan_upgrade *u, uint8_t *buf, uint32_t total, uint32_t *carry, int *result) {
  uint32_t pos = 0;
  *carry = 0;
  for (;;) {
    // pos never passes total, because an entity is stepped over only when its length fits in what
    // is left; the subtraction cannot wrap.
    const uint32_t left = total - pos;
    if (left < 4) {
      *carry = left;
      break;
    }
    // The markers are bare type words without a length, so they are tested once 4 bytes are there,
    // before the 8 bytes of a full entity head are asked for.
    const uint32_t type = get<uint32_t>(buf + pos);
    if (type == BRELLAN_UPGRADE_STREAM_END) return WALK_STREAM_END;
    if (type == BRELLAN_UPGRADE_PAGE_END) return WALK_PAGE;
    if (left < 8) {
      *carry = left;
      break;
    }
    const uint32_t len = get<uint32_t>(buf + pos + 4);
    // The minimum of 8 covers the head itself and guarantees that each round moves pos forward; a
    // length of 0 would otherwise loop forever.
    if (len < 8) {
      kqor_err("%s: old media event log contains impossibly small entity.\n", u->name);
      return -EINVAL;
    }
    // Checked before the test for an unfinished entity, so a carry stays below 2048 bytes and fits
    // the room kept behind the page in the buffer.
    if (len > BRELLAN_UPGRADE_ENTITY_MAX) {
      kqor_err("%s: old media event log contains impossibly large entity.\n", u->name);
      return -EINVAL;
    }
    if (len > left) {
      *carry = left;
      break;
    }
    // The top byte of the type selects replacement actions and the low 24 bits the action:
    // 0x01000003 is action 3. Entities of other kinds are stepped over by their length.
    if ((type >> 24) == 1 && replacement_action(u, type & 0xFFFFFFu, buf + pos, len) < 0) *result = -EINVAL;
    pos += len;
  }
  // memmove, since the tail may overlap the front of the buffer. The next page is read directly
  // behind it, which makes the split entity contiguous again.
  std::memmove(buf, buf + pos, *carry);
  return WALK_PAGE;
}

int read_nv_record(const uint8_t *h, uint32_t version, brellan_upgrade_nv *out) {
  const uint8_t *r = h + BRELLAN_UPGRADE_H_USAGE;
  std::memset(out, 0, sizeof *out);
  out->origin = get<uint64_t>(r + 12);
  out->update = get<uint64_t>(r + 20);
  out->phys_written = get<uint64_t>(r + 28);
  out->logical_written = get<uint64_t>(r + 36);
  out->phys_read = get<uint64_t>(r + 44);
  // A record of this version ends before the fields below, which keep the zeros of the memset.
  if (version == kNv01) return 0;
  out->logical_read = get<uint64_t>(r + 52);
  out->attach_seconds = get<uint32_t>(r + 60);
  out->target_time = get<uint64_t>(r + 68);
  out->first_use = get<uint64_t>(r + 76);
  return 0;
}

}  // namespace

void brellan_upgrade_scramble(uint32_t seed, uint32_t from, uint8_t *buf, uint32_t len) {
  uint64_t key = 0;
  uint32_t unit = ~0u;
  // The key byte depends on the offset within the page, not within buf, so a range can be
  // descrambled in pieces. One 8-byte pattern serves 8 offsets, low byte first: for seed 0x8001,
  // offsets 64 to 71 use pattern (8 + 0x8001) & 0x7FFF = 9.
  for (uint32_t i = 0; i < len; i++) {
    const uint32_t x = from + i;
    if (x / 8 != unit) {
      unit = x / 8;
      key = brellan_mac_whiten_pattern(uint16_t((unit + seed) & 0x7FFFu));
    }
    buf[i] ^= uint8_t(key >> (8 * (x % 8)));
  }
}

namespace {

// A read the card could not correct with the current ECC.
constexpr int kUncorrectable = 1024;
constexpr uint32_t kCw = BRELLAN_UPGRADE_CODEWORD_BYTES, kCwData = BRELLAN_UPGRADE_CODEWORD_DATA;

// Corrects one codeword of the 11-bit code in place: the errors found, or
// -1 when it does not decode.
int correct(brellan_upgrade *u, uint8_t *cw) {
  uint16_t pos[11];
  for (uint16_t &p : pos) p = 0xFFFF;
  const int n = qor_soft_ecc_decode(u->old_ecc, cw, pos);
  if (n < 0) return -1;
  for (int i = 0; i < n; i++) qor_soft_ecc_flip(u->old_ecc, cw, pos[i]);
  return n;
}

// The first old read tells which ECC the media carries.
int probe(brellan_upgrade *u, uint16_t eb) {
  uint8_t cw[kCw];
  const int rc = u->media.read_page0(u->media.ctx, eb, 0, cw, kCw);
  // An uncorrectable read is expected on media of the other code, and its bytes are what gets
  // judged. Any other error returns with the state still unknown, so the next old read probes
  // again.
  if (rc != 0 && rc != -kUncorrectable) return rc;
  // Stays the answer unless the codeword test below proves otherwise, also when the codec cannot
  // be created.
  u->media_state = BRELLAN_UPGRADE_MEDIA_CURRENT;
  if (u->old_ecc == nullptr) u->old_ecc = qor_soft_ecc_create_aligned(qor_soft_ecc_code(QOR_SOFT_ECC_1913_1792));
  if (u->old_ecc == nullptr || correct(u, cw) < 0) return 0;
  // An all-0xFF codeword says nothing about the code the media was written with, so decoding alone
  // is not enough.
  bool written = false;
  for (uint8_t v : cw) written |= v != 0xFF;
  if (!written) return 0;
  u->media_state = BRELLAN_UPGRADE_MEDIA_BCH11;
  kqor_info("%s: Upgrade: Detected 11bit ECC media via probe of EB %u.\n", u->name, unsigned(eb));
  return 0;
}

// Page 0 of media of the 11-bit code: two corrected codewords' data.
int read_bch11(brellan_upgrade *u, uint16_t eb, uint8_t *buf, uint32_t len) {
  // Two codewords hold 448 data bytes. The largest old read here is the 352-byte randomized map
  // header, which fits.
  if (len > 2 * kCwData) return -EINVAL;
  auto *raw = static_cast<uint8_t *>(kqor_vmalloc(2 * kCw));
  if (raw == nullptr) {
    kqor_err("%s: Upgrade: Error allocating memory for 11bit reads\n", u->name);
    return -ENOMEM;
  }
  int rc = u->media.read_page0(u->media.ctx, eb, 0, raw, 2 * kCw);
  // The card's verdict comes from the current ECC and means nothing for these bytes; correct
  // decides instead.
  if (rc == -kUncorrectable) rc = 0;
  // Closes the gap left by the check bytes: the second codeword's data moves from byte 240 to byte
  // 224. Source and destination overlap, hence memmove. buf is written only after both codewords
  // decoded.
  for (uint32_t c = 0; rc == 0 && c < 2; c++) {
    if (correct(u, raw + c * kCw) < 0) rc = -EIO;
    else std::memmove(raw + c * kCwData, raw + c * kCw, kCwData);
  }
  if (rc == 0) std::memcpy(buf, raw, len);
  kqor_vfree(raw, 2 * kCw);
  return rc;
}

}  // namespace

int brellan_upgrade_old_read(brellan_upgrade *u, uint16_t eb, uint32_t seed, uint8_t *buf, uint32_t len,
                             uint32_t stored) {
  // The media kind is settled once, by the first old read that gets bytes, and steers the later
  // ones.
  if (u->media_state == BRELLAN_UPGRADE_MEDIA_UNKNOWN) {
    const int rc = probe(u, eb);
    if (rc) return rc;
  }
  int rc = u->media_state == BRELLAN_UPGRADE_MEDIA_BCH11 ? read_bch11(u, eb, buf, len)
                                                          : u->media.read_page0(u->media.ctx, eb, 0, buf, len);
  if (rc) return rc;
  if (seed && stored < len) brellan_upgrade_scramble(seed, stored, buf + stored, len - stored);
  return 0;
}

int brellan_upgrade_read_header(brellan_upgrade *u, uint16_t eb, uint8_t out[BRELLAN_UPGRADE_HEADER_BYTES],
                                uint32_t *seed) {
  *seed = 0;
  // The first read fetches just the 64-byte prefix, undescrambled, because the seed needed for the
  // rest is derived from it.
  int rc = brellan_upgrade_old_read(u, eb, 0, out, BRELLAN_UPGRADE_PREFIX_BYTES, BRELLAN_UPGRADE_PREFIX_BYTES);
  if (rc) return rc;
  if (randomized(out, seed))
    return brellan_upgrade_old_read(u, eb, *seed, out, BRELLAN_UPGRADE_HEADER_BYTES, BRELLAN_UPGRADE_PREFIX_BYTES);
  // The plain layout: moved up so that both layouts share the offsets.
  std::memset(out, 0, BRELLAN_UPGRADE_PREFIX_BYTES);
  // The plain header's byte 0 lands at out + 64, so its erase count at byte 12 is found at offset
  // 76 as in the randomized layout. The last argument exceeds the length read, so nothing is
  // descrambled.
  return brellan_upgrade_old_read(u, eb, 0, out + BRELLAN_UPGRADE_PREFIX_BYTES,
                                  BRELLAN_UPGRADE_HEADER_BYTES - BRELLAN_UPGRADE_PREFIX_BYTES,
                                  BRELLAN_UPGRADE_HEADER_BYTES);
}

int brellan_upgrade_find_old_leb_map(brellan_upgrade *u, uint16_t eb, uint32_t *seed) {
  uint8_t buf[BRELLAN_UPGRADE_MAP_RANDOMIZED_BYTES];
  *seed = 0;
  int rc = brellan_upgrade_old_read(u, eb, 0, buf, BRELLAN_UPGRADE_PREFIX_BYTES, BRELLAN_UPGRADE_PREFIX_BYTES);
  if (rc) return rc;
  // Points at the map header proper, so the field offsets below hold for both layouts.
  const uint8_t *h = buf;
  uint32_t s = 0;
  if (randomized(buf, &s)) {
    rc = brellan_upgrade_old_read(u, eb, s, buf, BRELLAN_UPGRADE_MAP_RANDOMIZED_BYTES, BRELLAN_UPGRADE_PREFIX_BYTES);
    h = buf + BRELLAN_UPGRADE_PREFIX_BYTES;
  } else {
    rc = brellan_upgrade_old_read(u, eb, 0, buf, BRELLAN_UPGRADE_MAP_PLAIN_BYTES, BRELLAN_UPGRADE_MAP_PLAIN_BYTES);
  }
  if (rc) return rc;
  // Either magic is enough, and so is either of the two stored EB numbers. Matching the number
  // rejects a header that belongs to another EB.
  const bool magic = get<uint64_t>(h) == BRELLAN_UPGRADE_MAP_MAGIC || get<uint64_t>(h + 36) == BRELLAN_UPGRADE_MAP_MAGIC2;
  if (!magic || (get<uint32_t>(h + 12) != eb && get<uint32_t>(h + 16) != eb)) return -EINVAL;
  u->old_map_found = 1;
  u->old_map_eb = eb;
  u->old_map_revision = get<uint32_t>(h + 8);
  *seed = s;
  kqor_info("%s: Upgrade: Found old LEB map revision %u in EB %u.\n", u->name, u->old_map_revision, unsigned(eb));
  return 0;
}

int brellan_upgrade_process_old_leb_map(brellan_upgrade *u, uint16_t eb, uint32_t seed) {
  // Drops the table of an earlier run, which would leak when the pointer is set again.
  brellan_upgrade_free(u);
  // Relies on an earlier old read having probed the media, as brellan_upgrade_find_old_leb_map
  // does; nothing here probes.
  const bool raw = u->media_state == BRELLAN_UPGRADE_MEDIA_BCH11;
  int rc = 0;
  // Raw mode first: its pages are the raw rows, larger than the normal
  // layout's, and the page buffer is sized by them.
  if (raw) {
    kqor_info("%s: entering raw mode for LEB map recovery. This may take several minutes.\n", u->name);
    if (u->media.enter_raw) rc = u->media.enter_raw(u->media.ctx, eb);
  }
  uint32_t page_max = 0;
  // Starts at page 1 because page 0 holds the header. The largest page sizes the buffer, as page
  // sizes may differ.
  for (uint32_t p = 1; rc == 0 && p < u->g.pages_per_eb; p++) {
    const uint32_t n = u->media.page_bytes(u->media.ctx, eb, uint16_t(p));
    if (n > page_max) page_max = n;
  }
  const size_t buf_bytes = size_t(page_max) + kCarryRoom;
  uint8_t *buf = nullptr;
  if (rc == 0) {
    buf = static_cast<uint8_t *>(kqor_vmalloc(buf_bytes));
    u->chips = static_cast<uint32_t(*)[BRELLAN_UPGRADE_ROW_WORDS]>(kqor_vmalloc(table_bytes(u)));
    // One test serves both allocations; whichever succeeded is released by the common exit below.
    if (!buf || !u->chips) rc = -ENOMEM;
  }
  if (rc == 0) {
    std::memset(u->chips, 0, table_bytes(u));
    uint32_t carry = 0;
    // Kept apart from rc so that an impossible chip does not stop the walk: the remaining pages
    // are still read and their bad chips logged. It turns into the return code only after the last
    // page, and the table is then discarded.
    int result = 0;
    for (uint32_t p = 1; rc == 0 && p < u->g.pages_per_eb; p++) {
      uint32_t n = u->media.page_bytes(u->media.ctx, eb, uint16_t(p));
      if (n == 0) continue;
      // The buffer was sized from the first pass, so a page reported larger now must not be read
      // into it.
      if (n > page_max) {
        rc = -EINVAL;
        break;
      }
      if (raw) kqor_info("%s: reading old LEB map page %u/%u...\n", u->name, p, u->g.pages_per_eb - 1);
      rc = u->media.read_page(u->media.ctx, eb, uint16_t(p), seed, buf + carry, n);
      // In raw mode the bytes are delivered uncorrected and the codewords are corrected below, so
      // this status is no failure.
      if (rc == -kUncorrectable && raw) rc = 0;
      if (rc) {
        kqor_err("%s: %s: cannot read page %u of old LEB map: %d.\n", u->name, "brellan_upgrade_process_old_leb_map",
                 p, rc);
        break;
      }
      if (raw) {
        // Whole codewords only; each gives its 224 data bytes.
        uint8_t *page = buf + carry;
        // A 4800-byte raw page holds 20 codewords and leaves 4480 data bytes. A remainder shorter
        // than a codeword is dropped.
        const uint32_t words = n / kCw;
        for (uint32_t c = 0; c < words && rc == 0; c++) {
          if (correct(u, page + size_t(c) * kCw) < 0) {
            kqor_err("%s: old LEB map page %u:%u uncorrectable @ offset %u.\n", u->name, p, c, c * kCw);
            rc = -EFAULT;
          } else {
            std::memmove(page + size_t(c) * kCwData, page + size_t(c) * kCw, kCwData);
          }
        }
        if (rc) break;
        n = words * kCwData;
      }
      // The total is computed before walk resets carry: 100 carried bytes and 4480 new ones make a
      // walk over 4580.
      const int w = walk(u, buf, carry + n, &carry, &result);
      if (w < 0) {
        rc = w;
        break;
      }
      if (w == WALK_STREAM_END) break;
    }
    if (rc == 0) rc = result;
  }
  // Buffer and raw mode are given up on success and failure alike, before the result is looked at.
  if (buf) kqor_vfree(buf, buf_bytes);
  if (raw) {
    // Left whatever the walk gave (also when raw mode could not be entered
    // or the buffers not had): the card must read normally again.
    kqor_info("%s: resetting after LEB map recovery...\n", u->name);
    if (u->media.leave_raw) u->media.leave_raw(u->media.ctx);
  }
  if (rc) {
    // A partly filled table is dropped too, so brellan_upgrade_chip_marked and
    // brellan_upgrade_chip_events never work from an incomplete recovery.
    kqor_err("%s: could not recover old LEB map. Formatting may result in unusable device.\n", u->name);
    brellan_upgrade_free(u);
    return rc;
  }
  kqor_info("%s: old LEB map recovered successfully.\n", u->name);
  return 0;
}

int brellan_upgrade_retrieve_old_nv_data(brellan_upgrade *u, uint32_t *erase_counts, brellan_upgrade_nv *out) {
  kqor_info("%s: Upgrade: Scanning for old NV data...\n", u->name);
  // Finds the last usable EB to bound the scan; with none usable it stays -1 and the loops below
  // do not run.
  int64_t last = -1;
  for (uint32_t eb = 0; eb < u->g.eb_count; eb++)
    if (u->media.eb_usable(u->media.ctx, uint16_t(eb))) last = eb;
  uint8_t h[BRELLAN_UPGRADE_HEADER_BYTES];
  uint64_t sum = 0, count = 0, best_seq = 0;
  int64_t best = -1;
  for (int64_t i = 0; i <= last; i++) {
    const uint16_t eb = uint16_t(i);
    if (!u->media.eb_usable(u->media.ctx, eb)) continue;
    // Set before the header is read, so an EB skipped by a continue below is recognised later and
    // given the average.
    erase_counts[eb] = BRELLAN_UPGRADE_UNKNOWN_COUNT;
    uint32_t seed = 0;
    if (brellan_upgrade_read_header(u, eb, h, &seed) != 0) continue;
    const uint32_t type = h[BRELLAN_UPGRADE_H_TYPE];
    const uint32_t version = get<uint16_t>(h + BRELLAN_UPGRADE_H_VERSION);
    // A data EB whose header names another EB is not believed, neither for its usage record nor
    // for its erase count.
    if (type == BRELLAN_UPGRADE_DATA_EB && get<uint32_t>(h + BRELLAN_UPGRADE_H_EB) != eb) continue;
    if (version > 3) {
      const uint8_t *r = h + BRELLAN_UPGRADE_H_USAGE;
      const uint32_t v = get<uint32_t>(r);
      if ((v >> 8) != kNvVersionMark) continue;
      const uint64_t seq = get<uint64_t>(r + 4);
      // These three are the written and read totals that read_nv_record later takes from the same
      // offsets; a record with an implausible one cannot win.
      const bool counters = get<uint64_t>(r + 28) <= QOR_NV_COUNTER_LIMIT &&
                            get<uint64_t>(r + 36) <= QOR_NV_COUNTER_LIMIT && get<uint64_t>(r + 44) <= QOR_NV_COUNTER_LIMIT;
      // Equal sequences keep the first record in EB order.
      if ((v == kNv01 || v > kNv02) && seq > best_seq && seq != ~0ull && counters &&
          (v <= kNv03 || get<uint32_t>(r + 64) <= kMaxFlags)) {
        best = eb;
        best_seq = seq;
      }
    }
    if (type == BRELLAN_UPGRADE_DATA_EB) {
      const uint32_t erases = get<uint32_t>(h + BRELLAN_UPGRADE_H_ERASES);
      count++;
      sum += erases;
      erase_counts[eb] = erases;
    }
  }
  // Without a counted data EB the average is 0, which also avoids dividing by zero.
  const uint32_t average = count ? uint32_t(sum / count) : 0;
  kqor_info("%s: Upgrade: Average erase count is %d\n", u->name, int(average));
  // Runs before the usage record is dealt with, so erase_counts is complete even when the answer
  // is -2.
  for (int64_t i = 0; i <= last; i++)
    if (u->media.eb_usable(u->media.ctx, uint16_t(i)) && erase_counts[i] == BRELLAN_UPGRADE_UNKNOWN_COUNT)
      erase_counts[i] = average;
  if (best < 0) {
    kqor_info("%s: Upgrade: No old NV data available\n", u->name);
    return -2;
  }
  kqor_info("%s: Upgrade: Retrieving old NV data from block %d\n", u->name, int(best));
  uint32_t seed = 0;
  // h holds the last header scanned by now, so the winner is read again.
  if (brellan_upgrade_read_header(u, uint16_t(best), h, &seed) != 0) {
    kqor_err("%s: Upgrade: Error reading old NV data\n", u->name);
    return -2;
  }
  // The version is checked again because these bytes come from a new read.
  const uint32_t v = get<uint32_t>(h + BRELLAN_UPGRADE_H_USAGE);
  if (v == kNv02 || (v >> 8) != kNvVersionMark) {
    kqor_err("%s: Upgrade: Old NV data version problem\n", u->name);
    return -2;
  }
  read_nv_record(h, v, out);
  u->old_nv_found = 1;
  return 0;
}

bool brellan_upgrade_chip_marked(const brellan_upgrade *u, uint32_t eb, uint32_t chip) {
  if (!u->chips || eb >= u->g.eb_count || chip >= BRELLAN_UPGRADE_CHIPS) return false;
  return (u->chips[eb][chip / 32] >> (chip % 32)) & 1u;
}

int brellan_upgrade_chip_events(brellan_upgrade *u, int (*emit)(void *ctx, const uint8_t *event), void *ctx) {
  if (!u->chips) return 0;
  // The geometry may describe fewer chips than the 480 event slots, or more; the bound is the
  // smaller of the two.
  uint32_t chips = u->g.banks * (u->g.planes ? u->g.planes : 1) * u->g.pads;
  if (chips > BRELLAN_UPGRADE_CHIPS) chips = BRELLAN_UPGRADE_CHIPS;
  uint8_t ev[BRELLAN_UPGRADE_EVENT_BYTES];
  int first = 0;
  for (uint32_t eb = 0; eb < u->g.eb_count; eb++) {
    bool any = false;
    // Rows without a mark produce no event.
    for (uint32_t w = 0; w < BRELLAN_UPGRADE_ROW_WORDS; w++) any |= u->chips[eb][w] != 0;
    if (!any) continue;
    std::memset(ev, 0, sizeof ev);
    put<uint32_t>(ev, eb);
    put<uint32_t>(ev + 4, BRELLAN_UPGRADE_EVENT_KIND);
    // The 480 slots of 2 bytes fill bytes 8 to 967. A marked chip's slot holds the EB number, the
    // others BRELLAN_UPGRADE_NO_CHIP.
    for (uint32_t i = 0; i < BRELLAN_UPGRADE_CHIPS; i++)
      put<uint16_t>(ev + 8 + 2 * i,
                    i < chips && brellan_upgrade_chip_marked(u, eb, i) ? uint16_t(eb) : uint16_t(BRELLAN_UPGRADE_NO_CHIP));
    // Context: erase count unknown (the event log looks it up), written
    // bytes and time taken when the event is recorded.
    put<uint64_t>(ev + 968, ~0ull);
    // The label and its terminator take exactly 8 bytes; the next label fills its 8 without one,
    // and the byte after it is zero from the memset.
    std::memcpy(ev + 992, "upgrade", 8);
    std::memcpy(ev + 1000, "preserve", 8);
    const int rc = emit(ctx, ev);
    // Only the first negative answer is kept; a failed event does not keep the later EBs from
    // being emitted.
    if (rc < 0 && first == 0) first = rc;
  }
  return first;
}

// The pointer is cleared, so repeated calls do nothing, and a null table reads as "no chip marked"
// elsewhere.
void brellan_upgrade_free(brellan_upgrade *u) {
  if (!u->chips) return;
  kqor_vfree(u->chips, table_bytes(u));
  u->chips = nullptr;
}

void brellan_upgrade_release(brellan_upgrade *u) {
  brellan_upgrade_free(u);
  if (u->old_ecc) qor_soft_ecc_destroy(u->old_ecc);
  u->old_ecc = nullptr;
}
