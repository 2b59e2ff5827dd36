// The log's information nodes through the information control record: the
// tree a published device gets, its texts (the record ends a text without
// its last line end), the scanner's nodes, the groomer's set checks reached
// through the published path, the request counters and their intervals,
// and teardown leaving nothing behind.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../agents/agents_fixture.h"
#include "../agents/info_request.h"
#include "abi/control/config.h"
#include "kernel/agents/loginfo/qor_log_info_nodes.h"
#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/core/kqor_info.h"
#include "kernel/log/vbm/qor_vbm.h"
#include "platform/klog.h"

namespace {

using namespace agentstest;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::ObjEnvironment);

// Answers success and charges die 0 with 800 bits and 3 errors per call without touching any
// media, so the scanner totals follow from the number of calls: three calls give 2400 bits and 9
// errors.
int read_plane(void *, uint16_t, uint32_t, uint32_t, const qor_scan_eq *, qor_scan_stats *st) {
  qor_scan_stats_charge(st, 0, 800, 3);
  return 0;
}

// The source handed to setup points into this object (the discard counters, the enable word, and
// the rig itself as ctx), so a Rig must stay at one address and outlive its nodes. The constructor
// uses EXPECT because gtest's ASSERT macros cannot be used in one.
struct Rig {
  GcLog gl{16, 10};
  // Two groups of four counters. The 99s at indexes 3 and 7 sit where the request texts print 0,
  // so a text that passed them through would fail the comparison.
  uint64_t counters[8] = {11, 2, 4096, 99, 5, 1, 8192, 99};
  uint64_t discards = 7, discard_sectors = 56;
  uint32_t enable = 1;
  qor_log_info_nodes *nodes = nullptr;
  explicit Rig(qor_vbm *vbm = nullptr) {
    // The root may already stand from an earlier rig in the same process. The destructor leaves it
    // in place, so it is created on first need and then shared.
    if (!kqor_info_get_root()) {
      EXPECT_EQ(kqor_info_create_root(), 0);
    }
    EXPECT_EQ(qor_log_info_module_init(), 0);
    gl.gc->scanner = nullptr;
    qor_scan_io io{};
    io.banks = 1;
    io.planes = 1;
    io.pads = 2;
    io.pages = 3;
    io.read_plane = read_plane;
    io.now = [](void *) -> uint64_t { return 100; };  // the openers are 100 s old
    io.rate_threshold[0] = io.rate_threshold[1] = 1000000;
    EXPECT_EQ(qor_scanner_install(gl.gc, &io, nullptr), 0);
    qor_groomer_io gio{};
    EXPECT_EQ(qor_groomer_start(gl.gc, 0, &gio, nullptr), 0);
    qor_log_info_source src{};
    src.device_name = "qorhvl0";
    src.data_device = "wyc0";
    src.log = gl.log();
    src.gc = gl.gc;
    src.discard_count = &discards;
    src.discard_sectors = &discard_sectors;
    src.enable_discard = &enable;
    src.ctx = this;
    // Copies 64 bytes, eight counters of eight bytes, at the time of the call, so a test that
    // changes the counters sees the new values at its next read.
    src.request_counters = [](void *c, uint64_t out[8]) { std::memcpy(out, static_cast<Rig *>(c)->counters, 64); };
    src.vbm = vbm;
    EXPECT_EQ(qor_log_info_setup(&src, &nodes), 0);
  }
  // Undoes the constructor in reverse: the nodes go first, since they reach the groomer, the
  // scanner and this object's fields, and the module goes last. A test may have torn the nodes
  // down itself, so this can be the second call on the same pointer.
  ~Rig() {
    qor_log_info_teardown(&nodes);
    qor_groomer_stop(gl.gc, 0);
    qor_scanner_stop(gl.gc);
    qor_log_info_module_exit();
  }
  infotest::info_dir dir{"norwyn.qor.qorhvl0."};
  int rw(const std::string &node, uint32_t type, uint32_t flags, uint64_t value, uint64_t *out) {
    return dir.rw(node, type, flags, value, out);
  }
  uint64_t read(const std::string &node, uint32_t type) { return dir.read(node, type); }
  std::string text(const std::string &node, uint32_t type = KQOR_INFO_SHOW) { return dir.text(node, type); }
};

