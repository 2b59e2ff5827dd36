// qor-update's device selection in process, over the library's driver
// double: cards that do not announce firmware-update support are not
// updated, and a run that finds none fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "card_double.h"
#include "lib/rux/handles/rux_sdk.h"
#include "tools/update/exit_status.h"
#include "tools/update/update_main.h"

namespace {

class update_main_double : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rux-test-update-main-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
    cards_ = std::make_unique<card::double_driver>(1);
    card::fill_default_card(*cards_, 0, "SN0001", "ADP01");
  }
  void TearDown() override {
    EXPECT_EQ(cards_->drv().open_descriptors(), 0);
    cards_.reset();
    std::filesystem::remove_all(root_);
    unsetenv("HALVORIA_ROOT");
  }
  // Whether the card answers as its pipeline's master, which is what
  // announces firmware-update support.
  void set_master(bool on) { cards_->card(0).answers[NORWYN_IOCTL_GET_DEVICE_INFO][896] = on ? 1 : 0; }
  int run(std::vector<std::string> args, std::string *err) {
    args.insert(args.begin(), "qor-update");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int code = rux_update::update_main(int(args.size()), argv.data());
    testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return code;
  }
  std::string root_;
  std::unique_ptr<card::double_driver> cards_;
};

TEST_F(update_main_double, NoUpdatableCardFailsWithStatusThreeAlsoWhenQuiet) {
  ASSERT_FALSE(archive_dir().empty());
  const std::string fw = archive("fw.ozk");
  struct {
    bool master;
    std::vector<std::string> args;
    int code;
    const char *err;
  } cases[] = {
      {false, {fw}, 3, "Error: No norwyn devices found.\n"},
      {false, {"-q", fw}, 3, "Error: No norwyn devices found.\n"},
      {false, {"-q", "-y", fw}, 3, "Error: No norwyn devices found.\n"},
      // A card that supports the update is selected and planned: the
      // fixture archive has no section for its part.
      {true, {"-q", fw}, 1, "Error: Firmware file does not contain firmware for device 'wyc0', part 'AB12345'.\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.master ? "master " : "not master ") + c.args[0]);
    set_master(c.master);
    std::string err;
    EXPECT_EQ(run(c.args, &err), c.code);
    EXPECT_EQ(err.substr(0, strlen(c.err)), c.err) << err;
  }
}

TEST(UpdateExitStatus, LibraryCodesMapThroughTheTable) {
  const int want[48] = {0, 1, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                        7, 1, 1, 1, 1, 1, 1, 6, 7, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1, 5};
  for (uint32_t c = 0; c < 48; c++) EXPECT_EQ(rux_update::exit_status_for(c), want[c]) << c;
  EXPECT_EQ(rux_update::exit_status_for(48), 1);
  EXPECT_EQ(rux_update::exit_status_for(100), 1);
  EXPECT_EQ(rux_update::exit_status_for(qor_error_make(2, 1)), 1);  // another domain
}

}  // namespace
