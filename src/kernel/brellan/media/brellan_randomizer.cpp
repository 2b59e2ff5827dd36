/*
 * Manages the randomizer's per-EB seed and mode and turns a transfer into command words for the
 * hardware. Seeds come from a small software generator and are stored with the mode bits in the
 * EB's record, reached through the ops callbacks. For each read or program, the command builder
 * looks that record up again and derives start values from the seed, the offset and, in mode 2,
 * the page. Generator seeding must precede drawing, and the capability flags must be set before
 * modes are chosen.
 */
#include "kernel/brellan/media/brellan_randomizer.h"

#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

const char *dev_name(const brellan_randomizer *r) { return r->name ? r->name : KQOR_NO_DEV_NAME; }

// The flag is read through its pointer on each call, so a change takes effect at the next draw or
// transfer.
bool bypassed(const brellan_randomizer *r) { return r->bypass && *r->bypass; }

}  // namespace

void brellan_rand_gen_seed(brellan_rand_gen *gen, uint64_t wall_time) {
  gen->a = (uint32_t)wall_time;
  gen->b = (uint32_t)(wall_time >> 32);
  if (gen->a == 0) gen->a = BRELLAN_RAND_FALLBACK;
  if (gen->b == 0)  // xorshift stays at 0 forever
    gen->b = BRELLAN_RAND_FALLBACK;
}

// Adds a linear congruential step to a 32-bit xorshift step, both wrapping modulo 2^32. The two
// states advance together, one step per call.
uint32_t brellan_rand_gen_next(brellan_rand_gen *gen) {
  gen->a = gen->a * BRELLAN_RAND_LCG_MUL + BRELLAN_RAND_LCG_ADD;
  uint32_t b = gen->b;
  b ^= b << 13;
  b ^= b >> 17;
  b ^= b << 5;
  gen->b = b;
  return gen->a + gen->b;
}

void brellan_randomizer_caps_from_identity(brellan_randomizer *r, uint32_t identity) {
  // The top two bits form a level: 0 supports neither mode, 1 only mode 1, and 2 or 3 both.
  uint32_t level = identity >> 30;
  r->mode1_supported = level >= 1;
  r->mode2_supported = level >= 2;
}

void brellan_randomizer_seed_init_at(brellan_randomizer *r, uint64_t wall_time) {
  brellan_rand_gen_seed(&r->gen, wall_time);
}

void brellan_randomizer_seed_init(brellan_randomizer *r) {
  brellan_randomizer_seed_init_at(r, norwyn_getwallclocktime());
}

uint16_t brellan_randomizer_draw_seed(brellan_randomizer *r) {
  if (bypassed(r)) return 0;
  for (;;) {
    uint16_t s = (uint16_t)brellan_rand_gen_next(&r->gen);
    // Both values are reserved: 0 turns scrambling off in the command words, and 0xFFFF marks an
    // erased pad in the EB header.
    if (s != 0 && s != 0xFFFF) return s;
  }
}

uint32_t brellan_randomizer_eb_mode(const uint8_t *record) {
  uint8_t m = record[BRELLAN_LEB_MODE_BYTE];
  if (m & BRELLAN_LEB_MODE2) return 2;
  return (m & BRELLAN_LEB_MODE1) ? 1 : 0;
}

uint16_t brellan_randomizer_get_eb_seed(brellan_randomizer *r, uint32_t eb) {
  const uint8_t *rec = r->ops->eb_record(r->cookie, eb);
  if (!rec) return 0;
  uint16_t seed;
  memcpy(&seed, rec, 2);
  return seed;
}

// Falls back to the best supported mode, so asking for 2 may yield 1 or 0 and the return value
// tells which was stored. The seed is written first, so a mode above 2 updates the seed alone and
// keeps the old mode bits.
int brellan_randomizer_set_eb_mode(brellan_randomizer *r, uint32_t eb, uint16_t seed, uint32_t mode) {
  uint8_t *rec = r->ops->eb_record(r->cookie, eb);
  if (!rec) return -22;
  memcpy(rec, &seed, 2);
  if (mode > 2) return 0;
  uint8_t &bits = rec[BRELLAN_LEB_MODE_BYTE];
  if (mode == 2 && r->mode2_supported) {
    bits = (uint8_t)((bits | BRELLAN_LEB_MODE2) & ~BRELLAN_LEB_MODE1);
    return 2;
  }
  if (mode >= 1 && r->mode1_supported) {
    bits = (uint8_t)((bits | BRELLAN_LEB_MODE1) & ~BRELLAN_LEB_MODE2);
    return 1;
  }
  // Runs only on the first fall to mode 0; the flag spares later calls the register accesses.
  if (!r->ctrl_bit2_set) {
    static const uint32_t regs[] = {BRELLAN_RAND_CTRL0_REG, BRELLAN_RAND_CTRL1_REG};
    for (uint32_t reg : regs)
      r->ops->write_reg(r->cookie, reg, r->ops->read_reg(r->cookie, reg) | BRELLAN_RAND_CTRL_BIT2);
    r->ctrl_bit2_set = 1;
  }
  bits = (uint8_t)(bits & ~(BRELLAN_LEB_MODE1 | BRELLAN_LEB_MODE2));
  return 0;
}

