/*
 * Brings a NAND channel from reset to a known geometry. brellan_reset_and_configure_channel sets
 * up software state, provisional timings and the ECC engine, then lends a temporary probe record
 * to configure, which probes the banks, settles pads, part, banks, chunks and blocks, and programs
 * the matching registers. The order is binding, since each step computes from fields of the
 * channel that earlier steps settled, and several of those fields are adjusted more than once.
 * Failures record last_error and return a nonzero result; when configure fails, its caller clears
 * the resetting flag and releases the channel's tables.
 */
#include "kernel/brellan/nand/brellan_bringup.h"

#include <cstdarg>
#include <cstring>

#include "kernel/brellan/nand/brellan_bank_probe.h"
#include "kernel/brellan/nand/brellan_identify.h"
#include "kernel/brellan/nand/brellan_timing.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_fault.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Rows are indexed directly by brellan_bringup_error, so the order of the .def entries has to
// match the enum.
const brellan_bringup_error_info errors[] = {
#define BRELLAN_BRINGUP_ERROR(name, result, format) {#name, result, format},
#include "kernel/brellan/nand/brellan_bringup_errors.def"
#undef BRELLAN_BRINGUP_ERROR
};

#define REG_POWER 0x73Cu
#define REG_FEATURES 0x1204u
#define REG_BANKS 0xD8u
#define REG_FW_KIND 0x1200u
#define REG_CLOCK_PHASE 0x1238u
#define REG_MAX_TRANSFER 0x1524u
#define REG_DATA_PADS 0xD4u
#define REG_BANK_ENABLE 0x124u
#define REG_TOTAL_PADS 0x1538u
#define REG_MODULES 0x153Cu
#define REG_MODE 0x120u
#define REG_ECC_CODE 0x1104u
#define REG_ECC_STRENGTH 0x1108u

// Prints the failure's message (level by kind) and answers its result.
int fail(brellan_nand *ch, brellan_bringup_error err, ...) {
  const brellan_bringup_error_info &info = errors[err];
  // Recorded before the format is looked at, so an entry with an empty format still leaves its
  // code although it prints nothing.
  ch->last_error = err;
  if (info.format[0]) {
    char text[160];
    va_list ap;
    va_start(ap, err);
    kqor_vsnprintf(text, sizeof text, info.format, ap);
    va_end(ap);
    kqor_err("%s: %s\n", ch->name, text);
  }
  return info.result;
}

// Turns bits into 8-byte units, rounding up twice: 65 bits become 9 bytes, then 2 units.
uint32_t chunk_units(uint32_t x) { return ((x + 7) / 8 + 7) / 8; }
uint32_t roundup(uint32_t x, uint32_t m) { return (x + m - 1) / m * m; }

// Changes one bit atomically so that other bits of the shared word are not lost; a channel without
// a flags word is left alone.
void flag_set(brellan_nand *ch, uint32_t bit) {
  if (ch->flags) __atomic_fetch_or(ch->flags, 1u << bit, __ATOMIC_SEQ_CST);
}
void flag_clear(brellan_nand *ch, uint32_t bit) {
  if (ch->flags) __atomic_fetch_and(ch->flags, ~(1u << bit), __ATOMIC_SEQ_CST);
}

// The bit position depends on the pad count: with 1 plane and 25 pads, bank 2 pad 3 is bit 53.
// Changing total_pads or planes therefore moves the meaning of bits already set, which is why step
// 16 rebuilds the mask.
void disable_pad(brellan_nand *ch, uint32_t bank, uint32_t pad) {
  brellan_mask_set(ch->disabled_chip_mask, (ch->planes * bank) * ch->total_pads + pad);
}
bool pad_disabled(const brellan_nand *ch, uint32_t bank, uint32_t pad) {
  return brellan_mask_test(ch->disabled_chip_mask, (ch->planes * bank) * ch->total_pads + pad);
}

// Runs before the probe, whose bank resets advance cmd_seq and wait for that number. chunk_seq
// restarts at 1, the other counters at 0.
void reset_software_state(brellan_nand *ch) {
  ch->pad_group = 8;
  ch->pads_per_module = 8;
  ch->pad_disable_layout = 4;
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    ch->bank[b] = brellan_nand_bank{};
    ch->bank[b].last_kind = BRELLAN_NAND_LAST_NONE;
  }
  if (ch->e) {
    for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) ch->e->hw.cmd_seq[b] = 0;
    ch->e->hw.pkt_seq = ch->e->hw.depkt_seq = 0;
    ch->e->hw.chunk_seq = 1;
    ch->e->hw.rber_seq = 0;
  }
  ch->flush_words[0] = ch->flush_words[1] = 0;
}

// ECC code of the engine: codeword and data bits, strength and level.
bool ecc_layout_init(brellan_nand *ch) {
  const uint32_t code = brellan_nand_read(ch, REG_ECC_CODE);
  const uint32_t strength = brellan_nand_read(ch, REG_ECC_STRENGTH);
  // The code register holds codeword bits in its upper half and data bits in its lower half; the
  // strength register holds level and strength the same way.
  ch->codeword_bits = code >> 16;
  ch->ecc_data_bits = code & 0xFFFFu;
  ch->ecc_strength = strength & 0xFFFFu;
  ch->ecc_level = strength >> 16;
  // A code without data bits, or with no more codeword bits than data
  // bits, leaves no chunk to lay out.
  return ch->ecc_data_bits != 0 && ch->codeword_bits > ch->ecc_data_bits;
}

