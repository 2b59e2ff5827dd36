/*
 * Formats the EB footer and the EB's indexes in buffers supplied by the caller. Footer preparation
 * comes first, because starting an index reads the footer's dropped flag and sequence number.
 * Packet runs are then noted in the open index until it is nearly full, and writing it closes it
 * so that another can be started. Progress lives in the buffers themselves: the index header
 * carries the entry count and expected position, the footer the number of indexes written.
 */
#include "kernel/brellan/media/brellan_eb_index.h"

#include <cstring>

#include "kernel/port/shim/kqor_log.h"

namespace {

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put16(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Testing a >= base first keeps the subtraction from wrapping, and no end address has to be
// computed.
bool in_range(uint64_t a, uint64_t base, uint64_t count) { return a >= base && a - base < count; }

// Index header offsets.
constexpr uint32_t kCapacity = 8, kEntries = 12, kStride = 16, kStartOffset = 20, kRingCopy = 24, kSequence = 32,
                   kHeaderGap = 34, kExpected = 36;
// Footer offsets.
constexpr uint32_t kFlags = 12, kWritten = 18, kPerIndex = 20, kRingSize = 22;

}  // namespace

uint32_t brellan_eb_index_packets(const brellan_eb_layout *l) {
  if (l->payload == 0 || l->index_buf_size <= BRELLAN_EBI_BUF_RESERVE) return 0;
  return (l->index_buf_size - BRELLAN_EBI_BUF_RESERVE) / l->payload;
}

// The 48 is the 40-byte header plus the first entry, which the + 1 counts again. With 4 packets of
// 4096 bytes, (16384 - 48) / 8 + 1 = 2043 entries, exactly filling the payload. The 56-byte
// minimum leaves two entries, enough for one position pair.
uint32_t brellan_eb_index_capacity(const brellan_eb_layout *l) {
  uint64_t bytes = (uint64_t)brellan_eb_index_packets(l) * l->payload;
  if (bytes < BRELLAN_EBI_HEADER_BYTES + 8 + 8) return 0;
  return (uint32_t)(((bytes - 48) >> 3) + 1);
}

int brellan_eb_footer_prepare(brellan_eb_media *m, uint8_t *footer) {
  // Cleared before any check, so each early return leaves the EB without a footer and index_start
  // then declines.
  m->footer = nullptr;
  const uint32_t T = m->layout->footer_size;
  if (T == 0) return 0;
  const char *name = m->name ? m->name : KQOR_NO_DEV_NAME;
  if (T < BRELLAN_EBF_MIN_BYTES) {
    // The ring alone needs 280 bytes: a smaller footer would be written
    // past its end.
    kqor_err("%s: EB footer of %u bytes cannot hold its ring -- no footer eb: %u\n", name, T, m->eb);
    return -22;
  }
  if (!footer) {
    kqor_info("%s: out of footer resources -- no footer eb: %u\n", name, m->eb);
    return -28;
  }
  memset(footer, 0, T);
  // The header mixes byte orders: address bits 48-55 come first, then two little-endian fields. EB
  // 5 gives the bytes 85 ff ff ff 05 00 f6 fa.
  uint64_t addr = BRELLAN_EBF_ADDR_BASE + m->eb;
  footer[0] = BRELLAN_EBF_OPCODE;
  footer[1] = (uint8_t)(addr >> 48);
  put16(footer + 2, (uint32_t)(addr >> 32));
  put32(footer + 4, (uint32_t)addr);
  m->footer = footer;
  return 0;
}

int brellan_eb_index_start(brellan_eb_media *m, uint8_t *index) {
  const brellan_eb_layout *l = m->layout;
  if (l->index_mode == 0 || !m->footer || (get32(m->footer + kFlags) & BRELLAN_EBF_FLAG_DROPPED)) return 0;
  const uint32_t packets = brellan_eb_index_packets(l);
  const uint32_t capacity = brellan_eb_index_capacity(l);
  if (!index || capacity == 0 || l->stride != l->payload + 8) {
    put32(m->footer + kFlags, get32(m->footer + kFlags) | BRELLAN_EBF_FLAG_DROPPED);
    return 0;
  }
  put16(m->footer + kPerIndex, packets);
  // Clears the whole packet area, since index_write emits full payloads and the tail after the
  // last entry must read as zero.
  memset(index, 0, (size_t)packets * l->payload);
  const uint32_t seq = get16(m->footer + kWritten);
  index[0] = 1;
  index[1] = 1;
  put16(index + 2, m->eb);
  put32(index + kCapacity, capacity);
  put32(index + kEntries, 0);
  put32(index + kStride, l->stride);
  put32(index + kStartOffset, m->append_offset);
  // Saves the ring slot that this index will overwrite when written. Index 32 uses slot 0, so its
  // header keeps the record of index 0; for the first 32 indexes the copy is zeros.
  memcpy(index + kRingCopy, m->footer + BRELLAN_EBF_RING_OFFSET + 8 * (seq % BRELLAN_EBF_RING), 8);
  put16(index + kSequence, seq);
  put16(index + kHeaderGap, l->stride - l->payload);
  // Expected position restarts at 0 in each index, so an index begun further into the EB opens
  // with a position pair.
  put32(index + kExpected, 0);
  m->index = index;
  return 1;
}

uint32_t brellan_eb_index_entries(const uint8_t *index) { return get32(index + kEntries); }

// Picks the shortest form for the run. With stride 4104 and expected position 0, four 0x90 packets
// at 0 take one entry with top byte 3 and move the expected position to 16416. A run of 200 there,
// or any run at another position, takes two entries.
int brellan_eb_index_add_entry(uint8_t *index, uint32_t position, uint8_t opcode, uint64_t laddr, uint32_t n) {
  if (n == 0 || n > 0xFFFF) return -22;
  const uint32_t count = get32(index + kEntries);
  const uint32_t capacity = get32(index + kCapacity);
  const uint32_t stride = get32(index + kStride);
  const uint32_t expected = get32(index + kExpected);
  // Frees the top byte, which holds the opcode or the run length minus one.
  laddr &= BRELLAN_ADDR_MASK;
  uint64_t e[2];
  uint32_t used;
  if (position == expected && opcode == BRELLAN_EBI_DATA_OPCODE && n >= 2 && n <= BRELLAN_EBI_MAX_COMPRESSED) {
    e[0] = (uint64_t)(n - 1) << 56 | laddr;
    used = 1;
  } else if (position == expected && n < 2) {
    e[0] = (uint64_t)opcode << 56 | laddr;
    used = 1;
  } else {
    e[0] = (uint64_t)BRELLAN_EBI_POSITION_TAG << 56 | (uint64_t)n << 32 | position;
    e[1] = (uint64_t)opcode << 56 | laddr;
    used = 2;
  }
  // Checked before anything is stored, so a full index stays unchanged and a position entry never
  // lands without its packet entry.
  if (count + used > capacity) return -28;
  for (uint32_t i = 0; i < used; i++) put64(index + BRELLAN_EBI_HEADER_BYTES + 8 * (count + i), e[i]);
  put32(index + kEntries, count + used);
  put32(index + kExpected, position + n * stride);
  return 0;
}

// The low opcode nibble is ignored. The first range ends just below BRELLAN_EBI_FIRST_ADDR and the
// last just below BRELLAN_EBF_ADDR_BASE, so index and footer packets do not count as metadata
// here.
bool brellan_eb_index_is_metadata(uint8_t opcode, uint64_t laddr) {
  if ((opcode & 0xF0) != 0xA0) return false;
  return in_range(laddr, 0xffffffffff79d0ull, 0x30) || in_range(laddr, 0xfffffffffc0000ull, 0x20000) ||
         in_range(laddr, 0xfffffffaf5c000ull, 16384);
}

bool brellan_eb_index_is_kind2_metadata(uint8_t opcode, uint64_t laddr) {
  return (opcode & 0xF0) == 0xA0 && in_range(laddr, 0xfffffffef70000ull, 0x1000000);
}

bool brellan_eb_index_wanted(uint32_t mode, uint8_t opcode, uint64_t laddr) {
  if (mode == 0) return false;
  return mode == 1 || brellan_eb_index_is_metadata(opcode, laddr);
}

int brellan_eb_index_note(brellan_eb_media *m, uint32_t position, uint8_t opcode, uint64_t laddr, uint32_t packets) {
  if (!m->index || !brellan_eb_index_wanted(m->layout->index_mode, opcode, laddr)) return 0;
  int rc = brellan_eb_index_add_entry(m->index, position, opcode, laddr, packets);
  return rc < 0 ? rc : 1;
}

// One note takes at most two entries, so the margin of 3 asks for the write while another still
// fits. Adding the margin to the count avoids an underflow for capacities below 3.
bool brellan_eb_index_needs_write(const brellan_eb_media *m) {
  if (!m->index) return false;
  uint32_t cap = get32(m->index + kCapacity);
  return brellan_eb_index_entries(m->index) + BRELLAN_EBI_FULL_MARGIN >= cap;
}

int brellan_eb_index_write(brellan_eb_media *m, brellan_eb_index_emit_fn emit, void *cookie) {
  uint8_t *index = m->index;
  if (!index) return 0;
  m->index = nullptr;
  const brellan_eb_layout *l = m->layout;
  const uint32_t entries = brellan_eb_index_entries(index);
  const uint32_t P = l->payload, S = l->stride;
  // Rounds up to whole packets: 600 entries with P = 4096 make 4840 bytes, hence 2 packets.
  const uint64_t packets = (BRELLAN_EBI_HEADER_BYTES + 8ull * entries + P - 1) / P;
  const uint64_t room = m->data_end > m->append_offset ? m->data_end - m->append_offset : 0;
  // An empty index returns without setting the dropped flag, so a later index can still be started
  // in this EB.
  if (entries == 0) return 0;
  if (packets * S > room || !m->footer) {
    if (m->footer) put32(m->footer + kFlags, get32(m->footer + kFlags) | BRELLAN_EBF_FLAG_DROPPED);
    return 0;
  }
  // Kept before the append offset moves, because the ring records where the index begins.
  const uint32_t offset = m->append_offset;
  for (uint32_t p = 0; p < packets; p++)
    emit(cookie, BRELLAN_EBI_OPCODE, BRELLAN_EBI_FIRST_ADDR + p, index + (size_t)p * P, P);
  m->append_offset += (uint32_t)packets * S;
  const uint32_t seq = get16(m->footer + kWritten);
  uint8_t *ring = m->footer + BRELLAN_EBF_RING_OFFSET + 8 * (seq % BRELLAN_EBF_RING);
  put16(ring, seq);
  put16(ring + 2, (uint32_t)packets);
  put32(ring + 4, offset);
  put16(m->footer + kRingSize, BRELLAN_EBF_RING);
  // The 16-bit count wraps from 65535 to 0, and as 65536 is a multiple of 32 the ring slots still
  // follow in order.
  put16(m->footer + kWritten, seq + 1);
  return (int)packets;
}
