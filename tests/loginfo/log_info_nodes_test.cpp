// The log's information nodes through the information control record: the
// tree a published device gets, its texts (the record ends a text without
// its last line end), the scanner's nodes, the groomer's set checks reached
// through the published path, the request counters and their intervals,
// and teardown leaving nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../agents/agents_fixture.h"
#include "../agents/info_request.h"
#include "abi/control/config.h"
#include "kernel/agents/loginfo/qor_log_info_nodes.h"
#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/core/kqor_info.h"
#include "platform/klog.h"

namespace {

using namespace agentstest;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new logtest::ObjEnvironment);

int read_plane(void *, uint16_t, uint32_t, uint32_t, const qor_scan_eq *, qor_scan_stats *st) {
  qor_scan_stats_charge(st, 0, 800, 3);
  return 0;
}

struct Rig {
  GcLog gl{16, 10};
  uint64_t counters[8] = {11, 2, 4096, 99, 5, 1, 8192, 99};
  uint64_t discards = 7, discard_sectors = 56;
  uint32_t enable = 1;
  qor_log_info_nodes *nodes = nullptr;
  Rig() {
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
    src.request_counters = [](void *c, uint64_t out[8]) { std::memcpy(out, static_cast<Rig *>(c)->counters, 64); };
    EXPECT_EQ(qor_log_info_setup(&src, &nodes), 0);
  }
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
  ASSERT_EQ(qor_leb_request_scan(rig.gl.gc, 2, 0), 0);
  qor_scanner_run_queue(qor_scanner_of(rig.gl.gc));
  // One EB: 3 pages of 800 bits with 3 errors on die 0, then one header page.
  EXPECT_EQ(rig.text("data.scanner.stats"), "2400 9 0\n2400 9\n0 0");
  EXPECT_EQ(rig.text("data.scanner.data"), "3 0 1 4 300 0 0 0 0 0 0");
}

TEST(LogInfoNodes, GroomerSetChecksThroughThePublishedPath) {
  Rig rig;
  const uint64_t U = rig.gl.log()->lebs.layout.units_per_eb;
  ASSERT_EQ(rig.rw("data.groomer.groom-harder-threshold", KQOR_INFO_U32, NORWYN_INFO_FLAG_WRITE, 99, nullptr), 0);
  EXPECT_EQ(rig.read("data.groomer.groom-harder-threshold", KQOR_INFO_U32), 98u);
  const uint64_t before = rig.read("data.groomer.low-water-delta", KQOR_INFO_U64);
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

} // namespace
