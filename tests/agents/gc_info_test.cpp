// The groomer's information nodes through the information control record:
// the texts (the record ends a text without its last line end), the values
// and the set checks of every writable node as a table of writes (value
// written, value read back, the line logged).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "abi/control/config.h"
#include "agents_fixture.h"
#include "info_request.h"
#include "kernel/agents/gc/qor_gc_info.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/core/kqor_info.h"
#include "platform/klog.h"

namespace {

using namespace agentstest;

// Builds a log with its gc, a groomer and the groomer's information nodes in an "agentlog"
// directory, which the tests then reach by name through `nodes`. `gl` is the first member, so it
// is destroyed last: the destructor body still has a gc when it removes the nodes and stops the
// groomer.
struct InfoRig {
  GcLog gl;
  kqor_info_node *dir = nullptr;
  qor_gc_info *info = nullptr;
  InfoRig() {
    // The root outlives the rig: the destructor removes only its own directory, so a later rig in
    // the same process finds the root and must not create it again.
    if (!kqor_info_get_root()) { EXPECT_EQ(kqor_info_create_root(), 0); }
    EXPECT_EQ(kqor_info_create_dir(kqor_info_get_root(), "agentlog", &dir), 0);
    qor_groomer_io io{};
    // No thread function is passed, so the groomer exists without running; the "state" text below
    // relies on it staying in QOR_GRM_INIT.
    EXPECT_EQ(qor_groomer_start(gl.gc, 0, &io, nullptr), 0);
    EXPECT_EQ(qor_gc_info_create(dir, gl.gc, &info), 0);
  }
  ~InfoRig() {
    // Teardown reverses the constructor: nodes, directory, groomer. The nodes never exist without
    // the groomer they report on.
    qor_gc_info_remove(&info);
    kqor_info_remove_node(&dir);
    qor_groomer_stop(gl.gc, 0);
  }
  infotest::info_dir nodes{"norwyn.agentlog.groomer."};
  int rw(const std::string &node, uint32_t type, uint32_t flags, uint64_t value, uint64_t *out) {
    return nodes.rw(node, type, flags, value, out);
  }
  uint64_t read(const std::string &node, uint32_t type) { return nodes.read(node, type); }
  std::string text(const std::string &node) { return nodes.text(node); }
};

TEST(GcInfo, WritesAreCheckedAsTheirNodesSay) {
  InfoRig rig;
  qor_gc *gc = rig.gl.gc;
  const uint64_t U = rig.gl.log()->lebs.layout.units_per_eb;
  // The rows run in order on one rig, so a row's expected value can depend on earlier writes:
  // max-vbm-ranges still reads 100 after the refused 0 and 101, and becomes 7 only in its last
  // row. Reordering rows can break them.
  struct Case {
    const char *node;
    uint32_t type;
    uint64_t write;
    // For the refused deltas this is the gc's own value, copied while the table is built and so
    // before any write.
    uint64_t expect;  // read back afterwards
    // Matched as a part of the logged line, so a row can leave out text that varies, such as the
    // minimum's number.
    const char *line; // logged (null: nothing logged)
  } cases[] = {
      {"groom-harder-threshold", KQOR_INFO_U32, 99, 98, nullptr},
      {"groom-harder-threshold", KQOR_INFO_U32, 40, 40, nullptr},
      {"max-vbm-ranges", KQOR_INFO_U32, 0, 100, "out of range 1..100, unchanged."},
      {"max-vbm-ranges", KQOR_INFO_U32, 101, 100, "out of range 1..100, unchanged."},
      {"max-vbm-ranges", KQOR_INFO_U32, 100, 100, nullptr},
      {"max-vbm-ranges", KQOR_INFO_U32, 7, 7, "changed to 7."},
      {"low-water-delta", KQOR_INFO_U64, U - 1, gc->low_water_delta, "too small (minimum"},
      {"low-water-delta", KQOR_INFO_U64, U, U, "set low water delta to"},
      {"high-water-delta", KQOR_INFO_U64, U - 1, gc->high_water_delta, "too small (minimum"},
      {"high-water-delta", KQOR_INFO_U64, 3 * U, 3 * U, "set high water delta to"},
      {"groom-oldest-leb-interval", KQOR_INFO_U32, 50, 50, "should be greater than 1/10 second (100)"},
      {"groom-oldest-leb-interval", KQOR_INFO_U32, 2000, 2000, "set groom oldest leb interval to 2000ms"},
      {"groom-oldest-leb-count", KQOR_INFO_U32, 0, 0, "disable oldest groomer for log"},
      {"groom-oldest-leb-count", KQOR_INFO_U32, 3, 3, "set groom oldest leb count to 3"},
      {"groom-cache-threshold-2", KQOR_INFO_U32, 9, 9, "set groom ditch threshold 2 to 9"},
      {"consider-idle-rate", KQOR_INFO_U32, 12, 12, nullptr},
      {"idle-groom-rate", KQOR_INFO_U32, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.node) + " <- " + std::to_string(c.write));
    const uint64_t mark = platform_klog_mark();
    // A value out of range still answers 0; the refusal shows only in the value read back and in
    // the log.
    ASSERT_EQ(rig.rw(c.node, c.type, NORWYN_INFO_FLAG_WRITE, c.write, nullptr), 0);
    EXPECT_EQ(rig.read(c.node, c.type), c.expect);
    if (c.line) {
      EXPECT_EQ(platform_klog_count_since(mark, c.line), 1u);
    } else {
      EXPECT_EQ(platform_klog_lines_since(mark).size(), 0u);
    }
  }
  // The marks follow the deltas.
  EXPECT_EQ(rig.read("low-water", KQOR_INFO_U64), qor_gc_runway(gc) + U);
  // The high mark is stacked on the low one: runway + U (low delta) + 3 * U (high delta), both as
  // left by the table.
  EXPECT_EQ(rig.read("high-water", KQOR_INFO_U64), qor_gc_runway(gc) + U + 3 * U);
  EXPECT_EQ(rig.read("runway", KQOR_INFO_U64), qor_gc_runway(gc));
  // Nothing has been groomed in this rig, so the node reads 65535 instead of an EB number; the
  // "internals" text shows the same value.
  EXPECT_EQ(rig.read("active-eb", KQOR_INFO_U32), 65535u);
}

