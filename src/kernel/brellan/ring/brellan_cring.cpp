// The completion ring service (see brellan_cring.h).
#include "kernel/brellan/ring/brellan_cring.h"

#include <cstring>

#include "kernel/brellan/engine/brellan_phys_addr.h"
#include "kernel/port/shim/kqor_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Drains the card's record ring, one CPU at a time. The service loop claims in_service, steps past
// a record, passes it to handle and acknowledges the slots used. handle publishes a progress
// counter or has a follow-on block read, which moves cring_next further, so the loop measures
// consumption afterwards. Bit-flip and ECC reports are tied to their requests through find_read,
// and serious errors end in fail_channel. Initialisation must come before service, and arming is a
// separate step.
constexpr uint32_t kKindDmaRead = 0x5B, kKindPkt = 0x2D, kKindBank = 32, kKindRber = 0x30, kKindEccValidator = 0x31,
                   kKindEccCheckbytes = 15, kKindCmdFail = 16, kKindDepkt = 44, kKindWriteParity = 92,
                   kKindReadParity = 93, kKindSysmon = 94, kKindPowerAlarm = 98, kKindIgnored = 103;
constexpr int32_t kStatusRetry = -1024, kStatusHeaderOnly = -1025, kStatusEccInvalid = -1027;
constexpr uint32_t kReadRingSearch = 1024;
// Entries of a bit-flip report by dies per bank, below 14.
constexpr uint8_t kRberEntries[14] = {0, 8, 8, 9, 9, 10, 12, 14, 14, 14, 14, 14, 14, 14};
// Fold factor of a bank with c good dies (1..7).
constexpr uint8_t kRberFold[8] = {0, 8, 4, 3, 2, 2, 2, 2};

const char *name(const brellan_cring *c) { return brellan_engine_name(c->ring->e); }

// The index is reduced modulo the ring, so callers may pass cring_next + i beyond the end. The
// acquire load keeps later reads of a block from moving ahead of the marker check.
uint32_t slot(const brellan_cring *c, uint32_t i) {
  return __atomic_load_n(&c->ring->cring[i % BRELLAN_CRING_WORDS], __ATOMIC_ACQUIRE);
}
void clear_slot(brellan_cring *c, uint32_t i) {
  __atomic_store_n(&c->ring->cring[i % BRELLAN_CRING_WORDS], BRELLAN_CRING_EMPTY, __ATOMIC_RELEASE);
}

void qe_write(brellan_cring *c, uint32_t reg, uint32_t value) {
  kqor_csr_write(value, c->ring->win.queue_engine + reg);
}

uint32_t ctrl_read(brellan_cring *c, uint32_t reg) {
  if (c->ops.ctrl_read) return c->ops.ctrl_read(c->ops.ctx, reg);
  return kqor_csr_read_direct(c->ctrl + reg);
}
void ctrl_write(brellan_cring *c, uint32_t reg, uint32_t value) { kqor_csr_write(value, c->ctrl + reg); }

void fail_channel(brellan_cring *c, int quiet) {
  brellan_req_engine *e = c->ring->e;
  if (e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, quiet);
}

uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

// Lazy reset of consumed slots, lagging behind the reader.
void clean(brellan_cring *c) {
  if (c->cring_cleaned > c->cring_next) {
    for (uint32_t i = c->cring_cleaned; i < BRELLAN_CRING_WORDS; i++) clear_slot(c, i);
    c->cring_cleaned = 0;
  }
  if (c->cring_next - c->cring_cleaned > BRELLAN_CRING_CLEAN_LAG) {
    uint32_t to = c->cring_next - BRELLAN_CRING_CLEAN_LAG;
    for (uint32_t i = c->cring_cleaned; i < to; i++) clear_slot(c, i);
    c->cring_cleaned = to;
  }
}

// The worker reads the reader's position and the counters without the
// service's ownership: they are stored atomically.
void advance(brellan_cring *c, uint32_t n) {
  __atomic_store_n(&c->cring_next, (c->cring_next + n) % BRELLAN_CRING_WORDS, __ATOMIC_RELEASE);
}
void publish(uint32_t *counter, uint32_t value) { __atomic_store_n(counter, value, __ATOMIC_RELEASE); }

