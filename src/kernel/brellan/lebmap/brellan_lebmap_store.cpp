// Loading and persisting the LEB map's copies; see brellan_lebmap_store.h.
#include "kernel/brellan/lebmap/brellan_lebmap_store.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/lebmap/brellan_lebmap_copy.h"
#include "kernel/brellan/lebmap/brellan_lebmap_header.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Whole days of the media's wall clock, or of kqor_get_seconds when the media offers none. The
// division drops the part day: 172805 s is day 2.
uint32_t today(const brellan_lebmap *m) {
  const uint64_t s = m->media.wall_seconds ? m->media.wall_seconds(m->media.ctx) : kqor_get_seconds();
  return uint32_t(s / 86400u);
}

// Without this operation the answer is 0, which load_locked takes as a readable copy since only
// negative counts mean failure, and *next is 1 because page 0 holds the header chunk and the copy
// page.
int find_tail(brellan_lebmap *m, uint32_t i, uint16_t *next) {
  *next = 1;
  if (m->mel.find_tail == nullptr) return 0;
  return m->mel.find_tail(m->mel.ctx, m, m->copy_eb[i], next);
}

// A missing operation counts as success, here and in the helpers below, so the map can be loaded
// and persisted without an event log.
int mel_load(brellan_lebmap *m, uint32_t i) {
  return m->mel.load ? m->mel.load(m->mel.ctx, m, m->copy_eb[i]) : 0;
}

void mel_drop(brellan_lebmap *m) {
  if (m->mel.drop) m->mel.drop(m->mel.ctx, m);
}

// Errors noted on the map EBs go into the store (and out of the masks)
// before anything is written, so that the copies never lag behind them.
int record_noted(brellan_lebmap *m) {
  return m->mel.record_noted ? m->mel.record_noted(m->mel.ctx, m) : 0;
}

int mel_append(brellan_lebmap *m, uint32_t i, bool from_start) {
  return m->mel.append ? m->mel.append(m->mel.ctx, m, i, from_start) : 0;
}

// An EB that may take a copy of the map: below the search range's end,
// not retired and with more than K good pads in every bank.
bool may_hold_copy(const brellan_lebmap *m, uint32_t eb, uint32_t other) {
  if (eb >= m->g.eb_count || eb == other) return false;
  if ((m->rec[eb][BRELLAN_LEBMAP_W_STATUS] & 0xFFu) == BRELLAN_EB_RETIRED) return false;
  return !brellan_lebmap_eb_exhausted(m, eb);
}

}  // namespace

// The shorter worn limit needs three things: the media calls the EB worn, its status is still
// usable, and worn_pages is not 0. In every other case the EB gets all its pages.
uint32_t brellan_lebmap_page_limit(const brellan_lebmap *m, uint32_t eb) {
  const bool worn = m->media.eb_worn && m->media.eb_worn(m->media.ctx, uint16_t(eb)) &&
                    (m->rec[eb][BRELLAN_LEBMAP_W_STATUS] & 0xFFu) == BRELLAN_EB_USABLE;
  return worn && m->g.worn_pages ? m->g.worn_pages : m->g.pages_per_eb;
}

// Fills only the slots that have no EB, so a copy that still has its place keeps it. Each pick is
// marked as a map EB at once; when the second slot finds nothing, the first keeps its new EB
// although the answer is -ENOSPC.
int brellan_lebmap_place_copies(brellan_lebmap *m) {
  const uint32_t range = m->g.eb_count < BRELLAN_LEBMAP_SEARCH_EBS ? m->g.eb_count : BRELLAN_LEBMAP_SEARCH_EBS;
  for (uint32_t i = 0; i < 2; i++) {
    if (m->copy_eb[i] != BRELLAN_LEBMAP_NO_EB) continue;
    const uint32_t other = m->copy_eb[1 - i];
    uint32_t pick = BRELLAN_LEBMAP_NO_EB;
    // Earlier map EBs first, then the first usable EB.
    for (uint32_t pass = 0; pass < 2 && pick == BRELLAN_LEBMAP_NO_EB; pass++)
      for (uint32_t eb = 0; eb < range && pick == BRELLAN_LEBMAP_NO_EB; eb++) {
        const uint32_t st = m->rec[eb][BRELLAN_LEBMAP_W_STATUS] & 0xFFu;
        // Pass 0 looks only at EBs already marked as map copies, pass 1 only at the others; the
        // comparison skips an EB whenever pass and status do not match.
        if ((pass == 0) != (st == BRELLAN_EB_MAP_COPY)) continue;
        if (may_hold_copy(m, eb, other)) pick = eb;
      }
    if (pick == BRELLAN_LEBMAP_NO_EB) {
      kqor_err("%s: no erase block can take copy %u of the LEB map.\n", m->name, i);
      return -ENOSPC;
    }
    m->copy_eb[i] = uint16_t(pick);
    brellan_lebmap_set_status(m, pick, BRELLAN_EB_MAP_COPY);
  }
  return 0;
}