TEST(GcInfo, ReadOnlyNodesRefuseWrites) {
  InfoRig rig;
  for (const char *node : {"active-eb", "runway", "low-water", "high-water"}) {
    // The type has to fit the node, so that the refusal cannot come from a type mismatch.
    const uint32_t type = std::string(node) == "active-eb" ? KQOR_INFO_U32 : KQOR_INFO_U64;
    EXPECT_NE(rig.rw(node, type, NORWYN_INFO_FLAG_WRITE, 5, nullptr), 0) << node;
  }
}

TEST(GcInfo, Texts) {
  InfoRig rig;
  qor_gc *gc = rig.gl.gc;
  EXPECT_EQ(rig.text("effectiveness"),
            "last 1 sample: insufficient data\nlast 10 samples: insufficient data\n"
            "last 100 samples: insufficient data\nlast 1000 samples: insufficient data");
  // Twelve samples fill the windows of 1 and 10 but not those of 100 and 1000. The averages are
  // hundredths of a percent: 1234 prints as 12.34 and 5 as 0.05, with the zero kept.
  gc->effect_samples = 12;
  gc->effect_avg[0] = 1234;
  gc->effect_avg[1] = 5;
  EXPECT_EQ(rig.text("effectiveness"),
            "last 1 sample: 12.34\nlast 10 samples: 0.05\n"
            "last 100 samples: insufficient data\nlast 1000 samples: insufficient data");
  gc->blocks_erased = 3;
  gc->bytes_erased = 4096;
  gc->data_copied = 520;
  EXPECT_EQ(rig.text("stats"), "Blocks Erased: 3 Bytes: 4096\nData copied: 520");
  EXPECT_EQ(rig.text("state"), "QOR_GRM_INIT");
  EXPECT_NE(rig.text("internals").find("EB: 65535"), std::string::npos) << rig.text("internals");
}

}  // namespace
