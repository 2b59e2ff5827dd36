// Tool routines (size arguments, progress, prompt, units) and value
// conversions.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/qor/qor_convert.h"
#include "lib/qor/qor_port.h"
#include "lib/qor/qor_tool.h"

namespace {

// Checks the command-line helpers and the value conversions, mostly with tables of inputs and
// expected results. Text meant for the user is compared exactly or by its beginning: error
// messages are captured from standard error, while progress and prompts go to temporary files set
// with qor_tool_set_streams. Those streams and the progress state persist between calls, so the
// tests reset the progress before a new sequence and detach the files before or after closing
// them.
TEST(SizeArgument, Table) {
  // Runs parallel to the unit letters "BKMGTP%": the entry at a letter's position is its name, so
  // K, the second letter, is kilobytes.
  const char *const names[] = {"bytes", "kilobytes", "megabytes", "gigabytes", "terabytes", "petabytes",
                               "percent", nullptr};
  struct Case {
    const char *text;
    // binary selects powers of 1024 over powers of 1000: 10G is 10737418240 with it and
    // 10000000000 without.
    bool binary, units_required, zero_allowed, with_percent;
    int result;
    uint64_t size;
    uint32_t percent;
    const char *message;  // the start of what goes to standard error
  } cases[] = {
      {"10G", true, false, false, true, 0, 10737418240ull, 0, ""},
      {"10g", false, false, false, true, 0, 10000000000ull, 0, ""},
      {"512", false, false, false, true, 0, 512, 0, ""},
      {"4K", true, true, false, true, 0, 4096, 0, ""},
      {"50%", false, false, false, true, 0, 0, 50, ""},
      {"50%", false, false, false, false, 0, 50, 0, ""},
      {"0", false, false, true, true, 0, 0, 0, ""},
      {"0", false, false, false, true, 2, 0, 0, "Invalid argument '0' for -s. Size must be numeric and non-zero,\n"},
      {"0K", false, false, true, true, 2, 0, 0, "Invalid argument '0K' for -s. Size must be numeric.\n"},
      {"abc", false, false, false, true, 2, 0, 0, "Invalid argument 'abc' for -s. Size must be numeric and non-zero,"},
      {"0%", false, false, false, true, 2, 0, 0, "Invalid argument '0%' for -s. Size must be numeric and non-zero,"},
      {"101%", false, false, false, true, 2, 0, 0,
       "Invalid argument '101%' for -s.  Percentage must be between 1% and 100%.\n"},
      {"10GB", false, false, false, true, 2, 0, 0, "Invalid unit specification 'GB'.\n"},
      {"10", false, true, false, true, 2, 0, 0, "Invalid parameter '-s 10'.\n  Did you specify units?\n"},
      {"10X", false, false, false, true, 2, 0, 0, "Argument -s has invalid units 'X'. Must be one of 'B', 'K', 'M', "},
      {"20000P", false, false, false, true, 2, 0, 0, "Invalid argument '20000P' for -s. Size must be less than 18446\n"},
      {"20000P", true, false, false, true, 2, 0, 0, "Invalid argument '20000P' for -s. Size must be less than 16383\n"},
      {"18446744073709551615", false, false, false, true, 0, 18446744073709551615ull, 0, ""},
      // Digits past the largest number are an error, not a saturated value.
      {"99999999999999999999", false, false, false, true, 2, 0, 0,
       "Invalid argument '99999999999999999999' for -s. Size must be less than 18446744073709551615\n"},
      {"184467440737095516160K", false, false, false, true, 2, 0, 0, "Invalid argument"},
  };
  for (const Case &c : cases) {
    uint8_t is_pct = 9;
    // Starts at a value no row expects, so a successful parse of a plain size must actively store
    // 0 here.
    uint32_t pct = 77;
    uint64_t size = 77;
    testing::internal::CaptureStderr();
    // A null is_pct switches off the percent meaning: "50%" then gives size 50, where otherwise it
    // gives size 0 and percent 50.
    int r = qor_parse_size_arg(c.text, 's', "BKMGTP%", names, c.with_percent ? &is_pct : nullptr, &pct, &size,
                               c.binary, c.units_required, c.zero_allowed);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.text;
    // The outputs are compared only on success; after an error the table makes no promise about
    // them.
    if (r == 0) {
      EXPECT_EQ(size, c.size) << c.text;
      EXPECT_EQ(pct, c.percent) << c.text;
    }
    // rfind with position 0 is a starts-with test, so the table can give just the beginning of a
    // long message. An empty message matches any output.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.text << ": " << err;
  }
  testing::internal::CaptureStderr();
  // Q is among the letters the caller allows, but the parser has no factor for it. That is a
  // mistake of the caller and not of the user, hence result 1 instead of 2.
  EXPECT_EQ(qor_parse_size_arg("5Q", 'b', "BKQ", names, nullptr, nullptr, nullptr, 0, 0, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Internal error, unhandled unit type: Q.\n");
  testing::internal::CaptureStderr();
  // Only as many names are printed as there are letters: "BK" stops after kilobytes although the
  // array goes on.
  qor_print_unit_error('b', "BK", names, 'M');
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Argument -b has invalid units 'M'. Must be one of 'B', 'K'\n    (bytes, kilobytes)\n");
}

// Returns what was written since the previous call and empties the file. The write position serves
// as the length, which works because each call leaves the file truncated and rewound. The rewinds
// are also needed because a stream must be repositioned when switching between writing and
// reading.
std::string drain(FILE *f) {
  fflush(f);
  long n = ftell(f);
  std::string s((size_t)n, '\0');
  rewind(f);
  if (n > 0 && fread(&s[0], 1, (size_t)n, f) != (size_t)n) s.clear();
  rewind(f);
  ftruncate(fileno(f), 0);
  return s;
}

TEST(Progress, BarSpinnerAndCallback) {
  FILE *out = tmpfile();
  qor_tool_set_streams(out, nullptr);
  qor_progress_reset();
  qor_progress_percent(nullptr, 0);
  EXPECT_EQ(drain(out), "[                    ] (  0%) /");
  qor_progress_percent("fmt", 42);
  // The 31 backspaces cover the previous drawing: 22 for the bar with its brackets, 7 for the
  // percentage with its space and 2 for the spinner. 42% of 20 cells is 8.4, drawn as 8.
  EXPECT_EQ(drain(out), std::string(31, '\b') + "fmt: [========            ] ( 42%) -");
  qor_progress_percent(nullptr, 100);
  // 36 is the previous 31 characters plus 5 for "fmt: ". At 100% the spinner is dropped.
  EXPECT_EQ(drain(out), std::string(36, '\b') + "[====================] (100%)");

  qor_progress_reset();
  qor_progress_set_label("wyc0");
  qor_progress_callback(nullptr, 0, -1);
  qor_progress_callback(nullptr, 0, 100);  // never shown: nothing drawn
  EXPECT_EQ(drain(out), "");
  qor_progress_callback(nullptr, 0, 50);
  qor_progress_callback(nullptr, 0, 100);
  std::string s = drain(out);
  // 37 characters are the 6 of "wyc0: " and the 31 of the bar, which cuts off the backspaces and
  // the second drawing behind them.
  EXPECT_EQ(s.substr(0, 37), "wyc0: [==========          ] ( 50%) /");
  EXPECT_EQ(s.back(), '\n');

  qor_progress_reset();
  const char *names[] = {"wyc0", "wyc1", nullptr};
  // Has no terminator of its own; the null entry that ends names bounds both arrays.
  const uint16_t pcts[] = {5, 100};
  qor_progress_spinner("Formatting", names, pcts);
  std::string first = drain(out);
  EXPECT_EQ(first, " / Formatting - wyc0:   5% | wyc1: 100%");
  qor_progress_spinner(nullptr, names, pcts);
  // Without a title its separator goes as well, so the dash here is the second spinner position
  // and not the dash from the first line.
  EXPECT_EQ(drain(out), std::string(first.size(), '\b') + " - wyc0:   5% | wyc1: 100%");
  // Detach the file before closing it, or the tool would keep a pointer to a closed stream.
  qor_tool_set_streams(nullptr, nullptr);
  fclose(out);
}

TEST(Prompt, AnswersAndEndOfInput) {
  struct Case {
    const char *input;
    bool answer;
    // An unclear answer repeats the question and end of input counts as no, so "x\n" asks twice:
    // once for x and once more before the input runs out.
    int questions;
  } cases[] = {{"y\n", true, 1}, {"No\n", false, 1}, {"maybe\nY\n", true, 2}, {"", false, 1}, {"x\n", false, 2}};
  for (const Case &c : cases) {
    FILE *in = tmpfile();
    FILE *out = tmpfile();
    fputs(c.input, in);
    rewind(in);
    qor_tool_set_streams(out, in);
    EXPECT_EQ(qor_prompt_yes_no("Careful.\n", nullptr), c.answer) << c.input;
    std::string s = drain(out);
    std::string expect = "Careful.\n";
    for (int i = 0; i < c.questions; ++i) expect += "Do you wish to continue [y/n]? ";
    EXPECT_EQ(s, expect) << c.input;
    fclose(in);
    fclose(out);
  }
  qor_tool_set_streams(nullptr, nullptr);
}

TEST(Units, ConversionsAndThousandths) {
  // 0x8000 is half of the 16-bit range and 0x5555 a third of it; a third reading as 1 volt means
  // the full range spans 3 volts.
  EXPECT_NEAR(qor_sensor_celsius(0x8000), -21.1625f, 1e-3);
  EXPECT_NEAR(qor_sensor_volts(0x5555), 1.0f, 1e-2);
  EXPECT_EQ(qor_sensor_celsius_int(0x8000), -21);
  EXPECT_EQ(qor_governor_level(0), 0u);
  // The limits belong to the upper level: 1999 still gives 10, while 2000 gives 20.
  EXPECT_EQ(qor_governor_level(1999), 10u);
  EXPECT_EQ(qor_governor_level(2000), 20u);
  EXPECT_EQ(qor_governor_level(9999), 20u);
  EXPECT_EQ(qor_governor_level(10000), 30u);
  uint8_t valid = 9;
  // A zero second argument cannot be divided by, so the result is 0 and valid is cleared to mark
  // it as unusable.
  EXPECT_EQ(qor_percent_remaining(5, 0, &valid), 0.0f);
  EXPECT_EQ(valid, 0);
  // One unit of the second argument equals 10^12 of the first: 2.5 * 10^11 is 25% used, which
  // leaves 75%.
  EXPECT_NEAR(qor_percent_remaining(250000000000ull, 1, &valid), 75.0f, 1e-3);
  EXPECT_EQ(valid, 1);
  struct Case {
    const char *text;
    // digits counts the digits before the point, so "12.005" has 2. Places past the third are cut
    // and not rounded: "0.9999" gives 999.
    uint32_t value, digits;
  } cases[] = {{"1.5", 1500, 1}, {"1.25", 1250, 1}, {"1.05", 1050, 1}, {"12.005", 12005, 2},
               {"3", 3000, 1},   {"0.9999", 999, 1}, {"", 0, 0}};
  for (const Case &c : cases) {
    uint32_t d = 99;
    EXPECT_EQ(qor_parse_thousandths(c.text, &d), c.value) << c.text;
    EXPECT_EQ(d, c.digits) << c.text;
  }
}

TEST(Units, ListTexts) {
  norwyn_ioctl_config_list_t list;
  // Empty items between commas are skipped, which leaves 3, -4 and 5.
  EXPECT_EQ(qor_text_to_list(",,3,,-4,5", &list), 0);
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ((int32_t)list.values[1], -4);
  char buf[16];
  EXPECT_EQ(qor_list_to_text(&list, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3,-4,5");
  // "3,-4,5" needs 7 bytes with its terminator, so a 5-byte buffer is reported as an error.
  EXPECT_EQ(qor_list_to_text(&list, buf, 5), 1);
  EXPECT_EQ(qor_text_to_list("", &list), 1);
  EXPECT_EQ(qor_text_to_list(nullptr, &list), 1);
  EXPECT_EQ(qor_text_to_list("1,x", &list), 1);
}

TEST(Convert, PcieArithmeticAndVersions) {
  // The first argument is a zero-based speed index. Index 2 carries about 984.6 MB/s per lane
  // after 128b/130b coding, times 8 lanes; index 3 is unknown and gives 0.
  EXPECT_NEAR(pcie_bandwidth_mbps(2, 8), 7876.92f, 0.01f);
  EXPECT_FLOAT_EQ(pcie_bandwidth_mbps(1, 4), 2000.0f);
  EXPECT_FLOAT_EQ(pcie_bandwidth_mbps(3, 4), 0.0f);
  EXPECT_FLOAT_EQ(pcie_default_required_mbps, 1000.0f);
  EXPECT_FLOAT_EQ(pcie_minimum_mbps, 250.0f);
  EXPECT_EQ(pcie_bandwidth_compatibility(1000, 250, 1000), 2u);
  EXPECT_EQ(pcie_bandwidth_compatibility(500, 250, 1000), 1u);
  EXPECT_EQ(pcie_bandwidth_compatibility(200, 250, 1000), 0u);
  uint32_t idx = 9;
  EXPECT_FALSE(pcie_speed_index(4, &idx));
  // Maps the one-based speed to the zero-based index, so 3 becomes 2.
  EXPECT_TRUE(pcie_speed_index(3, &idx));
  EXPECT_EQ(idx, 2u);

  rux::fw_version a{1, 2, 3, 4, 0};
  // The sign describes the argument, not the object: 1 means the argument is newer than a.
  EXPECT_EQ(a.compare({1, 2, 3, 5, 0}, false), 1);
  EXPECT_EQ(a.compare({1, 2, 3, 4, 0}, false), 0);
  EXPECT_EQ(a.compare({1, 1, 9, 9, 0}, false), -1);
  // With the flag set, 0x40000004 counts as equal to 4; without it the whole number is compared
  // and the argument looks newer.
  EXPECT_EQ(a.compare({1, 2, 3, 0x40000004, 2}, true), 0);
  EXPECT_EQ(a.compare({1, 2, 3, 0x40000004, 2}, false), 1);
  // A last field of -1 ranks the argument as older, however large its other numbers are.
  EXPECT_EQ(a.compare({9, 9, 9, 9, -1}, false), -1);
  EXPECT_EQ(rux::fw_version{}.compare(a, false), 1);

  EXPECT_EQ(hex_text((const uint8_t *)"\x00\xab\x10", 3), "00ab10");
  EXPECT_EQ(pci_address_text(3, 0x1f, 2), "03:1f.2");
  std::string loc;
  EXPECT_TRUE(adapter_location_text(2, 1, &loc));
  EXPECT_EQ(loc, "1 Lower");
  EXPECT_TRUE(adapter_location_text(5, 6, &loc));
  EXPECT_EQ(loc, "2 Upper");
  EXPECT_TRUE(adapter_location_text(3, 7, &loc));
  // An unmatched second value still succeeds with "Unknown"; an unsupported first value such as 7
  // makes the call fail.
  EXPECT_EQ(loc, "Unknown");
  EXPECT_FALSE(adapter_location_text(7, 0, &loc));
  EXPECT_TRUE(adapter_location_text(17, 0, &loc));
  EXPECT_EQ(loc, "");
  // Bits are counted from 1, so 0x8 is bit 4.
  EXPECT_EQ(flag_bit(0x8, 4), 1u);
  EXPECT_EQ(flag_bit(0x8, 5), 0u);
  uint32_t w = 0;
  EXPECT_TRUE(type_width(13, &w));
  EXPECT_EQ(w, 2u);
  EXPECT_FALSE(type_width(12, &w));
  EXPECT_TRUE(nand_mfr_index(0x98, &w));
  EXPECT_EQ(w, 3u);
}

int seen_percent = -1;
int cb(void *, uint32_t, uint16_t percent, uint32_t) {
  seen_percent = percent;
  // An unusual value, so the test can tell that report_progress hands back the callback's own
  // result.
  return 7;
}

TEST(Convert, ProgressReportAndSemaphores) {
  // Without a callback the percentage comes back unchanged, even above 100; the callback below is
  // given the value capped at 100.
  EXPECT_EQ(report_progress(nullptr, nullptr, 0, 0, 150), 150);
  EXPECT_EQ(report_progress(cb, nullptr, 0, 0, 150), 7);
  EXPECT_EQ(seen_percent, 100);
  os_sem_t sem = nullptr;
  ASSERT_EQ(os_sem_create(&sem, 1), 0);
  EXPECT_EQ(os_sem_trywait(sem), 0);
  EXPECT_EQ(os_sem_trywait(sem), -1);
  EXPECT_EQ(os_sem_post(sem), 0);
  // Returns at once only because of the post before it; with the count at 0 this call would block
  // the test forever.
  EXPECT_EQ(os_sem_wait(sem), 0);
  os_sem_destroy(&sem);
  EXPECT_EQ(sem, nullptr);
  unsigned char u[16], v[16];
  // 36 characters of UUID text and the terminating NUL.
  char text[37];
  rux_uuid_generate_wrapper(u);
  rux_uuid_unparse(u, text);
  EXPECT_EQ(rux_uuid_parse(text, v), 0);
  EXPECT_EQ(rux_uuid_compare(u, v), 0);
  rux_uuid_clear(v);
  EXPECT_TRUE(rux_uuid_is_null(v));
}

}  // namespace
