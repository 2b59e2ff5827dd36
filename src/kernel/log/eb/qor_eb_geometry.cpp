// Erase-block geometry and media address conversions.
#include "kernel/log/eb/qor_eb_geometry.h"

#include <cerrno>

#include "kernel/log/leb/qor_log_layout.h"

namespace {

// Turns the per-bank values of the LEB map into EB sizes, and converts between packet-space
// positions, media addresses and raw page offsets. The private helpers guard every map read:
// have_eb checks the EB number and the geometry, and bank_of answers zeros when that check or the
// lookup fails, so sizes built on it fall to 0 without an error path. Conversions and moves are
// then worked out from those sizes. The packet byte count is cached in the EB's row, so a map
// change must be followed by qor_eb_info_reset_cached_sizes before sizes are read again.
bool have_eb(const qor_eb_dev *dev, uint16_t eb) {
  return eb != QOR_EB_NONE && eb < dev->geo.eb_count && dev->geo.banks && dev->geo.banks <= 8 && dev->src.bank;
}

// The bank's record values; zeros when the EB has none.
qor_eb_bank bank_of(const qor_eb_dev *dev, uint16_t eb, uint32_t bank) {
  qor_eb_bank b{};
  if (!have_eb(dev, eb) || bank >= dev->geo.banks) return b;
  // A failing callback may already have written part of the record, so it is cleared again and
  // callers see zeros only.
  if (dev->src.bank(dev->src.ctx, eb, bank, &b) < 0) b = qor_eb_bank{};
  return b;
}

uint32_t *row_of(const qor_eb_dev *dev, uint16_t eb) {
  // Callers must accept null: the sizes are then computed on each call and the EB counts as not
  // reduced.
  if (!have_eb(dev, eb) || !dev->src.row) return nullptr;
  return dev->src.row(dev->src.ctx, eb);
}

bool has_record(const qor_eb_dev *dev, uint16_t eb) {
  qor_eb_bank b{};
  // Bank 0 stands for the whole EB here; the other banks are not asked.
  return have_eb(dev, eb) && dev->src.bank(dev->src.ctx, eb, 0, &b) >= 0;
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v; }

// Page size of a page by one of the two per-bank values.
typedef uint32_t (*page_size_fn)(const qor_eb_dev *, uint16_t, uint32_t);

// Carries the offset plus n across page boundaries. With bank sizes 100 and 80, page 1 offset 70
// and n = 50 give x = 120; page 1 takes 80, which leaves page 2 offset 40.
int advance_by(const qor_eb_dev *dev, uint64_t *address, uint64_t n, page_size_fn size) {
  const uint16_t eb = qor_eb_addr_eb(*address);
  if (!has_record(dev, eb)) return -EINVAL;
  const uint32_t usable = qor_eb_usable_pages(dev, eb);
  uint32_t page = qor_eb_addr_page(*address);
  uint64_t x = (uint64_t)qor_eb_addr_offset(*address) + n;
  int rc = 0;
  for (;;) {
    if (page >= usable) {
      rc = -EINVAL;
      break;
    }
    const uint32_t s = size(dev, eb, page);
    // Strictly less, so landing exactly on a page's end gives offset 0 of the next page, and a
    // page of size 0 is stepped over.
    if (x < s) break;
    x -= s;
    page++;
  }
  // Bytes left over beyond the last usable page are dropped, and the address is written back even
  // on failure.
  if (page >= usable) x = 0;
  *address = qor_eb_addr(eb, (uint16_t)page, (uint32_t)x);
  return rc;
}

}  // namespace

void qor_eb_info_reset_cached_sizes(const qor_eb_dev *dev, uint16_t eb) {
  uint32_t *row = row_of(dev, eb);
  if (!row) return;
  // The clear must come before the recount, because qor_eb_packet_count returns a nonzero cached
  // value without looking at the map.
  __atomic_store_n(&row[QOR_EB_INFO_PACKET_BYTES], 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&row[QOR_EB_INFO_FOOTER_POS], 0u, __ATOMIC_RELAXED);
  // The log reads the packet bytes from the row (its EBs' usable bytes):
  // they are recomputed at once, so the row never shows 0 for an EB that
  // has packet space.
  (void)qor_eb_packet_count(dev, eb);
}