void release_tables(brellan_nand *ch) { brellan_nand_release(ch); }

void powercut(brellan_nand *ch) {
  bool on = false;
  switch (ch->prom.powercut_mode) {
    case 0:
      kqor_info("%s: Powercut flush: Not Supported.\n", ch->name);
      break;
    case 1: {
      const uint32_t raw = brellan_nand_read(ch, 0x550) & 0xFFFFu;
      // On the scale of the message below, this window runs from about 319 to 414 mV, both ends
      // included.
      if (raw >= 20928 && raw <= 27136) {
        kqor_info("%s: Powercut flush: Supported and Enabled\n", ch->name);
        on = true;
      } else {
        kqor_info("%s: Powercut flush: Supported but Disabled (%d mV).\n", ch->name, int(raw * 1000u / 65535u));
      }
      break;
    }
    default:
      kqor_info("%s: Powercut flush: Enabled\n", ch->name);
      on = true;
      break;
  }
  ch->powercut_flush = on ? 1 : 0;
  // A negative setting means automatic. That choice follows the PROM mode and not the measurement,
  // so mode 1 turns strict sync on even when the reading leaves the flush disabled.
  ch->strict_sync = strict_sync < 0 ? ch->prom.powercut_mode == 1 : strict_sync != 0;
}

void fixed_setup(brellan_nand *ch) {
  brellan_nand_write(ch, 0xC20, 0);
  if (ch->ops.completions_reset) ch->ops.completions_reset(ch->ops.ctx);
  brellan_nand_write(ch, 0x320, 0xF7F7F7F7u);
  brellan_nand_write(ch, 0x324, 0xF7F7F7F7u);
  brellan_nand_write(ch, 0x328, 0xF3F3F3F3u);
  brellan_nand_write(ch, 0x32C, 0xF3F3F3F3u);
  ch->default_read_opcode = 0x90;
  brellan_nand_write(ch, 0x358, 0);
  brellan_nand_write(ch, 0x35C, 0xFF0F);
  // The bound is inclusive, so nine registers are cleared.
  for (uint32_t r = 0x1700; r <= 0x1720; r += 4) brellan_nand_write(ch, r, 0);
}

void controller_identity(brellan_nand *ch) {
  const uint32_t f = brellan_nand_read(ch, REG_FEATURES);
  ch->dyn_eq_available = (f >> 21) & 1u;
  ch->rber_available = (f >> 22) & 1u;
  // The top two bits form a level from 0 to 3, and level 2 implies level 1.
  const uint32_t level = f >> 30;
  ch->cap_level1 = level >= 1;
  ch->cap_level2 = level >= 2;
  ch->total_pads = (f >> 4) & 0xFFu;
  ch->bank_log2 = 3;
  const uint32_t banks = brellan_nand_read(ch, REG_BANKS);
  ch->supported_banks = banks >> 16;
  ch->chip_enables = banks & 0xFFFFu;
  // A PROM limit of 0 means no limit; any other value can lower the controller's bank count but
  // not raise it.
  if (ch->prom.bank_limit && ch->prom.bank_limit < ch->supported_banks) ch->supported_banks = ch->prom.bank_limit;
  ch->bank_read_caching = true;
  ch->fw_kind = brellan_nand_read(ch, REG_FW_KIND) & 0x7Fu;
  // Cleared first, because bring-up can run again on the same channel and the branches below
  // mostly set flags without clearing them.
  ch->fw_kind2 = ch->fw_kind2_indirect = ch->clock_programmable = false;
  ch->sync_if[0] = ch->sync_if[1] = ch->async_if = ch->clock_phase_flag = false;
  if (ch->fw_kind == 2) {
    ch->fw_kind2 = true;
    if (ch->csr.indirect) {
      ch->fw_kind2_indirect = true;
    } else {
      ch->async_if = true;
      ch->bank_read_caching = false;
      ch->dyn_eq_available = false;
    }
  } else if (ch->fw_kind == 3) {
    ch->clock_programmable = true;
    ch->sync_if[0] = ch->sync_if[1] = true;
    ch->async_if = true;
    ch->clock_phase_flag = brellan_nand_read(ch, REG_CLOCK_PHASE) & 1u;
    ch->bank_read_caching = false;
  } else {
    // An unknown kind does not stop bring-up: it goes on with every interface flag false and bank
    // read caching off.
    kqor_err("%s: Identified unknown firmware\n", ch->name);
    ch->bank_read_caching = false;
  }
  ch->max_transfer = brellan_nand_read(ch, REG_MAX_TRANSFER);
  ch->data_pads = brellan_nand_read(ch, REG_DATA_PADS);
}

