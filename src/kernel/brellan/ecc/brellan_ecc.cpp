// Host decoding of ECC check-byte records (see brellan_ecc.h).
#include "kernel/brellan/ecc/brellan_ecc.h"

#include <cstring>

#include "kernel/brellan/engine/brellan_phys_addr.h"

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Turns a check-byte record into corrected bit positions or a read retry. Init reads the engine's
// parameters and allocates everything up front; a record is then copied into the one record
// buffer, matched to its outstanding read by chunk id, unpacked into syndromes and run through
// locator and root search. The resulting positions go to the card first, then to the per-die
// accounting of the request. Since buffers, die counts and scratch arrays are shared by all events
// of a decoder, events must not overlap, and init must have succeeded before one is handled.
constexpr uint32_t kChunkIdMask = 0xFFFFFFu;
constexpr uint32_t kReadRingSearch = 1024;

const char *name(const brellan_ecc *d) { return brellan_engine_name(d->e); }

uint32_t reg_read(brellan_ecc *d, uint32_t reg) {
  if (d->ops.ctrl_read) return d->ops.ctrl_read(d->ops.ctx, reg);
  return kqor_csr_read_direct(d->ctrl + reg);
}
void reg_write(brellan_ecc *d, uint32_t reg, uint32_t value) {
  if (d->ops.ctrl_write)
    d->ops.ctrl_write(d->ops.ctx, reg, value);
  else
    kqor_csr_write(value, d->ctrl + reg);
}

// One value to the position register, then the three strobes.
void write_back(brellan_ecc *d, uint32_t value) {
  reg_write(d, BRELLAN_ECC_REG_POSITION, value);
  for (int i = 0; i < 3; i++) reg_write(d, BRELLAN_ECC_REG_STROBE, 0);
}

// Rounds up to a multiple of 8 (13 gives 16), so every piece carved from the work block starts at
// an 8-byte offset.
uint64_t align8(uint64_t n) { return (n + 7u) & ~uint64_t(7); }

// Counts shifts until the value is empty: 0 gives 0 and 0x11D gives 9, which makes the field
// degree of that polynomial 8.
uint32_t bit_length(uint32_t x) {
  uint32_t b = 0;
  for (; x; x >>= 1) b++;
  return b;
}

// Looks at a bounded window of slots from the tail on and returns the first read whose chunk range
// holds the id. An empty slot is skipped, not taken as the end of the ring. Null means no read in
// the window matched, which the event handler answers by failing the channel.
brellan_request *find_read(brellan_ecc *d, uint32_t chunk) {
  brellan_req_engine *e = d->e;
  uint32_t tail = __atomic_load_n(&e->read_tail, __ATOMIC_ACQUIRE);
  for (uint32_t k = 0; k < kReadRingSearch; k++) {
    brellan_request *r = __atomic_load_n(&e->read_ring[(tail + k) % BRELLAN_READ_RING_SLOTS], __ATOMIC_ACQUIRE);
    if (r && brellan_seq_in_range(chunk, r->chunk_first, r->chunk_last)) return r;
  }
  return nullptr;
}

void fail_channel_quiet(brellan_ecc *d) {
  if (d->e->hooks.fail_channel) d->e->hooks.fail_channel(d->e->hooks.ctx, 1);
}

// Bit stream of m-bit fields, least significant bit first over u32 words.
void unpack(const uint32_t *words, uint32_t count, uint32_t m, uint32_t *out) {
  // Goes bit by bit because a field may straddle two words: with m = 13, field 2 takes bits 26-31
  // of word 0 as its low 6 bits and bits 0-6 of word 1 as its high 7.
  uint64_t bit = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t v = 0;
    for (uint32_t b = 0; b < m; b++, bit++) v |= ((words[bit / 32] >> (bit % 32)) & 1u) << b;
    out[i] = v;
  }
}

