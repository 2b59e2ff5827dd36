// qor-update end to end against the module host and its model card: list,
// pretend, an update of every component the card has, the new versions
// after a host restart, and a device lock held by another process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "archive_fixtures.h"
#include "cardsim/nor/nor_boot.h"
#include "cardsim/nor/nor_flash.h"
#include "host_fixture.h"
#include "lib/rux/handles/update/ioctl_lock.h"
#include "temp_root.h"

namespace {

struct result {
  int code;
  std::string out, err;
};

result run(const std::string &dir, const std::string &binary, const std::string &args) {
  std::string out = dir + "/e2e.out", err = dir + "/e2e.err";
  std::string cmd = binary + " " + args + " >" + out + " 2>" + err + " </dev/null";
  int status = system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rux_test::read_file(out), rux_test::read_file(err)};
}

bool contains(const std::string &s, const std::string &piece) { return s.find(piece) != std::string::npos; }

class update_e2e : public host_fixture {
 protected:
  result update(const std::string &args) { return run(root().dir(), QOR_UPDATE_BINARY, args); }
  std::string nor_image() const { return path("/cards/0/nor.img"); }
  // The model's NOR contents (the host stopped, so the file is settled).
  std::unique_ptr<cardsim::NorFlash> open_flash() const {
    return std::make_unique<cardsim::NorFlash>(cardsim::NorSettings{}, nor_image());
  }
};

// The NOR archive's sections do not match the model card's part number
// (QRCARD-01): its section is chosen with -P.
const char *kPart = "-P QRNOR-1";

std::string member(const char *name) { return rux_test::read_file(archive_dir() + "/card." + name); }

// The option ROM of the card archive as an older release (1.0.0.5) left it
// in flash: the image and its trailer.
std::string older_option_rom() {
  std::string rom = member("uefi_card.rom");
  const uint32_t words[6] = {0xEF10B001, 1, 0, 0, 5, 1};
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) rom.push_back(char(w >> (8 * i)));
  return rom;
}