// Looks through 1024 slots from the read tail, skipping empty ones, and returns the first request
// whose range holds x. rber selects the bit-flip range instead of the ECC chunk range. Null means
// no match in that window.
brellan_request *find_read(brellan_cring *c, uint32_t x, bool rber) {
  brellan_req_engine *e = c->ring->e;
  uint32_t tail = __atomic_load_n(&e->read_tail, __ATOMIC_ACQUIRE);
  for (uint32_t k = 0; k < kReadRingSearch; k++) {
    uint32_t i = (tail + k) % BRELLAN_READ_RING_SLOTS;
    brellan_request *r = __atomic_load_n(&e->read_ring[i], __ATOMIC_ACQUIRE);
    if (!r) continue;
    if (rber ? brellan_seq_in_range(x, r->rber_first, r->rber_last) : brellan_seq_in_range(x, r->chunk_first, r->chunk_last))
      return r;
  }
  return nullptr;
}

void bitflip_report(brellan_cring *c, uint32_t record) {
  // The entry count can exceed the die count: 4 dies give 9 entries, so the block is 10 words (40
  // bytes) with its leading sequence word. From 14 dies on, there is one entry per die.
  uint32_t n = c->dies_per_bank < 14 ? kRberEntries[c->dies_per_bank] : c->dies_per_bank;
  uint32_t words[1 + 64] = {};
  if (n > 64) n = 64;
  if (brellan_cring_read_block(c, words, (n + 1) * 4)) {
    kqor_print(KQOR_ERR_PREFIX "%s: Failed to read bitflip count record of %d bytes cr=0x%08x\n", name(c),
               int((n + 1) * 4), record);
    fail_channel(c, 0);
    return;
  }
  // Sequence numbers are compared in 24 bits, after taking off the reports that matched no read so
  // far.
  uint32_t s = (words[0] - c->rber_skew) & 0xFFFFFFu;
  if (s != (c->rber_expected & 0xFFFFFFu)) {
    static bool told = false;
    if (!told) {
      told = true;
      kqor_print(KQOR_INFO_PREFIX "%s: %s: RBER report out of sequence: expected %u, got %u.\n", name(c),
                 "brellan_bitflip_intr_fast", c->rber_expected & 0xFFFFFFu, s);
    }
    // A mismatch is logged once per load of the code, then the expected number is used to find the
    // read.
    s = c->rber_expected & 0xFFFFFFu;
  }
  c->rber_expected++;
  brellan_request *r = find_read(c, s, true);
  if (!r) {
    // An unmatched report uses up a card number but no read. With expected 10 and skew 0, an
    // unmatched report 10 makes the skew 1 and puts expected back to 10, so the card's next
    // number, 11, still maps to 10.
    c->rber_skew++;
    c->rber_expected--;
    return;
  }
  if (!r->result_area) {
    kqor_print(KQOR_ERR_PREFIX "%s: RBER report %u matches request %p without a result area; ignored.\n", name(c), s,
               static_cast<void *>(r));
    publish(&c->rber_seen, s);
    return;
  }
  brellan_req_engine *e = c->ring->e;
  const uint16_t eb = brellan_phys_eb(r->report_addr);
  const uint16_t page = brellan_phys_page(r->report_addr);
  uint32_t bank = e->geo.banks ? page % e->geo.banks : 0;
  // Without a preset retry step, all ones is passed to die_index.
  uint32_t step = (r->flags & REQ_RETRY_PRESET) ? r->retry_step[bank] : 0xFFFFFFFFu;
  uint32_t *entries = words + 1;
  uint32_t good = c->ops.good_dies ? c->ops.good_dies(c->ops.ctx, eb, bank) : n;
  if (good >= 1 && good <= 7) {
    for (uint32_t t = 0; t < good; t++) {
      uint32_t a = entries[t] & 0xFFFF, b = entries[t] >> 16;
      // Entries that lie a multiple of good apart belong to the same die and are summed. With 3
      // good dies and 9 entries, entry 0 takes in entries 3 and 6, and entry 1 takes in 4 and 7.
      // The bound on n stops the fold at the end of the report.
      for (uint32_t k = 1; k < kRberFold[good] && t + k * good < n; k++) {
        a += entries[t + k * good] & 0xFFFF;
        b += entries[t + k * good] >> 16;
      }
      // Both halves are cut back to 16 bits, so a carry from the low count does not spill into the
      // high one.
      entries[t] = (a & 0xFFFF) | (b << 16);
    }
  }
  auto *area = static_cast<uint32_t *>(r->result_area);
  for (uint32_t i = 0; i < n && i < c->dies_per_bank; i++) {
    uint32_t die = c->ops.die_index ? c->ops.die_index(c->ops.ctx, eb, page, i, step) : i;
    // The result area holds two tables of 480 words after two leading words, so a larger index
    // would run from one table into the next. Die 5 adds a + b to word 7 and a to word 487.
    if (die >= 480) continue;
    uint32_t a = entries[i] & 0xFFFF, b = entries[i] >> 16;
    area[2 + die] += a + b;
    area[482 + die] += a;
  }
  publish(&c->rber_seen, s);
}