// Logical and NAND bytes of one chunk (no check bytes on NAND when the
// layout names none).
uint32_t chunk_data(const brellan_ecc *d) {
  return d->layout.chunk_data_bytes ? d->layout.chunk_data_bytes : d->e->geo.ecc_chunk_bytes;
}
uint32_t chunk_nand(const brellan_ecc *d) { return d->layout.chunk_bytes ? d->layout.chunk_bytes : chunk_data(d); }

// The physical address of the chunk `chunks` chunks past the request's
// start (its report_addr), walked page by page; its page and the chunk's
// logical offset in the page.
int advance(brellan_ecc *d, const brellan_request *r, uint32_t chunks, uint16_t *page_out, uint32_t *in_page_out,
            uint64_t *addr_out) {
  const uint32_t cd = chunk_data(d), cn = chunk_nand(d);
  uint64_t a = r->report_addr;
  // The distance is in NAND bytes, while the offset handed back is in logical bytes: with 2048
  // data bytes in 2200 NAND bytes, page offset 4400 is chunk 2 and becomes 4096. The address
  // output is written only on success; page and offset are set either way.
  const int rc = brellan_phys_advance(d->e, &a, uint64_t(chunks) * cn, cd, cn);
  *page_out = brellan_phys_page(a);
  *in_page_out = cn ? brellan_phys_offset(a) / cn * cd : 0;
  if (rc) {
    kqor_print(KQOR_ERR_PREFIX "%s: Unable to offset address (%d,%d,%d): %d\n", name(d), int(brellan_phys_eb(a)),
               int(brellan_phys_page(a)), int(brellan_phys_offset(a)), rc);
    return rc;
  }
  *addr_out = a;
  return 0;
}

// Runs in the completion service while the worker polls the issued reads:
// the flag words are changed atomically.
void mark_retry(brellan_request *r, uint64_t addr, uint32_t chunks) {
  __atomic_fetch_or(&r->flags, uint64_t(REQ_FAILED), __ATOMIC_RELEASE);
  // The first failure fixes where the retry starts; a later call for the same read must not move
  // that point.
  if (r->status != BRELLAN_ERETRY) {
    r->status = BRELLAN_ERETRY;
    r->retry_addr = addr;
    r->agc += chunks;
  }
  if (r->contig_head) {
    // A merged run is re-read as a whole from the failed chunk on.
    r->agc = 0;
    for (brellan_request *m = r->contig_next; m; m = m->contig_next) {
      __atomic_fetch_or(&m->flags, uint64_t(REQ_FAILED), __ATOMIC_RELEASE);
      if (m->status != BRELLAN_ERETRY) {
        m->status = BRELLAN_ERETRY;
        m->retry_addr = addr;
      }
    }
  }
}

}  // namespace

// Sizing and carving share one sequence of takes, so the offsets of both passes agree; a new array
// needs its take here and its pointer below. The sizes depend on t and record_bytes, which must be
// final before the first pass.
uint64_t brellan_ecc_work_layout(brellan_ecc *d, uint8_t *block) {
  const uint32_t t = d->p.t;
  const uint64_t words = t + 1;
  uint64_t at = 0;
  auto take = [&](uint64_t bytes) {
    uint8_t *p = block ? block + at : nullptr;
    at += align8(bytes);
    return p;
  };
  uint8_t *loc = take(brellan_ecc_locator_bytes(t));
  uint8_t *locator = take(words * 4), *roots = take(words * 4), *locations = take(words * 4);
  uint8_t *positions = take(words * 4), *odd = take(uint64_t(t) * 4);
  uint8_t *record = take(4 + uint64_t(d->p.record_bytes));
  if (block) {
    brellan_ecc_locator_carve(&d->loc, t, loc);
    d->locator = reinterpret_cast<uint32_t *>(locator);
    d->roots = reinterpret_cast<uint32_t *>(roots);
    d->locations = reinterpret_cast<uint32_t *>(locations);
    d->positions = reinterpret_cast<uint32_t *>(positions);
    d->odd = reinterpret_cast<uint32_t *>(odd);
    d->record = reinterpret_cast<uint32_t *>(record);
  }
  return at;
}

