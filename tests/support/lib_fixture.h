// Test fixture: a private temporary root and the driver double.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fake_driver.h"

class lib_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/h7-lib-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
    drv_ = std::make_unique<fake::driver>();
  }
  void TearDown() override {
    if (drv_) {
      EXPECT_TRUE(drv_->violations().empty()) << drv_->violations().front();
    }
    drv_.reset();
    std::filesystem::remove_all(root_);
    unsetenv("HALVORIA_ROOT");
  }
  fake::driver &drv() { return *drv_; }
  std::string root_;
  std::unique_ptr<fake::driver> drv_;
};