// One host run: the NOR archive chosen with -P (pretend, then its controller
// image), then the card archive, chosen by the card's own part number,
// programs every component (JTAG device, both SMPs, both XMEGAs, option
// ROM); the model's parts hold the images; after a restart the card runs
// the new firmware and every component is up to date.
TEST_F(update_e2e, ListPretendUpdateAndTheNewFirmwareAfterARestart) {
  ASSERT_FALSE(archive_dir().empty());
  const std::string nor = archive("nor.ozk"), card = archive("card.ozk");
  // A card that reports the option-ROM placeholder keeps its ROM at the
  // default address; it carries both SMPs and the adapter's node above the
  // controller board's, with the board's power management processor on the
  // link, and boots an older option ROM.
  ASSERT_EQ(stop(), 0);
  {
    std::string profile = rux_test::read_file(path("/cards/0/profile"));
    ASSERT_FALSE(profile.empty());
    rux_test::write_file(path("/cards/0/profile"), profile +
                                                       "firmware.optrom_base = 0xCAFECAFE\n"
                                                       "smp.node = 1\nsmp_base.node = 1\n"
                                                       "smp.page_size = 16\nsmp_base.page_size = 16\n"
                                                       "pmp.address = 1 1\npmp.port = 1\nboard.pmp = 1\n");
    std::string rom = older_option_rom();
    open_flash()->load(0x1E00000, rom.data(), rom.size());
  }
  ASSERT_TRUE(start()) << module_host().log();

  result list = update("-l " + card);
  EXPECT_EQ(list.code, 0) << list.err;
  for (const char *row : {"  qrcard-..                   CONTROLLER  7.1.17          fpga_7.1.17.109500.xsvf\n",
                          "  qrcard-..                   SMP         66304           smp_1.3.0.bin\n",
                          "  qrcard-..                   SMPBASE     66304           smpbase_1.3.0.bin\n",
                          "  qrcard-..                   SMPCTRL     1.2.3.7         ctrl_1.2.3.7.xmg\n",
                          "  qrcard-..                   SMPADAPT    1.2.4           adapt_1.2.4.xmg\n",
                          "  qrcard-..                   UEFI        1.0.0.6         uefi_card.rom\n"})
    EXPECT_TRUE(contains(list.out, row)) << row << list.out;

  const std::string before = rux_test::read_file(nor_image());
  result pretend = update("-p -y " + std::string(kPart) + " --enable-uefi -d /dev/wyc0 " + nor);
  EXPECT_EQ(pretend.code, 0) << pretend.err;
  EXPECT_TRUE(contains(pretend.out, "PRETENDING: no changes are being made.\n")) << pretend.out;
  EXPECT_TRUE(contains(pretend.out, "  Updated CONTROLLER from 7.1.16.109400 to 7.1.17.109500\n")) << pretend.out;
  EXPECT_EQ(rux_test::read_file(nor_image()), before) << "pretend wrote the flash";

  // The controller image alone: the card boots an option ROM, which the card
  // archive brings below.
  result done = update("-y --fpga " + std::string(kPart) + " -d /dev/wyc0 " + nor);
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_TRUE(contains(done.out, " /dev/wyc0 - Updated CONTROLLER from 7.1.16.109400 to 7.1.17.109500\n")) << done.out;
  EXPECT_TRUE(contains(done.out, "\nPlease reboot this machine to activate new firmware.\n")) << done.out;
  EXPECT_EQ(done.err, "");

  // The card archive without -P: the card's part number picks its section.
  result all = update("-y -d /dev/wyc0 " + card);
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_TRUE(contains(all.out,
                       " /dev/wyc0 - successfully updated the following:\n"
                       " Updated the firmware from 7.1.16 rev 109400 to 7.1.17 rev 109500\n"
                       "  Updated CONTROLLER from 7.1.16.109400 to 7.1.17.109500\n"
                       "  Updated SMPBASE from 1.2.3.66051 to 1.3.0.66304\n"
                       "  Updated SMP from 1.2.3.66051 to 1.3.0.66304\n"
                       "  Updated SMPCTRL from 0.0.0.0 to 1.2.3.7\n"
                       "  Updated SMPADAPT from 0.0.0 to 1.2.4\n"
                       "  Updated UEFI from 1.0.0.5 to 1.0.0.6\n"))
      << all.out;
  EXPECT_EQ(all.err, "");

  // Not before the restart: the card still runs what it started with.
  result status_before = run(root().dir(), QOR_STATUS_BINARY, "-a");
  EXPECT_TRUE(contains(status_before.out, "Firmware v7.1.16, rev 109400")) << status_before.out;

  ASSERT_EQ(stop(), 0);
  {
    auto flash = open_flash();
    cardsim::NorBootVersion boot = cardsim::nor_boot_version(*flash);
    ASSERT_TRUE(boot.found);
    EXPECT_EQ(boot.slot, 0x800000u);
    EXPECT_EQ(boot.revision, 109500u);
    EXPECT_EQ(flash->peek(0x1E00000), 0xAA55);  // the option ROM at the default address
    EXPECT_EQ(flash->peek(0x1E00000 + 2048), 0xB001);  // its trailer after the image
    EXPECT_EQ(flash->peek(0x1E00000 + 2048 + 2), 0xEF10);
    EXPECT_EQ(flash->peek(0x1E00000 + 2048 + 16), 6);  // the new revision
    EXPECT_EQ(flash->peek(0x1E00000 + 16384 - 2), 0xFFFF);  // erased padding to 16 KiB
  }
  // The JTAG device's configuration: the boot stamp the stream carried.
  const std::string stamp = rux_test::read_file(path("/cards/0/jtag.img"));
  EXPECT_EQ(stamp.substr(0, 8), "QORFWIMG");
  EXPECT_EQ(stamp.size(), 16u);
  // Both SMPs' flash starts with their images.
  EXPECT_EQ(rux_test::read_file(path("/cards/0/smp.img")).substr(0, 32), member("smp_1.3.0.bin"));
  EXPECT_EQ(rux_test::read_file(path("/cards/0/smp_base.img")).substr(0, 32), member("smpbase_1.3.0.bin"));
  // The XMEGAs: application (the container's 64 bytes from offset 132) and
  // fuses (after application, boot and signature row).
  for (const char *which : {"ctrl", "adapter"}) {
    SCOPED_TRACE(which);
    const std::string chip = rux_test::read_file(path(std::string("/cards/0/xmega_") + which + ".img"));
    const std::string img = member(std::string(which) == "ctrl" ? "ctrl_1.2.3.7.xmg" : "adapt_1.2.4.xmg");
    ASSERT_EQ(chip.size(), 0x20000u + 0x2000u + 0x200u + 8u);
    EXPECT_EQ(chip.substr(0, 64), img.substr(132, 64));
    EXPECT_EQ(chip.substr(0x20000 + 0x2000 + 0x200, 3),
              std::string(which) == "ctrl" ? std::string("\xFF\x00\xFE", 3) : std::string("\xFF\x01\xFD", 3));
  }
  ASSERT_TRUE(start()) << module_host().log();
  result status_after = run(root().dir(), QOR_STATUS_BINARY, "-a");
  EXPECT_TRUE(contains(status_after.out, "Firmware v7.1.17, rev 109500")) << status_after.out;
  // The microcontrollers report what they now run, read by the driver from
  // the link nodes: the adapter's above, the controller board's below (the
  // images carry no boot loader, whose version stays 0).
  EXPECT_TRUE(contains(status_after.out, "\tSMP(AVR) Versions: App Version: 1.2.4.0, Boot Version: 0.0.0.0\n"))
      << status_after.out;
  EXPECT_TRUE(contains(status_after.out, "\tSMP(AVR) Versions: App Version: 1.2.3.7, Boot Version: 0.0.0.0\n"))
      << status_after.out;

  // The card archive again: every component now reports the archive's
  // version, so nothing is left to do.
  result again = update("-y -d /dev/wyc0 " + card);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(contains(again.out, " /dev/wyc0 - already up to date")) << again.out;
}

TEST_F(update_e2e, AnotherProcessHoldingTheDeviceLockFailsTheUpdate) {
  ASSERT_FALSE(archive_dir().empty());
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    qor_error_t err;
    rux_handle_t h = nullptr;
    uint8_t flag = 0;
    char answer = '0';
    if (rux_hvl_ioctl_lock_create("/dev/wyc0", &h, &err) == 0 && rux_hvl_ioctl_lock_acquire(h, &flag, &err) == 0 &&
        flag)
      answer = '1';
    (void)!write(ready[1], &answer, 1);
    char c;
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, '1');
  const std::string before = rux_test::read_file(nor_image());
  result r = update("-y " + std::string(kPart) + " -d /dev/wyc0 " + archive("nor.ozk"));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "Error: Device '/dev/wyc0' had an error while updating. Failed to acquire ioctl lock.\n"))
      << r.err;
  EXPECT_FALSE(contains(r.out, "Please reboot")) << r.out;
  EXPECT_EQ(rux_test::read_file(nor_image()), before);
  (void)!write(go[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

}  // namespace