int brellan_ecc_decoder_init(brellan_ecc *d, brellan_req_engine *e, volatile uint8_t *ctrl,
                             const brellan_ecc_ops *ops) {
  // The caller may set these two before init, so they survive the clearing. Every other field is
  // lost, including buffer pointers, so a decoder already in use has to be freed first.
  const brellan_ecc_layout layout = d->layout;
  const uint32_t threshold = d->report_threshold;
  std::memset(d, 0, sizeof *d);
  d->layout = layout;
  d->report_threshold = threshold;
  d->e = e;
  d->ctrl = ctrl;
  // Must precede the register reads below, which go through these operations when they are set.
  if (ops) d->ops = *ops;

  brellan_ecc_params &p = d->p;
  p.mode = reg_read(d, BRELLAN_ECC_REG_MODE) & 0xFFFF;
  p.poly = reg_read(d, BRELLAN_ECC_REG_POLY) & 0xFFFF;
  const uint32_t lengths = reg_read(d, BRELLAN_ECC_REG_LENGTHS);
  const uint32_t limits = reg_read(d, BRELLAN_ECC_REG_LIMITS);
  p.code_bits = lengths >> 16;
  p.data_bits = lengths & 0xFFFF;
  p.t = limits & 0xFFFF;
  p.limit2 = limits >> 16;
  if (p.t == 0) {
    // No hardware ECC on this card.
    bypass_ecc = 1;
    p.code_bits = p.data_bits = 8 * BRELLAN_ECC_PAD_GROUP;
    return 0;
  }
  p.m = bit_length(p.poly) ? bit_length(p.poly) - 1 : 0;
  p.n = p.m ? (1u << p.m) - 1 : 0;
  // The polynomial is masked to 16 bits, so m is at most 15. N may not exceed 2^m - 1, the number
  // of distinct bit locations the field can name.
  if (p.t > BRELLAN_ECC_MAX_T || p.m < 2 || p.code_bits == 0 || p.code_bits > p.n || p.data_bits >= p.code_bits) {
    kqor_print(KQOR_ERR_PREFIX "%s: ECC engine parameters refused: poly 0x%x, N %u, data %u, t %u\n", name(d),
               p.poly, p.code_bits, p.data_bits, p.t);
    std::memset(&d->p, 0, sizeof d->p);
    return -22;
  }
  // Rounded to whole bytes, then to whole 8-byte groups: m = 13 and t = 40 give 520 bits, 65
  // bytes, and a record of 72.
  const uint32_t bytes = (p.m * p.t + 7) / 8;
  p.record_bytes = (bytes + BRELLAN_ECC_PAD_GROUP - 1) / BRELLAN_ECC_PAD_GROUP * BRELLAN_ECC_PAD_GROUP;

  if (qor_gf_init(&d->gf, p.poly)) {
    kqor_print(KQOR_ERR_PREFIX "%s: ECC field polynomial 0x%x is not primitive\n", name(d), p.poly);
    std::memset(&d->p, 0, sizeof d->p);
    return -22;
  }
  d->histogram = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * BRELLAN_ECC_HIST_ROWS * p.t));
  d->work_bytes = brellan_ecc_work_layout(d, nullptr);
  d->work = static_cast<uint8_t *>(kqor_malloc(d->work_bytes));
  if (!d->histogram || !d->work) {
    // Copes with only one of the two allocations having succeeded, and needs p.t still set to give
    // the histogram's size.
    brellan_ecc_decoder_free(d);
    return -12;
  }
  std::memset(d->histogram, 0, sizeof(uint32_t) * BRELLAN_ECC_HIST_ROWS * p.t);
  std::memset(d->work, 0, d->work_bytes);
  brellan_ecc_work_layout(d, d->work);
  return 0;
}

// The histogram's size is computed again from p.t, so the parameters are cleared last.
void brellan_ecc_decoder_free(brellan_ecc *d) {
  if (d->histogram) kqor_free(d->histogram, sizeof(uint32_t) * BRELLAN_ECC_HIST_ROWS * d->p.t);
  if (d->work) kqor_free(d->work, d->work_bytes);
  qor_gf_free(&d->gf);
  d->histogram = nullptr;
  d->work = nullptr;
  d->work_bytes = 0;
  d->locator = d->roots = d->locations = d->positions = d->odd = d->record = nullptr;
  std::memset(&d->loc, 0, sizeof d->loc);
  std::memset(&d->p, 0, sizeof d->p);
}