int brellan_randomizer_clear_eb_seed(brellan_randomizer *r, uint32_t eb) {
  // Seed 0 is what disables scrambling. The mode bits still move to the highest supported mode, so
  // success may return 2, 1 or 0.
  return brellan_randomizer_set_eb_mode(r, eb, 0, 2);
}

void brellan_randomizer_csr_init(brellan_randomizer *r) {
  r->ops->write_reg(r->cookie, BRELLAN_RAND_CTRL0_REG, 3);
  r->ops->write_reg(r->cookie, BRELLAN_RAND_CTRL1_REG, 3);
}

void brellan_randomizer_csr_clear(brellan_randomizer *r) {
  r->ops->write_reg(r->cookie, BRELLAN_RAND_CTRL0_REG, 0);
  r->ops->write_reg(r->cookie, BRELLAN_RAND_CTRL1_REG, 0);
}

uint32_t brellan_randomizer_page_term(uint32_t row) {
  uint32_t x = (row + 1) * BRELLAN_RAND_LCG_MUL + BRELLAN_RAND_LCG_ADD;
  return (x << 2) ^ (x >> 12);
}

int brellan_randomizer_seed_commands(brellan_randomizer *r, uint32_t eb, uint32_t offset, uint32_t length,
                                     uint32_t page, int read) {
  if (bypassed(r)) return 0;
  const uint8_t *rec = r->ops->eb_record(r->cookie, eb);
  if (!rec) return -22;
  uint16_t seed;
  memcpy(&seed, rec, 2);
  const uint32_t mode = brellan_randomizer_eb_mode(rec);
  const uint32_t c = r->chunk_size;
  // u is the bytes per counted unit, v the bytes per step of the start value, f the flag bits and
  // t the page term.
  uint32_t u, v, f, t;
  if (!r->mode1_supported) {
    u = v = 8;
    f = 0;
    t = 0;
  } else if (mode == 2) {
    u = v = c;
    f = 0;
    // Dividing by the bank count gives pages of the same row in different banks the same term.
    t = brellan_randomizer_page_term(r->banks ? page / r->banks : page);
  } else if (mode == 1) {
    u = v = c;
    f = r->mode2_supported ? BRELLAN_RAND_FLAG : 0;
    t = 0;
  } else {
    u = c;
    // The start value steps every 8 bytes here while runs are still counted in chunks, so a
    // 4096-byte chunk advances it by 512.
    v = 8;
    f = BRELLAN_RAND_FLAG;
    t = 0;
  }
  if (u == 0 || v == 0) {
    kqor_err("%s: randomizer: no chunk size\n", dev_name(r));
    return -22;
  }
  const uint32_t reg = read ? BRELLAN_RAND_SEED_READ_REG : BRELLAN_RAND_SEED_PROGRAM_REG;
  int words = 0;
  // The EB's first unit goes out unscrambled.
  uint32_t w = (read && offset == 0 && r->first_unit) ? u : c;
  // This word omits BRELLAN_RAND_ON. With u = 8, a 4096-byte chunk and offset 0 it counts 512
  // units, or just 1 on a read with first_unit set. A zero seed skips the step, as the loop below
  // then leaves the bit out of every word.
  if (offset < w && seed != 0) {
    uint32_t n = w - offset < length ? w - offset : length;
    r->ops->emit(r->cookie, reg, (n / u) | f);
    words++;
    offset += n;
    length -= n;
  }
  const uint32_t s = seed + t;
  while (length > 0) {
    uint32_t run = length / u;
    if (run > BRELLAN_RAND_MAX_RUN) run = BRELLAN_RAND_MAX_RUN;
    if (run == 0) {
      kqor_err("%s: randomizer: %u bytes left at offset %u of eb %u, less than a %u-byte unit\n", dev_name(r), length,
               offset, eb, u);
      break;
    }
    // The start value depends on the absolute offset, so splitting a transfer does not change it.
    // In mode 1 with 4096-byte chunks, seed 5 and offset 8192, it is 2 + 5 = 7, placed in bits
    // 16-30 and wrapping at 0x8000.
    uint32_t word = run | f | (seed != 0 ? BRELLAN_RAND_ON : 0) | ((((offset / v) + s) & 0x7FFFu) << 16);
    r->ops->emit(r->cookie, reg, word);
    words++;
    offset += run * u;
    length -= run * u;
  }
  return words;
}

int brellan_randomizer_seed_read(brellan_randomizer *r, uint32_t eb, uint32_t offset, uint32_t length, uint32_t page) {
  return brellan_randomizer_seed_commands(r, eb, offset, length, page, 1);
}

// Start values are derived as in seed_read, so reading back needs the same offset, page and EB
// record as programming did.
int brellan_randomizer_seed_write(brellan_randomizer *r, uint32_t eb, uint32_t offset, uint32_t length, uint32_t page) {
  return brellan_randomizer_seed_commands(r, eb, offset, length, page, 0);
}