TEST(LogInfoNodes, DeviceTextsAndCounters) {
  Rig rig;
  qor_log_lebs *l = &rig.gl.log()->lebs;
  EXPECT_EQ(rig.text("data.used_lebs"), std::to_string(qor_log_used_lebs(l)));
  EXPECT_EQ(rig.text("data.free_lebs"), std::to_string(l->erased_count));
  EXPECT_EQ(rig.text("data.total_lebs"), std::to_string(qor_log_used_lebs(l) + l->erased_count));
  const qor_log_layout *ly = &l->layout;
  EXPECT_EQ(rig.text("data.stats_static"), std::to_string(ly->unit_size) + " " + std::to_string(ly->sector_size) +
                                               " " + std::to_string(ly->unit_size - ly->sector_size));
  EXPECT_EQ(rig.text("data.leb_stats_hdr"), "");
  EXPECT_EQ(rig.text("data_device"), "wyc0");
  EXPECT_EQ(rig.text("discard.phys_usage"), "Unknown");
  EXPECT_EQ(rig.read("discard.count", KQOR_INFO_U64), 7u);
  EXPECT_EQ(rig.read("discard.sectors", KQOR_INFO_U64), 56u);
  EXPECT_EQ(rig.read("discard.enable", KQOR_INFO_U32), 1u);
  // The two reserved columns are always 0.
  EXPECT_EQ(rig.text("request_stats"), "11 2 4096 0   5 1 8192 0");
  // The first interval read has no earlier one to subtract and equals the totals. Reading also
  // sets the base for the next: after 4 is added to counter 0 and 512 to counter 6 the text shows
  // just those amounts, and another read without changes shows zeros.
  EXPECT_EQ(rig.text("interval_request_stats"), "11 2 4096 0   5 1 8192 0");
  rig.counters[0] += 4;
  rig.counters[6] += 512;
  EXPECT_EQ(rig.text("interval_request_stats"), "4 0 0 0   0 0 512 0");
  EXPECT_EQ(rig.text("interval_request_stats"), "0 0 0 0   0 0 0 0");
  const std::string stats = rig.text("data.stats");
  EXPECT_EQ(stats.rfind("0.1 ", 0), 0u) << stats;
  EXPECT_NE(stats.find("\ngroomEB 65535 state "), std::string::npos) << stats;
}

TEST(LogInfoNodes, LebTablesListEveryEbAndTheLogOrder) {
  Rig rig;
  qor_log_lebs *l = &rig.gl.log()->lebs;
  const std::string by_eb = rig.text("data.leb_stats", KQOR_INFO_SEQ);
  // The record drops the last line end: rows = line ends + 1.
  size_t rows = 1;
  for (char c : by_eb) rows += c == '\n';
  EXPECT_EQ(rows, l->eb_count) << by_eb;
  const std::string by_seq = rig.text("data.leb_stats_by_seq", KQOR_INFO_SEQ);
  rows = 1;
  for (char c : by_seq) rows += c == '\n';
  EXPECT_EQ(rows, l->leb_count) << by_seq;
  // The first row of the log order is its head, index relative to the range.
  char first[64];
  snprintf(first, sizeof first, "0.1 %5u ", unsigned(l->head - l->first_eb));
  EXPECT_EQ(by_seq.rfind(first, 0), 0u) << by_seq;
}

TEST(LogInfoNodes, ScannerNodes) {
  Rig rig;
  EXPECT_EQ(rig.text("data.scanner.data"), "3 0 0 0 0 0 0 0 0 0 0");
  EXPECT_EQ(rig.read("data.scanner.active-eb", KQOR_INFO_U32), 65535u);
  EXPECT_NE(rig.rw("data.scanner.active-eb", KQOR_INFO_U32, NORWYN_INFO_FLAG_WRITE, 3, nullptr), 0);
  // The request only queues EB 2. The test runs the queue by hand, so the texts below can be read
  // without waiting for a worker.
  ASSERT_EQ(qor_leb_request_scan(rig.gl.gc, 2, 0), 0);
  qor_scanner_run_queue(qor_scanner_of(rig.gl.gc));
  // One EB: 3 pages of 800 bits with 3 errors on die 0, then one header page.
  EXPECT_EQ(rig.text("data.scanner.stats"), "2400 9 0\n2400 9\n0 0");
  EXPECT_EQ(rig.text("data.scanner.data"), "3 0 1 4 300 0 0 0 0 0 0");
}

TEST(LogInfoNodes, GroomerSetChecksThroughThePublishedPath) {
  Rig rig;
  const uint64_t U = rig.gl.log()->lebs.layout.units_per_eb;
  // A threshold that is too large is not refused: the write answers 0 and 98 is stored in place of
  // 99.
  ASSERT_EQ(rig.rw("data.groomer.groom-harder-threshold", KQOR_INFO_U32, NORWYN_INFO_FLAG_WRITE, 99, nullptr), 0);
  EXPECT_EQ(rig.read("data.groomer.groom-harder-threshold", KQOR_INFO_U32), 98u);
  const uint64_t before = rig.read("data.groomer.low-water-delta", KQOR_INFO_U64);
  // A delta below one EB's units also answers 0 but leaves the old value, so only reading it back
  // shows that it was not taken. Exactly U is accepted.
  ASSERT_EQ(rig.rw("data.groomer.low-water-delta", KQOR_INFO_U64, NORWYN_INFO_FLAG_WRITE, U - 1, nullptr), 0);
  EXPECT_EQ(rig.read("data.groomer.low-water-delta", KQOR_INFO_U64), before);
  ASSERT_EQ(rig.rw("data.groomer.low-water-delta", KQOR_INFO_U64, NORWYN_INFO_FLAG_WRITE, U, nullptr), 0);
  EXPECT_EQ(rig.read("data.groomer.low-water-delta", KQOR_INFO_U64), U);
}