void ecc_validator(brellan_cring *c, uint32_t record) {
  uint32_t tag = record >> 8;
  brellan_request *r = find_read(c, tag, false);
  if (!r) {
    kqor_print(KQOR_ERR_PREFIX "%s: no request found for ECC chunk %u.\n", name(c), tag);
    kqor_print(KQOR_ERR_PREFIX "%s: request not found for ECC validator interrupt tag %u.\n", name(c), tag);
    fail_channel(c, 1);
    return;
  }
  // Chunk tags must follow one another modulo 2^24, so 0 comes after 0xFFFFFF. A request already
  // marked for retry or as header-only keeps that status.
  if (r->status != kStatusHeaderOnly && r->status != kStatusRetry && tag != ((c->ecc_last_chunk + 1) & 0xFFFFFFu)) {
    kqor_print(KQOR_ERR_PREFIX "%s: ECC chunk %u failed validation.\n", name(c), tag);
    r->status = kStatusEccInvalid;
  }
  // Updated after a gap too, so the next chunk is judged against this one and a single gap is not
  // reported again.
  c->ecc_last_chunk = tag;
}

void command_failure(brellan_cring *c, uint32_t record) {
  const uint32_t bank = (record & 0xFF) - kKindCmdFail, row = align4(c->dies_per_bank);
  // The block is one leading word and two rows of status bytes, each row padded to a whole word.
  // Six dies give rows of 8 and a block of 20 bytes. Two rows are read even when planes is 1.
  const uint32_t bytes = row * 2 + 4;
  uint32_t words[2 + 2 * 64] = {};
  if (bytes > sizeof words || brellan_cring_read_block(c, words, bytes)) {
    kqor_print(KQOR_ERR_PREFIX "%s: Failed to read command failure record size = %d  cr=0x%08x\n", name(c),
               int(bytes), record);
    fail_channel(c, 0);
    return;
  }
  const uint8_t *status = reinterpret_cast<const uint8_t *>(words + 1);
  uint8_t mask[BRELLAN_FAIL_MASK_LEN] = {};
  bool any = false;
  for (uint32_t p = 0; p < c->planes && p < 2; p++)
    for (uint32_t d = 0; d < c->dies_per_bank; d++) {
      uint8_t st = status[p * row + d];
      // These two status values do not count as failures.
      if (st == 0xE0 || st == 0xC0) continue;
      // Bits run by die, then plane, then bank. With 8 dies and 2 planes, bank 2, plane 1, die 3
      // is bit 32 + 8 + 3 = 43, which is bit 3 of byte 5.
      uint32_t bit = bank * c->dies_per_bank * c->planes + p * c->dies_per_bank + d;
      if (bit < BRELLAN_FAIL_MASK_LEN * 8) {
        mask[bit / 8] |= uint8_t(1u << (bit % 8));
        any = true;
      }
    }
  if (!any) return;
  // In capture mode the failures are gathered into cmd_fail_capture, and neither the nand_failure
  // service nor the channel hears of them.
  if (brellan_flag_test(c->ring->e, BRELLAN_PF_CAPTURE_CMD_FAILURES)) {
    for (uint32_t i = 0; i < BRELLAN_FAIL_MASK_LEN; i++) c->cmd_fail_capture[i] |= mask[i];
    return;
  }
  int taken = c->ops.nand_failure ? c->ops.nand_failure(c->ops.ctx, record, words[0], mask) : 0;
  // A failure nobody took shuts the channel unless bit 30 of the record is set.
  if (!taken && !(record & 0x40000000u)) fail_channel(c, 1);
}