uint32_t qor_eb_usable_pages(const qor_eb_dev *dev, uint16_t eb) {
  if (!has_record(dev, eb)) return 0;
  const uint32_t ppb = dev->geo.pages_per_block;
  const uint32_t *row = row_of(dev, eb);
  // Without a status slot the EB counts as a data EB, so the reduced flag still applies. Any other
  // status, negative ones included, keeps all pages.
  const int status = dev->src.status ? dev->src.status(dev->src.ctx, eb) : QOR_EB_STATUS_DATA;
  const bool reduced = row && (__atomic_load_n(&row[QOR_EB_INFO_FLAGS], __ATOMIC_RELAXED) & QOR_EB_FLAG_REDUCED_PAGES);
  if (status == QOR_EB_STATUS_DATA && reduced)
    return ppb > dev->geo.reserved_tail_pages ? ppb - dev->geo.reserved_tail_pages : 0;
  return ppb;
}

uint32_t qor_eb_row_packet_bytes(const qor_eb_dev *dev, uint16_t eb) {
  uint64_t r = 0;
  // The sum is 64-bit and saturates at the end instead of wrapping.
  for (uint32_t b = 0; have_eb(dev, eb) && b < dev->geo.banks; b++) r += bank_of(dev, eb, b).packet_bytes;
  return clamp32(r);
}

uint32_t qor_eb_packet_count(const qor_eb_dev *dev, uint16_t eb) {
  if (!has_record(dev, eb)) return 0;
  uint32_t *row = row_of(dev, eb);
  if (row) {
    const uint32_t cached = __atomic_load_n(&row[QOR_EB_INFO_PACKET_BYTES], __ATOMIC_RELAXED);
    // 0 means not computed, so an EB whose size really is 0 is worked out again on each call.
    if (cached) return cached;
  }
  // The division drops an incomplete last row: 254 usable pages with 4 banks count as 63 rows, or
  // 252 pages.
  const uint32_t v =
      clamp32((uint64_t)(qor_eb_usable_pages(dev, eb) / dev->geo.banks) * qor_eb_row_packet_bytes(dev, eb));
  if (row) __atomic_store_n(&row[QOR_EB_INFO_PACKET_BYTES], v, __ATOMIC_RELAXED);
  return v;
}

uint32_t qor_eb_raw_packet_count(const qor_eb_dev *dev, uint16_t eb) {
  if (!has_record(dev, eb)) return 0;
  uint64_t sum = 0;
  for (uint32_t b = 0; b < dev->geo.banks; b++) sum += bank_of(dev, eb, b).data_bytes;
  // Unlike the packet count this is never cached, so it reads every bank on each call.
  return clamp32((uint64_t)(qor_eb_usable_pages(dev, eb) / dev->geo.banks) * sum);
}

uint32_t qor_eb_data_units(const qor_eb_dev *dev, const qor_log_layout *layout, uint16_t eb) {
  return qor_log_layout_data_units(layout, qor_eb_packet_count(dev, eb));
}

uint32_t qor_eb_page_packets(const qor_eb_dev *dev, uint16_t eb, uint32_t page) {
  // The check comes first because it also rules out a zero bank count, which the modulo needs.
  return have_eb(dev, eb) ? bank_of(dev, eb, page % dev->geo.banks).packet_bytes : 0;
}
uint32_t qor_eb_page_bank_value(const qor_eb_dev *dev, uint16_t eb, uint32_t page) {
  return have_eb(dev, eb) ? bank_of(dev, eb, page % dev->geo.banks).data_bytes : 0;
}
uint32_t qor_eb_page_plane_mask(const qor_eb_dev *dev, uint16_t eb, uint32_t page) {
  return have_eb(dev, eb) ? bank_of(dev, eb, page % dev->geo.banks).plane_mask : 0;
}
uint32_t qor_eb_page_plane_bytes(const qor_eb_dev *dev, uint16_t eb, uint32_t page) {
  return have_eb(dev, eb) ? bank_of(dev, eb, page % dev->geo.banks).plane_bytes : 0;
}

uint32_t qor_eb_page_to_packet_offset(const qor_eb_dev *dev, uint16_t eb, uint32_t page) {
  if (!have_eb(dev, eb)) return 0;
  const uint32_t B = dev->geo.banks;
  // Whole rows first, then the banks before this page in its own row. With bank sizes 100 and 80,
  // page 3 starts at 180 + 100 = 280.
  uint64_t off = (uint64_t)qor_eb_row_packet_bytes(dev, eb) * (page / B);
  for (uint32_t b = 0; b < page % B; b++) off += bank_of(dev, eb, b).packet_bytes;
  return clamp32(off);
}

