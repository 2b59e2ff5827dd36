// A host write of a sector racing the groomer's copy of it, over the whole
// driver in process on a model card with its NAND journal: the groomer is
// parked after its last check of a run and before its copy is submitted
// (the groomer's test hook), and the host writes the run's first sector
// meanwhile. The host's data must read back live, and after an unclean
// stop (the media rebuilt from the journal as it stood, no clean detach)
// and an attach that rescans the log. Without one order between the
// groomer's check and submission and the host write's entry and
// submission, the stale copy lands after the host's write in the log and
// the rescan brings it back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../agents/attached_card.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/extent/qor_log_extent.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/util/kqor_state.h"
#include "platform/thread.h"

namespace {

constexpr uint64_t kLba = 4096;   // the raced sector, first of its run
constexpr uint32_t kRun = 8;      // sectors written together before the groom
constexpr auto kPark = std::chrono::milliseconds(400);

using agents_test::attached_card;
using agents_test::wait_for;
std::vector<uint8_t> sector_of(char tag, uint64_t lba) { return agents_test::tagged(tag, lba); }
char what(const std::vector<uint8_t> &s, uint64_t lba) { return agents_test::tag_of(s, lba); }

// The hook's state: armed for one run holding kLba; while parked it waits
// for the host write to return, or kPark when the write cannot get past
// the parked groomer.
std::atomic<bool> g_armed{false}, g_parked{false}, g_host_done{false};

void park_at_check(void *, uint64_t lba, uint32_t count) {
  if (!(lba <= kLba && kLba < lba + count) || !g_armed.exchange(false)) return;
  g_parked = true;
  const auto until = std::chrono::steady_clock::now() + kPark;
  while (!g_host_done && std::chrono::steady_clock::now() < until) usleep(1000);
}

// The race with the host's `action` on kLba ('B': a write of B, '0': a
// trim); the sector must then read `action` live and after the rescan
// (a trim only where the card keeps trim notes).
void race(char action) {
  g_armed = false;
  g_parked = false;
  g_host_done = false;
  attached_card c("groom-race");
  const std::string card = c.root.path("/card"), scratch = c.root.path("/after-cut");
  cardsim::NandJournal journal;
  cardsim::NandGeometry geometry;
  bool durable = true;
  {
    ASSERT_NO_FATAL_FAILURE(c.up());
    crash::driver_rig &rig = c.rig;
    geometry = rig.array().geometry();
    qor_device *d = c.d;
    // One write of the whole run, so its sectors lie together in the log.
    std::vector<uint8_t> run;
    for (uint64_t l = kLba; l < kLba + kRun; l++) {
      auto s = sector_of('A', l);
      run.insert(run.end(), s.begin(), s.end());
    }
    ASSERT_EQ(rig.write(kLba, kRun, run.data()), 0);
    qor_media_addr at{};
    ASSERT_EQ(qor_log_lookup_sector(d->md, kLba, &at), 0);
    qor_groomer *g = c.groomer();
    ASSERT_NE(g, nullptr);
    const uint64_t reclaimed = __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE);
    g_armed = true;
    __atomic_store_n(&g->io.checked, &park_at_check, __ATOMIC_RELEASE);
    ASSERT_EQ(d->log.agents.request_groom(d->log.agents.ctx, at.eb), 0);
    ASSERT_TRUE(wait_for([] { return g_parked.load(); }, std::chrono::seconds(20)))
        << "the groomer never checked the run of EB " << at.eb << "\n" << rig.log();

    // The host's write or trim of the run's first sector while the
    // groomer is parked.
    const auto host = sector_of('B', kLba);
    // Without trim notes a trim is not kept across a rescan at all: then
    // only the live result is checked.
    durable = action != '0' || rig.persistent_trim();
    std::thread writer([&] {
      EXPECT_EQ(action == '0' ? rig.trim(kLba, 1) : rig.write(kLba, 1, host.data()), 0);
      g_host_done = true;
    });
    writer.join();
    EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE) > reclaimed; },
                         std::chrono::seconds(20)))
        << "EB " << at.eb << " was not reclaimed\n" << rig.log();
    __atomic_store_n(&g->io.checked, static_cast<void (*)(void *, uint64_t, uint32_t)>(nullptr),
                     __ATOMIC_RELEASE);
    std::vector<uint8_t> got(crash::kSectorBytes);
    ASSERT_EQ(rig.read(kLba, 1, got.data()), 0);
    EXPECT_EQ(what(got, kLba), action) << "live: the groomer's copy replaced the host's write";
    ASSERT_EQ(rig.flush(), 0);
    // The power goes here: the media as it stands, no clean detach.
    journal = rig.array().journal();
    rig.stop();
  }
  if (!durable) return;
  ASSERT_TRUE(crash::copy_card_files(card, scratch));
  std::string err;
  ASSERT_NE(cardsim::NandArray::replay(journal, journal.size(), geometry, scratch, &err), nullptr) << err;
  crash::driver_rig rig;
  ASSERT_TRUE(rig.start(scratch, &err)) << err;
  ASSERT_EQ(rig.attach(QOR_ATTACH_FORCE_RESCAN), 0) << rig.attach_log();
  std::vector<uint8_t> got(crash::kSectorBytes);
  ASSERT_EQ(rig.read(kLba, 1, got.data()), 0);
  EXPECT_EQ(what(got, kLba), action) << "after the rescan: the groomer's older copy came back";
  for (uint64_t l = kLba + 1; l < kLba + kRun; l++) {
    ASSERT_EQ(rig.read(l, 1, got.data()), 0);
    EXPECT_EQ(what(got, l), 'A') << "sector " << l;
  }
}

