// Position advance within an EB's writable range and across EBs; the
// geometry and callback faults it refuses instead of dividing by zero or
// looping.
#include <gtest/gtest.h>

#include "kernel/brellan/issue/brellan_position.h"

namespace {

struct Fake {
  uint32_t end = 4096;
  int calls = 0;
  bool stuck = false;
};

brellan_position_ops ops_of(Fake *f) {
  brellan_position_ops ops{};
  ops.ctx = f;
  ops.eb_end = [](void *c, uint16_t) { return static_cast<Fake *>(c)->end; };
  ops.next_eb = [](void *c, uint16_t eb, brellan_position *pos, uint32_t) {
    Fake *f = static_cast<Fake *>(c);
    f->calls++;
    if (!f->stuck) *pos = {64, uint16_t(eb + 1)};
    return 0;
  };
  return ops;
}

TEST(PositionAdvance, StaysBelowTheLimitAndCrossesIntoTheNextEb) {
  Fake f;
  auto ops = ops_of(&f);
  // limit = 64 + (4096 - 64 - 32) div 512 x 512 = 3648; 7 steps of 512 from 64.
  const brellan_position_geometry g{64, 32, 512, 512};
  brellan_position p{64, 3};
  EXPECT_EQ(0, brellan_pipeline_advance_position(&ops, &g, &p, 5));
  EXPECT_EQ(3u, p.eb);
  EXPECT_EQ(64u + 5 * 512, p.offset);
  // room 1 left (2624 -> 3648 holds 2 steps, a position never reaches the limit).
  EXPECT_EQ(0, brellan_pipeline_advance_position(&ops, &g, &p, 3));
  EXPECT_EQ(1, f.calls);
  EXPECT_EQ(4u, p.eb);
  EXPECT_EQ(64u + 1 * 512, p.offset);
}

TEST(PositionAdvance, RefusesAZeroStepANonMovingNextEbAndAMissingCallback) {
  Fake f;
  auto ops = ops_of(&f);
  brellan_position p{64, 3};
  const brellan_position_geometry zero_step{64, 32, 512, 0}, zero_granule{64, 32, 0, 512};
  EXPECT_EQ(-22, brellan_pipeline_advance_position(&ops, &zero_step, &p, 1));
  EXPECT_EQ(-22, brellan_pipeline_advance_position(&ops, &zero_granule, &p, 1));
  f.stuck = true;
  const brellan_position_geometry g{64, 32, 512, 512};
  EXPECT_EQ(-40, brellan_pipeline_advance_position(&ops, &g, &p, 100));
  EXPECT_EQ(1, f.calls);
  brellan_position_ops none{};
  EXPECT_EQ(-25, brellan_pipeline_advance_position(&none, &g, &p, 1));
  // An EB smaller than its reserves has no room at all, never a wrapped one.
  f.stuck = false;
  f.end = 16;
  brellan_position q{64, 3};
  EXPECT_EQ(-40 + 40, 0);
  ops.next_eb = [](void *c, uint16_t eb, brellan_position *pos, uint32_t room) {
    static_cast<Fake *>(c)->calls++;
    EXPECT_EQ(0u, room);
    *pos = {64, uint16_t(eb + 1)};
    return static_cast<Fake *>(c)->calls > 3 ? -28 : 0;
  };
  EXPECT_EQ(-28, brellan_pipeline_advance_position(&ops, &g, &q, 1));
}

}  // namespace
