/*
 * Keeps a history of events for each LBA and derives from it which values a read may return.
 * write, trim and atomic append events and queue those that returned but are not yet durable;
 * flush later stamps the queued ones it covers. allowed judges one sector against that history,
 * while groups_whole compares the sectors of one atomic group with each other. Calls must come in
 * submission order, because the searches take a later index as a newer event.
 */
#include "crash_oracle.h"

#include <algorithm>
#include <map>

namespace crash {

// LBAs past the end are dropped. A failed write (done is kNever) is recorded but not queued, so no
// flush can make it durable, yet its value stays possible.
void oracle::write(uint64_t lba, uint32_t count, uint64_t gen, size_t start, size_t done) {
  for (uint64_t l = lba; l < lba + count && l < lbas_; l++) {
    const bool durable_now = ack_durable_ && done != kNever;
    events_[l].push_back({gen, start, done, durable_now ? done : kNever});
    if (done != kNever && !durable_now) pending_.emplace_back(l, uint32_t(events_[l].size() - 1));
  }
}

// A returned trim waits for a flush even under ack_durable_.
void oracle::trim(uint64_t lba, uint32_t count, size_t start, size_t done) {
  for (uint64_t l = lba; l < lba + count && l < lbas_; l++) {
    events_[l].push_back({0, start, done, kNever});
    if (done != kNever) pending_.emplace_back(l, uint32_t(events_[l].size() - 1));
  }
}

void oracle::atomic(const std::vector<workload_vec> &vecs, size_t start, size_t done) {
  // One event per LBA, however many vectors overlap there. A write of generation 3 over LBAs 0 to
  // 3 followed by a trim of 2 and 3 leaves 3, 3, 0, 0.
  std::map<uint64_t, uint64_t> last;  // LBA -> the value of the group's last vector over it
  for (const workload_vec &v : vecs)
    for (uint64_t l = v.lba; l < v.lba + v.count && l < lbas_; l++) last[l] = v.gen;
  group g{start, done, {}};
  for (const auto &[l, gen] : last) {
    const bool durable_now = ack_durable_ && done != kNever && gen != 0;
    events_[l].push_back({gen, start, done, durable_now ? done : kNever});
    // Events are only appended, so this index stays right when the vector grows, where a pointer
    // would not.
    const uint32_t index = uint32_t(events_[l].size() - 1);
    if (done != kNever && !durable_now) pending_.emplace_back(l, index);
    g.events.emplace_back(l, index);
  }
  groups_.push_back(std::move(g));
}

// The same search as allowed_values, but blind to the event at index and those after it: it tells
// what the LBA could hold had the group not happened.
std::vector<uint64_t> oracle::values_before(uint64_t lba, uint32_t index, size_t point) const {
  const std::vector<event> &ev = events_[lba];
  size_t first = 0;
  uint64_t base = 0;
  for (size_t i = index; i-- > 0;)
    if (ev[i].durable <= point) {
      first = i + 1;
      base = ev[i].gen;
      break;
    }
  std::vector<uint64_t> out{base};
  for (size_t i = first; i < index; i++)
    if (ev[i].start < point) out.push_back(ev[i].gen);
  return out;
}

bool oracle::groups_whole(size_t point, const std::vector<uint64_t> &seen, std::string *why) const {
  for (const group &g : groups_) {
    // Nothing of a group submitted at or after the point can be on the media.
    if (g.start >= point) continue;
    int state = -1;
    uint64_t first_lba = 0;
    for (const auto &[lba, index] : g.events) {
      if (lba >= seen.size() || seen[lba] == ~0ull) continue;
      const std::vector<event> &ev = events_[lba];
      const uint64_t v = seen[lba];
      bool later = false;
      // A later event with the same value could have produced what was read, so the LBA says
      // nothing about this group.
      for (size_t i = index + 1; i < ev.size() && !later; i++) later = ev[i].start < point && ev[i].gen == v;
      const std::vector<uint64_t> before = values_before(lba, index, point);
      const bool old = std::find(before.begin(), before.end(), v) != before.end();
      const bool fresh = v == ev[index].gen;
      // Both true means the value fits either state, as when a group trims an LBA that already
      // read zeros. Both false means neither explains it, which is for allowed to report.
      if (later || old == fresh) continue;  // the value does not tell
      const int st = fresh ? 1 : 0;
      if (state < 0) {
        state = st;
        first_lba = lba;
      } else if (st != state) {
        if (why) {
          auto at = [](size_t v) { return v == kNever ? std::string("-") : std::to_string(v); };
          *why = "atomic group [" + at(g.start) + ", " + at(g.done) + "] reads " + (state ? "new" : "old") +
                 " at LBA " + std::to_string(first_lba) + " and " + (st ? "new" : "old") + " at LBA " +
                 std::to_string(lba) + " (history: " + history(lba) + ")";
        }
        return false;
      }
    }
  }
  return true;
}

// Covers only events that had returned when the flush was submitted. For a flush [6, 9], an event
// done at 6 becomes durable at 9, while one done at 7 waits for the next flush.
void oracle::flush(size_t start, size_t done, bool) {
  std::vector<std::pair<uint64_t, uint32_t>> keep;
  for (const auto &p : pending_) {
    event &e = events_[p.first][p.second];
    // A trim without a note in the log (no persistent trim) may be undone
    // by a rescan after an unclean stop: no flush or checkpoint makes it
    // durable.
    if (e.done > start || (e.gen == 0 && !persistent_trim_)) {
      keep.push_back(p);
      continue;
    }
    e.durable = done;
  }
  pending_.swap(keep);
}

// Example: g1 durable at 10, g2 [12, 14] not flushed, a trim started at 15. Point 13 allows 1 and
// 2; point 16 allows 0 as well. The point must be below kNever, or events that are not durable
// would pass the comparison.
std::vector<uint64_t> oracle::allowed_values(uint64_t lba, size_t point) const {
  std::vector<uint64_t> out;
  if (lba >= lbas_) return out;
  const std::vector<event> &ev = events_[lba];
  // The newest event durable at the point; durability follows submission
  // order for one LBA, but a later event may have become durable earlier
  // only under ack_durable, which also keeps the order: search from the end.
  size_t first = 0;
  // With no durable event the base is 0, the zeros of the format.
  uint64_t base = 0;
  for (size_t i = ev.size(); i-- > 0;)
    if (ev[i].durable <= point) {
      first = i + 1;
      base = ev[i].gen;
      break;
    }
  out.push_back(base);
  for (size_t i = first; i < ev.size(); i++)
    if (ev[i].start < point) out.push_back(ev[i].gen);
  // unique drops only neighbouring duplicates, so the sort must come first; a trim over the
  // format's zeros gives 0 twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Walks back over the failed events at the end and stops at the newest one that returned. If g1
// returned and g2 failed, both 1 and 2 are allowed; a failed event before a returned one no longer
// counts.
std::vector<uint64_t> oracle::live_values(uint64_t lba) const {
  std::vector<uint64_t> out;
  if (lba >= lbas_) return out;
  const std::vector<event> &ev = events_[lba];
  size_t i = ev.size();
  while (i > 0 && ev[i - 1].done == kNever) out.push_back(ev[--i].gen);
  out.push_back(i ? ev[i - 1].gen : 0);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string oracle::history(uint64_t lba) const {
  std::string h;
  auto at = [](size_t v) { return v == kNever ? std::string("-") : std::to_string(v); };
  for (const event &e : events_[lba]) {
    if (!h.empty()) h += ", ";
    h += (e.gen ? "g" + std::to_string(e.gen) : std::string("trim")) + " [" + at(e.start) + ", " + at(e.done) +
         "] durable " + at(e.durable);
  }
  return h.empty() ? "never written" : h;
}

bool oracle::allowed(uint64_t lba, size_t point, const sector_view &seen, std::string *why) const {
  const std::vector<uint64_t> ok = point == kNever ? live_values(lba) : allowed_values(lba, point);
  auto refuse = [&](const std::string &what) {
    if (why) {
      *why = "LBA " + std::to_string(lba) + " reads " + what + "; allowed:";
      for (uint64_t v : ok) *why += v ? " generation " + std::to_string(v) : " zeros";
      *why += " (history: " + history(lba) + ")";
    }
    return false;
  };
  if (seen.kind == sector_view::garbage) return refuse("garbage");
  // The generation alone would not catch a misplaced sector, because one write gives the same
  // generation to all its LBAs.
  if (seen.kind == sector_view::valid && seen.lba != lba) return refuse(describe(seen) + " (another LBA's)");
  // Zeros become 0, the value that trims and the format share in the history.
  const uint64_t v = seen.kind == sector_view::zero ? 0 : seen.gen;
  if (std::find(ok.begin(), ok.end(), v) != ok.end()) return true;
  return refuse(describe(seen));
}

}  // namespace crash
