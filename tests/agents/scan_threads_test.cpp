// The scanner and the scan selector over a log on the fake pipeline, with
// a test clock and an error model of the media: per EB a bit-error count
// per read that grows with each pad's distance from its best equalization
// step, and pages that read uncorrectable. Cases: the selector's daily
// slots and own intervals, the scanner's decisions (errors, retention,
// clean), the tuning that finds each pad's best step, and the threads'
// start, work and bounded stop.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agents_fixture.h"
#include "kernel/agents/scanner/qor_scanner.h"
#include "platform/klog.h"

using namespace agentstest;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::ObjEnvironment);

constexpr uint64_t kDay = 86400;
constexpr uint64_t kDay0 = 20000 * kDay;  // midnight of the test clock's first day
constexpr uint32_t kBanks = 2, kPlanes = 2, kPads = 4, kPages = 8;
constexpr uint32_t kBitsPerRead = 4096;

// The media's error model and the scanner's view of the card.
struct Media {
  std::atomic<uint64_t> now{kDay0};
  std::map<uint16_t, uint32_t> errors;         // bit errors per pad read at the best step
  std::set<std::pair<uint16_t, uint32_t>> bad; // (EB, page) uncorrectable
  int8_t best[QOR_SCAN_EQ_VALUES] = {};        // best step per bank and pad
  qor_scan_eq current{};                       // the EB's stored values (one EB tuned at a time)
  bool eq = false;
  std::vector<qor_scan_eq> recorded;
  std::atomic<int> reads{0};
  // Extra bit errors of one chip in one read (EB, page, chip); pages that
  // read uncorrectable from their n-th read on (reads of a page counted
  // over its planes).
  std::function<uint32_t(uint16_t, uint32_t, uint32_t)> extra;
  std::map<std::pair<uint16_t, uint32_t>, int> bad_from;
  std::map<std::pair<uint16_t, uint32_t>, int> page_reads;
  // The pipeline's side of the marks: (EB, chip, level) in order, the pad
  // counters, the map's holds.
  std::vector<std::array<uint32_t, 3>> marks;
  uint8_t pad_counters[QOR_SCAN_MAX_BANKS][QOR_SCAN_PADS] = {};
  std::vector<int> holds;
  bool pipeline_marks = false;
  uint32_t die_limit = 0;
  // A read that hangs until released.
  std::mutex mu;
  std::condition_variable cv;
  bool hang = false, released = false;
  std::atomic<int> hung{0};

  qor_scan_io io() {
    qor_scan_io o{};
    o.ctx = this;
    o.banks = kBanks;
    o.planes = kPlanes;
    o.pads = kPads;
    o.pages = kPages;
    o.correction_threshold = 40;
    o.retention_error_limit = 100;
    o.rate_threshold[0] = 1000000;  // never: the model drives the flags by itself
    o.rate_threshold[1] = 1000000;
    o.eq_min = -4;
    o.eq_max = 4;
    o.now = [](void *c) -> uint64_t { return self(c)->now.load(); };
    o.read_plane = [](void *c, uint16_t eb, uint32_t page, uint32_t plane, const qor_scan_eq *eq,
                      qor_scan_stats *st) -> int { return self(c)->read(eb, page, plane, eq, st); };
    if (pipeline_marks) {
      o.die_error_limit = die_limit;
      o.header_pad = kPads - 1;
      o.mark_chip = [](void *c, uint16_t eb, uint32_t chip, uint8_t level) {
        Media *m = self(c);
        m->marks.push_back({eb, chip, level});
        const uint32_t bank = chip / (kPlanes * kPads), pad = chip % kPads;
        if (m->pad_counters[bank][pad] < 255) m->pad_counters[bank][pad]++;
      };
      o.take_pad_counters = [](void *c, uint8_t out[QOR_SCAN_MAX_BANKS][QOR_SCAN_PADS]) {
        std::memcpy(out, self(c)->pad_counters, sizeof(self(c)->pad_counters));
        std::memset(self(c)->pad_counters, 0, sizeof(self(c)->pad_counters));
      };
      o.map_hold = [](void *c, int hold) { self(c)->holds.push_back(hold); };
    }
    if (eq) {
      o.eq_refresh = [](void *c, uint16_t, qor_scan_eq *out) -> int {
        std::memset(out, 0, sizeof(*out));
        return 0;
      };
      o.eq_record = [](void *c, uint16_t, const qor_scan_eq *v) {
        self(c)->recorded.push_back(*v);
        self(c)->current = *v;
      };
    }
    return o;
  }
  static Media *self(void *c) { return static_cast<Media *>(c); }

