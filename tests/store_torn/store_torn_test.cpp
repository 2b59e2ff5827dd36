// The parameter store on a model card under power loss: a set whose value
// and dictionary copy span several sectors is cut at every media operation
// of its save (and each of those operations torn as well), the media
// rebuilt from the card's NAND journal at that point, and a fresh driver
// attached over it (a rescan: there was no clean detach). The key must read
// its old or its new value, never a mix, and every other key must read as
// it was. A set whose save the card fails keeps the old value, in memory
// and on the media after a restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "abi/control/control.h"
#include "cardsim/core/card.h"
#include "cardsim/nand/nand_array.h"
#include "crash_driver.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_format.h"
#include "kernel/core/norwyn_store.h"
#include "kernel/port/shim/kqor_pci.h"
#include "kernel/port/shim/kqor_sync.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kStoreSectors = 256;
constexpr uint16_t kClient = 7;
// Enough keys that a copy of the dictionary takes several sectors (16
// entries to a 512-byte sector).
constexpr uint16_t kFillers = 100;
// A value kept in sectors of its own: three of them.
constexpr uint32_t kValueBytes = 1300;

brellan_pipeline *pipeline_of(crash::driver_rig &rig) {
  auto *control = static_cast<brellan_pci_control *>(kqor_pci_get_drvdata(rig.card().pci_dev()));
  return control && control->devices[0] ? &control->devices[0]->pipeline : nullptr;
}

// Waits until the format has let the pipeline go (two minutes at most).
// Its end clears the client kind and then moves the client state, which
// wakes the state's waiters, so the wait sleeps on the state's condition.
bool wait_format_end(brellan_pipeline *pl) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::minutes(2);
  qor_state *state = &pl->client_state;
  norwyn_spin_lock_irqsave(&state->lock);
  bool done;
  while (!(done = __atomic_load_n(&pl->client_kind, __ATOMIC_ACQUIRE) == 0)) {
    const clock::time_point now = clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    norwyn_condvar_timedwait(&state->cv, &state->lock, uint64_t(left));
  }
  norwyn_spin_unlock_irqrestore(&state->lock);
  return done;
}

// A block-format device with a parameter store of kStoreSectors.
int format_with_store(brellan_pipeline *pl) {
  norwyn_ioctl_capacity_t cap{};
  cap.sector_size = crash::kSectorBytes;
  int rc = brellan_format_capacity(pl, &cap);
  if (rc) return rc;
  norwyn_ioctl_format_t rec{};
  rec.sector_size = crash::kSectorBytes;
  rec.cache_format = 1;
  rec.sparse_format = 1;
  rec.pps_sectors = kStoreSectors;
  rec.capacity_sectors = cap.default_format_bytes / crash::kSectorBytes;
  for (int i = 0; i < 16; i++) rec.volume_id[i] = uint8_t(0x50 + i);
  rc = brellan_format_start(pl, &rec);
  if (rc) return rc;
  if (!wait_format_end(pl)) return -ETIMEDOUT;
  return pl->client_result < 0 ? pl->client_result : -pl->client_result;
}

norwyn_ioctl_pps_key_t key_rec(uint16_t group, uint16_t item) {
  norwyn_ioctl_pps_key_t r{};
  r.key.client_id = kClient;
  r.key.group = group;
  r.key.item = item;
  return r;
}

int set(brellan_pipeline *pl, uint16_t group, uint16_t item, const void *value, uint32_t bytes) {
  norwyn_ioctl_pps_key_t r = key_rec(group, item);
  r.value_size = bytes;
  return norwyn_store()->pps(pl, NORWYN_IOCTL_INDEX_PPS_SET, &r, const_cast<void *>(value), bytes);
}

int get(brellan_pipeline *pl, uint16_t group, uint16_t item, std::vector<uint8_t> *out) {
  out->assign(kValueBytes + 64, 0);
  norwyn_ioctl_pps_key_t r = key_rec(group, item);
  r.buffer_size = uint32_t(out->size());
  int rc = norwyn_store()->pps(pl, NORWYN_IOCTL_INDEX_PPS_GET, &r, out->data(), uint32_t(out->size()));
  out->resize(rc == 0 && r.value_size <= out->size() ? r.value_size : 0);
  return rc;
}

