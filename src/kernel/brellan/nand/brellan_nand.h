// The NAND channel of one pipeline: its state record and how it reaches the
// card and its neighbours.
//
// brellan_nand holds everything the channel's bring-up learns and the
// command encoders use: pad and bank geometry, the identified part, the
// three bus timing sets, ECC chunk geometry, the per-bank command state, and
// the inputs card management sets from the board identity before bring-up
// (brellan_nand_prom_defaults gives the values that apply when the board
// says nothing). The pipeline object embeds one.
//
// Registers are reached through `io` (controller-window offsets): card
// management installs the controller window with brellan_nand_use_csr
// (direct reads, or the indirect window under the lock it lends); tests
// may install a register double.
// Command-ring entries go through the request engine `e` (its entry writer,
// doorbell and per-bank issued sequences `hw.cmd_seq`). What the channel
// needs of other layers comes through `ops`; every slot may be null (a null
// slot does nothing or answers "none").
//
// Per-bank arrays hold BRELLAN_MAX_BANKS entries; bring-up refuses a card
// that would need more. The record is written by bring-up and by the
// encoders, both under the pipeline's issue discipline (bring-up before any
// issue, the encoders under the issue lock).
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/port/shim/kqor_sync.h"

#define BRELLAN_NAND_MAX_PADS 32u
#define BRELLAN_NAND_PROBE_PADS 30u
#define BRELLAN_NAND_MASK_BYTES 60u
#define BRELLAN_NAND_MASK_WORDS 15u
#define BRELLAN_NAND_MASK_BITS 480u
#define BRELLAN_NAND_ID_BYTES 8u
#define BRELLAN_NAND_EQ_REGS 4u
#define BRELLAN_NAND_MAX_LWL_PAGES 16u
#define BRELLAN_NAND_REPORT_GAP 50u
#define BRELLAN_NAND_READ_DISTURB_DEFAULT 750000u
#define BRELLAN_NAND_SCAN_READS_DEFAULT 20000u
#define BRELLAN_NAND_NO_PROM_CELL_MODE 0xFFFFFFFFu

// Last command kinds of a bank.
#define BRELLAN_NAND_LAST_NONE (-1)
#define BRELLAN_NAND_LAST_READ 0
#define BRELLAN_NAND_LAST_ERASE 3

// Register access of the channel (controller-window offsets).
struct brellan_nand_io {
  void *ctx;
  uint32_t (*read)(void *ctx, uint32_t reg);
  void (*write)(void *ctx, uint32_t reg, uint32_t value);
};

// The default register access: the controller window of a mapped BAR.
struct brellan_nand_csr {
  volatile uint8_t *ctrl;
  bool indirect;                 // reads go through the indirect window
  norwyn_spinlock *indirect_lock;  // the module-wide indirect-read lock
};

// LEB map record of an EB (74 words): valid-pad masks, header pads,
// data-pad masks and per-plane NAND bytes.
#define BRELLAN_LEBMAP_WORDS 74u
#define BRELLAN_LEBMAP_VALID(b, p) (1u + (p) + 2u * (b))
#define BRELLAN_LEBMAP_HEADER_PAD(b) (17u + (b))
#define BRELLAN_LEBMAP_DATA_PADS(b) (25u + (b))
#define BRELLAN_LEBMAP_PLANE_BYTES(b, p) (58u + 2u * (b) + (p))

// Per-EB statistics the failure handling marks.
#define BRELLAN_DIE_FAILED 144u
#define BRELLAN_EB_FLAG_FAILURES 8u
#define BRELLAN_EB_STATE_READ_DISTURB 8u  // bit 3 of the EB state word
#define BRELLAN_PF_EB_FAILURES 0x8000000u