  int read(uint16_t eb, uint32_t page, uint32_t plane, const qor_scan_eq *eq, qor_scan_stats *st) {
    reads++;
    if (hang) {
      std::unique_lock<std::mutex> l(mu);
      hung++;
      cv.wait(l, [&] { return released; });
    }
    if (bad.count({eb, page})) return QOR_SCAN_UNCORRECTABLE;
    const int n = page_reads[{eb, page}]++;
    if (bad_from.count({eb, page}) && n >= bad_from[{eb, page}]) return QOR_SCAN_UNCORRECTABLE;
    const uint32_t bank = page % kBanks;
    const uint32_t base = errors.count(eb) ? errors[eb] : 0;
    for (uint32_t pad = 0; pad < kPads; pad++) {
      const uint32_t i = bank * QOR_SCAN_PADS + pad;
      const int v = eq ? eq->v[i] : current.v[i];
      const uint32_t chip = (bank * kPlanes + plane) * kPads + pad;
      const uint32_t e = base + 3u * uint32_t(std::abs(v - best[i])) + (extra ? extra(eb, page, chip) : 0);
      qor_scan_stats_charge(st, chip, kBitsPerRead, e);
    }
    return 0;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

struct ScanRig {
  GcLog g{16, 10};
  Media m;
  qor_scanner *sc = nullptr;
  explicit ScanRig(bool eq = false, bool install = true, bool marks = false, uint32_t die_limit = 0) {
    m.eq = eq;
    m.pipeline_marks = marks;
    m.die_limit = die_limit;
    io_ = m.io();
    g.gc->scanner = nullptr;  // the fixture's token: a real scanner comes here
    for (uint16_t eb = 1; eb <= 10; eb++) {
      g.rec(eb).func_state = QOR_LEB_FUNC_CLOSED;
      g.t.rows[eb].time_stamp = uint32_t(m.now.load());
    }
    if (install) {
      EXPECT_EQ(qor_scanner_install(g.gc, &io_, &sc), 0);
    }
  }
  ~ScanRig() {
    if (qor_scanner_of(g.gc)) qor_scanner_stop(g.gc);
  }
  qor_scan_io io_ = m.io();
  uint32_t proc(uint16_t eb) { return __atomic_load_n(&g.rec(eb).proc_state, __ATOMIC_ACQUIRE); }
  // Queues one EB for a scan and runs the queue.
  void scan(uint16_t eb) {
    ASSERT_EQ(qor_leb_request_scan(g.gc, eb, 0), 0);
    qor_scanner_run_queue(sc);
  }
};

// ---- the selector's slots ----

TEST(ScanSelector, EbsComeDueADayAfterTheirSlotOrAfterTheirOwnInterval) {
  // 16 EBs: EB e owns second e x 5,400 of each day.
  struct Case {
    const char *name;
    uint64_t scheduled;  // time the slots are set
    uint64_t now;        // time of the pass
    uint16_t eb;
    uint32_t interval;
    bool due;
  };
  const Case cases[] = {
      {"slot not yet reached today: yesterday's slot, one day less 2,400 s", kDay0 + 3000, kDay0 + 3000, 1, 0, false},
      {"a day and a second after yesterday's slot", kDay0 + 3000, kDay0 + 5401, 1, 0, true},
      {"exactly a day after the slot is not due", kDay0 + 5400, kDay0 + 5400 + kDay, 1, 0, false},
      {"scanned at its slot, due a day and a second later", kDay0 + 5400, kDay0 + 5401 + kDay, 1, 0, true},
      {"late in the day: today's slot, not due", kDay0 + 86399, kDay0 + 86399, 9, 0, false},
      {"own interval of an hour: due after an hour", kDay0 + 5400 * 2, kDay0 + 5400 * 2 + 3601, 2, 3600, true},
      {"own interval of an hour: not before", kDay0 + 5400 * 2, kDay0 + 5400 * 2 + 3600, 2, 3600, false},
  };
  for (const Case &c : cases) {
    ScanRig r;
    for (uint16_t eb = 1; eb <= 10; eb++) qor_scan_schedule_eb(r.sc, eb, c.scheduled);
    r.sc->interval[c.eb] = c.interval;
    qor_scan_selector_pass(r.sc, c.now);
    EXPECT_EQ(r.proc(c.eb) == QOR_LEB_PROC_PENDING_NORMAL_SCAN, c.due) << c.name;
    EXPECT_EQ(r.sc->stats.selector_passes, 1u) << c.name;
  }
}

TEST(ScanSelector, PassesOverLebsThatAreBusyUnusableOrNotWritten) {
  ScanRig r;
  for (uint16_t eb = 1; eb <= 10; eb++) qor_scan_schedule_eb(r.sc, eb, kDay0);
  r.g.set_proc(3, QOR_LEB_PROC_GROOM);
  r.g.set_proc(4, QOR_LEB_PROC_DATA_INTEGRITY_FAIL);
  r.g.world.status[5] = 2;
  r.g.rec(6).func_state = QOR_LEB_FUNC_ERASED;
  r.g.rec(7).func_state = QOR_LEB_FUNC_WRITING;
  qor_scan_selector_pass(r.sc, kDay0 + 3 * kDay);
  EXPECT_EQ(r.g.queue(QOR_GC_Q_NORMAL_SCAN), (std::vector<uint16_t>{1, 2, 7, 8, 9, 10}));
  EXPECT_GT(r.g.world.scanner_wakes.load(), 0);
  // Scanning disabled: nothing more is queued.
  r.g.gc->scanner_enabled = 0;
  r.g.set_proc(3, QOR_LEB_PROC_NORMAL);
  qor_scan_selector_pass(r.sc, kDay0 + 4 * kDay);
  EXPECT_EQ(r.proc(3), QOR_LEB_PROC_NORMAL);
}

// ---- the scanner's decisions ----

TEST(Scanner, DecidesByErrorsAndRetention) {
  // Retention: interval 8,640,000 s, kept while 8,640,000 - (age + 86,400) > 7,775,999.
  struct Case {
    const char *name;
    uint32_t func;
    int64_t age;          // now - the opener's time stamp
    bool uncorrectable;   // one page reads uncorrectable
    uint32_t bank_errors; // largest per-bank error word
    uint32_t want_proc;
    uint32_t want_reason;
  };
  const Case cases[] = {
      {"clean and young: the scan ends", QOR_LEB_FUNC_CLOSED, 1000, false, 0, QOR_LEB_PROC_NORMAL, 0},
      {"retention boundary: kept", QOR_LEB_FUNC_CLOSED, 777600, false, 0, QOR_LEB_PROC_NORMAL, 0},
      {"one second older: retention groom", QOR_LEB_FUNC_CLOSED, 777601, false, 0, QOR_LEB_PROC_PENDING_NORMAL_GROOM,
       QOR_GROOM_REASON_SCANNER},
      {"a written-to LEB is never groomed for retention", QOR_LEB_FUNC_WRITING, 5000000, false, 0, QOR_LEB_PROC_NORMAL,
       0},
      {"opener from the future: retention groom", QOR_LEB_FUNC_CLOSED, -10, false, 0,
       QOR_LEB_PROC_PENDING_NORMAL_GROOM, QOR_GROOM_REASON_SCANNER},
      {"bank errors over the limit: retention groom", QOR_LEB_FUNC_CLOSED, 1000, false, 101,
       QOR_LEB_PROC_PENDING_NORMAL_GROOM, QOR_GROOM_REASON_SCANNER},
      {"uncorrectable page: urgent groom", QOR_LEB_FUNC_CLOSED, 1000, true, 0, QOR_LEB_PROC_PENDING_URGENT_GROOM, 0},
  };
  for (const Case &c : cases) {
    ScanRig r;
    const uint16_t eb = 4;
    r.g.rec(eb).func_state = c.func;
    r.g.t.rows[eb].time_stamp = uint32_t(int64_t(r.m.now.load()) - c.age);
    r.g.t.rows[eb].counters[3] = c.bank_errors;
    r.m.errors[eb] = 2;
    if (c.uncorrectable) r.m.bad.insert({eb, 5});
    r.scan(eb);
    EXPECT_EQ(r.proc(eb), c.want_proc) << c.name;
    if (c.want_reason) {
      EXPECT_EQ(r.g.gc->reason[eb], c.want_reason) << c.name;
    }
    const qor_scanner_stats &s = r.sc->stats;
    EXPECT_EQ(s.ebs_scanned, 1u) << c.name;
    EXPECT_EQ(s.grooms_errors, c.uncorrectable ? 1u : 0u) << c.name;
    EXPECT_EQ(s.grooms_retention, c.want_reason ? 1u : 0u) << c.name;
    EXPECT_EQ(s.uncorrectable, c.uncorrectable ? 1u : 0u) << c.name;
    EXPECT_EQ(s.tunings, 0u) << "no equalization: never tunes; " << c.name;
    // A clean pass reads every plane of every page, then each bank's first page again.
    if (!c.uncorrectable) {
      EXPECT_EQ(s.page_reads, uint64_t(kPages + kBanks) * kPlanes) << c.name;
    }
    EXPECT_EQ(qor_scanner_active_eb(r.g.gc), QOR_LEB_NONE) << c.name;
    // The scan gave the EB a fresh slot.
    EXPECT_EQ(r.sc->slot_time[eb], qor_scan_slot_time(eb, r.sc->span, r.m.now.load())) << c.name;
  }
}

TEST(Scanner, ChargesEachDieAndCountsThePassTotals) {
  ScanRig r;
  r.m.errors[2] = 5;
  r.scan(2);
  const qor_scanner_stats &s = r.sc->stats;
  // 8 pages + 2 header pages are charged only for the full pass (the header reads use their own statistics).
  const uint64_t reads_per_die = kPages / kBanks;
  for (uint32_t die = 0; die < kBanks * kPlanes * kPads; die++) {
    EXPECT_EQ(s.die_bits[die], reads_per_die * kBitsPerRead) << die;
    EXPECT_EQ(s.die_errors[die], reads_per_die * 5) << die;
  }
  EXPECT_EQ(s.bits, uint64_t(kPages) * kPlanes * kPads * kBitsPerRead);
  EXPECT_EQ(s.errors, uint64_t(kPages) * kPlanes * kPads * 5);
}

// ---- worn dies and degraded pads ----

// Chips of the fake: (bank x 2 + plane) x 4 + pad; pad 3 is each bank's header pad.
constexpr uint32_t chip_of(uint32_t bank, uint32_t plane, uint32_t pad) { return (bank * kPlanes + plane) * kPads + pad; }

TEST(ScanMarks, ADieAtTheErrorLimitIsMarkedInEveryEbOnce) {
  // Die (bank 0, plane 1, pad 1) has 10 errors more in each of its 4 reads of a pass: 40 per pass.
  const uint32_t die = chip_of(0, 1, 1);
  ScanRig r(false, true, true, 40);
  r.m.extra = [die](uint16_t, uint32_t, uint32_t chip) { return chip == die ? 10u : 0u; };
  r.scan(2);
  EXPECT_EQ(r.sc->stats.dies_worn, 1u);
  std::set<uint32_t> ebs;
  for (const auto &m : r.m.marks) {
    EXPECT_EQ(m[1], die);
    EXPECT_EQ(m[2], QOR_SCAN_CHIP_DEGRADED);
    ebs.insert(m[0]);
  }
  EXPECT_EQ(ebs.size(), r.sc->span) << "every EB of the pipeline, once each";
  EXPECT_EQ(r.m.marks.size(), r.sc->span);
  // The marks made the pad suspect (16 per EB / 2 planes): the sweep after the queue read its
  // bank's first page of every written EB, found nothing more, and held the map once.
  EXPECT_EQ(r.sc->stats.sweeps, 1u);
  EXPECT_EQ(r.sc->suspect[0], 1);
  EXPECT_EQ(r.m.holds, (std::vector<int>{1, 0}));
  // Marked once: the next pass adds errors but no marks.
  const size_t marks = r.m.marks.size();
  r.scan(3);
  EXPECT_EQ(r.m.marks.size(), marks);
  EXPECT_EQ(r.sc->stats.dies_worn, 1u);
  EXPECT_EQ(r.proc(2), QOR_LEB_PROC_NORMAL) << "a worn die alone does not groom";
}

TEST(ScanMarks, BelowTheLimitOrWithoutOneNothingIsMarked) {
  const uint32_t die = chip_of(1, 0, 2);
  for (uint32_t limit : {0u, 41u}) {
    ScanRig r(false, true, true, limit);
    r.m.extra = [die](uint16_t, uint32_t, uint32_t chip) { return chip == die ? 10u : 0u; };
    r.scan(2);
    EXPECT_EQ(r.sc->stats.dies_worn, 0u) << limit;
    EXPECT_TRUE(r.m.marks.empty()) << limit;
    EXPECT_EQ(r.sc->stats.sweeps, 0u) << limit;
  }
}

TEST(ScanMarks, ABurstOnOneDieMarksItDegradedAndGroomsTheEb) {
  // 9 errors on one of its 4 reads: e = 9 >= 4 / 4 and 2 x 81 < 4 x 81.
  const uint32_t die = chip_of(1, 1, 0);
  ScanRig r(false, true, true);
  r.m.extra = [die](uint16_t, uint32_t page, uint32_t chip) { return chip == die && page == 3 ? 9u : 0u; };
  r.scan(4);
  ASSERT_EQ(r.m.marks.size(), 1u);
  EXPECT_EQ(r.m.marks[0], (std::array<uint32_t, 3>{4, die, QOR_SCAN_CHIP_DEGRADED}));
  EXPECT_EQ(r.proc(4), QOR_LEB_PROC_PENDING_URGENT_GROOM);
  EXPECT_EQ(r.sc->stats.grooms_errors, 1u);
}

TEST(ScanMarks, AHeaderPageThatFailsOnItsSecondReadMarksTheHeaderPad) {
  ScanRig r(false, true, true);
  r.m.bad_from[{5, 1}] = 2;  // bank 1's first page: read clean in the pass (2 planes), then uncorrectable
  r.scan(5);
  EXPECT_EQ(r.m.marks, (std::vector<std::array<uint32_t, 3>>{{5, chip_of(1, 0, 3), QOR_SCAN_CHIP_FAILED},
                                                             {5, chip_of(1, 1, 3), QOR_SCAN_CHIP_FAILED}}));
  EXPECT_EQ(r.sc->stats.header_pads, 1u);
  EXPECT_EQ(r.sc->stats.grooms_errors, 1u);
  EXPECT_EQ(r.proc(5), QOR_LEB_PROC_PENDING_URGENT_GROOM);
}

TEST(ScanMarks, TheSweepChecksASuspectBanksEbs) {
  struct Case {
    const char *name;
    uint8_t count;       // bank 1 pad 2's counter (2 planes)
    uint32_t want_banks; // suspect banks
  };
  const Case cases[] = {{"4 per plane: no sweep", 9, 0}, {"5 per plane: swept", 10, 1}};
  for (const Case &c : cases) {
    ScanRig r(false, true, true);
    r.g.rec(6).func_state = QOR_LEB_FUNC_ERASED;
    r.g.rec(8).func_state = QOR_LEB_FUNC_WRITING;
    r.g.rec(9).func_state = QOR_LEB_FUNC_UNKNOWN;
    r.m.bad.insert({7, 1});  // bank 1's first page of EB 7 reads uncorrectable
    r.m.pad_counters[1][2] = c.count;
    const int reads = r.m.reads.load();
    EXPECT_EQ(qor_scanner_sweep(r.sc), c.want_banks) << c.name;
    uint8_t zero[QOR_SCAN_MAX_BANKS][QOR_SCAN_PADS] = {};
    if (!c.want_banks) {
      EXPECT_EQ(r.m.reads.load(), reads) << c.name;
      EXPECT_TRUE(r.m.holds.empty()) << c.name;
      EXPECT_EQ(r.g.t.rows[6].flags & QOR_EB_ROW_NEEDS_ACTION, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(r.sc->suspect[1], 2) << c.name;
    EXPECT_EQ(r.m.holds, (std::vector<int>{1, 0})) << c.name;
    EXPECT_NE(r.g.t.rows[6].flags & QOR_EB_ROW_NEEDS_ACTION, 0u) << "an erased EB is only flagged; " << c.name;
    EXPECT_EQ(r.m.marks, (std::vector<std::array<uint32_t, 3>>{{7, chip_of(1, 0, 3), QOR_SCAN_CHIP_FAILED},
                                                               {7, chip_of(1, 1, 3), QOR_SCAN_CHIP_FAILED}}))
        << c.name;
    // Page 1 of every written EB in the log's range, per plane: EB 7 stops at its first plane.
    std::set<uint16_t> read_ebs;
    for (const auto &pr : r.m.page_reads) {
      EXPECT_EQ(pr.first.second, 1u) << c.name;
      read_ebs.insert(pr.first.first);
    }
    EXPECT_EQ(read_ebs.count(6) + read_ebs.count(9) + read_ebs.count(7), 0u) << "erased, unknown, failed: " << c.name;
    EXPECT_EQ(read_ebs.count(8), 1u) << "a WRITING EB is read; " << c.name;
    EXPECT_EQ(std::memcmp(r.m.pad_counters, zero, sizeof zero), 0) << "counters taken again after the bank; " << c.name;
  }
}

// ---- tuning ----

TEST(ScanTuning, HighCorrectionsTuneEveryPadToItsBestStep) {
  ScanRig r(true);
  const uint16_t eb = 3;
  // Bank 0 pads want +2, +1, 0, -3; bank 1 pads want -1, +4 (the bound), 0, +1.
  const int8_t want[kBanks][kPads] = {{2, 1, 0, -3}, {-1, 4, 0, 1}};
  for (uint32_t b = 0; b < kBanks; b++)
    for (uint32_t p = 0; p < kPads; p++) r.m.best[b * QOR_SCAN_PADS + p] = want[b][p];
  r.m.errors[eb] = 20;  // 20 >= 40 / 2: the EB is suspect
  r.scan(eb);
  const qor_scanner_stats &s = r.sc->stats;
  EXPECT_EQ(s.tunings, 1u);
  ASSERT_EQ(r.m.recorded.size(), 1u);
  for (uint32_t b = 0; b < kBanks; b++)
    for (uint32_t p = 0; p < kPads; p++)
      EXPECT_EQ(r.m.recorded[0].v[b * QOR_SCAN_PADS + p], want[b][p]) << "bank " << b << " pad " << p;
  EXPECT_GT(s.tuning_passes, 3u);
  EXPECT_EQ(s.uncorrectable_after_refresh, 0u);
  EXPECT_EQ(r.proc(eb), QOR_LEB_PROC_NORMAL);
}

TEST(ScanTuning, TriggersOnlyForSuspectEbsAndStopsAtAnUncorrectableRefresh) {
  {
    ScanRig r(true);
    r.m.errors[3] = 19;  // below half the threshold
    r.scan(3);
    EXPECT_EQ(r.sc->stats.tunings, 0u);
    EXPECT_TRUE(r.m.recorded.empty());
  }
  {
    ScanRig r(true);
    r.m.bad.insert({3, 0});
    r.scan(3);
    EXPECT_EQ(r.sc->stats.tunings, 1u);
    EXPECT_EQ(r.sc->stats.uncorrectable_after_refresh, 1u);
    EXPECT_EQ(r.sc->stats.tuning_passes, 1u);
    EXPECT_TRUE(r.m.recorded.empty());
    EXPECT_EQ(r.proc(3), QOR_LEB_PROC_PENDING_URGENT_GROOM);
  }
}

// ---- the threads ----

template <class F> bool eventually(F f) {
  for (int i = 0; i < 500; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TEST(ScanThreads, ScanQueuedWorkWhenWokenAndStop) {
  ScanRig r(false, false);
  ASSERT_EQ(qor_scanner_start(r.g.gc, &r.io_), 0);
  ASSERT_EQ(qor_scan_selector_start(r.g.gc), 0);
  r.sc = qor_scanner_of(r.g.gc);
  ASSERT_EQ(qor_leb_request_scan(r.g.gc, 5, 1), 0);
  qor_scanner_wake(r.g.gc);
  EXPECT_TRUE(eventually([&] { return qor_scan_counter(&r.sc->stats.ebs_scanned) == 1; }));
  EXPECT_TRUE(eventually([&] { return r.proc(5) == QOR_LEB_PROC_NORMAL; }));
  EXPECT_EQ(qor_scanner_stop(r.g.gc), 0);
  EXPECT_EQ(qor_scanner_of(r.g.gc), nullptr);
}

TEST(ScanThreads, ALogThatQuiescesBeforeRunningEndsBothAtOnce) {
  ScanRig r(false, false);
  r.g.t.force_state(QOR_LOG_AGENTS_QUIESCING);
  ASSERT_EQ(qor_scanner_start(r.g.gc, &r.io_), 0);
  ASSERT_EQ(qor_scan_selector_start(r.g.gc), 0);
  qor_scanner *sc = qor_scanner_of(r.g.gc);
  EXPECT_TRUE(eventually([&] {
    return (__atomic_load_n(&sc->t.control, __ATOMIC_ACQUIRE) & QOR_SCAN_EXITED) &&
           (__atomic_load_n(&sc->selector->t.control, __ATOMIC_ACQUIRE) & QOR_SCAN_EXITED);
  }));
  EXPECT_EQ(qor_scanner_stop(r.g.gc), 0);
}

TEST(ScanThreads, AHungReadDoesNotHangTheStop) {
  ScanRig r(false, false);
  r.m.hang = true;
  r.io_.stop_wait_us = 200000;
  r.io_.release = [](void *c) { Media::self(c)->hung += 1000; };
  ASSERT_EQ(qor_scanner_start(r.g.gc, &r.io_), 0);
  ASSERT_EQ(qor_leb_request_scan(r.g.gc, 5, 1), 0);
  qor_scanner_wake(r.g.gc);
  ASSERT_TRUE(eventually([&] { return r.m.hung.load() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(qor_scanner_stop(r.g.gc), -ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(qor_scanner_of(r.g.gc), nullptr);
  // The read comes back: the thread ends and frees what it held.
  r.m.release();
  EXPECT_TRUE(eventually([&] { return r.m.hung.load() >= 1000; }));
}

} // namespace