void depacketizer_failure(brellan_cring *c, uint32_t record) {
  uint32_t words[4] = {};
  if (brellan_cring_read_block(c, words, 16)) {
    kqor_print(KQOR_ERR_PREFIX "%s Failed to read depacketizer failure record of %ld bytes cr=0x%08x\n", name(c),
               16L, record);
    kqor_print(KQOR_ERR_PREFIX "Killing channel\n");
    fail_channel(c, 0);
    return;
  }
  uint32_t tag = record >> 16;
  // An accepted failure ends here, without the mismatch message, the state dump or the channel
  // failure.
  if (c->ops.depacketizer_failure && c->ops.depacketizer_failure(c->ops.ctx, tag, words)) return;
  kqor_print(KQOR_ERR_PREFIX
             "%s: magic mismatch tag %u slipped by us -  magic expected: %x:%x received: %x:%x cycle: %u\n",
             name(c), tag, words[3], words[2], words[1], words[0], (record >> 8) & 0xFF);
  if (c->ops.dump_state) c->ops.dump_state(c->ops.ctx, "magic mismatch");
  fail_channel(c, 1);
}

void unknown(brellan_cring *c, uint32_t record) {
  kqor_print(KQOR_ERR_PREFIX "%s: unknown interrupt: val[0]: %8.8x\n", name(c), record);
  fail_channel(c, 1);
  uint32_t st = ctrl_read(c, BRELLAN_REG_INTR_FIFO);
  kqor_print(KQOR_ERR_PREFIX "%s: intr_status: pending: %d ovr: %d undr: %d full: %d empty: %d bytes: %d\n", name(c),
             int(st & 1), int((st >> 1) & 0xF), int((st >> 5) & 0xF), int((st >> 9) & 1), int((st >> 10) & 1),
             int(st >> 16));
}

// Handles one record; answers true when it reports completions.
bool handle(brellan_cring *c, uint32_t record) {
  const uint32_t kind = record & 0xFF;
  // Compares the whole record, not just its low byte, so a record with kind 15 and other bits set
  // goes on to the tests below.
  if (record == kKindEccCheckbytes) {
    uint32_t words[256] = {};
    uint32_t bytes = c->ecc_record_bytes < sizeof words ? c->ecc_record_bytes : uint32_t(sizeof words);
    if (brellan_cring_read_block(c, words, bytes)) {
      fail_channel(c, 0);
      return false;
    }
    if (c->ops.ecc_checkbytes) c->ops.ecc_checkbytes(c->ops.ctx, words, bytes / 4);
    return false;
  }
  if (kind == kKindDmaRead) {
    publish(&c->dma_read_done, record >> 8);
    return true;
  }
  if (kind == kKindPkt) {
    // With bit 31 set the record carries no progress: the counter stays as it is and the worker is
    // not woken for it.
    if (record & 0x80000000u) return false;
    publish(&c->pkt_done, (record >> 8) & 0x7FFFFF);
    return true;
  }
  // The kind encodes the bank: 35 is bank 3. The test against banks also keeps the index inside
  // bank_cmd_done, since init caps banks at BRELLAN_MAX_BANKS.
  if (kind >= kKindBank && kind < kKindBank + c->banks) {
    // Published before the two calls below, so they run with the new counter already visible.
    publish(&c->bank_cmd_done[kind - kKindBank], record >> 8);
    brellan_flush_bank_complete(c->ring->e, kind - kKindBank, record >> 8);
    if (c->ops.bank_progress) c->ops.bank_progress(c->ops.ctx, kind - kKindBank, record >> 8);
    return true;
  }
  if (kind == kKindRber) {
    bitflip_report(c, record);
    return true;
  }
  if (kind == kKindEccValidator) {
    ecc_validator(c, record);
    return false;
  }
  if (kind >= kKindCmdFail && kind < kKindCmdFail + c->banks) {
    command_failure(c, record);
    return false;
  }
  switch (kind) {
    case kKindDepkt:
      depacketizer_failure(c, record);
      return false;
    case kKindWriteParity:
      kqor_print(KQOR_ERR_PREFIX "%s: Write Path Parity Error Detected-  interrupt: val[0]: %8.8x\n", name(c), record);
      if (c->ops.power_monitor_disarm) c->ops.power_monitor_disarm(c->ops.ctx);
      fail_channel(c, 0);
      return false;
    case kKindReadParity:
      kqor_print(KQOR_ERR_PREFIX "%s: Read Path Parity Error Detected-  interrupt: val[0]: %8.8x\n", name(c), record);
      fail_channel(c, 0);
      return false;
    case kKindSysmon:
      if (c->ops.system_monitor_alert) c->ops.system_monitor_alert(c->ops.ctx, record);
      return false;
    case 95:
    case 96:
    case 97:
    case 99:
    case 100: {
      brellan_cring *m = c->master ? c->master : c;
      if (m != c) kqor_print(KQOR_ERR_PREFIX "%s: Unexpected interrupt on pipeline: %08x\n", name(c), record);
      // Card-level events concern the whole card, so they are passed to the master and the
      // pipelines chained behind it, whichever ring delivered the record.
      for (brellan_cring *p = m; p; p = p->next) brellan_card_event(p, record);
      return false;
    }
    case kKindPowerAlarm:
      // A ring without a master counts as the master itself. On another pipeline, or with no
      // power_alarm service, the record is just logged.
      if ((c->master == nullptr || c->master == c) && c->ops.power_alarm) c->ops.power_alarm(c->ops.ctx, record);
      else kqor_print(KQOR_ERR_PREFIX "%s: Unexpected interrupt on pipeline: %08x\n", name(c), record);
      return false;
    case kKindIgnored:
      return false;
    default:
      unknown(c, record);
      return false;
  }
}

