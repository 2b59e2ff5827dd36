// Test fixture: a private temporary root (named after the test suite) and
// the driver double installed for the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fake_driver.h"
#include "temp_root.h"

class lib_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    tmp_ = std::make_unique<rux_test::temp_root>(std::string("lib-") + t->test_suite_name());
    root_ = tmp_->dir();
    ASSERT_FALSE(root_.empty());
    drv_ = std::make_unique<fake::driver>();
  }
  void TearDown() override {
    if (drv_) {
      EXPECT_TRUE(drv_->violations().empty()) << drv_->violations().front();
    }
    drv_.reset();
    tmp_.reset();
  }
  fake::driver &drv() { return *drv_; }
  std::string root_;
  std::unique_ptr<fake::driver> drv_;

 private:
  std::unique_ptr<rux_test::temp_root> tmp_;
};