uint32_t brellan_ecc_record_block_bytes(const brellan_ecc *d) { return 4 + d->p.record_bytes; }

void brellan_ecc_record(brellan_ecc *d, const uint32_t *words, uint32_t n) {
  if (!d->record) {
    kqor_print(KQOR_ERR_PREFIX "%s: ECC check-byte record without a decoder; dropped.\n", name(d));
    return;
  }
  // A short record is padded with zeros and a long one cut to the buffer. With record_bytes 72 the
  // buffer takes 19 words.
  const uint32_t cap = brellan_ecc_record_block_bytes(d) / 4;
  std::memset(d->record, 0, cap * 4);
  std::memcpy(d->record, words, (n < cap ? n : cap) * 4);
  brellan_ecc_checkbytes_event(d);
}

void brellan_ecc_checkbytes_event(brellan_ecc *d) {
  const brellan_ecc_params &p = d->p;
  d->stats.events++;
  const uint32_t chunk = d->record[0] & kChunkIdMask;
  brellan_request *r = find_read(d, chunk);
  if (!r) {
    kqor_print(KQOR_ERR_PREFIX "%s: read not found for ECC event at chunk %u.\n", name(d), chunk);
    d->stats.unknown_chunk++;
    fail_channel_quiet(d);
  } else if (r->status != BRELLAN_ERETRY) {
    // A read already marked for retry never gets here: its chunks will be read again, so later
    // records for it are not decoded.
    unpack(d->record + 1, p.t, p.m, d->odd);
    const int L = brellan_ecc_locator(&d->gf, &d->loc, d->odd, d->locator);
    bool decodable = false;
    if (L == 0) {
      // All syndromes zero: the chunk holds a codeword, nothing to correct.
      d->stats.clean_events++;
    } else if (L <= int(p.t)) {
      // Only locations inside the shortened code are searched, and all L roots must turn up there.
      const int found = brellan_ecc_chien_search(&d->gf, d->locator, L, p.code_bits, d->locations, d->roots);
      decodable = found == L;
      if (!decodable && found < L) {
        // Locations at or past N were never searched: count a locator that
        // can only have been completed by them.
        const int all = brellan_ecc_chien_search(&d->gf, d->locator, L, p.n, d->positions, d->roots);
        if (all > found) d->stats.outside_code++;
      }
      for (int i = 0; decodable && i < L; i++) {
        // Locations count down from the last codeword bit. With N = 128, location 0 is bit 127,
        // reported as 64, and location 127 is bit 0, reported as 63.
        const uint32_t b = (p.code_bits - 1) - d->locations[i];
        d->positions[i] = brellan_ecc_report_position(b);
        // Every position is checked before the first is written back, so a chunk is never partly
        // corrected. A layout without chunk_bytes skips the check.
        if (d->layout.chunk_bytes && d->positions[i] / 8 >= d->layout.chunk_bytes) {
          d->stats.outside_code++;
          decodable = false;
        }
      }
    }
    if (L == 0) {
      // nothing written back, nothing charged
    } else if (decodable) {
      const uint32_t k = uint32_t(L);
      if (p.mode == 1)
        for (uint32_t i = 0; i < k; i++) write_back(d, d->positions[i]);
      d->stats.corrected_bits += k;
      d->stats.corrected_events++;
      // A false answer leaves the histograms alone, though the bits are already written back and
      // counted in the statistics.
      if (brellan_ecc_apply_corrections(d, r, chunk, k, d->positions, d->die_counts)) {
        const uint32_t pads = d->layout.pads < 32 ? d->layout.pads : 32;
        for (uint32_t pad = 0; pad < pads; pad++) {
          uint32_t c = 0;
          for (uint32_t b = 0; b < d->layout.banks; b++)
            for (uint32_t pl = 0; pl < d->layout.planes; pl++) {
              // Dies are numbered by bank, then plane, then pad: with 2 planes and 8 pads, bank 1,
              // plane 0, pad 3 is die 19.
              uint32_t die = (b * d->layout.planes + pl) * d->layout.pads + pad;
              if (die < BRELLAN_ECC_DIES) c += d->die_counts[die];
            }
          // The clamp keeps a large count inside its pad's row: with t = 40, a count of 45 lands
          // in column 39.
          if (c) d->histogram[pad * p.t + ((c > p.t ? p.t : c) - 1)]++;
        }
        d->histogram[32 * p.t + (k - 1)]++;
      }
    } else {
      d->stats.undecodable++;
      brellan_ecc_apply_corrections(d, r, chunk, 0, d->positions, d->die_counts);
    }
  }
  // Closes the event on every path, including an unknown chunk, a skipped read and an undecodable
  // one.
  if (p.mode == 1) write_back(d, BRELLAN_ECC_END_OF_EVENT);
}

