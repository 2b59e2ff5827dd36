// The end of the log torn by a power loss, judged entry by entry: one
// record of 2,048 sectors spread over several log pages, the media rebuilt
// from the card's NAND journal cut inside each of its pages, and every
// sector of the record read after a rescan. An entry is kept exactly when
// all of its bytes lie on pages complete at the cut; the others read the
// data before the record; nothing reads garbage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "crash_campaign.h"
#include "crash_driver.h"
#include "crash_maps.h"
#include "crash_sector.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/log/qor_log.h"
#include "temp_root.h"

namespace crash {
namespace {

constexpr uint32_t kRun = 19;
constexpr uint64_t kOld = 1, kNew = 2, kAfter = 3;
constexpr uint32_t kSectors = 2048;  // the new data: appends of the largest size

// Where the log lays its entries out.
struct layout {
  uint32_t opener_area = 0, unit_size = 0, stride = 0, page_bytes = 0;
};

// One entry of the record: its EB and the log pages of its first and last
// byte.
struct entry_place {
  uint16_t eb = 0;
  uint32_t first_page = 0, last_page = 0;
};

// A row: one log page of one EB. The log's pages run across the banks: log
// page n of an EB is NAND page n / banks of bank n % banks, every pad of
// that bank.
struct row_key {
  uint32_t block, page;
  auto operator<=>(const row_key &) const = default;
};

void fill(std::vector<uint8_t> *buf, uint64_t lba, uint32_t count, uint64_t gen) {
  buf->resize(size_t(count) * kSectorBytes);
  for (uint32_t s = 0; s < count; s++) fill_sector(buf->data() + size_t(s) * kSectorBytes, kRun, lba + s, gen);
}

// The generation each sector of the record reads (0 for a sector that is
// not a valid sector of its own LBA, with the reason in *why).
std::vector<uint64_t> read_record(driver_rig &rig, uint32_t chunk, std::string *why) {
  std::vector<uint64_t> gens(kSectors, 0);
  std::vector<uint8_t> buf(size_t(chunk) * kSectorBytes);
  for (uint32_t at = 0; at < kSectors; at += chunk) {
    const uint32_t n = std::min(chunk, kSectors - at);
    const int rc = rig.read(at, n, buf.data());
    if (rc != 0) {
      *why += "read at " + std::to_string(at) + ": " + std::to_string(rc) + "\n";
      continue;
    }
    for (uint32_t s = 0; s < n; s++) {
      const sector_view v = classify(buf.data() + size_t(s) * kSectorBytes, kRun);
      if (v.kind == sector_view::valid && v.lba == at + s && (v.gen == kOld || v.gen == kNew || v.gen == kAfter))
        gens[at + s] = v.gen;
      else if (why->size() < 2000) *why += "LBA " + std::to_string(at + s) + " reads " + describe(v) + "\n";
    }
  }
  return gens;
}

// The place of every entry of the record, from the range tree of an attach
// of the whole record.
bool entry_places(const map_snapshot &m, const layout &ly, std::vector<entry_place> *out, std::string *why) {
  out->assign(kSectors, {});
  std::vector<bool> seen(kSectors, false);
  for (const map_extent &e : m.extents) {
    for (uint64_t i = 0; i < e.length; i++) {
      const uint64_t lba = e.lba + i;
      if (lba >= kSectors) continue;
      const uint64_t a = e.addr + i - 16;
      const uint32_t unit = uint32_t(a % ly.stride);
      const uint32_t first = ly.opener_area + unit * ly.unit_size;
      (*out)[lba] = {uint16_t(a / ly.stride), first / ly.page_bytes, (first + ly.unit_size - 1) / ly.page_bytes};
      seen[lba] = true;
    }
  }
  for (uint32_t l = 0; l < kSectors; l++)
    if (!seen[l]) {
      *why = "LBA " + std::to_string(l) + " is not mapped after the whole record";
      return false;
    }
  return true;
}

struct cut {
  size_t prefix;  // journal records on the media, the last one possibly torn
  bool torn;
  uint8_t tear;
  const char *how;
  bool parity = false;  // the last record is the row's parity pad: its data pads are whole
};

TEST(TornTail, EveryEntryOfTheLastRecordIsKeptExactlyWhenItsPagesAreWhole) {
  rux_test::temp_root root("torn-tail");
  run_record r;
  r.dir = root.path("/card");
  r.run = kRun;
  size_t mark = 0, flushed = 0;
  uint32_t chunk = 0;
  layout ly;
  {
    driver_rig rig;
    std::string err;
    ASSERT_TRUE(rig.start(r.dir, &err)) << err;
    ASSERT_EQ(rig.format(), 0) << rig.log();
    ASSERT_EQ(rig.attach(), 0) << rig.attach_log();
    qor_device *d = rig.device();
    ASSERT_NE(d, nullptr);
    chunk = uint32_t(std::min<uint64_t>({kqor_bio_max_sectors(d), kqor_bio_read_max_sectors(d), 256}));
    ASSERT_GT(chunk, 0u);
    std::vector<uint8_t> buf;
    for (uint32_t at = 0; at < kSectors; at += chunk) {
      const uint32_t n = std::min(chunk, kSectors - at);
      fill(&buf, at, n, kOld);
      ASSERT_EQ(rig.write(at, n, buf.data()), 0);
    }
    ASSERT_EQ(rig.flush(), 0);
    ly.opener_area = d->log.lebs.layout.opener_area;
    ly.unit_size = d->log.lebs.layout.unit_size;
    ly.stride = d->log.stride;
    ly.page_bytes = rig.pipeline()->reqs.geo.page_bytes;
    ASSERT_GT(ly.page_bytes, 0u);
    ASSERT_GT(ly.unit_size, 0u);
    mark = rig.journal_size();
    for (uint32_t at = 0; at < kSectors; at += chunk) {
      const uint32_t n = std::min(chunk, kSectors - at);
      fill(&buf, at, n, kNew);
      ASSERT_EQ(rig.write(at, n, buf.data()), 0);
    }
    ASSERT_EQ(rig.flush(), 0);
    flushed = rig.journal_size();
    r.geometry = rig.array().geometry();
    r.journal = rig.array().journal();
    rig.stop();
  }
  ASSERT_GT(flushed, mark);

  // The rows the record's programs filled, in the order they began.
  std::vector<row_key> rows;
  // A row's parity pad (the bank's last pad) is programmed after its data
  // pads and carries none of the record's bytes: it is kept apart.
  std::map<row_key, std::vector<size_t>> programs;  // row -> its data pads' program records
  std::map<row_key, size_t> parity;                 // row -> its parity pad's program record
  for (size_t i = mark; i < flushed; i++) {
    const cardsim::NandJournalRecord &rec = r.journal[i];
    if (rec.kind != cardsim::NandJournalRecord::program) continue;
    const row_key k{rec.block, rec.page * r.geometry.banks + rec.bank};
    if (rec.pad + 1 == r.geometry.pads) {
      parity[k] = i;
      continue;
    }
    if (!programs.count(k)) rows.push_back(k);
    programs[k].push_back(i);
  }
  ASSERT_GE(rows.size(), 4u) << "the record should fill several pages";

  // Where each entry of the record lies, from an attach of the whole record.
  std::vector<entry_place> places;
  {
    crash_point whole;
    whole.prefix = flushed;
    std::string err;
    ASSERT_TRUE(rebuild_media(r, whole, root.path("/cut"), &err)) << err;
    driver_rig rig;
    ASSERT_TRUE(rig.start(root.path("/cut"), &err)) << err;
    map_watch watch;
    ASSERT_EQ(rig.attach(QOR_ATTACH_FORCE_RESCAN), 0) << rig.attach_log();
    const std::vector<map_snapshot> maps = watch.take();
    ASSERT_EQ(maps.size(), 1u);
    ASSERT_TRUE(entry_places(maps[0], ly, &places, &err)) << err;
    std::string why;
    const std::vector<uint64_t> gens = read_record(rig, chunk, &why);
    EXPECT_TRUE(why.empty()) << why;
    EXPECT_EQ(std::count(gens.begin(), gens.end(), kNew), long(kSectors)) << "the whole record reads new";
  }
  std::map<uint16_t, uint32_t> first_lba_of_eb;
  for (uint32_t l = 0; l < kSectors; l++)
    if (!first_lba_of_eb.count(places[l].eb)) first_lba_of_eb[places[l].eb] = l;
  // The entries are laid out in LBA order: each EB's entries one stretch.
  for (uint32_t l = 1; l < kSectors; l++)
    ASSERT_TRUE(places[l].eb != places[l - 1].eb || places[l].first_page >= places[l - 1].first_page) << l;

  // Cuts inside each row of the record, the tears of the crash program in
  // turn: its first program torn, a middle program whole with the rest of
  // the row never programmed, its last data pad's program whole, that one
  // torn, and the parity pad's program after it torn (the data whole).
  std::vector<cut> cuts;
  uint8_t tear = 0;
  const size_t step = rows.size() > 8 ? rows.size() / 8 : 1;
  for (size_t ri = 0; ri < rows.size(); ri++) {
    if (ri % step != 0 && ri + 1 != rows.size()) continue;
    const std::vector<size_t> &p = programs[rows[ri]];
    cuts.push_back({p.front() + 1, true, uint8_t(tear++ % kTearKinds), "first program torn"});
    if (p.size() > 2) cuts.push_back({p[p.size() / 2] + 1, false, 0, "middle program, rest never programmed"});
    cuts.push_back({p.back() + 1, false, 0, "last program whole"});
    cuts.push_back({p.back() + 1, true, uint8_t(tear++ % kTearKinds), "last program torn"});
    if (parity.count(rows[ri]))
      cuts.push_back({parity[rows[ri]] + 1, true, uint8_t(tear++ % kTearKinds), "parity pad torn", true});
  }

  size_t judged = 0, kept_some = 0, dropped_some = 0;
  for (const cut &c : cuts) {
    const cardsim::NandJournalRecord &last = r.journal[c.prefix - 1];
    const row_key lk{last.block, last.page * r.geometry.banks + last.bank};
    // The row of the last record is complete when none of its programs is
    // left and the last one is whole.
    const std::vector<size_t> &lp = programs[lk];
    const bool complete = c.parity || (!c.torn && c.prefix - 1 == lp.back());
    const std::string what = std::string(c.how) + " at record " + std::to_string(c.prefix - 1) + " (EB " +
                             std::to_string(lk.block) + ", page " + std::to_string(lk.page) + ")";
    crash_point cp;
    cp.prefix = c.prefix;
    cp.torn = c.torn;
    cp.tear = c.tear;
    std::string err;
    ASSERT_TRUE(rebuild_media(r, cp, root.path("/cut"), &err)) << what << ": " << err;
    driver_rig rig;
    ASSERT_TRUE(rig.start(root.path("/cut"), &err)) << what << ": " << err;
    ASSERT_EQ(rig.attach(), 0) << what << "\n" << rig.attach_log();
    std::string why;
    const std::vector<uint64_t> gens = read_record(rig, chunk, &why);
    EXPECT_TRUE(why.empty()) << what << ":\n" << why;
    // An entry is whole when every byte of it lies on complete pages: pages
    // before the cut row in its EB, the cut row itself when complete, and
    // every page of an EB the record had left before the cut.
    const auto it = first_lba_of_eb.find(uint16_t(lk.block));
    const uint32_t cut_eb_first = it == first_lba_of_eb.end() ? kSectors : it->second;
    size_t kept = 0, mismatches = 0;
    for (uint32_t l = 0; l < kSectors; l++) {
      const entry_place &e = places[l];
      bool whole;
      if (e.eb == lk.block) whole = e.last_page < lk.page || (complete && e.last_page == lk.page);
      else whole = l < cut_eb_first;
      if (whole) kept++;
      if (gens[l] != (whole ? kNew : kOld) && mismatches++ < 5)
        ADD_FAILURE() << what << ": LBA " << l << " (EB " << e.eb << ", pages " << e.first_page << "-"
                      << e.last_page << ") reads generation " << gens[l] << ", its entry is "
                      << (whole ? "whole" : "not whole");
    }
    // Nothing after the first dropped entry is replayed.
    const auto first_old = std::find(gens.begin(), gens.end(), kOld);
    EXPECT_EQ(std::find(first_old, gens.end(), kNew), gens.end()) << what;
    // The log goes on behind the torn end: new data over the first dropped
    // entries survives a clean detach and attach, and the rest reads as the
    // recovery settled it.
    if (kept < kSectors) {
      const uint32_t at = uint32_t(first_old - gens.begin()), n = std::min(chunk, kSectors - at);
      std::vector<uint8_t> buf;
      fill(&buf, at, n, kAfter);
      ASSERT_EQ(rig.write(at, n, buf.data()), 0) << what;
      ASSERT_EQ(rig.flush(), 0) << what;
      ASSERT_EQ(rig.detach(), 0) << what;
      ASSERT_EQ(rig.attach(), 0) << what << "\n" << rig.attach_log();
      std::vector<uint64_t> want = gens;
      std::fill(want.begin() + at, want.begin() + at + n, kAfter);
      std::string why2;
      EXPECT_EQ(read_record(rig, chunk, &why2), want) << what << ": after writing on and a clean restart\n" << why2;
    }
    if (kept) kept_some++;
    if (kept < kSectors) dropped_some++;
    judged++;
  }
  std::cout << "torn tails: " << judged << " cuts over " << rows.size() << " pages of " << ly.page_bytes
            << " bytes (" << kept_some << " kept entries of the record, " << dropped_some << " dropped some)\n";
  EXPECT_GT(kept_some, 0u);
  EXPECT_GT(dropped_some, 0u);
}

}  // namespace
}  // namespace crash