void nudge_if_due(brellan_cring *c) {
  // Writes the nudge on the 1000th call in a row without records, then on the 2000th, and so on,
  // until a service that consumes something resets the count.
  if (++c->spurious % 1000 == 0) qe_write(c, BRELLAN_QE_NUDGE, 1);
}

}  // namespace

// Clears the whole structure first, so ops, master, next and seu_throttle must be set after this
// call. A null ring is accepted here, but the service needs one. Zero planes become 1, and an ECC
// record starts out as a single word.
void brellan_cring_init(brellan_cring *c, brellan_ring *ring, volatile uint8_t *ctrl, uint32_t banks,
                        uint32_t dies_per_bank, uint32_t planes) {
  std::memset(c, 0, sizeof *c);
  c->ring = ring;
  if (ring) ring->service = c;
  c->ctrl = ctrl;
  c->banks = banks > BRELLAN_MAX_BANKS ? BRELLAN_MAX_BANKS : banks;
  c->dies_per_bank = dies_per_bank;
  c->planes = planes ? planes : 1;
  c->ecc_record_bytes = 4;
  c->ecc_last_chunk = 0;
  norwyn_init_spin(&c->intr_lock, "qor_intr");
  norwyn_init_spin(&c->intr_mask_lock, "qor_intr_mask");
}

void brellan_cring_destroy(brellan_cring *c) {
  // Detaches from the ring only if it still points here, so a service attached later is left in
  // place.
  if (c->ring && c->ring->service == c) c->ring->service = nullptr;
  norwyn_destroy_spin(&c->intr_lock);
  norwyn_destroy_spin(&c->intr_mask_lock);
}

// Expects cring_next on the first word of the block, which holds because the loop steps past the
// record before handling it. With cring_next 10 and 16 bytes, the marker is awaited in slot 14,
// slots 10 to 13 are copied and cring_next becomes 15. On failure neither the buffer nor the
// position changes.
int brellan_cring_read_block(brellan_cring *c, uint32_t *buffer, uint32_t bytes) {
  const uint32_t words = bytes / 4;
  const uint32_t at = (c->cring_next + words) % BRELLAN_CRING_WORDS;
  const uint64_t deadline = norwyn_get_lbolt() + uint64_t(norwyn_HZ);
  for (;;) {
    uint32_t v = slot(c, at);
    if (v == BRELLAN_CRING_MARKER) break;
    if (v != BRELLAN_CRING_EMPTY) return -5;
    // Checked after the slot was read, so a marker that is already there is accepted whatever the
    // time.
    if (norwyn_get_lbolt() > deadline) return -11;
    kqor_udelay(10);
  }
  for (uint32_t i = 0; i < words; i++) buffer[i] = slot(c, c->cring_next + i);
  advance(c, words + 1);
  return 0;
}

