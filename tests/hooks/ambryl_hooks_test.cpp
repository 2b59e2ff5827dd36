// The caching product's hooks with a stand-in product: the three requests
// on cache-format and other devices, the registration record both ways,
// and the call sites before, during and after a registration.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "kernel/core/hooks/qor_ambryl_hooks.h"

namespace {

// The stand-in: counts what the driver calls.
struct Product {
  // The driver receives bare function addresses and no object, so the counts have to be static.
  // They outlive each test, which is why the fixture calls reset().
  static inline int holes, writes, reads, outs, finished, empties;
  static inline uint64_t hole_lba, hole_count;
  static inline uint16_t empty_leb;
  static int hole(void *, const uint64_t range[2]) {
    holes++;
    hole_lba = range[0];
    hole_count = range[1];
    return 0;
  }
  // The call-site test expects 250 back from qor_ambryl_destage_buffer, so the product's answer
  // must arrive unchanged.
  static uint32_t destage(void *) { return 250; }
  static void out(void *) { outs++; }
  static void finish(void *) { finished++; }
  static void write(void *, const void *) { writes++; }
  // Returns nothing, yet qor_ambryl_leb_empty gives 1 once this is registered and 0 before: that
  // result comes from the call site and tells whether a handler took the block.
  static void empty(void *, uint16_t leb) {
    empties++;
    empty_leb = leb;
  }
  static void read(void *) { reads++; }
  // Clears the counts only. hole_lba, hole_count and empty_leb keep their last values, so they
  // mean something only after the handler has run in the same test.
  static void reset() { holes = writes = reads = outs = finished = empties = 0; }
  static qor_ambryl_registration record() {
    qor_ambryl_registration r;
    std::memset(&r, 0xA5, sizeof r);  // the driver must overwrite the entries
    auto fn = [](auto f) { return uint64_t(reinterpret_cast<uintptr_t>(f)); };
    // The slot number alone decides which signature the driver calls through, because the address
    // is stored as a plain integer. Two swapped slots would still compile and then call a function
    // with the wrong arguments.
    r.handlers[0] = fn(&hole);
    r.handlers[1] = fn(&destage);
    r.handlers[2] = fn(&out);
    r.handlers[3] = fn(&finish);
    // Must be set by hand: otherwise the 0xA5 fill would stay in this slot and pass for a handler
    // address.
    r.handlers[4] = 0;
    r.handlers[5] = fn(&write);
    r.handlers[6] = fn(&empty);
    r.handlers[7] = fn(&read);
    return r;
  }
};

// Handlers and entry points are kept outside the test object, so both are cleared before and after
// each test; a leftover registration would break the checks made before registering.
struct HooksTest : ::testing::Test {
  void SetUp() override {
    Product::reset();
    kqor_ambryl_unregister_handlers();
    qor_ambryl_clear_entries();
  }
  void TearDown() override {
    kqor_ambryl_unregister_handlers();
    qor_ambryl_clear_entries();
  }
};

TEST_F(HooksTest, RequestsAnswerOnlyOnCacheFormatDevices) {
  qor_ambryl_version_record v;
  std::memset(&v, 0xFF, sizeof v);
  EXPECT_EQ(qor_ambryl_ioctl(0, QOR_AMBRYL_IOC_VERSION, &v), -ENOTTY);
  EXPECT_EQ(v.version, 0xFFFFFFFFu) << "untouched on a device that is not cache-format";
  ASSERT_EQ(qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_VERSION, &v), 0);
  EXPECT_EQ(v.version, 10u);
  for (uint8_t b : v.zero) EXPECT_EQ(b, 0);
  qor_ambryl_registration r = Product::record();
  EXPECT_EQ(qor_ambryl_ioctl(0, QOR_AMBRYL_IOC_REGISTER, &r), -ENOTTY);
  // Slot 0 would hold the address of hole had the refused registration stored anything.
  EXPECT_EQ(qor_ambryl_handler(0), 0u);
  EXPECT_EQ(qor_ambryl_ioctl(1, 0x40086853u, &r), -ENOTTY);
  EXPECT_EQ(qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_REGISTER, nullptr), -EFAULT);
}