struct brellan_nand_ops {
  void *ctx;
  // Completion ring: one service pass, and the bank's completed sequence.
  void (*service)(void *ctx);
  uint32_t (*bank_completed)(void *ctx, uint32_t bank);
  // The LEB map record of an EB (BRELLAN_LEBMAP_WORDS words), null when
  // the EB has none.
  const uint32_t *(*lebmap)(void *ctx, uint16_t eb);
  // EB statistics: die status bytes (480), failed-die bitmap (15 words),
  // flags word, state word and a bank's read count; null when absent.
  uint8_t *(*eb_die_status)(void *ctx, uint16_t eb);
  uint32_t *(*eb_failed_dies)(void *ctx, uint16_t eb);
  uint32_t *(*eb_flags)(void *ctx, uint16_t eb);
  uint32_t *(*eb_state)(void *ctx, uint16_t eb);
  uint32_t *(*eb_read_count)(void *ctx, uint16_t eb, uint32_t bank);
  // The client's read-disturb callback (null: mark the EB's state word).
  int (*read_disturb)(void *ctx, uint16_t eb, int level);
  // Equalization values of (EB, bank): R x pad-layout-width bytes; false
  // when no equalization table exists.
  bool (*eq_values)(void *ctx, uint16_t eb, uint32_t bank, uint8_t *out);
  // The equalization's bank cache of the values last programmed (R x pad
  // layout width bytes): hit answers whether the bank holds `values`,
  // store remembers them, drop forgets the bank's. Null: nothing is
  // cached, every read sends its values.
  bool (*eq_cache_hit)(void *ctx, uint32_t bank, const uint8_t *values);
  void (*eq_cache_store)(void *ctx, uint32_t bank, const uint8_t *values);
  void (*eq_cache_drop)(void *ctx, uint32_t bank);
  // Wakes the worker after an EB was marked failed; answers its result.
  int (*kick_worker)(void *ctx);
  // Wall-clock seconds for the pipeline's random seed.
  uint64_t (*wall_seconds)(void *ctx);
  // The interrupt wait register (offset 0x24 of the queue engine window).
  void (*set_interrupt_wait)(void *ctx, uint32_t value);
  // The card restarts its per-bank counts (bring-up's write of 0xC20): the
  // completion side forgets the counts it has seen, as the issued
  // sequences start again at 0.
  void (*completions_reset)(void *ctx);
};

// One bus timing set (40 bytes, the layout the diagnostic dump reads).
struct brellan_timing_set {
  uint32_t set;
  int8_t tread_lo, tread00, tread_hi, twrite_lo, twrite_hi, tcmd_lo, tcmd00, tcmd_hi;
  int8_t taddr_lo, taddr_hi, tce_lo, tce_hi, tccs, tadl, tsel_a, tsel_b, tsel_c, tdbsy, tcad;
  int8_t tmisc_h, tmisc_m, tmisc_l;
  uint16_t tdelay1_ns, tfeat_ns, tadl_ns, twrite0_ns, twrite1_ns;
  uint32_t bus_hold;
};
static_assert(sizeof(brellan_timing_set) == 40, "timing set is 40 bytes");

// A row of the part timing table.
struct brellan_part_timing {
  uint8_t id[5];
  uint32_t cell;  // 0 SLC, 1 MLC
  uint32_t tread_ns, tprog_ns, terase_ns, tfourth_ns, tstat_ns;
  uint32_t read_timeout_ns, prog_timeout_ns, erase_timeout_ns;
};

// Read-equalization configuration of a part.
struct brellan_eq_config {
  uint32_t config;       // controller register 0x1800 (register count added at bring-up)
  uint32_t cmd[2];       // 0x1804, 0x1808
  uint32_t entry;        // 0x181C
  uint32_t regs;         // registers per read
  uint32_t value_mask;
  int32_t min_value, max_value, step;
  int32_t sweep_min, sweep_max, sweep_step;
  int32_t default_offset;
};

// Inputs from the board identity (brellan_nand_prom_defaults fills the
// values of a board that says nothing).
struct brellan_nand_prom {
  uint32_t two_plane;  // 0 forbidden, 1 required, 2 allowed
  uint32_t max_banks;
  uint32_t block_base;
  uint32_t block_count;
  uint32_t paired_page;
  uint32_t cell_mode;  // all ones none, 0 MLC, 1 SLC
  uint32_t powercut_mode;
  uint32_t lwl_count;
  uint16_t lwl_pages[BRELLAN_NAND_MAX_LWL_PAGES];
  uint32_t bank_limit;  // configured maximum bank count, 0 none
  uint16_t period_ps, phase_ps, drive;  // clock overrides, 0 none
  uint32_t fw_config;
};

struct brellan_nand_bank {
  uint32_t last_reported;
  int32_t last_kind;
  uint16_t last_eb;
  uint16_t last_page;
  uint32_t last_plane;
  uint32_t pending;  // parameter entries since the last command word
};

struct brellan_nand {
  const char *name;
  brellan_nand_io io;
  brellan_nand_csr csr;
  brellan_req_engine *e;
  uint32_t ctrl_bar_offset;  // controller window's offset from the BAR start
  brellan_nand_ops ops;
  uint32_t *flags;  // the pipeline's atomic flags word
  brellan_nand_prom prom;