// Two 8-bit signatures of the enabled pads of bank pairs.
bool four_ce_signature(const brellan_bank_probe *probe) {
  uint32_t a = 0, b = 0;
  for (uint32_t bank = 0; bank + 1 < probe->banks_found; bank += 2) {
    const uint32_t m0 = probe->bank[bank].enabled, m1 = probe->bank[bank + 1].enabled;
    for (uint32_t k = 0; k + 3 < probe->pads_found; k += 4) a |= ((m0 >> k) & 15u) | ((m1 >> k) << 4);
    for (uint32_t k = 0; k + 4 < probe->pads_found; k += 5) b |= ((m0 >> k) & 15u) | ((m1 >> k) << 4);
  }
  a &= 0xFF;
  b &= 0xFF;
  return a == 0xC3 || b == 0xC3 || (a == 0xA5 && b == 0xFF);
}

// Stores the count that brellan_probe_banks reads and enables that many banks: 4 gives mask 0xF.
// The shift needs a count below 32, so callers check the limit first.
void start_probe_banks(brellan_nand *ch, uint32_t banks) {
  ch->banks_probed = banks;
  brellan_nand_write(ch, REG_BANK_ENABLE, (1u << banks) - 1u);
}

int configure(brellan_nand *ch, brellan_bank_probe *probe);

}  // namespace

// Null for BRELLAN_BRINGUP_ERROR_COUNT, which is what last_error holds while no failure has been
// recorded.
const brellan_bringup_error_info *brellan_bringup_error_of(brellan_bringup_error error) {
  return error < BRELLAN_BRINGUP_ERROR_COUNT ? &errors[error] : nullptr;
}

brellan_bringup_error brellan_bringup_last_error(const brellan_nand *ch) {
  return brellan_bringup_error(ch->last_error);
}

// Bring-up writes 0x90 to this field in fixed_setup, so a value set before a channel reset does
// not survive it.
void brellan_set_default_read_opcode(brellan_nand *ch, uint8_t opcode) { ch->default_read_opcode = opcode; }

// Compares the ECC limit with the engine's level, so ecc_layout_init has to run first. At level 2,
// a limit of 1 writes 0 to 0x420 and keeps the first mask, a limit of 2 writes 1 with the same
// mask, and a limit of 3 writes 1 with bit 1 of the mask dropped. Forced soft ECC at limit 2
// writes 0 and drops that bit too.
void brellan_program_ecc_mode(brellan_nand *ch) {
  uint32_t mask = 0xE000000Au;
  if (!enable_ecc || ch->ecc_limit < ch->ecc_level) {
    brellan_nand_write(ch, 0x420, 0);
  } else {
    brellan_nand_write(ch, 0x420, force_soft_ecc ? 0u : 1u);
    if (force_soft_ecc || ch->ecc_limit > ch->ecc_level) mask = 0xE0000008u;
  }
  brellan_nand_write(ch, 0x500, mask);
  brellan_nand_write(ch, 0x508, use_command_timeouts ? 0xFFFFFFF8u : 0xFFFFFFFAu);
}

int brellan_reset_and_configure_channel(brellan_nand *ch) {
  ch->last_error = BRELLAN_BRINGUP_ERROR_COUNT;
  // 1-2. Software state, and known timings for the probe.
  reset_software_state(ch);
  brellan_timing_defaults(ch);
  // The real part is unknown until its ID has been read, and reading it needs working timings;
  // step 19 programs the timings again for the identified part.
  brellan_select_part_timing(ch, 0);
  brellan_timing_overrides(ch);
  brellan_program_timing(ch);
  // 3-4. Interrupt wait, power good.
  if (ch->ops.set_interrupt_wait) ch->ops.set_interrupt_wait(ch->ops.ctx, uint32_t(tintr_hw_wait));
  kqor_msleep(1);
  const uint32_t pg = brellan_nand_read(ch, REG_POWER);
  if (!(pg & 8u)) return fail(ch, BRELLAN_BRINGUP_POWER_GOOD, (pg >> 3) & 1u, (pg >> 16) & 1u);
  // 5. ECC.
  if (!ecc_layout_init(ch)) return fail(ch, BRELLAN_BRINGUP_ECC_INIT);
  brellan_nand_write(ch, 0x1540, 0);
  const uint32_t counters = ch->ecc_strength * 33u;
  // The counter table outlives a channel reset. It is given up when the strength calls for another
  // size; otherwise it is reused and just zeroed. Strength 49 needs 1,617 counters.
  if (ch->soft_ecc_corrections && ch->soft_ecc_count != counters) brellan_nand_release(ch);
  if (counters && !ch->soft_ecc_corrections) {
    ch->soft_ecc_corrections = kqor_fault_check("nand.ecc_table")
                                   ? nullptr
                                   : static_cast<uint64_t *>(kqor_vmalloc(sizeof(uint64_t) * counters));
    if (!ch->soft_ecc_corrections) return fail(ch, BRELLAN_BRINGUP_ECC_TABLE);
    ch->soft_ecc_count = counters;
  }
  if (ch->soft_ecc_corrections) std::memset(ch->soft_ecc_corrections, 0, sizeof(uint64_t) * counters);
  ch->ecc_event = 1;
  brellan_program_ecc_mode(ch);
  brellan_nand_write(ch, 0x80, 0);
  kqor_msleep(1);

  // The record is needed only while configure runs, and is freed here whatever the result, so
  // configure must not keep pointers into it.
  brellan_bank_probe *probe = kqor_fault_check("nand.probe_record")
                                  ? nullptr
                                  : static_cast<brellan_bank_probe *>(kqor_malloc(sizeof(brellan_bank_probe)));
  int rc = probe ? configure(ch, probe) : fail(ch, BRELLAN_BRINGUP_PROBE_MEMORY);
  if (probe) kqor_free(probe, sizeof(brellan_bank_probe));
  // configure sets the resetting flag in step 9 and has many early returns before step 18 clears
  // it; clearing it here covers them all.
  if (rc != 0) {
    flag_clear(ch, BRELLAN_PF_CHANNEL_RESETTING);
    release_tables(ch);
  }
  return rc;
}

