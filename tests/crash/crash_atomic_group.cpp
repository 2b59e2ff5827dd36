// An atomic group of the crash workload; see crash_atomic_group.h.
#include "crash_atomic_group.h"

#include "crash_driver.h"
#include "crash_sector.h"
#include "kernel/core/atomic/qor_atomic.h"

namespace crash {

// Filters the operation's vectors to those the card can take, builds one driver call from them in
// their original order, and gives the oracle that same filtered list, so a dropped trim is never
// expected to show.
void run_atomic_group(driver_rig &rig, run_record *r, const workload_op &op) {
  if (!rig.atomic_writes()) return;
  std::vector<workload_vec> vecs;
  for (const workload_vec &v : op.vecs)
    if (v.gen || rig.persistent_trim()) vecs.push_back(v);
  if (vecs.empty()) return;
  static uint64_t unread[1];  // a trim's buffer, never read
  // Sized once before the loop because av keeps raw addresses into these buffers until the call
  // returns; uint64_t elements give the 8-byte alignment the driver demands.
  std::vector<std::vector<uint64_t>> data(vecs.size());
  std::vector<qor_atomic_vec> av;
  for (size_t i = 0; i < vecs.size(); i++) {
    const workload_vec &v = vecs[i];
    const uint32_t bytes = v.count * kSectorBytes;
    if (!v.gen) {
      av.push_back({uint64_t(uintptr_t(unread)), bytes, QOR_ATOMIC_TRIM, v.lba});
      continue;
    }
    data[i].resize(bytes / 8);
    auto *p = reinterpret_cast<uint8_t *>(data[i].data());
    for (uint32_t s = 0; s < v.count; s++) fill_sector(p + size_t(s) * kSectorBytes, r->run, v.lba + s, v.gen);
    av.push_back({uint64_t(uintptr_t(p)), bytes, QOR_ATOMIC_WRITE_DATA, v.lba});
  }
  const size_t start = rig.journal_size();
  const int rc = rig.atomic_write(av.data(), uint32_t(av.size()));
  if (rc != 0) r->failed_writes++;
  // A failed group is recorded too, with no completion point, since the journal may have grown
  // before the failure.
  r->truth.atomic(vecs, start, rc == 0 ? rig.journal_size() : kNever);
}

}  // namespace crash