uint32_t qor_eb_bank_limit_if(const qor_eb_dev *dev, uint16_t eb, uint32_t bank, int on) {
  const uint32_t D = dev->geo.chunk_data, W = dev->geo.chunk_raw;
  if (!on || !W || W < D) return 0;
  const uint32_t share = bank_of(dev, eb, bank).plane_bytes;
  const uint64_t q = share / W;
  const uint64_t rest = share - q * W;
  // A trailing partial chunk counts as data up to D, and the rest of it is parity. With D = 8, W =
  // 10 and a share of 25, q is 2 and 5 bytes remain, giving 21.
  return clamp32(q * D + (rest < D ? rest : D));
}

uint32_t qor_eb_bank_limit_or_rest(const qor_eb_dev *dev, uint16_t eb, uint32_t bank, int rest) {
  const uint32_t limit = qor_eb_bank_limit_if(dev, eb, bank, 1);
  if (!rest) return limit;
  const uint32_t packets = bank_of(dev, eb, bank).packet_bytes;
  return packets > limit ? packets - limit : 0;
}

uint32_t qor_eb_bank_count_or_rest(const qor_eb_dev *dev, uint16_t eb, uint32_t bank, int rest) {
  const qor_eb_bank b = bank_of(dev, eb, bank);
  if (!rest) return b.plane_bytes;
  return b.data_bytes > b.plane_bytes ? b.data_bytes - b.plane_bytes : 0;
}

int qor_eb_addr_to_packet_pos(const qor_eb_dev *dev, uint64_t address, qor_eb_pos *position, uint32_t *page_bytes) {
  const uint16_t eb = qor_eb_addr_eb(address);
  // Cleared before the checks, so a failing call leaves 0 here while the position stays untouched.
  if (page_bytes) *page_bytes = 0;
  if (eb == QOR_EB_NONE) {
    *position = qor_eb_pos{0, QOR_EB_NONE};
    return 0;
  }
  const uint32_t page = qor_eb_addr_page(address);
  // The page is held against the full block, not the usable pages, so reserved tail pages still
  // convert.
  if (!has_record(dev, eb) || !qor_eb_row_packet_bytes(dev, eb) || page >= dev->geo.pages_per_block) return -EINVAL;
  const uint64_t off = (uint64_t)qor_eb_page_to_packet_offset(dev, eb, page) + qor_eb_addr_offset(address);
  if (off > UINT32_MAX) return -ERANGE;
  *position = qor_eb_pos{(uint32_t)off, eb};
  if (page_bytes) *page_bytes = qor_eb_page_packets(dev, eb, page);
  return 0;
}

int qor_eb_packet_pos_to_addr(const qor_eb_dev *dev, const qor_eb_pos *position, uint64_t *address) {
  const uint16_t eb = position->eb;
  const uint32_t R = qor_eb_row_packet_bytes(dev, eb);
  // R must be nonzero before the division below. The offset is not held against the EB's packet
  // count here; callers that need that limit check it themselves.
  if (!has_record(dev, eb) || !R) return -EINVAL;
  const uint32_t B = dev->geo.banks;
  const uint64_t row = position->offset / R;
  uint32_t rest = position->offset % R;
  uint32_t bank = 0;
  // The remainder is below R, the sum of the bank sizes, so the walk stops inside the row. With
  // sizes 100 and 80, offset 300 is row 1, rest 120, so bank 1, page 3, offset 20.
  while (bank < B) {
    const uint32_t s = bank_of(dev, eb, bank).packet_bytes;
    if (rest < s) break;
    rest -= s;
    bank++;
  }
  const uint64_t page = row * B + bank;
  if (page > 0xFFFFu) return -ERANGE;
  *address = qor_eb_addr(eb, (uint16_t)page, rest);
  return 0;
}