bool brellan_ecc_apply_corrections(brellan_ecc *d, brellan_request *r, uint32_t chunk_id, uint32_t k,
                                   uint32_t *positions, uint8_t counts[BRELLAN_ECC_DIES]) {
  // The mask lets the 24-bit chunk id wrap: first chunk 0xFFFFFE and chunk 1 are 3 apart.
  const uint32_t chunks = (chunk_id - r->chunk_first) & kChunkIdMask;
  uint16_t page = 0;
  uint32_t in_page = 0;
  uint64_t addr = r->report_addr;
  if (advance(d, r, chunks, &page, &in_page, &addr)) {
    d->stats.offset_failures++;
    // Without an address corrections cannot be charged to a die, but a failed chunk must still be
    // retried, so the retry falls back to the start of the read.
    if (k > 0) return false;
    addr = r->report_addr;
  }
  if (k > 0) {
    std::memset(counts, 0, BRELLAN_ECC_DIES);
    const uint32_t banks = d->e->geo.banks ? d->e->geo.banks : 1;
    const uint32_t bank = page % banks;
    const uint32_t start = brellan_ecc_chunk_start(&d->layout, in_page);
    // A read repeated with preset retry steps names, per bank, the pad being substituted, and its
    // bits are then charged by the parity rule.
    const uint32_t substitute =
        (r->flags & REQ_RETRY_PRESET) && bank < BRELLAN_MAX_BANKS ? r->retry_step[bank] : BRELLAN_ECC_NO_PAD;
    if (substitute == BRELLAN_ECC_NO_PAD)
      brellan_ecc_count_plain(&d->layout, bank, start, positions, k, counts);
    else
      brellan_ecc_count_parity(&d->layout, bank, start, substitute, positions, k, counts);
    // The result area holds the worst chunk total, that chunk's top die, then a running sum per
    // die, so it needs 2 + BRELLAN_ECC_DIES words. On a tie the lower die and the earlier chunk
    // stay: totals 5, 9, 9 keep the second chunk's die.
    if ((r->flags & REQ_SCAN) && r->result_area) {
      auto *area = static_cast<uint32_t *>(r->result_area);
      uint32_t total = 0, top = 0;
      for (uint32_t die = 0; die < BRELLAN_ECC_DIES; die++) {
        area[2 + die] += counts[die];
        total += counts[die];
        if (counts[die] > counts[top]) top = die;
      }
      if (total > area[0]) {
        area[0] = total;
        area[1] = top;
      }
    }
    if (d->report_threshold && k > d->report_threshold && !(r->flags & (REQ_CHECK_HEADER | REQ_NO_RETRY | REQ_OWN_EQ)) &&
        d->ops.high_corrections)
      d->ops.high_corrections(d->ops.ctx, brellan_phys_eb(addr), k);
  } else {
    mark_retry(r, addr, chunks);
  }
  return !(r->flags & (REQ_CHECK_HEADER | REQ_NO_RETRY_MSG | REQ_NO_RETRY));
}
