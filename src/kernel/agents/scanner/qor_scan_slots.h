// The scanner's timing and its pure decisions: each EB's daily scan slot,
// the selector's period, when an EB is due, the retention test after a
// scan, the comparison of two tuning passes, and the choice of a suspect
// pad in the degraded-pad sweep, and the dies that reach the die error
// limit.
//
// Contract:
// - Times are wall-clock seconds (the caller's clock, so tests drive it).
//   Every EB of a pipeline of N EBs owns the second floor(EB x 86,400 / N)
//   of each day; its slot time is the last such second not after `now`.
// - Arithmetic is 64-bit: a slot, an age or a product of a bit count and an
//   error count never wraps.
#pragma once

#include <cstdint>

#define QOR_SCAN_DAY 86400u
#define QOR_SCAN_RETENTION_MARGIN 7775999u // interval left after the next day's scaled age
#define QOR_SCAN_PADS 30u
#define QOR_SCAN_SUSPECT_MIN 5u            // a pad is suspect above 4 per plane

// The EB's slot time for `now`; 0 for a pipeline without EBs.
uint64_t qor_scan_slot_time(uint32_t eb, uint32_t eb_count, uint64_t now);
// The selector's period in microseconds: floor(86,400,000 / N) x 1000.
uint64_t qor_scan_selector_period_us(uint32_t eb_count);
// Due for a normal scan: the EB's own interval (not 0) passed, or a day.
bool qor_scan_eb_due(uint64_t slot_time, uint32_t interval, uint64_t now);
// After the scan of a CLOSED EB: true when it may stay (no retention
// groom): interval - scaled(age + one day) > 7,775,999, age >= 0 and the
// largest per-bank error word within the limit.
bool qor_scan_retention_ok(uint64_t retention_interval, uint64_t scaled_age_next_day, int64_t age,
                           uint32_t max_bank_errors, uint32_t error_limit);
// Pass X is better than pass Y for a pad (fewer errors per bit examined):
// X usable and a(Y) x b(X) < a(X) x b(Y).
bool qor_scan_pass_better(bool x_usable, uint32_t ax, uint32_t bx, uint32_t ay, uint32_t by);
// The suspect pad of a bank: the largest count / planes (lowest pad on a
// tie) when it is at least 5; -1 otherwise.
int qor_scan_suspect_pad(const uint32_t counts[QOR_SCAN_PADS], uint32_t planes);
// The degraded-pad sweep's suspects from the pipeline's pad counters: per
// bank below `banks` its suspect pad or -1 in suspect[bank]. Answers how
// many banks have one.
uint32_t qor_scan_sweep_suspects(const uint8_t counts[][QOR_SCAN_PADS], uint32_t banks, uint32_t planes,
                                 int suspect[]);
// Adds each die's bit errors of a pass to its accumulated count (64-bit,
// never wraps). A die whose count reaches `limit` for the first time is
// flagged in `done` and written to `out` (room for `dies` entries), in die
// order; answers how many. A limit of 0 means none: nothing is added.
uint32_t qor_scan_die_limit(uint64_t *accum, uint8_t *done, const uint32_t *pass_errors, uint32_t dies,
                            uint32_t limit, uint32_t *out);
