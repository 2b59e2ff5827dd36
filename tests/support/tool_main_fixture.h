// A fixture for a maintenance tool's main run inside the test process,
// against the model-card double.
//
// SetUp makes a private root (named in HALVORIA_ROOT) and a driver double
// with one default card (serial SN0001 on adapter ADP01); run() calls the
// tool's main with the program name and the arguments, capturing its
// standard output and error, and answers them with its exit code.
// TearDown checks that the tool closed every control device it opened.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "card_double.h"
#include "temp_root.h"
#include "tool_run.h"

class tool_main_fixture : public ::testing::Test {
 protected:
  using main_fn = int (*)(int, char **);
  tool_main_fixture(const char *program, main_fn main) : program_(program), main_(main) {}

  void SetUp() override {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    tmp_ = std::make_unique<rux_test::temp_root>(t->test_suite_name());
    root_ = tmp_->dir();
    ASSERT_FALSE(root_.empty());
    cards_ = std::make_unique<card::double_driver>(1);
    card::fill_default_card(*cards_, 0, "SN0001", "ADP01");
  }
  void TearDown() override {
    EXPECT_EQ(cards_->drv().open_descriptors(), 0);
    cards_.reset();
    tmp_.reset();
  }

  rux_test::tool_result run(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rux_test::tool_result r;
    r.code = main_(int(args.size()), argv.data());
    fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }

  std::string root_;
  std::unique_ptr<card::double_driver> cards_;

 private:
  std::string program_;
  main_fn main_;
  std::unique_ptr<rux_test::temp_root> tmp_;
};
