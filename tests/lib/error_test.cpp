// Error record: message table, placeholder removal, providers, errno map.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/qor/qor_error.h"

namespace {

// Checks how errors are recorded and turned into text: a code and domain go into a record, the
// message comes from a built-in table or a registered provider, and errno values are translated
// into the same codes. The setters return the code, also when the record is null. Providers sit in
// a process-wide table, so the provider tests reset it before and after use; one left behind would
// change the texts that other tests expect.
TEST(ErrorRecord, SetRemovesPlaceholdersAndKeepsOthers) {
  struct Case {
    uint32_t code;
    const char *text;
  } cases[] = {
      {0, ""},
      {1, "Invalid handle."},
      {11, "Internal failure."},
      {12, "Missing required to perform function.."},
      {17, "%s is not available."},
      {99, "Device is not a control device."},
      {74, "The device is not properly configured.  No PPS found on this device."},
      {4, "Invalid attribute %u specified for object."},
      {87, "The pid:%d currently holds a lock on the device in slot %d."},
      {101, "NAND bytecode firmware is not supported in this version."},
      {102, "Unrecognized internal error."},
  };
  // Removal takes a %s together with the space before it: code 99 is stored as "Device '%s' is not
  // a control device." and loses the quotes too. The %s that opens code 17 stays, and so do %u and
  // %d.
  for (const Case &c : cases) {
    qor_error_t err;
    memset(&err, 0x5a, sizeof err);
    EXPECT_EQ(qor_error_set(c.code, 0, &err), c.code) << c.code;
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.domain, 0u);
    EXPECT_STREQ(err.message, c.text) << c.code;
    // The same code comes back without a record.
    EXPECT_EQ(qor_error_set(c.code, 0, nullptr), c.code);
  }
  // The domain fills the upper 32 bits: domain 3 with code 7 gives 0x300000007.
  EXPECT_EQ(qor_error_set(7, 3, nullptr), (3ull << 32) | 7);
}

TEST(ErrorRecord, FormatFillsArgumentsAndCutsLongTexts) {
  qor_error_t err;
  qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, &err, 4u, "fw_archive_entry");
  EXPECT_STREQ(err.message, "Attribute 4 is not settable for object fw_archive_entry.");
  std::string huge(5000, 'x');
  memset(&err, 0, sizeof err);
  char guard[16];
  memset(guard, 0x77, sizeof guard);
  qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, &err, huge.c_str());
  // The 5000-character argument is cut so that the text ends at 1023 characters plus the
  // terminator.
  EXPECT_EQ(strlen(err.message), 1023u);
  EXPECT_EQ(guard[0], 0x77);
}

TEST(ErrorRecord, CopyAndNullSource) {
  qor_error_t a, b;
  qor_error_set(32, 0, &a);
  memset(&b, 0x11, sizeof b);
  EXPECT_EQ(qor_error_copy(&b, &a), 32u);
  EXPECT_STREQ(b.message, "The device is busy.");
  EXPECT_EQ(qor_error_copy(nullptr, &a), 32u);
  EXPECT_EQ(qor_error_copy(nullptr, nullptr), 0u);
  // A null source counts as no error: the junk in b becomes code 0 and an empty text.
  EXPECT_EQ(qor_error_copy(&b, nullptr), 0u);
  EXPECT_EQ(b.code, 0u);
  EXPECT_STREQ(b.message, "");
}

const char *lookup_a(qor_error_code_t) { return "provider A"; }
const char *lookup_b(qor_error_code_t) { return "provider B"; }
const char *lookup_c(qor_error_code_t) { return "provider C"; }

TEST(ErrorProviders, GreatestPairNotAboveTheCodeAnswers) {
  qor_error_reset_providers();
  EXPECT_EQ(qor_error_register_provider(100, 0, lookup_a), 0u);
  EXPECT_EQ(qor_error_register_provider(0, 1, lookup_b), 1u);
  struct Case {
    uint32_t code, domain;
    const char *text;
  } cases[] = {
      {150, 0, "provider A"},
      {102, 0, "provider A"},
      {5, 1, "provider B"},
      {7, 2, "provider B"},
      {50, 0, "Invalid ozk path.  File not found."},
      {99, 0, "Device '%s' is not a control device."},
  };
  // Pairs compare by domain first, then by code. 5/1 lies above 0/1 and gets provider B; 99/0 lies
  // below 100/0, so the built-in table answers, placeholder intact. 102/0 has a built-in text, yet
  // the provider wins.
  for (const Case &c : cases)
    EXPECT_STREQ(qor_error_message(qor_error_make(c.code, c.domain)), c.text) << c.code << "/" << c.domain;
  qor_error_reset_providers();
  EXPECT_STREQ(qor_error_message(150), "Unrecognized internal error.");
  qor_error_register_provider(100, 0, lookup_a);
  // Re-registering the same pair replaces the function in the same slot.
  EXPECT_EQ(qor_error_register_provider(100, 0, lookup_c), 0u);
  EXPECT_STREQ(qor_error_message(150), "provider C");
  qor_error_t err;
  qor_error_set(150, 0, &err);
  EXPECT_STREQ(err.message, "provider C");
  EXPECT_EQ(err.code, 150u);
  qor_error_reset_providers();
}

TEST(ErrorProviders, FullTableRefuses) {
  qor_error_reset_providers();
  for (unsigned i = 0; i < QOR_ERROR_PROVIDER_SLOTS; ++i)
    EXPECT_EQ(qor_error_add_provider(1000 + i, 0, lookup_a), i);
  EXPECT_EQ(qor_error_add_provider(5000, 0, lookup_b), (unsigned)QOR_ERROR_PROVIDER_SLOTS);
  // The refused entry left no trace: the stored pairs below 5000 still answer through lookup_a.
  EXPECT_STREQ(qor_error_message(5000), "provider A");
  qor_error_reset_providers();
}

TEST(ErrorErrnoMap, EveryRowAndTheSignIsIgnored) {
  struct Case {
    int e;
    uint32_t code;
  } cases[] = {{EPERM, 25}, {ENOENT, 2}, {ENXIO, 2}, {ENODEV, 2}, {EINTR, 23}, {EIO, 35}, {ENOMEM, 6},
               {EACCES, 3}, {EBUSY, 32}, {EINVAL, 36}, {ENOTTY, 11}, {QOR_ERRNO_API_MISMATCH, 11}};
  for (const Case &c : cases) {
    qor_error_t err;
    EXPECT_EQ(errno_to_error(c.e, &err), c.code) << c.e;
    EXPECT_EQ(errno_to_error(-c.e, nullptr), c.code) << -c.e;
  }
  qor_error_t err;
  memset(&err, 0x33, sizeof err);
  EXPECT_EQ(errno_to_error(0, &err), 0u);
  EXPECT_EQ(err.code, 0x33333333u);  // untouched
}

TEST(ErrorErrnoMap, FailedCallWithErrnoZeroIsNeverSuccess) {
  qor_error_t err;
  errno = EBUSY;
  EXPECT_EQ(ioctl_result_to_error(0, &err), 32u);
  // The first argument is a success flag, not an ioctl return value: 1 gives code 0 although errno
  // was not reset after EBUSY.
  EXPECT_EQ(ioctl_result_to_error(1, &err), 0u);
  errno = 0;
  EXPECT_NE(ioctl_result_to_error(0, &err), 0u);
  EXPECT_EQ(rux_check_alloc(nullptr, &err), 6u);
  EXPECT_STREQ(err.message, "Out of memory.");
  EXPECT_EQ(rux_check_alloc(&err, &err), 0u);
}

}  // namespace