TEST_F(HooksTest, RegistrationCopiesTheHandlersAndHandsBackTheEntryPoints) {
  uint64_t entries[QOR_AMBRYL_ENTRIES] = {};
  // Each entry carries its own index, so a value read back shows its position: byte 88 is entry
  // (88 - 64) / 8 = 3, hence 0x1003.
  for (uint32_t i = 0; i < QOR_AMBRYL_ENTRIES; i++) entries[i] = 0x1000 + i;
  entries[QOR_AMBRYL_ENTRY_VSU_SIZE] = 0;  // a service the device does not offer
  qor_ambryl_set_entries(entries);
  qor_ambryl_registration r = Product::record();
  ASSERT_EQ(qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_REGISTER, &r), 0);
  // Byte offsets of the record: 64 the first entry, 88 the clean-range entry, 288 the last.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&r);
  uint64_t at64, at88, at288;
  // Read as raw bytes, so that a moved field fails the test even when the struct still compiles.
  std::memcpy(&at64, bytes + 64, 8);
  std::memcpy(&at88, bytes + 88, 8);
  std::memcpy(&at288, bytes + 288, 8);
  EXPECT_EQ(at64, 0x1000u);
  EXPECT_EQ(at88, 0x1003u);
  // Entry (288 - 64) / 8 = 28 is the one set to zero above. Zero here also shows that the 0xA5
  // fill was overwritten for a service that is not offered.
  EXPECT_EQ(at288, 0u);
  const qor_ambryl_registration want = Product::record();
  for (uint32_t s = 0; s < QOR_AMBRYL_HANDLERS; s++) EXPECT_EQ(qor_ambryl_handler(s), want.handlers[s]) << s;
}

TEST_F(HooksTest, CallSitesFollowTheRegistration) {
  int job = 0, bio = 0;
  // Before a registration.
  EXPECT_EQ(qor_ambryl_read_hole(&bio, 8, 16), -ENXIO);
  EXPECT_EQ(qor_ambryl_destage_buffer(&bio), QOR_AMBRYL_NO_MORE_BUFFERS);
  EXPECT_EQ(qor_ambryl_leb_empty(&job, 4), 0);
  qor_ambryl_notify_write(&job, nullptr);
  qor_ambryl_notify_read(&bio);
  qor_ambryl_buffers_out(&job);
  qor_ambryl_job_finished(&job);
  EXPECT_EQ(Product::writes + Product::reads + Product::outs + Product::finished, 0);
  // Registered.
  qor_ambryl_registration r = Product::record();
  ASSERT_EQ(qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_REGISTER, &r), 0);
  EXPECT_EQ(qor_ambryl_read_hole(&bio, 8, 16), 0);
  EXPECT_EQ(Product::hole_lba, 8u);
  EXPECT_EQ(Product::hole_count, 16u);
  EXPECT_EQ(qor_ambryl_destage_buffer(&bio), 250u);
  EXPECT_EQ(qor_ambryl_leb_empty(&job, 4), 1);
  EXPECT_EQ(Product::empty_leb, 4);
  qor_ambryl_notify_write(&job, nullptr);
  qor_ambryl_notify_read(&bio);
  qor_ambryl_buffers_out(&job);
  qor_ambryl_job_finished(&job);
  EXPECT_EQ(Product::writes, 1);
  EXPECT_EQ(Product::reads, 1);
  EXPECT_EQ(Product::outs, 1);
  EXPECT_EQ(Product::finished, 1);
  // Unregistered: the notifications are skipped again.
  ASSERT_EQ(qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_UNREGISTER, nullptr), 0);
  for (uint32_t s = 0; s < QOR_AMBRYL_HANDLERS; s++) EXPECT_EQ(qor_ambryl_handler(s), 0u) << s;
  qor_ambryl_notify_write(&job, nullptr);
  qor_ambryl_notify_read(&bio);
  // Still 1 from the registered phase: the two calls just made reached no handler.
  EXPECT_EQ(Product::writes, 1);
  EXPECT_EQ(Product::reads, 1);
  EXPECT_EQ(qor_ambryl_read_hole(&bio, 8, 16), -ENXIO);
}

} // namespace