  // Pads and banks.
  uint32_t total_pads, data_pads, parity_pads;
  uint32_t layout_width, layout_pads;
  uint32_t min_pads, min_pads_data;
  uint32_t pad_group, pads_per_module, pad_disable_layout;
  uint32_t banks_probed, banks, chip_enables, supported_banks, die_select_bit, bank_log2;
  uint8_t disabled_chip_mask[BRELLAN_NAND_MASK_BYTES];
  uint8_t nand_id[BRELLAN_NAND_ID_BYTES];
  uint32_t mode_shadow;

  // Controller identity.
  uint32_t fw_kind;
  bool fw_kind2, fw_kind2_indirect, clock_programmable, sync_if[2], async_if, clock_phase_flag;
  bool dyn_eq_available, rber_available, cap_level1, cap_level2;
  bool bank_read_caching;
  uint32_t max_transfer;

  // The part.
  uint8_t manufacturer;
  uint32_t cell;
  uint32_t page_data, spare, page_bytes;
  uint32_t page_bits, block_bits, blocks, dies, planes, two_plane_mode;
  bool paired_hook;
  uint32_t block_remap;  // threshold of the block remap, 0 none
  bool eq_cmd;
  uint32_t clock_period_ps, clock_phase_ps, drive;
  bool dyn_eq;
  brellan_eq_config eq;
  uint32_t bank_layout[2];
  uint32_t scanner_threshold;
  uint32_t iface[3];

  // Timing.
  brellan_timing_set timing[3];
  const brellan_part_timing *part_timing;
  uint32_t nand_clock_hz, second_clock_hz;
  uint32_t bus_hold;

  // ECC and page geometry.
  uint32_t codeword_bits, ecc_data_bits, ecc_strength, ecc_level;
  uint32_t ecc_limit;
  uint32_t ecc_event;
  uint32_t chunk_data, chunk_ecc, chunk_bytes;
  uint32_t row_bytes, row_data, row_raw, min_row_data;
  uint32_t pages_per_leb;
  uint64_t leb_data, leb_raw, leb_min_data;
  uint64_t *soft_ecc_corrections;
  uint32_t soft_ecc_count;
  bool ecc_bypass;  // the global ECC-bypass flag
  uint32_t block_base, block_count;
  uint16_t *page_skip;
  uint32_t page_skip_entries, pages_skipped, last_valid_index;
  uint32_t read_disturb_limit, scan_read_limit;
  uint32_t rber_flags, rber_interval, rber_limit, rber_threshold;
  uint32_t corrected_threshold;
  uint32_t powercut_flush;
  bool strict_sync;
  uint8_t default_read_opcode;
  uint32_t seed_state;

  // Per-bank command state (the issued sequences and the ECC chunk and
  // bit-flip report counters are the request engine's `hw` counters).
  uint32_t flush_words[2];
  brellan_nand_bank bank[BRELLAN_MAX_BANKS];
  norwyn_spinlock eq_lock;
  norwyn_spinlock ecc_count_lock;
  uint8_t pad_failures[BRELLAN_MAX_BANKS][BRELLAN_NAND_PROBE_PADS];
  uint32_t last_error;  // brellan_bringup_error of the last bring-up
  bool ready;           // locks initialised
};

// Board-identity inputs of a board that says nothing.
void brellan_nand_prom_defaults(brellan_nand_prom *prom);
// Prepares a zeroed record: locks, PROM defaults, engine and ops. `e` may
// be null for code that issues no ring entries.
void brellan_nand_init(brellan_nand *ch, const char *name, brellan_req_engine *e);
// Frees the tables bring-up allocated (correction counters, page-skip table).
void brellan_nand_release(brellan_nand *ch);
// The register access over a mapped controller window.
void brellan_nand_use_csr(brellan_nand *ch, volatile uint8_t *ctrl, bool indirect, norwyn_spinlock *indirect_lock);

// Controller register access through `io`.
uint32_t brellan_nand_read(brellan_nand *ch, uint32_t reg);
void brellan_nand_write(brellan_nand *ch, uint32_t reg, uint32_t value);

// A die mask bit (bit i of word i / 32).
static inline void brellan_mask_set(uint8_t *mask, uint32_t bit) { mask[bit / 8] |= uint8_t(1u << (bit % 8)); }
static inline void brellan_mask_clear(uint8_t *mask, uint32_t bit) { mask[bit / 8] &= uint8_t(~(1u << (bit % 8))); }
static inline bool brellan_mask_test(const uint8_t *mask, uint32_t bit) { return (mask[bit / 8] >> (bit % 8)) & 1u; }
bool brellan_mask_empty(const uint8_t *mask);