std::vector<uint8_t> value_of(uint32_t generation) {
  std::vector<uint8_t> v(kValueBytes);
  for (uint32_t i = 0; i < kValueBytes; i++) v[i] = uint8_t(generation * 37 + i * 7 + (i >> 8));
  return v;
}

uint32_t filler_of(uint16_t item) { return 0xF11E0000u | item; }

// 1 old, 2 new, 0 anything else.
int classify(const std::vector<uint8_t> &v) {
  if (v == value_of(1)) return 1;
  if (v == value_of(2)) return 2;
  return 0;
}

// Attached over `dir` with the old value of the key set and every filler
// in place; the journal position after it is durable.
void prepare(crash::driver_rig &rig, const std::string &dir, brellan_pipeline **pl, size_t *mark) {
  std::string err;
  ASSERT_TRUE(rig.start(dir, &err)) << err;
  *pl = pipeline_of(rig);
  ASSERT_NE(*pl, nullptr);
  ASSERT_EQ(format_with_store(*pl), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  for (uint16_t i = 1; i <= kFillers; i++) {
    const uint32_t f = filler_of(i);
    ASSERT_EQ(set(*pl, 2, i, &f, sizeof f), 0) << i;
  }
  const std::vector<uint8_t> old = value_of(1);
  ASSERT_EQ(set(*pl, 1, 1, old.data(), kValueBytes), 0);
  ASSERT_EQ(rig.flush(), 0);
  *mark = rig.journal_size();
}

// What a driver attached over `dir` reads: the key's class, and whether
// every filler reads as set ("" when all is well).
std::string check_recovered(const std::string &dir, int *found) {
  crash::driver_rig rig;
  std::string err;
  if (!rig.start(dir, &err)) return "the card does not start: " + err;
  brellan_pipeline *pl = pipeline_of(rig);
  if (!pl) return "no pipeline";
  int rc = rig.attach();
  if (rc != 0) return "attach answers " + std::to_string(rc) + "\n" + rig.attach_log();
  std::vector<uint8_t> v;
  rc = get(pl, 1, 1, &v);
  if (rc != 0) return "the key reads " + std::to_string(rc) + "\n" + rig.log();
  *found = classify(v);
  if (*found == 0) return "the key reads neither its old nor its new value (" + std::to_string(v.size()) + " bytes)";
  for (uint16_t i = 1; i <= kFillers; i++) {
    std::vector<uint8_t> f;
    rc = get(pl, 2, i, &f);
    uint32_t want = filler_of(i), have = 0;
    if (rc == 0 && f.size() == sizeof have) std::memcpy(&have, f.data(), sizeof have);
    if (rc != 0 || have != want) return "filler " + std::to_string(i) + " reads " + std::to_string(rc);
  }
  return "";
}

// Every media operation of the save of a multi-sector value and a
// multi-sector dictionary copy, cut before it, after it and torn.
TEST(StoreTorn, SaveCutAtEveryMediaOperationReadsOldOrNew) {
  rux_test::temp_root root("store-torn");
  const std::string dir = root.path("/card"), scratch = root.path("/scratch");
  cardsim::NandJournal journal;
  cardsim::NandGeometry geometry;
  size_t mark = 0, end = 0;
  {
    crash::driver_rig rig;
    brellan_pipeline *pl = nullptr;
    prepare(rig, dir, &pl, &mark);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> fresh = value_of(2);
    ASSERT_EQ(set(pl, 1, 1, fresh.data(), kValueBytes), 0);
    end = rig.journal_size();
    journal = rig.array().journal();
    geometry = rig.array().geometry();
    std::vector<uint8_t> v;
    ASSERT_EQ(get(pl, 1, 1, &v), 0);
    ASSERT_EQ(classify(v), 2);
  }
  ASSERT_GT(end, mark + 2) << "the save reached the media in too few operations to cut it";
  int olds = 0, news = 0, failures = 0;
  for (size_t p = mark; p <= end; p++) {
    for (int torn = 0; torn < 2; torn++) {
      if (torn && p == mark) continue;
      std::string err;
      ASSERT_TRUE(crash::copy_card_files(dir, scratch));
      auto a = torn ? cardsim::NandArray::replay_torn(journal, p, geometry.raw_page() / 2, geometry, scratch, &err)
                    : cardsim::NandArray::replay(journal, p, geometry, scratch, &err);
      ASSERT_NE(a, nullptr) << err;
      a.reset();
      int found = 0;
      const std::string why = check_recovered(scratch, &found);
      if (!why.empty()) {
        ADD_FAILURE() << "cut at " << p - mark << " of " << end - mark << (torn ? " (torn)" : "") << ": " << why;
        if (++failures > 5) return;
        continue;
      }
      (found == 1 ? olds : news)++;
      if (p == mark) {
        EXPECT_EQ(found, 1) << "nothing of the save reached the media";
      }
      if (p == end && !torn) {
        EXPECT_EQ(found, 2) << "the whole save reached the media";
      }
    }
  }
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  std::printf("save of %zu media operations: %d cuts read the old value, %d the new\n", end - mark, olds, news);
}

// Every program of the card fails from the sets on: a set of a value kept
// inside its entry and one of a value kept in sectors both answer the
// failure; the small key still reads its old value (from the dictionary),
// the large one its old value or an error of the failed device, never the
// new value; and a driver attached over the card after a restart reads
// both old values.
TEST(StoreTorn, SetWhoseSaveTheCardFailsKeepsTheOldValue) {
  rux_test::temp_root root("store-failed-save");
  const std::string dir = root.path("/card");
  {
    crash::driver_rig rig;
    brellan_pipeline *pl = nullptr;
    size_t mark = 0;
    prepare(rig, dir, &pl, &mark);
    if (HasFatalFailure()) return;
    std::string err;
    ASSERT_GT(rig.card().faults().add("nand_program any 1+ fail", &err), 0) << err;
    const uint32_t other = 0xBADu;
    EXPECT_NE(set(pl, 2, 1, &other, sizeof other), 0) << "a save the card failed reported success";
    std::vector<uint8_t> f;
    ASSERT_EQ(get(pl, 2, 1, &f), 0);
    uint32_t have = 0;
    ASSERT_EQ(f.size(), sizeof have);
    std::memcpy(&have, f.data(), sizeof have);
    EXPECT_EQ(have, filler_of(1)) << "the failed set left its value in the store";
    const std::vector<uint8_t> fresh = value_of(2);
    EXPECT_NE(set(pl, 1, 1, fresh.data(), kValueBytes), 0) << "a save the card failed reported success";
    std::vector<uint8_t> v;
    if (get(pl, 1, 1, &v) == 0) {
      EXPECT_EQ(classify(v), 1) << "the set's failure left the key reading " << v.size() << " other bytes";
    }
    rig.card().faults().clear();
    // The card is detached as a failed device and taken off the bus.
  }
  int found = 0;
  const std::string why = check_recovered(dir, &found);
  ASSERT_EQ(why, "");
  EXPECT_EQ(found, 1);
}

// Consecutive sectors written as two packets with a flush between them
// (the flush pads the page, so the second packet starts further on) read
// back in one request after a rescan: the rescan once took the two for one
// run of units and mapped the second onto the pad.
TEST(StoreTorn, RunSplitByAFlushReadsBackAfterARescan) {
  rux_test::temp_root root("store-split-run");
  const std::string dir = root.path("/card"), scratch = root.path("/scratch");
  cardsim::NandJournal journal;
  cardsim::NandGeometry geometry;
  std::vector<uint8_t> data(8 * crash::kSectorBytes);
  for (size_t b = 0; b < data.size(); b++) data[b] = uint8_t(b * 7 + (b >> 9));
  {
    crash::driver_rig rig;
    std::string err;
    ASSERT_TRUE(rig.start(dir, &err)) << err;
    ASSERT_EQ(format_with_store(pipeline_of(rig)), 0) << rig.log();
    ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    ASSERT_EQ(rig.write(1000, 7, data.data()), 0);
    ASSERT_EQ(rig.flush(), 0);
    ASSERT_EQ(rig.write(1007, 1, data.data() + 7 * crash::kSectorBytes), 0);
    ASSERT_EQ(rig.flush(), 0);
    journal = rig.array().journal();
    geometry = rig.array().geometry();
  }
  ASSERT_TRUE(crash::copy_card_files(dir, scratch));
  std::string err;
  ASSERT_NE(cardsim::NandArray::replay(journal, journal.size(), geometry, scratch, &err), nullptr) << err;
  crash::driver_rig rig;
  ASSERT_TRUE(rig.start(scratch, &err)) << err;
  ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(rig.read(1000, 8, back.data()), 0) << rig.log();
  EXPECT_EQ(back, data);
}

}  // namespace