// Programs the copy's next page, reads it back and compares. An error does not always mean bad
// data: -EAGAIN reports an ECC event on the copy, and -ENOSPC also comes after a verified write
// that used the last page. With a limit of 4, writing page 3 moves next_page to 4 and answers
// -ENOSPC.
int brellan_lebmap_write_page(brellan_lebmap *m, uint32_t i, const uint8_t *page) {
  const uint32_t eb = m->copy_eb[i];
  const uint32_t limit = brellan_lebmap_page_limit(m, eb);
  if (m->next_page[i] >= limit) return -ENOSPC;
  // The page number is used up before the program call, so a page whose write failed is not
  // programmed again until a rewrite erases the EB and starts over at 0.
  const uint16_t pg = m->next_page[i]++;
  const uint32_t len = m->media.page_bytes(m->media.ctx, uint16_t(eb), pg);
  if (len > m->page_buf_bytes) return -EINVAL;
  int rc = m->media.program(m->media.ctx, uint16_t(eb), pg, page, len);
  if (rc != 0) return rc;
  uint8_t *verify = m->verify_buf;
  if (verify == nullptr) return -ENOMEM;
  // The buffer is taken out of the map while the read runs: a nested call would find null and
  // answer -ENOMEM rather than overwrite the data being compared. It must go back before any
  // return below.
  m->verify_buf = nullptr;
  rc = brellan_lebmap_read_written(m, uint16_t(eb), pg, 0, verify, len);
  if (rc == 0 && std::memcmp(verify, page, len) != 0) rc = -EIO;
  m->verify_buf = verify;
  if (rc != 0) return rc;
  if (m->ecc_event[i]) return -EAGAIN;
  return m->next_page[i] >= limit ? -ENOSPC : 0;
}

// Rewrites copy i from scratch. Every check that can refuse comes before the valid flag is cleared
// and the EB erased, so a refusal leaves the old copy on the media.
int brellan_lebmap_write_copy(brellan_lebmap *m, uint32_t i) {
  const uint32_t eb = m->copy_eb[i];
  if (eb == BRELLAN_LEBMAP_NO_EB || eb >= m->g.eb_count) {
    kqor_err("LEB map copy %u is not valid.\n", i);
    return -EINVAL;
  }
  // With valid = {1, 0}, rewriting copy 0 is refused while copy 1 may be rewritten; once that
  // succeeds both are valid and copy 0 may follow. A copy that is not valid itself can always pass
  // this check.
  if (m->valid[i] && !(m->valid[0] && m->valid[1])) {
    kqor_err("too few valid copies of EB map -- not erasing\n");
    return -EROFS;
  }
  const uint32_t len = m->media.page_bytes(m->media.ctx, uint16_t(eb), 0);
  // Page 0 must hold the header chunk and the copy page back to back, and the whole page must fit
  // the map's page buffer.
  if (len < m->g.chunk_data + BRELLAN_LEBMAP_COPY_BYTES || len > m->page_buf_bytes) {
    kqor_err("%s: page 0 of EB %u cannot hold the LEB map (%u bytes).\n", m->name, eb, len);
    return -EINVAL;
  }
  uint8_t *buf = m->page_buf;
  if (buf == nullptr) {
    kqor_err("page buffer: out of memory.\n");
    return -ENOMEM;
  }
  if (brellan_lebmap_eb_exhausted(m, eb)) {
    kqor_err("LEB map copy %d has failed itself out of existence\n", int(i));
    return -ENOSPC;
  }
  m->page_buf = nullptr;
  // The flag stays 0 until the copy page and the whole event stream are written, so a failure
  // anywhere in between leaves the copy marked as not valid. The ECC flag is cleared with it, so
  // that write_page reports only events of this rewrite.
  m->valid[i] = 0;
  m->ecc_event[i] = 0;
  (void)m->media.erase(m->media.ctx, uint16_t(eb));
  std::memset(buf, 0, len);
  brellan_lebmap_write_header_chunk(m, buf, eb);
  // The event-log part is read from the old image, which the next line then replaces; afterwards
  // the image in memory equals the copy page handed to the media.
  brellan_lebmap_build_copy(m, eb, today(m), m->image[i] + BRELLAN_LEBMAP_OFF_MEL, buf + m->g.chunk_data);
  std::memcpy(m->image[i], buf + m->g.chunk_data, BRELLAN_LEBMAP_COPY_BYTES);
  m->next_page[i] = 0;
  int rc = brellan_lebmap_write_page(m, i, buf);
  m->page_buf = buf;
  if (rc == 0) rc = mel_append(m, i, true);
  if (rc == 0) m->valid[i] = 1;
  return rc;
}

