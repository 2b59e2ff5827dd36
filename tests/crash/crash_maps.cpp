/*
 * Copies the maps a rescan built into plain snapshots, and words the first difference between two
 * of them. While a map_watch lives, the rescan's watch calls capture, which appends one snapshot
 * to the list the map_watch owns; take empties that list without ending the watch.
 * describe_difference goes from errors to extents, then to each EB's bitmap and count, and stops
 * at the first mismatch.
 */
#include "crash_maps.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "kernel/log/bitmap/qor_log_vbm.h"
#include "kernel/log/qor_log.h"
#include "kernel/log/rescan/qor_rescan.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"
#include "kernel/qor-lrbtree/qor_mdtree_enum.h"

namespace crash {

namespace {

int on_data(uint64_t base, uint64_t length, void *context, uint64_t addr, qor_lrbtree_extent *) {
  static_cast<map_snapshot *>(context)->extents.push_back({base, length, addr});
  return 0;
}

void capture(const qor_rescan_target *t, void *ctx) {
  auto *all = static_cast<std::vector<map_snapshot> *>(ctx);
  all->emplace_back();
  map_snapshot *s = &all->back();
  s->from_checkpoint = t->from_checkpoint != 0;
  s->fresh_format = t->fresh_format != 0;
  s->road = int(t->road);
  s->footer_ebs = t->footer_ebs;
  s->fallback_ebs = t->fallback_ebs;
  const qor_mdtree_enum_ops ops{on_data, nullptr, nullptr};
  // The whole key space: the user's sectors and the system ranges.
  s->error = qor_mdtree_enumerate(t->md, 0, QOR_MDTREE_SPACE_END, &ops, s, QOR_MDTREE_ENUM_MERGE);
  // -ENOENT does not count as a failure, so such a snapshot can still be compared by its extents.
  if (s->error == -ENOENT) s->error = 0;
  const qor_log_lebs *lebs = &t->log->lebs;
  const uint32_t stride = lebs->layout.vbm_stride;
  // Both lists get an entry per EB even if the log has no bitmap or no LEB records; those entries
  // then stay empty or 0.
  s->valid.resize(lebs->eb_span);
  s->valid_counts.resize(lebs->eb_span);
  for (uint32_t eb = 0; eb < lebs->eb_span; eb++) {
    if (lebs->vbm)
      for (uint32_t u = 0; u < stride; u++)
        if (qor_log_vbm_test(lebs, uint16_t(eb), u) > 0) s->valid[eb].push_back(u);
    if (lebs->lebs) s->valid_counts[eb] = __atomic_load_n(&lebs->lebs[eb].valid_units, __ATOMIC_ACQUIRE);
  }
}

std::string extent_text(const map_extent &e) {
  return "[" + std::to_string(e.lba) + "+" + std::to_string(e.length) + " at " + std::to_string(e.addr) + "]";
}

}  // namespace

// The watch holds the address of seen_, so the object must stay where it is until the destructor
// clears the watch.
map_watch::map_watch() { qor_rescan_set_watch(capture, &seen_); }

map_watch::~map_watch() { qor_rescan_set_watch(nullptr, nullptr); }

std::vector<map_snapshot> map_watch::take() {
  std::vector<map_snapshot> s;
  // Swapping the contents leaves seen_ at the address the watch holds, ready for the next capture.
  std::swap(s, seen_);
  return s;
}

std::string describe_difference(const map_snapshot &a, const map_snapshot &b) {
  // Two failed enumerations differ even with equal error codes, since their extents may be
  // partial.
  if (a.error || b.error)
    return "the enumeration failed: " + std::to_string(a.error) + ", " + std::to_string(b.error);
  const size_t n = std::min(a.extents.size(), b.extents.size());
  for (size_t i = 0; i < n; i++)
    if (!(a.extents[i] == b.extents[i]))
      return "extent " + std::to_string(i) + ": " + extent_text(a.extents[i]) + " against " +
             extent_text(b.extents[i]);
  if (a.extents.size() != b.extents.size()) {
    // The first n extents matched, so the longer list has one at index n. With 5 against 3, n is 3
    // and the fourth extent of the longer is shown.
    const map_snapshot &more = a.extents.size() > n ? a : b;
    return std::to_string(a.extents.size()) + " extents against " + std::to_string(b.extents.size()) +
           ", the first extra " + extent_text(more.extents[n]);
  }
  if (a.valid.size() != b.valid.size()) return "bitmaps of different EB spans";
  for (size_t eb = 0; eb < a.valid.size(); eb++) {
    const std::vector<uint32_t> &x = a.valid[eb], &y = b.valid[eb];
    if (x != y) {
      // The first few units valid in only one of them.
      std::vector<uint32_t> only_a, only_b;
      // set_difference needs sorted input, which capture gives by testing units in ascending
      // order. {1, 2, 5} against {2, 5, 7} leaves 1 for the first and 7 for the second.
      std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(only_a));
      std::set_difference(y.begin(), y.end(), x.begin(), x.end(), std::back_inserter(only_b));
      auto list = [](const std::vector<uint32_t> &v) {
        std::string t;
        for (size_t i = 0; i < v.size() && i < 6; i++) t += (i ? " " : "") + std::to_string(v[i]);
        return (v.size() > 6 ? t + " ..." : t) + (v.empty() ? "none" : "");
      };
      return "bitmap of EB " + std::to_string(eb) + ": units valid only in the first " + list(only_a) +
             ", only in the second " + list(only_b) + " (" + std::to_string(x.size()) + " valid units against " +
             std::to_string(y.size()) + ")";
    }
    // Reached once this EB's bitmaps agree, so a mismatch here lies in the LEB record's count
    // alone.
    if (a.valid_counts[eb] != b.valid_counts[eb])
      return "EB " + std::to_string(eb) + " counts " + std::to_string(a.valid_counts[eb]) + " valid units against " +
             std::to_string(b.valid_counts[eb]);
  }
  return "";
}

}  // namespace crash