TEST(GroomRace, HostWriteOrTrimRacingTheCopyWinsLiveAndAfterARescan) {
  for (const char action : {'B', '0'}) {
    SCOPED_TRACE(action == 'B' ? "host write" : "trim");
    race(action);
  }
}

// The groomer moves an EB full of valid data through the whole driver:
// every sector reads back after the EB was reclaimed, live and after a
// clean detach and attach. The time the groom took is printed.
TEST(GroomMove, AFullEbMovesIntact) {
  attached_card c("groom-move");
  ASSERT_NO_FATAL_FAILURE(c.up());
  crash::driver_rig &rig = c.rig;
  qor_device *d = c.d;
  constexpr uint64_t kBase = 1u << 16;
  constexpr uint32_t kChunk = 64;
  const uint64_t units = d->log.stride - 1;  // data units of an EB
  const uint64_t total = (units * 2 + kChunk - 1) / kChunk * kChunk;
  std::vector<uint8_t> buf(size_t(kChunk) * crash::kSectorBytes);
  for (uint64_t l = kBase; l < kBase + total; l += kChunk) {
    for (uint32_t i = 0; i < kChunk; i++) {
      auto s = sector_of('A', l + i);
      std::memcpy(buf.data() + size_t(i) * crash::kSectorBytes, s.data(), s.size());
    }
    ASSERT_EQ(rig.write(l, kChunk, buf.data()), 0);
  }
  // The EB holding the middle of what was written is full of it.
  qor_media_addr at{};
  ASSERT_EQ(qor_log_lookup_sector(d->md, kBase + total / 2, &at), 0);
  qor_groomer *g = c.groomer();
  ASSERT_NE(g, nullptr);
  const uint32_t valid = __atomic_load_n(&d->log.lebs.lebs[at.eb].valid_units, __ATOMIC_ACQUIRE);
  const uint64_t reclaimed = __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(d->log.agents.request_groom(d->log.agents.ctx, at.eb), 0);
  ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE) > reclaimed; },
                       std::chrono::seconds(60)))
      << "EB " << at.eb << " was not reclaimed\n" << rig.log();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("groomed EB %u: %u valid units in %.1f ms\n", unsigned(at.eb), valid, ms);
  EXPECT_GT(valid, units / 2);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "live" : "after a clean detach and attach");
    uint64_t bad = 0;
    for (uint64_t l = kBase; l < kBase + total; l += kChunk) {
      ASSERT_EQ(rig.read(l, kChunk, buf.data()), 0);
      for (uint32_t i = 0; i < kChunk; i++) {
        const std::vector<uint8_t> got(buf.begin() + size_t(i) * crash::kSectorBytes,
                                       buf.begin() + size_t(i + 1) * crash::kSectorBytes);
        if (what(got, l + i) != 'A' && bad++ < 4) ADD_FAILURE() << "sector " << l + i << " reads " << what(got, l + i);
      }
    }
    EXPECT_EQ(bad, 0u);
    if (round == 0) {
      ASSERT_EQ(rig.detach(), 0) << rig.log();
      ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    }
  }
}

