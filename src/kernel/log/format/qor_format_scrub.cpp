// The format's erase of an EB and its scrub passes; see qor_format_scrub.h.
#include "kernel/log/format/qor_format_scrub.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"

namespace {

// Erases an EB for the format and tests the chips that the erase or a bank probe calls into
// question, until the EB can be used or is left out. The record carries the progress: its chip
// mask holds the remaining suspects and its state picks the next test. The erase fills both, and
// the resume loop runs one pass after another on them. Chips that fail are marked first and then
// retired through the LEB map.
constexpr uint32_t kMaskBytes = sizeof(qor_format_eb::chips);

uint32_t chips_in(const uint8_t *m) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kMaskBytes; i++) n += uint32_t(__builtin_popcount(m[i]));
  return n;
}

const char *name_of(const qor_log_channel *ch) { return ch->geo.name ? ch->geo.name : "?"; }

void mark(const qor_log_channel *ch, uint16_t eb, const uint8_t *mask, uint8_t status) {
  if (ch->ops->mark_chips) ch->ops->mark_chips(ch->pipe, eb, mask, status);
}

// The marks of the row go to the LEB map: 1 the EB stays usable, 0 it was
// retired, negative the map's error.
int apply(const qor_log_channel *ch, uint16_t eb) {
  const qor_log_pipe_ops *o = ch->ops;
  // Without a retire operation the answer is 0, so the pass treats the EB as retired. The error
  // reset follows the retire, which works from the marks just made.
  const int r = o->retire_failed_chips ? o->retire_failed_chips(ch->pipe, eb) : 0;
  if (o->reset_eb_errors) o->reset_eb_errors(ch->pipe, eb);
  return r;
}

}  // namespace

// A return of -1 with suspects set says nothing about the erase code itself, so callers must look
// at the state first. Only in the done state is the return value the erase's own result.
int qor_format_erase_eb(const qor_log_channel *ch, uint16_t eb, qor_format_eb *rec, int quick) {
  const qor_log_pipe_ops *o = ch->ops;
  if (o->reset_eb_errors) o->reset_eb_errors(ch->pipe, eb);
  std::memset(rec->chips, 0, kMaskBytes);
  const int rc = o->erase_eb(ch->pipe, eb, rec->chips);
  rec->erased = 1;
  if (chips_in(rec->chips) == 0 && !quick && o->scrub_check) {
    uint8_t banks[kMaskBytes];
    const int p = o->scrub_check(ch->pipe, eb, QOR_SCRUB_PROBE, rec->chips, banks);
    // The probe's answer counts only on success; after a failed probe the mask stays empty and the
    // EB goes on as done.
    if (p == 0)
      std::memcpy(rec->chips, banks, kMaskBytes);
    else
      kqor_info("%s: Format could not probe the banks of EB %u (%d)\n", name_of(ch), eb, p);
  }
  if (const uint32_t n = chips_in(rec->chips)) {
    kqor_info("%s: Format: EB %u has %u suspect chips after its erase (%d)\n", name_of(ch), eb, n, rc);
    rec->state = QOR_FORMAT_EB_TEST;
    return -1;
  }
  rec->state = QOR_FORMAT_EB_DONE;
  return rc;
}