// Makes room by rewriting a copy that had an ECC event or is nearly full. When the copy is still
// nearly full afterwards, -ENOMEM replaces whatever the rewrite answered.
int brellan_lebmap_compact_copy(brellan_lebmap *m, uint32_t i) {
  const uint32_t limit = brellan_lebmap_page_limit(m, m->copy_eb[i]);
  // At least two free pages must remain: with a limit of 64, next_page 62 passes (63 < 64) and 63
  // forces the rewrite.
  if (!m->ecc_event[i] && m->next_page[i] + 1u < limit) return 0;
  int rc = brellan_lebmap_write_copy(m, i);
  if (m->next_page[i] + 1u >= limit) {
    kqor_err("Warning: cannot shrink LEB map, failures may go unrecorded.\n");
    return -ENOMEM;
  }
  return rc;
}

int brellan_lebmap_persist_locked(brellan_lebmap *m, bool full) {
  (void)record_noted(m);
  if (m->full_rewrite && m->copy_eb[0] == BRELLAN_LEBMAP_NO_EB && m->copy_eb[1] == BRELLAN_LEBMAP_NO_EB) {
    int rc = brellan_lebmap_place_copies(m);
    if (rc != 0) return rc;
  } else if (m->copy_eb[0] == BRELLAN_LEBMAP_NO_EB || m->copy_eb[1] == BRELLAN_LEBMAP_NO_EB) {
    // One copy lost its place: give it an EB of its own, never the other's.
    int rc = brellan_lebmap_place_copies(m);
    if (rc != 0) return rc;
  }
  int rc = 0;
  // The copies are handled strictly one after the other. In a full rewrite of two valid copies,
  // copy 1 still stands while copy 0 is erased; if copy 0 fails in all its attempts, write_copy
  // refuses copy 1 with -EROFS and one good copy stays on the media.
  for (uint32_t i = 0; i < 2; i++) {
    bool failed = false;
    for (int a = 0; a < BRELLAN_LEBMAP_ATTEMPTS; a++) {
      // Only an attempt with no failure before it may append; after a failed append the copy's
      // remaining attempts are full rewrites.
      if (!failed && !full && !m->full_rewrite && m->valid[i])
        rc = mel_append(m, i, false);
      else
        rc = brellan_lebmap_write_copy(m, i);
      if (rc == 0) break;
      failed = true;
      if (rc == -EROFS || rc == -EINVAL) break;  // no attempt can succeed
    }
  }
  if (rc == 0) {
    m->full_rewrite = 0;
    m->upgrade_pending = 0;
    return 0;
  }
  // The caller gets 0 here, since the change lives on in memory. full_rewrite and upgrade_pending
  // keep their values, so a rewrite that was due stays due for the next persist.
  kqor_err("%s: LEB map could not be persisted (%d); keeping the change in memory.\n", m->name, rc);
  if (m->media.reduced_write) m->media.reduced_write(m->media.ctx, BRELLAN_LEBMAP_REDUCED_WRITE_REASON);
  return 0;
}

int brellan_lebmap_persist(brellan_lebmap *m, bool full) {
  if (m == nullptr) return -EINVAL;
  norwyn_mutex_lock(&m->mutex);
  int rc = brellan_lebmap_persist_locked(m, full);
  norwyn_mutex_unlock(&m->mutex);
  return rc;
}

int brellan_lebmap_hold(brellan_lebmap *m, uint32_t flag) {
  if (m == nullptr) return -EINVAL;
  norwyn_mutex_lock(&m->mutex);
  int rc = 0;
  if (flag == 0 && m->held) {
    // The hold ends whatever persist answers; the caller sees the error, but later changes are no
    // longer held back.
    rc = brellan_lebmap_persist_locked(m, m->full_rewrite != 0);
    m->held = 0;
  } else {
    m->held = uint8_t(flag);
  }
  norwyn_mutex_unlock(&m->mutex);
  return rc;
}

