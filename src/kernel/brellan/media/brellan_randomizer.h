// Data randomizer: per-EB seed and mode, the seed generator, and the seed
// command words that precede each NAND read and page program.
//
// The card scrambles every run of data with a 15-bit seed that the host
// names per command. An EB's seed and mode live in its LEB map record
// (u16 seed at byte 0, mode bits in byte 165: 0x02 mode 1, 0x04 mode 2);
// this module reaches the record through the owner's eb_record callback and
// emits command-ring entries (register offset, value) through emit, so it
// holds no pipeline state beyond what is listed in brellan_randomizer.
//
// Seed command word: bits 0-14 run length in units, bit 15 mode flag,
// bits 16-30 the run's 15-bit seed, bit 31 set when the EB's seed is not 0.
// A run that begins in the EB's first unit is sent unscrambled. While the
// driver-wide ECC bypass flag is set no seed command is issued and no seed
// drawn. Capabilities come from bits 30-31 of controller register 0x1204
// (brellan_randomizer_caps_from_identity). None of the calls takes a lock:
// the caller serialises them (issue lock, or the LEB map's lock).
#pragma once

#include <cstdint>

#define BRELLAN_RAND_CTRL0_REG 1060u  // control registers (0x424, 0x434)
#define BRELLAN_RAND_CTRL1_REG 1076u
#define BRELLAN_RAND_SEED_PROGRAM_REG 1064u  // seed word before a page program
#define BRELLAN_RAND_SEED_READ_REG 1080u     // seed word before a NAND read
#define BRELLAN_RAND_CTRL_BIT2 0x4u

#define BRELLAN_LEB_MODE_BYTE 165u
#define BRELLAN_LEB_MODE1 0x02u
#define BRELLAN_LEB_MODE2 0x04u

#define BRELLAN_RAND_MAX_RUN 32767u
#define BRELLAN_RAND_FLAG 0x8000u
#define BRELLAN_RAND_ON 0x80000000u

// The pseudo-random pair: a 32-bit linear congruential step on a and a
// 32-bit xorshift step on b; one draw answers a + b.
struct brellan_rand_gen {
  uint32_t a;
  uint32_t b;
};

#define BRELLAN_RAND_LCG_MUL 1664525u
#define BRELLAN_RAND_LCG_ADD 1013904223u
#define BRELLAN_RAND_FALLBACK 0x2545F491u  // replaces a zero half of the seed

void brellan_rand_gen_seed(brellan_rand_gen *gen, uint64_t wall_time);
uint32_t brellan_rand_gen_next(brellan_rand_gen *gen);

struct brellan_randomizer_ops {
  // The EB's LEB map record (at least 166 bytes), or none outside the map.
  uint8_t *(*eb_record)(void *cookie, uint32_t eb);
  // Puts one command-ring entry: value for the register at offset.
  void (*emit)(void *cookie, uint32_t offset, uint32_t value);
  // Control register access (direct or through the indirect window).
  uint32_t (*read_reg)(void *cookie, uint32_t offset);
  void (*write_reg)(void *cookie, uint32_t offset, uint32_t value);
};

struct brellan_randomizer {
  const brellan_randomizer_ops *ops;
  void *cookie;
  const char *name;     // device name for messages (none: "wyc??")
  uint32_t chunk_size;  // ECC chunk bytes c
  uint32_t banks;       // the page row of a page is page / banks
  uint8_t mode1_supported;
  uint8_t mode2_supported;
  uint8_t ctrl_bit2_set;            // the control registers carry bit 2 already
  uint8_t first_unit;               // a read at offset 0 keeps only one unit clear
  const volatile uint32_t *bypass;  // driver-wide ECC bypass flag, none = off
  brellan_rand_gen gen;
};

// Capability level, bits 30-31 of controller register 0x1204: level
// 1 or more offers mode 1, level 2 or more mode 2.
void brellan_randomizer_caps_from_identity(brellan_randomizer *r, uint32_t identity);

// Seeds the generator from the wall clock (_at: from the given time).
void brellan_randomizer_seed_init(brellan_randomizer *r);
void brellan_randomizer_seed_init_at(brellan_randomizer *r, uint64_t wall_time);
// A new EB seed, never 0 or 65535; 0 (randomizing off) while bypassed.
uint16_t brellan_randomizer_draw_seed(brellan_randomizer *r);

// The EB's seed; 0 for an EB outside the LEB map.
uint16_t brellan_randomizer_get_eb_seed(brellan_randomizer *r, uint32_t eb);
// Stores the seed and applies the requested mode as far as the card
// offers it; answers the mode applied (0, 1 or 2). A requested mode above 2
// stores the seed only and answers 0. -22 for an EB outside the map.
int brellan_randomizer_set_eb_mode(brellan_randomizer *r, uint32_t eb, uint16_t seed, uint32_t mode);
// Seed 0 and mode 2: what an erase leaves.
int brellan_randomizer_clear_eb_seed(brellan_randomizer *r, uint32_t eb);
// The EB's mode from its record (0, 1 or 2).
uint32_t brellan_randomizer_eb_mode(const uint8_t *record);

void brellan_randomizer_csr_init(brellan_randomizer *r);   // 3 to both control registers
void brellan_randomizer_csr_clear(brellan_randomizer *r);  // 0 to both

// The mode-2 term of a page row.
uint32_t brellan_randomizer_page_term(uint32_t row);

// Emits the seed words for length bytes of the EB from offset (its byte
// space), for a read (read != 0) or a page program. Answers the number of
// words emitted, or -22 for an EB outside the map. A remainder shorter than
// one unit is reported and left out (it could never be consumed).
int brellan_randomizer_seed_commands(brellan_randomizer *r, uint32_t eb, uint32_t offset, uint32_t length,
                                     uint32_t page, int read);
int brellan_randomizer_seed_read(brellan_randomizer *r, uint32_t eb, uint32_t offset, uint32_t length, uint32_t page);
int brellan_randomizer_seed_write(brellan_randomizer *r, uint32_t eb, uint32_t offset, uint32_t length, uint32_t page);