// Right after a format, the log's first EB holds the latest EB note of
// every EB not opened since, the only record of their erase counts. No
// note leaves its unit valid and no forward map names them, so the
// groomer may reclaim that EB as empty; the notes must still be on the
// media afterwards: a forced rescan finds a note for each of those EBs
// again, none of them in the reclaimed EB.
TEST(GroomNotes, TheEbHoldingTheFormatsNotesIsGroomedAndTheNotesKept) {
  attached_card c("groom-notes");
  ASSERT_NO_FATAL_FAILURE(c.up());
  crash::driver_rig &rig = c.rig;
  qor_device *d = c.d;
  qor_log_lebs *l = &d->log.lebs;
  const uint64_t stride = d->log.stride;
  auto note_eb = [&](uint32_t leb) -> uint32_t {
    const uint64_t pos = __atomic_load_n(&l->lebs[leb].eb_note_pos, __ATOMIC_ACQUIRE);
    return pos == ~0ull || pos < 16 ? ~0u : uint32_t((pos - 16) / stride);
  };
  std::vector<uint32_t> per_eb(l->eb_span, 0);
  for (uint32_t leb = 0; leb < l->eb_span; leb++)
    if (note_eb(leb) < l->eb_span) per_eb[note_eb(leb)]++;
  const uint16_t eb = uint16_t(std::max_element(per_eb.begin(), per_eb.end()) - per_eb.begin());
  std::vector<uint32_t> noted;
  for (uint32_t leb = 0; leb < l->eb_span; leb++)
    if (note_eb(leb) == eb) noted.push_back(leb);
  ASSERT_GT(noted.size(), 8u) << "no EB holds the format's notes";
  // Some user data beside them, written before the groom.
  std::vector<uint8_t> buf(size_t(64) * crash::kSectorBytes);
  for (uint32_t i = 0; i < 64; i++) {
    auto s = sector_of('A', i);
    std::memcpy(buf.data() + size_t(i) * crash::kSectorBytes, s.data(), s.size());
  }
  ASSERT_EQ(rig.write(0, 64, buf.data()), 0);

  qor_groomer *g = c.groomer();
  ASSERT_NE(g, nullptr);
  const uint64_t reclaimed = __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE);
  const uint64_t failed = __atomic_load_n(&g->lebs_failed, __ATOMIC_ACQUIRE);
  ASSERT_EQ(d->log.agents.request_groom(d->log.agents.ctx, eb), 0);
  ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&g->lebs_reclaimed, __ATOMIC_ACQUIRE) > reclaimed ||
                                    __atomic_load_n(&g->lebs_failed, __ATOMIC_ACQUIRE) > failed; },
                       std::chrono::seconds(30)))
      << "EB " << eb << " was neither reclaimed nor failed\n" << rig.log();
  EXPECT_EQ(__atomic_load_n(&g->lebs_failed, __ATOMIC_ACQUIRE), failed) << rig.log();
  EXPECT_NE(__atomic_load_n(&l->lebs[eb].proc_state, __ATOMIC_ACQUIRE), uint32_t(QOR_LEB_PROC_DATA_INTEGRITY_FAIL));
  for (uint32_t leb : noted) EXPECT_NE(note_eb(leb), eb) << "the note of EB " << leb << " still counts in EB " << eb;

  ASSERT_EQ(rig.detach(), 0) << rig.log();
  ASSERT_EQ(rig.attach(QOR_ATTACH_FORCE_RESCAN), 0) << rig.attach_log();
  d = rig.device();
  l = &d->log.lebs;
  uint32_t checked = 0;
  for (uint32_t leb : noted) {
    if (leb == eb) continue;
    const uint32_t at = note_eb(leb);
    // An EB opened since carries its opener instead of a note.
    if (__atomic_load_n(&l->lebs[leb].func_state, __ATOMIC_ACQUIRE) != uint32_t(QOR_LEB_FUNC_ERASED)) continue;
    EXPECT_LT(at, l->eb_span) << "EB " << leb << " has no note on the media after the rescan";
    EXPECT_NE(at, eb) << "EB " << leb;
    checked++;
  }
  EXPECT_GT(checked, 8u) << "too few EBs left unopened to tell";
  for (uint32_t i = 0; i < 64; i++) {
    std::vector<uint8_t> got(crash::kSectorBytes);
    ASSERT_EQ(rig.read(i, 1, got.data()), 0);
    EXPECT_EQ(what(got, i), 'A') << "sector " << i;
  }
}

// Read defragmentation is inactive: an attach starts the groomer's
// threads and none of the defragger's, and attach and detach succeed.
TEST(InactiveDefrag, AttachAndDetachStartNoDefragThreads) {
  attached_card c("groom-defrag");
  ASSERT_NO_FATAL_FAILURE(c.up());
  crash::driver_rig &rig = c.rig;
  static char names[256][PLATFORM_THREAD_NAME_MAX + 1];
  const int n = std::min(platform_thread_list(names, 256), 256);
  bool groomer = false;
  for (int i = 0; i < n; i++) {
    const std::string name = names[i];
    groomer = groomer || name.find("-groom0") != std::string::npos;
    EXPECT_EQ(name.find("defragger"), std::string::npos) << name;
    EXPECT_EQ(name.find("-dselect"), std::string::npos) << name;
  }
  EXPECT_TRUE(groomer) << "the groomer thread is not among the " << n << " threads";
  EXPECT_EQ(rig.detach(), 0) << rig.log();
  EXPECT_EQ(rig.attach(), 0) << rig.attach_log();
  EXPECT_EQ(rig.detach(), 0) << rig.log();
}

}  // namespace