// Does nothing while an upgrade is pending. Noted errors are recorded even while the map is held,
// only their write waits; the refresh by age does not look at the hold.
int brellan_lebmap_periodic(brellan_lebmap *m) {
  if (m == nullptr || m->upgrade_pending) return 0;
  norwyn_mutex_lock(&m->mutex);
  const uint32_t stamp = brellan_lebmap_le32(m->image[0] + BRELLAN_LEBMAP_OFF_DAY);
  int rc = 0;
  // A stamp of day 20000 becomes due on day 20007. The sum is made in 64 bits so that a very large
  // stamp cannot wrap and look old.
  if (uint64_t(stamp) + BRELLAN_LEBMAP_REFRESH_DAYS <= today(m))
    rc = brellan_lebmap_persist_locked(m, true);
  else if (record_noted(m) > 0 && !m->held)
    rc = brellan_lebmap_persist_locked(m, false);
  norwyn_mutex_unlock(&m->mutex);
  return rc;
}

namespace {

// Works in stages: find a copy, settle which of the two named EBs can be used, load one event
// stream, then bring the other copy up to date. The caller holds the mutex and resets the map on
// any error, so the early returns here need no cleanup.
int load_locked(brellan_lebmap *m) {
  const uint32_t range = m->g.eb_count < BRELLAN_LEBMAP_SEARCH_EBS ? m->g.eb_count : BRELLAN_LEBMAP_SEARCH_EBS;
  uint32_t found = BRELLAN_LEBMAP_NO_EB;
  for (uint32_t eb = 0; eb < range; eb++) {
    // Asked before each EB, so that a failed channel ends the search with its own code instead of
    // looking like media without a map.
    if (m->media.channel_bad && m->media.channel_bad(m->media.ctx)) return -1030;
    if (brellan_lebmap_check_copy(m, eb, m->image[0]) == 0) {
      found = eb;
      break;
    }
  }
  if (found == BRELLAN_LEBMAP_NO_EB) {
    kqor_err("Error: no LEB map found.\n");
    return -ENOENT;
  }
  const uint32_t primary = brellan_lebmap_le32(m->image[0] + BRELLAN_LEBMAP_OFF_PRIMARY);
  const uint32_t shadow = brellan_lebmap_le32(m->image[0] + BRELLAN_LEBMAP_OFF_SHADOW);
  m->copy_eb[0] = uint16_t(primary);
  m->copy_eb[1] = uint16_t(shadow);
  bool in_use[2] = {true, true};
  // In each of the three mismatch cases the good image is copied over the other one and that copy
  // is taken out of use; both images then hold the same content, and the copy out of use is not
  // marked valid below.
  if (found != primary) {
    kqor_info("first located copy of LEB map @ %u is *not* primary, assuming primary @ %u is corrupted.\n", found,
              primary);
    std::memcpy(m->image[1], m->image[0], BRELLAN_LEBMAP_COPY_BYTES);
    in_use[0] = false;
  } else if (brellan_lebmap_check_copy(m, shadow, m->image[1]) != 0) {
    kqor_info("primary LEB block @ %u points to invalid shadow LEB @ %u\n", primary, shadow);
    std::memcpy(m->image[1], m->image[0], BRELLAN_LEBMAP_COPY_BYTES);
    in_use[1] = false;
  } else if (brellan_lebmap_le32(m->image[1] + BRELLAN_LEBMAP_OFF_PRIMARY) != primary ||
             brellan_lebmap_le32(m->image[1] + BRELLAN_LEBMAP_OFF_SHADOW) != shadow) {
    kqor_info("primary LEB block @ %u and shadow disagree as to LEB block locations; trusting primary.\n", primary);
    std::memcpy(m->image[1], m->image[0], BRELLAN_LEBMAP_COPY_BYTES);
    in_use[1] = false;
  }
  if (brellan_lebmap_le32(m->image[in_use[0] ? 0 : 1] + BRELLAN_LEBMAP_OFF_VERSION) < BRELLAN_LEBMAP_MIN_VERSION)
    return -EINVAL;

  // -1 stands for a copy that cannot be used; a copy out of use keeps it, and the fallback below
  // accepts only counts from 0 up.
  int count[2] = {-1, -1};
  uint16_t next[2] = {1, 1};
  for (uint32_t i = 0; i < 2; i++)
    if (in_use[i]) count[i] = find_tail(m, i, &next[i]);
  brellan_lebmap_choice c = brellan_lebmap_choose_copy(in_use, count);
  if (c.error != 0) {
    kqor_err("failed to read either copy of the LEB map.\n");
    return c.error;
  }
  if (c.differ) kqor_info("map sizes differ, selected %d\n", c.selected);
  int rc = mel_load(m, uint32_t(c.selected));
  if (rc != 0) {
    const int other = 1 - c.selected;
    const bool other_ok = in_use[other] && count[other] >= 0;
    // Whatever the failed load left behind is dropped first, so that events from two streams do
    // not mix.
    mel_drop(m);
    if (other_ok) rc = mel_load(m, uint32_t(other));
    if (!other_ok || rc != 0) {
      kqor_err("error loading mel from any valid lebmap.\n");
      return rc;
    }
    // The failed copy now counts as unreadable, so it is not marked valid, and `differ` has it
    // rewritten below from the copy that did load.
    c.readable[c.selected] = false;
    c.selected = other;
    c.readable[other] = true;
    c.differ = true;
  }
  // Dies rebuilt while the copies were read were recorded into the store
  // by now (the event log records the map's own reads at once): those
  // entities are on neither copy yet.
  const bool recorded = m->ecc_event[0] || m->ecc_event[1];
  bool rewritten[2] = {false, false};
  for (uint32_t i = 0; i < 2; i++) brellan_lebmap_set_status(m, m->copy_eb[i], BRELLAN_EB_MAP_COPY);
  for (uint32_t i = 0; i < 2; i++) {
    if (!c.readable[i]) continue;
    m->valid[i] = 1;
    m->next_page[i] = next[i];
  }
  // The list ends at the first BRELLAN_LEBMAP_NO_EB. Map EBs named in it are passed over, as
  // retiring them would undo the status set above.
  for (const uint16_t *p = m->retire_list; p != nullptr && *p != BRELLAN_LEBMAP_NO_EB; p++)
    if (*p < m->g.eb_count && *p != m->copy_eb[0] && *p != m->copy_eb[1])
      brellan_lebmap_set_status(m, *p, BRELLAN_EB_RETIRED);
  if (c.differ) {
    const uint32_t other = 1u - uint32_t(c.selected);
    // The rewritten copy carries the selected copy's event-log image.
    std::memcpy(m->image[other] + BRELLAN_LEBMAP_OFF_MEL, m->image[c.selected] + BRELLAN_LEBMAP_OFF_MEL,
                BRELLAN_LEBMAP_MEL_IMAGE_BYTES);
    // This rewrite gets a single attempt and its failure fails the load, unlike the rewrites at
    // the end, which may try up to BRELLAN_LEBMAP_ATTEMPTS times.
    rc = brellan_lebmap_write_copy(m, other);
    if (rc != 0) {
      kqor_err("cannot update copy %u of LEB map block.\n", other);
      return rc;
    }
    rewritten[other] = true;
    for (uint32_t i = 0; i < 2; i++)
      if (brellan_lebmap_compact_copy(m, i) != 0) {
        kqor_err("cannot compact LEB copy %u\n", i);
        return -EIO;
      }
  }
  m->full_rewrite = 0;
  if (m->mel.cursor_to_end) m->mel.cursor_to_end(m->mel.ctx, m);
  rc = 0;
  for (uint32_t i = 0; i < 2; i++) {
    // A copy that saw a rebuilt die is rewritten (on its EB's remaining
    // pads); so is a copy that lacks what was recorded during the load,
    // once the other copy holds it all.
    const bool stale = recorded && !rewritten[i] && m->valid[0] && m->valid[1];
    if (!m->ecc_event[i] && !stale) continue;
    for (int a = 0; a < BRELLAN_LEBMAP_ATTEMPTS; a++)
      if ((rc = brellan_lebmap_write_copy(m, i)) == 0) break;
  }
  return rc;
}

}  // namespace

// The reset comes first so that flags and copy places of an earlier load do not leak into this
// one. The mutex is held from that reset to the last one, so other users of the mutex do not see a
// half-loaded map.
int brellan_lebmap_load(brellan_lebmap *m) {
  if (m == nullptr) return -EINVAL;
  norwyn_mutex_lock(&m->mutex);
  brellan_lebmap_reset_locked(m);
  int rc = load_locked(m);
  if (rc != 0) {
    // Nothing half-loaded stays: the map is the fresh one, with no copies.
    brellan_lebmap_reset_locked(m);
  }
  norwyn_mutex_unlock(&m->mutex);
  return rc;
}