TEST(LogInfoNodes, TeardownRemovesTheDeviceAndASecondDeviceNameIsRefused) {
  Rig rig;
  qor_log_info_source src{};
  src.device_name = "qorhvl0";
  src.log = rig.gl.log();
  qor_log_info_nodes *dup = nullptr;
  EXPECT_NE(qor_log_info_setup(&src, &dup), 0);
  EXPECT_EQ(dup, nullptr);
  // The first device's nodes are untouched by the refused one.
  EXPECT_EQ(rig.text("data_device"), "wyc0");
  qor_log_info_teardown(&rig.nodes);
  std::string gone;
  EXPECT_FALSE(rig.dir.show("data_device", &gone)) << gone;
}

// The bitmap write list of a log with persistent trim: EBs 3, 5, 2 in list
// order, the writer's target between the first two positions.
struct WriteList {
  qor_vbm vbm{};
  std::vector<qor_vbm_leb> lebs;
  // Builds the list over the log's own EBs and overwrites their sequence numbers. vbm.leb points
  // into the lebs vector, which is indexed by EB number and so needs eb_span entries, and which
  // must not be resized while in use. An empty list leaves head and tail at QOR_VBM_NO_EB.
  void make(qor_log_lebs *l, const std::vector<std::array<uint64_t, 3>> &list, uint64_t target) {
    lebs.assign(l->eb_span, qor_vbm_leb{});
    vbm.lebs = l;
    vbm.enabled = 1;
    vbm.leb = lebs.data();
    vbm.target = target;
    vbm.list_head = vbm.list_tail = QOR_VBM_NO_EB;
    for (const auto &e : list) {  // {EB, sequence, position}
      const uint16_t eb = uint16_t(e[0]);
      l->lebs[eb].sequence = e[1];
      lebs[eb].media_pos = e[2];
      lebs[eb].list_next = QOR_VBM_NO_EB;
      // The back link takes the old tail before the tail moves on. EBs 3, 5, 2 give head 3,
      // forward links 3 to 5 to 2, and tail 2.
      lebs[eb].list_prev = vbm.list_tail;
      if (vbm.list_tail == QOR_VBM_NO_EB) vbm.list_head = eb;
      else lebs[vbm.list_tail].list_next = eb;
      vbm.list_tail = eb;
    }
  }
};

TEST(LogInfoNodes, PtrimStatsPrintTheWriteListFromASnapshot) {
  struct Case {
    const char *name;
    std::vector<std::array<uint64_t, 3>> list;
    uint64_t target;
    const char *text;  // the record ends the text without its last line end
  };
  // The mid mark is the first entry whose position is not below the target. With target
  // 0x180000000, EB 3 at 0x140000005 is below and EB 5 is equal, so index 1 is marked. If no entry
  // qualifies, the index equals the list length and the LEB reads 65535.
  const Case cases[] = {
      {"mid mark on the first entry at the target",
       {{3, 0x140, 0x140000005}, {5, 0x180, 0x180000000}, {2, 0x1C0, 0x1C0000010}},
       0x180000000,
       "   0    3 0x140          0x140000005   \n"
       "   1    5 0x180          0x180000000   <===\n"
       "   2    2 0x1c0          0x1c0000010   \n"
       "Log size: 3, min 0x140000005   max 0x1c0000010   \n"
       "Mid mark pos: 1, within LEB 5 time 0x180000000   "},
      {"every entry below the target: no mid mark",
       {{4, 0x40, 0x40000000}},
       0x50000000,
       "   0    4 0x40           0x40000000    \n"
       "Log size: 1, min 0x40000000    max 0x40000000    \n"
       "Mid mark pos: 1, within LEB 65535 time 0x50000000    "},
      {"an empty list",
       {},
       0,
       "Log size: 0, min 0x0           max 0x0           \n"
       "Mid mark pos: 0, within LEB 65535 time 0x0           "},
  };
  for (const Case &c : cases) {
    // Published for a log with persistent trim; the list is laid over the rig's own log.
    WriteList w;
    // Set before the rig is built, because setup runs in its constructor and must find persistent
    // trim on. The list can follow later, as the text is made at the read. Declaring w ahead of
    // the rig keeps it alive until the nodes are gone.
    w.vbm.enabled = 1;
    Rig rig(&w.vbm);
    w.make(&rig.gl.log()->lebs, c.list, c.target);
    EXPECT_EQ(rig.text("data.ptrim_stats", KQOR_INFO_SEQ), c.text) << c.name;
  }
  // Without persistent trim the node is not there.
  Rig plain;
  std::string none;
  EXPECT_FALSE(plain.dir.show("data.ptrim_stats", &none, KQOR_INFO_SEQ)) << none;
}

}  // namespace