bool brellan_service_completion_ring(brellan_cring *c) {
  brellan_req_engine *e = c->ring->e;
  norwyn_spin_lock_irqsave(&c->intr_lock);
  // The owner keeps draining until it meets an empty slot, so a second caller can leave at once.
  if (c->in_service) {
    nudge_if_due(c);
    norwyn_spin_unlock_irqrestore(&c->intr_lock);
    return true;
  }
  c->in_service = 1;
  norwyn_spin_unlock_irqrestore(&c->intr_lock);

  c->services++;
  brellan_queue_engine_hold(c);
  if (c->seu_holdoff && norwyn_get_lbolt() >= c->seu_holdoff) {
    // Cleared before unmasking, because brellan_card_event drops records of kind 100 while a
    // hold-off is set.
    c->seu_holdoff = 0;
    brellan_intr_unmask(c, BRELLAN_INTR_SEU);
  }
  bool completions = false;
  uint32_t consumed = 0;
  for (;;) {
    // Old slots must be empty again before the reader comes round to them, or stale records would
    // be taken for new ones.
    clean(c);
    uint32_t record = slot(c, c->cring_next);
    if (record == BRELLAN_CRING_EMPTY) break;
    uint32_t before = c->cring_next;
    advance(c, 1);
    completions |= handle(c, record);
    // Covers the record plus the block and marker its handler read: a 16-byte block makes 1 + 4 +
    // 1 = 6 slots. Adding the ring size keeps the difference right across the wrap.
    uint32_t used = (c->cring_next - before + BRELLAN_CRING_WORDS) % BRELLAN_CRING_WORDS;
    consumed += used;
    c->records++;
    c->unacked += used;
    if (c->unacked > BRELLAN_CRING_ACK_BATCH) {
      // The disarm bit is set whatever the armed flag says, because this service is still reading;
      // the final acknowledge below decides about arming.
      qe_write(c, BRELLAN_QE_ACK, c->unacked | BRELLAN_CRING_ACK_DISARM);
      c->unacked = 0;
    }
  }
  if (completions) {
    brellan_flag_set(e, BRELLAN_PF_COMPLETIONS_PENDING);
    brellan_engine_wake_worker(e);
  }
  // Giving up ownership, reading the armed flag and writing the acknowledge share one hold of
  // intr_lock, so brellan_intr_arm cannot slip in between and have its arming undone by an
  // outdated disarm bit.
  norwyn_spin_lock_irqsave(&c->intr_lock);
  c->in_service = 0;
  uint32_t ack = c->unacked;
  if (!brellan_flag_test(e, BRELLAN_PF_INTERRUPTS_ARMED)) ack |= BRELLAN_CRING_ACK_DISARM;
  qe_write(c, BRELLAN_QE_ACK, ack);
  c->unacked = 0;
  if (consumed == 0) nudge_if_due(c);
  else c->spurious = 0;
  norwyn_spin_unlock_irqrestore(&c->intr_lock);
  return consumed != 0;
}

int brellan_intr_fast_ring(brellan_cring *c) { return brellan_service_completion_ring(c) ? 1 : 0; }

// The mask register is changed by read, modify and write, so both mask functions hold
// intr_mask_lock; otherwise two callers could lose each other's bits. A set bit masks its
// interrupt.
void brellan_intr_mask(brellan_cring *c, uint32_t bits) {
  norwyn_spin_lock_irqsave(&c->intr_mask_lock);
  ctrl_write(c, BRELLAN_REG_INTR_MASK, ctrl_read(c, BRELLAN_REG_INTR_MASK) | bits);
  norwyn_spin_unlock_irqrestore(&c->intr_mask_lock);
}

void brellan_intr_unmask(brellan_cring *c, uint32_t bits) {
  norwyn_spin_lock_irqsave(&c->intr_mask_lock);
  ctrl_write(c, BRELLAN_REG_INTR_MASK, ctrl_read(c, BRELLAN_REG_INTR_MASK) & ~bits);
  norwyn_spin_unlock_irqrestore(&c->intr_mask_lock);
}

