// NAND bus timing and clock programming.
//
// Three timing sets (one per interface flavour; the first interface mode
// word picks one) and the part timing table (brellan_part_timing.def) in
// nanoseconds, converted to cycles of the NAND clock and written to the
// controller's timing registers; the ONFI timing-mode feature; and the
// NAND clock generator, programmed through its dynamic reconfiguration
// port (DRP: control 0x1608, status 0x160C, clock output control 0x1600)
// from a period and phase in picoseconds.
//
// Timing programming cannot fail. Clock programming fails on a period of 0,
// a period that is not a multiple of 1,000 ps, a phase that is not a
// multiple of 125 ps, a DRP port that is not ready within 100 polls or a
// clock that does not lock within 1,000 polls; the NAND clock value is then
// left as it was.
#pragma once

#include <cstdint>

#include "kernel/brellan/nand/brellan_nand.h"

#define BRELLAN_REG_CLOCK_OUT 0x1600u
#define BRELLAN_REG_DRP_CONTROL 0x1608u
#define BRELLAN_REG_DRP_STATUS 0x160Cu
#define BRELLAN_DRP_HOLD (1u << 23)
#define BRELLAN_DRP_ENABLE (1u << 24)
#define BRELLAN_DRP_WRITE (1u << 25)
#define BRELLAN_DRP_READY (1u << 16)
#define BRELLAN_DRP_LOCKED (1u << 17)
#define BRELLAN_DRP_READY_POLLS 100u
#define BRELLAN_DRP_LOCK_POLLS 1000u

// cycles(ns) at f Hz, rounded up; the sync form: below 5 cycles 0, 5 or 6
// cycles 1, otherwise cycles - 6.
uint32_t brellan_ns_to_cycles(uint32_t ns, uint32_t hz);
uint32_t brellan_ns_to_sync_cycles(uint32_t ns, uint32_t hz);

// The row of `id` (5 bytes), or the default row of the cell kind when the
// id is all zero or unlisted.
const brellan_part_timing *brellan_part_timing_row(const uint8_t *id, uint32_t cell);
// Number of rows (the two defaults included).
uint32_t brellan_part_timing_rows(void);

// Loads the three default sets and clears the clock period, phase and drive.
void brellan_timing_defaults(brellan_nand *ch);
void brellan_select_part_timing(brellan_nand *ch, uint32_t cell);
// Build-time overrides of the chosen set and row (none in this release).
void brellan_timing_overrides(brellan_nand *ch);
// Writes the chosen set and row to the controller.
void brellan_program_timing(brellan_nand *ch);
// ONFI timing mode (feature 0x01) by the clock period, then the clock.
bool brellan_onfi_timing_mode(brellan_nand *ch);
// The clock of the part, with the board's overrides.
bool brellan_apply_clock(brellan_nand *ch);

// What the clock programming computed (the record form writes nothing but
// the output control).
struct brellan_mmcm_record {
  uint32_t period, phase, flag, lo, hi, edge, q, m, phase_ns, phase_eighths;
};
bool brellan_program_mmcm(brellan_nand *ch, uint32_t period_ps, uint32_t phase_ps, uint32_t drive, bool phase_flag,
                          brellan_mmcm_record *out);
// The timing lines of the diagnostic dump.
void brellan_dump_nand_timing(brellan_nand *ch, uint32_t bus_bytes);