// Answers 1 when no suspects remain, 0 when some remain for the next test, -EAGAIN to repeat the
// same test, the held or retired code, or the map's negative error.
int qor_format_scrub_pass(const qor_log_channel *ch, uint16_t eb, qor_format_eb *rec, int quick, int second,
                          const qor_format_scrub_hook *hook) {
  const char *name = name_of(ch);
  int media = 0;
  bool untested = quick != 0 || ch->ops->scrub_check == nullptr;
  if (!untested) {
    uint8_t failed[kMaskBytes];
    // The program check ends with an erase of the EB: the caller notes it
    // first, or holds the check until it can.
    if (second && hook && hook->before_erase && hook->before_erase(hook->ctx, eb) == QOR_FORMAT_SCRUB_HOLD)
      return QOR_FORMAT_SCRUB_HELD;
    media = ch->ops->scrub_check(ch->pipe, eb, second ? QOR_SCRUB_PROGRAM : QOR_SCRUB_BLANK, rec->chips, failed);
    // A test that could not run does not end the format: its suspects are marked untested and go
    // to the map like failed ones.
    if (media != 0 && media != -EAGAIN) {
      kqor_info("%s: Format: %s test of EB %u failed (%d)\n", name, second ? "program" : "blank", eb, media);
      untested = true;
    } else {
      const uint32_t n = chips_in(failed);
      // A check that asks to be run again has not cleared its suspects.
      if (n == 0) return media == -EAGAIN ? -EAGAIN : 1;
      kqor_info("%s: Format: %u chips of EB %u failed the %s test\n", name, n, eb, second ? "program" : "blank");
      mark(ch, eb, failed, QOR_FORMAT_CHIP_FAILED_TEST);
      // Failed chips leave the suspects. With suspects 0x07 and failed 0x01, 0x06 remains, and if
      // the map keeps the EB, a media result of 0 sends those two on to the next test.
      for (uint32_t i = 0; i < kMaskBytes; i++) rec->chips[i] = uint8_t(rec->chips[i] & ~failed[i]);
    }
  }
  if (untested) {
    kqor_info("%s: Format: %u suspect chips of EB %u marked untested\n", name, chips_in(rec->chips), eb);
    mark(ch, eb, rec->chips, QOR_FORMAT_CHIP_UNTESTED);
    std::memset(rec->chips, 0, kMaskBytes);
    media = 0;
  }
  const int r = apply(ch, eb);
  if (r < 0) {
    kqor_err("%s: Format could not retire the failed chips of EB %u (error %d)\n", name, eb, r);
    return r;
  }
  if (r == 0) {
    kqor_info("%s: Format: EB %u retired\n", name, eb);
    return QOR_FORMAT_SCRUB_RETIRED;
  }
  return chips_in(rec->chips) == 0 ? 1 : media;
}

int qor_format_scrub_eb(const qor_log_channel *ch, uint16_t eb, qor_format_eb *rec, int quick,
                        const volatile uint8_t *cancel, const qor_format_scrub_hook *hook) {
  const char *name = name_of(ch);
  if (__atomic_load_n(cancel, __ATOMIC_ACQUIRE)) return -EINTR;
  const int erased = qor_format_erase_eb(ch, eb, rec, quick);
  if (rec->state == QOR_FORMAT_EB_DONE && erased != 0) {
    kqor_info("%s: Format leaves EB %u out (erase %d)\n", name, eb, erased);
    return 0;
  }
  return qor_format_scrub_resume(ch, eb, rec, quick, cancel, hook);
}

int qor_format_scrub_resume(const qor_log_channel *ch, uint16_t eb, qor_format_eb *rec, int quick,
                            const volatile uint8_t *cancel, const qor_format_scrub_hook *hook) {
  const char *name = name_of(ch);
  uint32_t repeats = 0;
  bool retired = false;
  while (rec->state != QOR_FORMAT_EB_DONE) {
    if (__atomic_load_n(cancel, __ATOMIC_ACQUIRE)) return -EINTR;
    const int second = rec->state == QOR_FORMAT_EB_SECOND_TEST;
    int r = qor_format_scrub_pass(ch, eb, rec, quick, second, hook);
    // Passing quick as 1 skips both the hook and the test and empties the mask, so this pass
    // cannot ask for another repeat and the loop ends.
    if (r == -EAGAIN && ++repeats > QOR_FORMAT_SCRUB_REPEATS) {
      // A check that keeps asking again leaves its suspects untested.
      r = qor_format_scrub_pass(ch, eb, rec, 1, second, hook);
    }
    if (r == -EAGAIN) continue;
    // The state and suspects are untouched here, so a later resume asks the hook again and then
    // runs the program test without a new first erase.
    if (r == QOR_FORMAT_SCRUB_HELD) return r;
    repeats = 0;
    if (r == 0) {
      // Moving on by increment relies on the state values being in test order.
      rec->state++;
    } else if (r == 1) {
      rec->state = QOR_FORMAT_EB_DONE;
    } else if (r == QOR_FORMAT_SCRUB_RETIRED) {
      rec->state = QOR_FORMAT_EB_DONE;
      retired = true;
    } else {
      rec->state = QOR_FORMAT_EB_DONE;
      return r;
    }
  }
  // The map has the last word even when all suspects passed; a channel that cannot answer leaves
  // the EB out.
  if (retired || ch->ops->eb_usable == nullptr || ch->ops->eb_usable(ch->pipe, eb) != 1) {
    kqor_info("%s: Format leaves EB %u out (retired)\n", name, eb);
    return 0;
  }
  return 1;
}
