// The pad mask control codes through card management's services: the mask
// is the mask of switched-off pads in both directions, and a set answers
// the mask read back from the pad-disable register.
#include <gtest/gtest.h>

#include <memory>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_minimal.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "nand_double.h"

namespace {

TEST(NandPadMaskCodes, MaskOfSwitchedOffPadsBothWays) {
  auto dev = std::make_unique<norwyn_nand_device>();
  std::memset(static_cast<void *>(dev.get()), 0, sizeof *dev);
  dev->card = &brellan_card_ops;
  brellan_pipeline *pl = &dev->pipeline;
  pl->dev = dev.get();
  brellan_nand_init(&pl->nand, "wyc0", nullptr);
  nand_test::Double d;
  d.attach(&pl->nand);
  pl->nand.total_pads = 25;
  pl->nand.pad_disable_layout = 4;
  d.reg(0x1038) = 0xFFFFFFFEu;

  norwyn_ioctl_pad_mask_t rec;
  std::memset(&rec, 0xAB, sizeof rec);
  ASSERT_EQ(norwyn_ioctl_get_pad_mask(&rec, dev.get(), pl), 0);
  EXPECT_EQ(rec.words[0], 0xFu);  // pads 0-3 are off
  for (int i = 1; i < 15; i++) EXPECT_EQ(rec.words[i], 0u);

  std::memset(&rec, 0, sizeof rec);
  rec.words[0] = (1u << 5) | (1u << 24);  // switch off pads 5 and 24
  ASSERT_EQ(norwyn_ioctl_set_pad_mask(&rec, dev.get(), pl), 0);
  EXPECT_EQ(d.reg(0x1038), ~((1u << 1) | (1u << 6)));
  EXPECT_EQ(rec.words[0], 0xF0u | (1u << 24));  // whole groups: pads 4-7 and 24
  std::memset(&rec, 0, sizeof rec);
  ASSERT_EQ(norwyn_ioctl_set_pad_mask(&rec, dev.get(), pl), 0);
  EXPECT_EQ(d.reg(0x1038), 0xFFFFFFFFu);
  EXPECT_EQ(rec.words[0], 0u);
}

}  // namespace