namespace {

int configure(brellan_nand *ch, brellan_bank_probe *probe) {
  // 6-8.
  powercut(ch);
  fixed_setup(ch);
  controller_identity(ch);
  if (ch->total_pads == 0)
    return fail(ch, BRELLAN_BRINGUP_NO_PADS_REPORTED, int(ch->total_pads), int(ch->data_pads));
  int parity = int(ch->total_pads) - int(ch->data_pads);
  // Equal counts mean the parity pad was counted as data: 25 total and 25 data become 24 data plus
  // 1 parity. Any difference other than 0 or 1 is refused, negative ones included.
  if (parity == 0) {
    parity = 1;
    ch->data_pads -= 1;
  }
  if (parity != 0 && parity != 1) return fail(ch, BRELLAN_BRINGUP_PAD_GEOMETRY, parity);
  // Checked after the adjustment, since a single pad reported as data has just become the parity
  // pad.
  if (ch->data_pads == 0)
    return fail(ch, BRELLAN_BRINGUP_NO_PADS_REPORTED, int(ch->total_pads), int(ch->data_pads));
  ch->parity_pads = uint32_t(parity);
  if (roundup(ch->total_pads, 4) > BRELLAN_NAND_MAX_PADS)
    return fail(ch, BRELLAN_BRINGUP_TOO_MANY_PADS, int(ch->total_pads), int(BRELLAN_NAND_MAX_PADS));

  // 9. Banks to probe and the pad layout.
  uint32_t banks = ch->chip_enables < ch->supported_banks ? ch->chip_enables : ch->supported_banks;
  if (banks > BRELLAN_MAX_BANKS) return fail(ch, BRELLAN_BRINGUP_TOO_MANY_BANKS, int(banks), int(BRELLAN_MAX_BANKS));
  start_probe_banks(ch, banks);
  brellan_nand_write(ch, REG_TOTAL_PADS, ch->total_pads);
  ch->mode_shadow = 0;
  brellan_nand_write(ch, REG_MODE, 0);
  // With 24 data pads and 1 parity pad the layout leaves parity out. Otherwise the width is
  // rounded up to 8: 30 pads give width 32 with 30 layout pads.
  if (ch->data_pads == 24 && ch->parity_pads == 1) {
    ch->layout_width = ch->layout_pads = 24;
  } else {
    ch->layout_width = roundup(ch->total_pads, 8);
    ch->layout_pads = ch->total_pads;
  }
  // One plane is assumed until the part is identified, so disabled-mask positions are bank *
  // total_pads + pad through step 16.
  ch->planes = 1;
  ch->two_plane_mode = 0;
  flag_set(ch, BRELLAN_PF_CHANNEL_RESETTING);
  std::memset(ch->disabled_chip_mask, 0, sizeof ch->disabled_chip_mask);

  // 10. DCM lock.
  const uint32_t first = brellan_nand_read(ch, REG_POWER);
  const uint32_t second = brellan_nand_read(ch, REG_POWER);
  // The second read alone decides; the first one is used just for the message. This exit logs at
  // info level, so it sets last_error itself instead of calling fail().
  if (!(second >> 31)) {
    kqor_info("%s: Nand DCM not locked (%d)...exiting\n", ch->name, int(first >> 31));
    ch->last_error = BRELLAN_BRINGUP_DCM_UNLOCKED;
    return errors[BRELLAN_BRINGUP_DCM_UNLOCKED].result;
  }

  // 11. Probe, and the 4-chip-enable wiring check.
  const bool dual_check = ch->supported_banks == 8 && ch->chip_enables == 8;
  if (dual_check) {
    ch->mode_shadow = 0x400;
    brellan_nand_write(ch, REG_MODE, 0x400);
  }
  brellan_probe_banks(ch, probe);
  // The first probe ran with eight chip enables and mode bit 0x400. If the enabled pads show the
  // wiring pattern, the mode is cleared and at most four banks are probed again, which overwrites
  // the whole record; the verdicts below see just the last probe.
  if (dual_check && four_ce_signature(probe)) {
    ch->chip_enables = 4;
    start_probe_banks(ch, ch->supported_banks < 4 ? ch->supported_banks : 4);
    ch->mode_shadow = 0;
    brellan_nand_write(ch, REG_MODE, 0);
    brellan_probe_banks(ch, probe);
  }

  // 12. Verdicts.
  if (!probe->completed) return fail(ch, BRELLAN_BRINGUP_NO_BANKS);
  // Completed banks must be contiguous from bank 0: banks 0, 1 and 3 give three set bits but
  // banks_found = 4, and are refused.
  if (uint32_t(__builtin_popcount(probe->completed)) != probe->banks_found) return fail(ch, BRELLAN_BRINGUP_SOME_BANKS);
  if (!probe->enabled) return fail(ch, BRELLAN_BRINGUP_NO_PADS);
  // Pads outside every bank's canonical group do not trigger this, even if their status byte reads
  // as protected.
  if (probe->write_protected & probe->canonical) {
    int rc = fail(ch, BRELLAN_BRINGUP_WRITE_PROTECTED);
    for (uint32_t p = 0; p < BRELLAN_NAND_PROBE_PADS; p++)
      if ((probe->write_protected & probe->canonical) >> p & 1u) kqor_err("%s:   pad %d is write protected\n", ch->name, int(p));
    return rc;
  }
  if (probe->bank[0].canonical < 0) return fail(ch, BRELLAN_BRINGUP_NO_CANONICAL, int(probe->pads_found));
  // Bank 0 supplies the reference ID that step 15 holds every completed bank against.
  const uint32_t canon = uint32_t(probe->bank[0].canonical);
  for (uint32_t r = 0; r < BRELLAN_NAND_ID_BYTES; r++) ch->nand_id[r] = probe->bank[0].id[r][canon];

  // 13.
  if (probe->pads_found < ch->total_pads) {
    ch->total_pads = probe->pads_found;
    ch->data_pads = probe->pads_found - ch->parity_pads;
  }
  if ((ch->total_pads == 10 || ch->total_pads == 20 || ch->total_pads == 30) && (ch->mode_shadow & 0x400))
    ch->mode_shadow |= 0x1000;

  // 14. Module limit.
  uint32_t module_limit = BRELLAN_NAND_MAX_PADS;
  const bool modules_set = use_modules != -1;
  if (modules_set) {
    if (use_modules < 1 || use_modules > 3) return fail(ch, BRELLAN_BRINGUP_BAD_MODULES, use_modules);
    if (ch->prom.fw_config == 0) return fail(ch, BRELLAN_BRINGUP_FW_CONFIG);
    // Counts pads: three modules give 24 pads with configuration 1 and 12 with configuration 2.
    // The zero check above protects this division.
    module_limit = uint32_t(use_modules) * 8u / ch->prom.fw_config;
  }

  // 15. Pads that differ from the canonical ID.
  bool bad = false;
  for (uint32_t b = 0; b < probe->banks_found; b++) {
    if (!(probe->completed >> b & 1u)) continue;
    const brellan_probe_bank &bk = probe->bank[b];
    for (uint32_t i = 0; i < 5; i++)
      for (uint32_t p = 0; p < ch->total_pads; p++) {
        // Pads past the module limit are switched off without comparing their ID, so whatever they
        // hold cannot fail bring-up.
        if (p >= module_limit) {
          disable_pad(ch, b, p);
          continue;
        }
        const uint8_t v = bk.id[i][p];
        // Tested before the 0x00 and 0xFF case, so a reference byte that has one of those values
        // can still match.
        if (v == ch->nand_id[i]) {
          if (!(bk.enabled >> p & 1u) && i == 0)
            kqor_err("%s: bad pad found: pad %d bank %d unexpected failure during reset\n", ch->name, int(p), int(b));
          continue;
        }
        // Bytes 0x00 and 0xFF count as no answer and merely disable the pad. Any other mismatch
        // fails the channel, but after the loops have finished, so that every bad pad is logged.
        if (v != 0x00 && v != 0xFF) {
          kqor_err("%s: bad pad found: pad %d bank %d byte %d exp: 0x%02x act: 0x%02x\n", ch->name, int(p), int(b),
                   int(i), ch->nand_id[i], v);
          bad = true;
        }
        disable_pad(ch, b, p);
      }
  }
  if (bad) {
    ch->last_error = BRELLAN_BRINGUP_BAD_PAD;
    return errors[BRELLAN_BRINGUP_BAD_PAD].result;
  }

  // 16. Trailing pads disabled in every bank.
  if (ch->layout_width >= ch->total_pads) {
    uint32_t highest = 0;
    bool any = false;
    for (uint32_t p = 0; p < ch->total_pads; p++)
      for (uint32_t b = 0; b < probe->banks_found; b++)
        if ((probe->completed >> b & 1u) && !pad_disabled(ch, b, p)) highest = p, any = true;
    // `highest` is the last pad still in use in at least one completed bank. With 24 pads and pads
    // 16 to 23 off everywhere it is 15, and the channel shrinks to 16 pads. If no pad is in use,
    // the count stays as it is.
    if (any && highest + 1 < ch->total_pads) {
      // Keep every bank's bits where they are: the mask is indexed by the
      // pad count, so it is rebuilt for the new count.
      uint8_t old[BRELLAN_NAND_MASK_BYTES];
      // Source and target are the same array, hence the copy. Going from 24 to 16 pads moves bank
      // 1 pad 0 from bit 24 to bit 16.
      std::memcpy(old, ch->disabled_chip_mask, sizeof old);
      const uint32_t old_total = ch->total_pads;
      ch->total_pads = highest + 1;
      ch->data_pads = ch->total_pads - ch->parity_pads;
      std::memset(ch->disabled_chip_mask, 0, sizeof ch->disabled_chip_mask);
      for (uint32_t b = 0; b < probe->banks_found; b++)
        for (uint32_t p = 0; p < ch->total_pads; p++)
          if (brellan_mask_test(old, (ch->planes * b) * old_total + p)) disable_pad(ch, b, p);
    }
  }
  if (ch->data_pads == 0)
    return fail(ch, BRELLAN_BRINGUP_NO_PADS_REPORTED, int(ch->total_pads), int(ch->data_pads));
  {
    // Takes the larger of 55 percent of the data pads plus parity, and half of all pads plus one.
    // 24 + 1 pads give max(14, 13) = 14; 7 + 1 pads give max(4, 5) = 5.
    const uint32_t a = ch->data_pads * 55u / 100u + ch->parity_pads, c = ch->total_pads / 2u + 1u;
    ch->min_pads = a > c ? a : c;
    ch->min_pads_data = ch->min_pads - ch->parity_pads;
  }
  // Asking for more modules than were found fails: three modules need 24 pads in configuration 1,
  // so a channel of 16 is refused.
  if (modules_set && module_limit > ch->total_pads)
    return fail(ch, BRELLAN_BRINGUP_FEW_MODULES, use_modules, int(ch->total_pads / 8));

  // 17. Module layout by firmware configuration.
  if (ch->prom.fw_config == 1) {
    switch (ch->total_pads) {
      case 8: ch->layout_width = 8, brellan_nand_write(ch, REG_MODULES, 1); break;
      case 16: ch->layout_width = 16, brellan_nand_write(ch, REG_MODULES, 2); break;
      case 24: ch->layout_width = 24, brellan_nand_write(ch, REG_MODULES, 3); break;
      case 25: ch->layout_pads = 24; break;
      case 30:
        ch->layout_width = 30;
        ch->pads_per_module = 10;
        ch->pad_disable_layout = 0x30A;
        brellan_nand_write(ch, REG_MODULES, 3);
        break;
      default: return fail(ch, BRELLAN_BRINGUP_PAD_CONFIG, int(ch->total_pads));
    }
  } else if (ch->prom.fw_config == 2) {
    switch (ch->total_pads) {
      case 8:
        ch->layout_width = 8, brellan_nand_write(ch, REG_MODULES, 2);
        kqor_info("%s: Configuring for two modules\n", ch->name);
        break;
      case 12:
        ch->layout_width = 24, brellan_nand_write(ch, REG_MODULES, 3);
        kqor_info("%s: Configuring for three modules\n", ch->name);
        break;
      default: return fail(ch, BRELLAN_BRINGUP_PAD_CONFIG, int(ch->total_pads));
    }
  } else {
    return fail(ch, BRELLAN_BRINGUP_FW_CONFIG);
  }
  // Step 9 wrote the reported count; this replaces it with the settled one.
  brellan_nand_write(ch, REG_TOTAL_PADS, ch->total_pads);

  // 18. Bank limit.
  uint32_t found = probe->banks_found;
  if (ch->prom.max_banks < found) {
    kqor_err("%s: limiting to %d banks instead of %d\n", ch->name, int(ch->prom.max_banks), int(found));
    found = ch->prom.max_banks;
  }
  flag_clear(ch, BRELLAN_PF_CHANNEL_RESETTING);
  if (found == 0) return fail(ch, BRELLAN_BRINGUP_NO_BANKS);

  // 19. The part.
  ch->seed_state = ch->ops.wall_seconds ? uint32_t(ch->ops.wall_seconds(ch->ops.ctx)) : 0u;
  ch->paired_hook = false;
  ch->block_remap = 0;
  ch->eq_cmd = false;
  // Same sequence as before the probe, now with the part identified in between. Overrides come
  // after identification so that it cannot replace them, and before programming so that they reach
  // the registers.
  brellan_timing_defaults(ch);
  int rc = brellan_identify_nand_part(ch, ch->nand_id);
  if (rc != 0) {
    // The identification step's own result is passed on, and not the one in the error table.
    ch->last_error = BRELLAN_BRINGUP_PART;
    return rc;
  }
  brellan_timing_overrides(ch);
  brellan_program_timing(ch);
  kqor_msleep(1);
  brellan_nand_write(ch, 0x198, 0);

  // 20. Dies behind one chip enable.
  ch->die_select_bit = 0;
  ch->banks = found;
  uint32_t dies = ch->dies ? ch->dies : 1u;
  // Spare bank numbers are used to address extra dies. With 8 supported banks, 4 chip enables, 4
  // banks probed and 2 dies, slots is 2 and the channel gets 8 banks. With 4 dies, the 2 slots
  // cover half of them, so the blocks double and the banks still become 8.
  if (probe->banks_found == ch->banks_probed && found < ch->supported_banks && dies > 1 && ch->chip_enables) {
    const uint32_t slots = ch->supported_banks / ch->chip_enables;
    if (slots < dies) {
      dies = slots ? dies / slots : dies;
      ch->block_bits += dies - 1;
      ch->blocks *= dies;
    }
    ch->banks = ch->banks_probed * dies;
    // Computed after block_bits has grown, so the select bit sits just above the complete block
    // address.
    ch->die_select_bit = 1u << (ch->page_bits + ch->block_bits);
  } else if (dies > 1) {
    ch->block_bits += dies - 1;
    ch->blocks *= dies;
  }
  // Has to come before the bank-enable shift below, because the die step may have multiplied the
  // bank count.
  if (ch->banks > BRELLAN_MAX_BANKS)
    return fail(ch, BRELLAN_BRINGUP_TOO_MANY_BANKS, int(ch->banks), int(BRELLAN_MAX_BANKS));

  // 21. Bank enables and layout code.
  brellan_nand_write(ch, REG_BANK_ENABLE, (1u << ch->banks) - 1u);
  const uint32_t code = ch->banks > ch->chip_enables ? ch->bank_layout[0] : ch->bank_layout[1];
  // Replaces bits 5 to 9 alone; the mode bits 0x400 and 0x1000 chosen earlier stay. Code 3 becomes
  // 0x60.
  ch->mode_shadow = (ch->mode_shadow & ~(0x1Fu << 5)) | ((code & 0x1Fu) << 5);
  brellan_nand_write(ch, REG_MODE, ch->mode_shadow);

  // 22. ECC chunk geometry.
  ch->row_bytes = ch->planes * ch->page_bytes;
  const uint32_t data_row = ch->data_pads * ch->row_bytes;
  if (bypass_ecc || ch->ecc_strength == 0) ch->ecc_bypass = true;
  else ch->ecc_bypass = false;
  if (bypass_ecc) {
    ch->ecc_strength = 0;
    // Starts at the rounded codeword size and steps down by 8 to the first size that divides the
    // row. For 4,400 bits and a row of 196,608 bytes it goes from 552 down to 512.
    uint32_t c = 8u * chunk_units(ch->codeword_bits);
    while (c && data_row % c) c -= 8;
    if (c == 0) return fail(ch, BRELLAN_BRINGUP_ECC_INIT);
    ch->chunk_data = ch->chunk_bytes = c;
    ch->chunk_ecc = 0;
    kqor_info("%s: ECC bypass mode.\n", ch->name);
  } else {
    // Check and data bytes are rounded up to 8 separately. A 4,400-bit codeword with 4,096 data
    // bits gives 40 + 512 = 552 bytes.
    ch->chunk_ecc = 8u * chunk_units(ch->codeword_bits - ch->ecc_data_bits);
    ch->chunk_data = 8u * chunk_units(ch->ecc_data_bits);
    ch->chunk_bytes = ch->chunk_data + ch->chunk_ecc;
  }
  // A chunk larger than the page row leaves no room for data.
  if (ch->chunk_bytes == 0 || data_row < ch->chunk_bytes) return fail(ch, BRELLAN_BRINGUP_ECC_INIT);
  // Divides first on purpose, as a partial chunk holds no data: 196,608 / 552 is 356 chunks, or
  // 182,272 data bytes. Multiplying first would overstate the row.
  ch->row_data = data_row / ch->chunk_bytes * ch->chunk_data;
  ch->min_row_data = (ch->min_pads_data * ch->row_bytes) / ch->chunk_bytes * ch->chunk_data;
  brellan_nand_write(ch, 0x424, ch->ecc_bypass ? 3u : 0u);
  brellan_nand_write(ch, 0x434, ch->ecc_bypass ? 3u : 0u);
  // Three cases: 3 when bypass was asked for, 0 when the engine merely reports strength 0, and 4
  // with ECC in use.
  brellan_nand_write(ch, 0x41C, bypass_ecc ? 3u : ch->ecc_bypass ? 0u : 4u);

  // 23. Two-plane permission.
  if (ch->prom.two_plane == 1 && ch->two_plane_mode == 0) {
    ch->last_error = BRELLAN_BRINGUP_TWO_PLANE;
    kqor_err("%s: Failed to %sable two plane mode\n", ch->name, "en");
    return errors[BRELLAN_BRINGUP_TWO_PLANE].result;
  }
  if (ch->prom.two_plane == 0 && ch->two_plane_mode != 0) {
    ch->last_error = BRELLAN_BRINGUP_TWO_PLANE;
    kqor_err("%s: Failed to %sable two plane mode\n", ch->name, "dis");
    return errors[BRELLAN_BRINGUP_TWO_PLANE].result;
  }

  // 24. Read-count limits.
  if (ch->read_disturb_limit == 0) ch->read_disturb_limit = BRELLAN_NAND_READ_DISTURB_DEFAULT;
  if (ch->scan_read_limit == 0) ch->scan_read_limit = BRELLAN_NAND_SCAN_READS_DEFAULT;

  // 25. Banks and block range.
  if (ch->banks & (ch->banks - 1)) return fail(ch, BRELLAN_BRINGUP_BANKS_POWER, int(ch->banks));
  ch->bank_log2 = uint32_t(__builtin_ctz(ch->banks));
  ch->block_base = ch->prom.block_base;
  ch->block_count = ch->prom.block_count;
  // Must precede the clamp, whose subtraction would wrap for a base beyond the last block. With
  // 4,096 blocks, base 100 and count 4,096, the clamp leaves 3,996.
  if (ch->block_base >= ch->blocks) return fail(ch, BRELLAN_BRINGUP_BLOCK_BASE, int(ch->block_base), int(ch->blocks));
  if (ch->block_base + ch->block_count > ch->blocks) ch->block_count = ch->blocks - ch->block_base;
  if (ch->block_count < 10) return fail(ch, BRELLAN_BRINGUP_BLOCK_COUNT, int(ch->block_count));

  // 26. Page geometry, paired pages, equalization, bit-flip reports.
  ch->row_raw = ch->row_data + ch->row_data / ch->chunk_data * ch->chunk_ecc;
  ch->pages_per_leb = ch->banks << ch->page_bits;
  // Pairing applies to cell value 1 alone and halves the pages. In other cases the channel's copy
  // of the setting is cleared, so step 27 does not refuse a last-word-line list because of it.
  if (ch->prom.paired_page && ch->cell == 1) {
    ch->pages_per_leb /= 2;
    ch->dyn_eq = false;
  } else {
    ch->prom.paired_page = 0;
  }
  if (ch->dyn_eq) {
    brellan_nand_write(ch, 0x1800, ch->eq.config | ((ch->eq.regs & 0xFu) << 24));
    brellan_nand_write(ch, 0x1804, ch->eq.cmd[0]);
    brellan_nand_write(ch, 0x1808, ch->eq.cmd[1]);
    brellan_nand_write(ch, 0x181C, ch->eq.entry);
  }
  if (ch->rber_available) {
    ch->rber_flags = 0;
    brellan_nand_write(ch, 0x1528, 3);
  }

  // 27. Mapped-out last-word-line pages.
  ch->pages_skipped = 0;
  if (ch->page_skip) {
    // Freed with the entry count stored at allocation, since pages_per_leb may already hold a
    // different value for this run.
    kqor_vfree(ch->page_skip, sizeof(uint16_t) * ch->page_skip_entries);
    ch->page_skip = nullptr;
    ch->page_skip_entries = 0;
  }
  ch->last_valid_index = ch->pages_per_leb ? ch->pages_per_leb - 1 : 0;
  if (ch->prom.lwl_count) {
    if (ch->prom.paired_page) return fail(ch, BRELLAN_BRINGUP_PAIRED_LWL);
    const uint32_t n = ch->pages_per_leb;
    ch->page_skip = kqor_fault_check("nand.skip_table") ? nullptr
                                                        : static_cast<uint16_t *>(kqor_vmalloc(sizeof(uint16_t) * n));
    if (!ch->page_skip) return fail(ch, BRELLAN_BRINGUP_SKIP_TABLE);
    ch->page_skip_entries = n;
    for (uint32_t i = 0; i < n; i++) ch->page_skip[i] = uint16_t(i);
    const uint32_t lwl = ch->prom.lwl_count < BRELLAN_NAND_MAX_LWL_PAGES ? ch->prom.lwl_count : BRELLAN_NAND_MAX_LWL_PAGES;
    for (uint32_t k = 0; k < lwl; k++) {
      // One page number covers one table entry per bank. With 4 banks and 512 entries, page 127
      // stands for entries 508 to 511.
      const uint32_t want = uint32_t(ch->prom.lwl_pages[k]) * ch->banks;
      const uint32_t live = n - ch->pages_skipped;
      uint32_t at = live;
      for (uint32_t i = 0; i < live; i++)
        if (ch->page_skip[i] == want) at = i;
      // A page already removed, or one out of range, is no longer among the live entries; it is
      // logged and the remaining pages are still handled.
      if (at == live || at + ch->banks > live) {
        kqor_err("%s: Page %d already mapped out for last word line\n", ch->name, int(ch->prom.lwl_pages[k]));
        continue;
      }
      // Closes the gap so the live entries stay dense and ascending; the ranges can overlap, which
      // rules out memcpy.
      std::memmove(ch->page_skip + at, ch->page_skip + at + ch->banks, sizeof(uint16_t) * (live - at - ch->banks));
      ch->pages_skipped += ch->banks;
    }
    ch->last_valid_index = (n - 1) - ch->page_skip[(n - 1) - ch->pages_skipped];
  }

  // 28. Totals and thresholds.
  ch->leb_data = uint64_t(ch->row_data) * ch->pages_per_leb;
  ch->leb_raw = uint64_t(ch->row_raw) * ch->pages_per_leb;
  ch->leb_min_data = uint64_t(ch->min_row_data) * ch->pages_per_leb;
  // Strength 49 gives 15. Below 3 the subtraction would wrap, so the threshold is 0.
  ch->corrected_threshold = ch->ecc_strength >= 3 ? ch->ecc_strength / 3 - 1 : 0;
  if (ch->rber_available) {
    // Filled in before the division below, which a zero interval would break. Strength 49 with 600
    // gives 130,000 / 600 = 216.
    if (ch->rber_interval == 0) ch->rber_interval = 600;
    uint32_t base = ch->rber_limit * 100u;
    if (ch->ecc_strength == 49) ch->rber_limit = 1300, base = 130000;
    else if (ch->ecc_strength == 39) ch->rber_limit = 750, base = 75000;
    ch->rber_threshold = base / ch->rber_interval;
  }

  // 29. Write buffer pages.
  const uint64_t c80 = (uint64_t(ch->row_raw) + ch->chunk_bytes + ch->max_transfer - 1 +
                        uint64_t((ch->chunk_data + 4103u) / ch->chunk_data) * ch->chunk_bytes) /
                       ch->row_raw;
  brellan_nand_write(ch, 0xC80, uint32_t(c80));
  return 0;
}

}  // namespace
