// The status tool's in-process tests over the model-card double.
//
// status_cards makes a private root (named in HALVORIA_ROOT), fixes the
// time zone to UTC (time stamps print as dates) and a driver double with
// the given number of cards, which each test fills in its own SetUp after
// calling this one. TearDown checks that every control device was closed
// and ends the library. capture() answers what a printer writes to a
// stream.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "card_double.h"
#include "lib/rux/handles/rux_api.h"
#include "temp_root.h"

namespace status_test {

template <class F>
std::string capture(F &&print) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  print(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

}  // namespace status_test

class status_cards : public ::testing::Test {
 protected:
  explicit status_cards(unsigned cards) : count_(cards) {}

  void SetUp() override {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    tmp_ = std::make_unique<rux_test::temp_root>(std::string("status-") + t->test_suite_name());
    root_ = tmp_->dir();
    ASSERT_FALSE(root_.empty());
    setenv("TZ", "UTC", 1);
    cards_ = std::make_unique<card::double_driver>(count_);
  }
  void TearDown() override {
    EXPECT_EQ(cards_->drv().open_descriptors(), 0);
    cards_.reset();
    rux_sdk_fini();
    tmp_.reset();
  }

  std::string root_;
  std::unique_ptr<card::double_driver> cards_;

 private:
  unsigned count_;
  std::unique_ptr<rux_test::temp_root> tmp_;
};