void brellan_intr_arm(brellan_cring *c) {
  norwyn_spin_lock_irqsave(&c->intr_lock);
  // Acknowledges zero slots with the disarm bit clear. The flag set next makes later services
  // leave that bit clear in their final acknowledge as well.
  qe_write(c, BRELLAN_QE_ACK, 0);
  brellan_flag_set(c->ring->e, BRELLAN_PF_INTERRUPTS_ARMED);
  norwyn_spin_unlock_irqrestore(&c->intr_lock);
}

void brellan_queue_engine_hold(brellan_cring *c) { qe_write(c, BRELLAN_QE_HOLD, 1); }
void brellan_queue_engine_release(brellan_cring *c) { qe_write(c, BRELLAN_QE_HOLD, 0); }

void brellan_card_event(brellan_cring *c, uint32_t record) {
  const char *text = nullptr;
  switch (record & 0xFF) {
    case 95:
      brellan_intr_mask(c, BRELLAN_INTR_DCM);
      kqor_print(KQOR_ERR_PREFIX "%s: Nand DCM lost lock....DCM Lock = %d\n", name(c),
                 int(ctrl_read(c, BRELLAN_REG_DCM_STATUS) >> 31));
      kqor_udelay(10000);
      fail_channel(c, 0);
      return;
    case 96:
      if (c->ops.dump_state) c->ops.dump_state(c->ops.ctx, "Poison Pkt detected from host...channel shutdown");
      kqor_udelay(10000);
      fail_channel(c, 0);
      return;
    case 97:
      kqor_print(KQOR_ERR_PREFIX "%s: Lost PCIE BAR mapping...channel shutdown\n", name(c));
      kqor_udelay(10000);
      fail_channel(c, 0);
      return;
    case 99:
      // The top 12 bits tell two events of this kind apart. Record 0x63 is the parity error and
      // fails the channel, while 0x100063 is a single-bit upset that is counted and acknowledged.
      if ((record >> 20) == 0) {
        if (c->ops.power_monitor_disarm) c->ops.power_monitor_disarm(c->ops.ctx);
        fail_channel(c, 0);
        text = "Write Path Page Buffer Parity Error Detected";
      } else {
        __atomic_fetch_add(&c->seu_single, 1u, __ATOMIC_SEQ_CST);
        ctrl_write(c, BRELLAN_REG_SEU_ACK, 1);
        text = "Single Bit Event Upset Error Detected";
      }
      kqor_print(KQOR_ERR_PREFIX "%s: %s - interrupt: val[0]: %8.8x\n", name(c), text, record);
      return;
    case 100:
      // During a hold-off, further upsets are dropped without being counted, logged or
      // acknowledged.
      if (c->seu_holdoff) return;
      // Bit 10 wins over bit 9. The multi-bit case masks the interrupt without setting a hold-off,
      // so the service loop does not unmask it later.
      if (record & (1u << 10)) {
        brellan_intr_mask(c, BRELLAN_INTR_SEU);
        __atomic_fetch_add(&c->seu_multi, 1u, __ATOMIC_SEQ_CST);
        text = "Multi Bit Event Upset Error Detected";
      } else {
        if (record & (1u << 9)) {
          __atomic_fetch_add(&c->seu_fatal, 1u, __ATOMIC_SEQ_CST);
          text = "SEU Fatal Error Detected";
        } else {
          __atomic_fetch_add(&c->seu_single, 1u, __ATOMIC_SEQ_CST);
          text = "Single Bit Event Upset Error Detected";
        }
        // With throttling on, the interrupt stays masked for 1000 ticks; the first service at or
        // after that time unmasks it.
        if (c->seu_throttle) {
          brellan_intr_mask(c, BRELLAN_INTR_SEU);
          c->seu_holdoff = norwyn_get_lbolt() + BRELLAN_SEU_HOLDOFF_TICKS;
        }
      }
      kqor_print(KQOR_ERR_PREFIX "%s: %s - interrupt: val[0]: %8.8x\n", name(c), text, record);
      ctrl_write(c, BRELLAN_REG_SEU_ACK, 1);
      return;
    default:
      return;
  }
}