int qor_eb_addr_logical_to_phys_page(const qor_eb_dev *dev, uint64_t address, uint64_t *out) {
  const uint32_t D = dev->geo.chunk_data, W = dev->geo.chunk_raw;
  if (!D || W < D) return -EINVAL;
  const uint64_t x = qor_eb_addr_offset(address);
  // Each whole data chunk before x adds one parity gap: with D = 8 and W = 10, data offset 20
  // becomes 24.
  const uint64_t y = x + (uint64_t)(W - D) * (x / D);
  if (y > UINT32_MAX) return -ERANGE;
  *out = (address & 0xFFFFFFFFull) | (y << 32);
  return 0;
}

int qor_eb_addr_phys_to_logical_page(const qor_eb_dev *dev, uint64_t address, uint64_t *out) {
  const uint32_t D = dev->geo.chunk_data, W = dev->geo.chunk_raw;
  if (!D || W < D) return -EINVAL;
  const uint64_t x = qor_eb_addr_offset(address);
  // W is nonzero here since D is nonzero and W is at least D. Raw 24 gives back 20, while a raw
  // offset inside parity, such as 8, gives the next chunk's first data byte, as raw 10 does.
  const uint64_t y = x - (uint64_t)(W - D) * (x / W);
  *out = (address & 0xFFFFFFFFull) | (y << 32);
  return 0;
}

int qor_eb_packet_pos_to_phys_addr(const qor_eb_dev *dev, const qor_eb_pos *position, uint64_t *address) {
  uint64_t a = 0;
  int rc = qor_eb_packet_pos_to_addr(dev, position, &a);
  if (rc) return rc;
  return qor_eb_addr_logical_to_phys_page(dev, a, address);
}

int qor_eb_phys_addr_to_packet_pos(const qor_eb_dev *dev, uint64_t address, qor_eb_pos *position) {
  uint64_t a = 0;
  int rc = qor_eb_addr_phys_to_logical_page(dev, address, &a);
  if (rc) return rc;
  return qor_eb_addr_to_packet_pos(dev, a, position, nullptr);
}

uint32_t qor_eb_addr_page_group(const qor_eb_dev *dev, uint64_t address) {
  const uint32_t G = dev->geo.data_pads;
  if (!G) return 0;
  const uint64_t x = qor_eb_addr_offset(address);
  // Amounts to x / G rounded to nearest, halves up: with G = 4, 5 gives 1 and 6 gives 2.
  return (uint32_t)((x % G + x) / G);
}

int qor_eb_pos_advance(const qor_eb_dev *dev, qor_eb_pos *position, uint64_t n) {
  const uint64_t off = (uint64_t)position->offset + n;
  position->offset = clamp32(off);
  // Compares the unclamped sum, so saturation cannot hide an overrun; landing exactly on the
  // packet count also fails.
  return off < qor_eb_packet_count(dev, position->eb) ? 0 : -EINVAL;
}

int qor_eb_pos_advance_pages(const qor_eb_dev *dev, uint64_t *address, uint64_t n) {
  return advance_by(dev, address, n, qor_eb_page_bank_value);
}

int qor_eb_pos_advance_packets(const qor_eb_dev *dev, uint64_t *address, uint64_t n) {
  return advance_by(dev, address, n, qor_eb_page_packets);
}

int qor_eb_pos_next_page(const qor_eb_dev *dev, uint64_t *address) {
  const uint16_t eb = qor_eb_addr_eb(*address);
  const uint32_t page = qor_eb_addr_page(*address) + 1u;
  *address = qor_eb_addr(eb, (uint16_t)page, 0);
  // The address has already moved when this fails.
  return page < qor_eb_usable_pages(dev, eb) ? 0 : -EINVAL;
}

uint32_t qor_eb_pos_align_bank(const qor_eb_dev *dev, qor_eb_pos *position, int round_up) {
  const uint16_t eb = position->eb;
  const uint32_t R = qor_eb_row_packet_bytes(dev, eb);
  if (!R) return 0;
  const uint64_t row_start = (uint64_t)(position->offset / R) * R;
  uint32_t rest = position->offset % R;
  uint64_t start = row_start;
  uint32_t size = 0;
  for (uint32_t b = 0; b < dev->geo.banks; b++) {
    size = bank_of(dev, eb, b).packet_bytes;
    if (rest < size) break;
    rest -= size;
    start += size;
  }
  // With bank sizes 100 and 80, offset 300 goes down to 280 or up to 360, the next row's start;
  // 280 itself stays put. The result is not held against the packet count.
  const uint64_t aligned = (round_up == 1 && rest) ? start + size : start;
  position->offset = clamp32(aligned);
  return size;
}
