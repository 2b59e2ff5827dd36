// A test with the real module host running under its own root.
//
// SetUp makes a temporary root named after the test suite, starts the
// module host there with no arguments and waits until it is ready; a host
// that exits or does not get ready fails the test with its log. restart()
// stops the host and starts it again with other arguments in the same
// root (cards and configuration stay). TearDown stops the host; its log is
// printed when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "temp_root.h"

class host_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::make_unique<rux_test::temp_root>(std::string(t->test_suite_name()));
    ASSERT_FALSE(root_->dir().empty());
    ASSERT_TRUE(start()) << "the module host did not get ready\n" << host_.log();
  }
  void TearDown() override {
    host_.stop();
    if (HasFailure()) std::cerr << "== module host log (" << host_.log_path() << ")\n" << host_.log();
    root_.reset();
  }

  // Starts the host with `args` and waits for its readiness.
  bool start(const std::vector<std::string> &args = {}) {
    return host_.start(rux_test::host_binary(), root_->dir(), args) && host_.wait_ready();
  }
  // Stops the host; answers its exit code.
  int stop() { return host_.stop(); }
  // Stops the host and starts it again with `args`.
  bool restart(const std::vector<std::string> &args = {}) {
    int code = stop();
    EXPECT_EQ(code, 0) << host_.log();
    return start(args);
  }

  const rux_test::temp_root &root() const { return *root_; }
  std::string path(const std::string &rel) const { return root_->path(rel); }
  rux_test::host_process &module_host() { return host_; }

 private:
  std::unique_ptr<rux_test::temp_root> root_;
  rux_test::host_process host_;
};
