// A module host with one formattable model card, for the maintenance tools'
// host tests.
//
// The card's profile is written before the first start: rows wide enough
// for the LEB map's copy page and a default capacity above the tools' 1 GB
// minimum for sizes in bytes. run() runs a tool under the root, reading its
// standard input from `input` (an empty text: end of input at once).
// formats() counts the formats the driver completed so far and
// last_format_sectors() reads the capacity the last one wrote. capacity()
// asks the driver for the default and largest sizes; ask() sends one
// record request to the card's control device and answers its result with
// the errno it left. The host log is printed when a test failed.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>

#include <iostream>
#include <regex>
#include <string>

#include "abi/control/control.h"
#include "host_process.h"
#include "lib/qor/uwyc_control.h"
#include "lib/qor/uwyc_ioctl.h"
#include "temp_root.h"
#include "tool_run.h"

class format_host_fixture : public ::testing::Test {
 protected:
  static constexpr const char *kProfile = "geometry.pads_per_bank = 32\ngeometry.banks = 4\n";

  void SetUp() override {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::make_unique<rux_test::temp_root>(std::string(t->test_suite_name()));
    ASSERT_FALSE(root_->dir().empty());
    rux_test::write_file(root_->path("/cards/0/profile"), profile());
    ASSERT_TRUE(host_.start(rux_test::host_binary(), root_->dir(), {}) && host_.wait_ready()) << host_.log();
  }
  void TearDown() override {
    host_.stop(SIGKILL, std::chrono::seconds(20));
    if (HasFailure()) std::cerr << "== module host log\n" << host_.log();
    root_.reset();
  }
  // The card's profile; a test suite may add to it.
  virtual std::string profile() const { return kProfile; }

  rux_test::tool_result run(const std::string &binary, const std::string &args, const std::string &input = "") {
    const std::string in = root_->path("/tool-input");
    rux_test::write_file(in, input);
    return rux_test::run_tool(binary, args + " < " + in);
  }

  size_t formats() const {
    const std::string log = host_.log();
    size_t n = 0;
    for (size_t at = log.find("Halvoria format complete."); at != std::string::npos;
         at = log.find("Halvoria format complete.", at + 1))
      n++;
    return n;
  }
  uint64_t last_format_sectors() const {
    const std::string log = host_.log();
    static const std::regex kLine("capacity ([0-9]+) sectors");
    uint64_t last = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kLine); it != std::sregex_iterator(); ++it)
      last = std::stoull((*it)[1].str());
    return last;
  }
  // Needs no fixture: helpers of a test file may call it too.
 public:
  template <class R>
  static int ask(int (*request)(int, R *), R *record, int *err = nullptr) {
    uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
    EXPECT_NE(dev, nullptr);
    if (!dev) return -2;
    errno = 0;
    const int rc = request(dev->fd, record);
    if (err) *err = errno;
    uwyc_close_control_device(dev, nullptr);
    return rc;
  }

 protected:
  norwyn_ioctl_capacity_t capacity() const {
    norwyn_ioctl_capacity_t cap = {};
    EXPECT_EQ(ask(uwyc_get_capacity, &cap), 0);
    return cap;
  }

  rux_test::host_process &module_host() { return host_; }
  const rux_test::temp_root &root() const { return *root_; }

 private:
  std::unique_ptr<rux_test::temp_root> root_;
  rux_test::host_process host_;
};
