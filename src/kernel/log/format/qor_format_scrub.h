// The format's erase of an EB and the scrub passes that test the chips an
// erase (or a probe of the EB's banks) calls into question.
//
// Contract:
// - Each EB the format reaches has a record (`qor_format_eb`): erased,
//   opener-or-note written, its test state (1 first test, 2 second test,
//   3 done) and the 60-byte mask of its suspect chips.
// - qor_format_erase_eb resets the EB's error statistics, erases it and
//   takes the chips the erase names as suspects; when the erase names none
//   and the format is not quick, the banks of the EB are probed (a bank
//   whose first page does not read makes all its chips suspect). With
//   suspects the state is 1 and the answer -1; without, the state is 3 and
//   the answer the erase's result.
// - qor_format_scrub_pass runs one test of the suspects (the blank read
//   check, or with `second` the program check, which erases the EB again:
//   `hook`'s before_erase runs first, once per program check started; when
//   it answers QOR_FORMAT_SCRUB_HOLD the check is not started, nothing is
//   marked, and the pass answers QOR_FORMAT_SCRUB_HELD) and answers 1 when no suspect is left (a check that found no failed
//   chip clears them all), 0 when failed chips were found and retired and
//   suspects remain, -EAGAIN when the check asks to be run again (whatever
//   it found so far is marked and retired first), QOR_FORMAT_SCRUB_RETIRED when the LEB map retired the whole EB,
//   or the LEB map's error. Failed chips are marked 160 in the EB's
//   information row; on a quick format, or when the check itself fails,
//   every suspect is marked 146 untested. Either way the marks are then
//   applied to the LEB map (`retire_failed_chips`) and the EB's error
//   statistics are reset.
// - qor_format_scrub_eb erases an EB and runs its passes until it is done:
//   -EAGAIN repeats a pass (at most QOR_FORMAT_SCRUB_REPEATS times, then
//   the suspects are marked untested and applied), 0 from the first test
//   moves to the second, any other answer ends the tests. Answers 1 when
//   the EB is erased and the LEB map still lets the log use it, 0 when it
//   is left out (retired, or an erase that failed without naming a chip),
//   -EINTR when `cancel` is set, or the LEB map's error. Every EB left out
//   and every chip marked is printed. A program check the hook holds ends
//   it with QOR_FORMAT_SCRUB_HELD: the EB stays erased with its tests
//   where they were (state 2).
// - qor_format_scrub_resume runs the passes of an EB whose tests were held
//   (or any EB after its erase) until it is done, with the answers of
//   qor_format_scrub_eb.
#pragma once

#include <cstdint>

#include "kernel/log/object/qor_log_channel.h"

#define QOR_FORMAT_EB_TEST 1u
#define QOR_FORMAT_EB_SECOND_TEST 2u
#define QOR_FORMAT_EB_DONE 3u
#define QOR_FORMAT_SCRUB_RETIRED (-2)
#define QOR_FORMAT_SCRUB_HELD (-3)
#define QOR_FORMAT_SCRUB_HOLD 1
#define QOR_FORMAT_SCRUB_REPEATS 4u
#define QOR_FORMAT_CHIP_UNTESTED 146u
#define QOR_FORMAT_CHIP_FAILED_TEST 160u

// Called before each erase the program test makes, so the caller can
// count it first (null: nothing to count). 0 lets the test go ahead;
// QOR_FORMAT_SCRUB_HOLD asks it to wait (the caller cannot note the erase
// yet, and resumes the EB later).
struct qor_format_scrub_hook {
  int (*before_erase)(void *ctx, uint16_t eb);
  void *ctx;
};

struct qor_format_eb {
  uint8_t erased;
  uint8_t written;
  uint32_t state;
  uint8_t chips[60];
};
static_assert(sizeof(qor_format_eb) == 68, "a format's EB record is 68 bytes");

int qor_format_erase_eb(const struct qor_log_channel *ch, uint16_t eb, struct qor_format_eb *rec, int quick);
int qor_format_scrub_pass(const struct qor_log_channel *ch, uint16_t eb, struct qor_format_eb *rec, int quick,
                          int second, const struct qor_format_scrub_hook *hook);
int qor_format_scrub_eb(const struct qor_log_channel *ch, uint16_t eb, struct qor_format_eb *rec, int quick,
                        const volatile uint8_t *cancel, const struct qor_format_scrub_hook *hook);
int qor_format_scrub_resume(const struct qor_log_channel *ch, uint16_t eb, struct qor_format_eb *rec, int quick,
                            const volatile uint8_t *cancel, const struct qor_format_scrub_hook *hook);
