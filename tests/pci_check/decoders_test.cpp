// The bus checker's decoders and walks over synthetic configuration
// images: a PCI Express endpoint built capability by capability in an
// in-memory configuration space (write masks and write-1-to-clear bits as a
// device has them), checked through a port that logs every write.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "abi/pci/ids.h"
#include "platform/pci_config_space.h"
#include "tools/pci-check/pcicheck_checker.h"
#include "tools/pci-check/pcicheck_scan.h"

namespace {

// Capability offsets shared by the builder, the table and the tests. A register is written as base
// plus offset: kCap + 0x08 is device control, + 0x0A device status, + 0x10 link control and + 0x12
// link status; kAer + 0x04 and + 0x10 are the uncorrectable and correctable status.
constexpr uint32_t kCap = 0x50, kAer = 0x100;

// Configuration space of one function, reached as the checker reaches a
// device.
class space_port : public rux::pcicheck_config_port {
 public:
  // Holds the device's side. The checker decodes a record's image and reaches this space only
  // through read and write below.
  platform::ConfigSpace cfg{4096};
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  // Makes reads through the port fail with EIO while writes still go through. image_of reads cfg
  // directly, so it is not affected.
  bool fail_reads = false;

  // wc is the base-2 logarithm of the width: code 1 gives 1 << 1 = 2 bytes, code 2 gives 4. On
  // failure *v is left as it was.
  int read(const pcidev_record &, uint32_t off, uint32_t wc, uint32_t *v) override {
    if (fail_reads) return EIO;
    *v = cfg.read(off, 1u << wc);
    return 0;
  }
  int write(const pcidev_record &, uint32_t off, uint32_t wc, uint32_t v) override {
    // Logged before the space applies its masks, so the list keeps the raw value the checker sent,
    // in the order it was sent.
    writes.emplace_back(off, v);
    cfg.write(off, 1u << wc, v);
    return 0;
  }
};

// A card function: power management at 0x40, PCI Express at 0x50, error
// reporting at 0x100.
void build_endpoint(platform::ConfigSpace &c) {
  c.init16(0x00, kqor_pci_maker_vendor());
  c.init16(0x02, 0x1005);
  c.add_capability(0x01, 0x40, 8);
  c.add_capability(0x10, kCap, 0x3C);
  c.init16(kCap + 0x02, 0x0002);
  // The slot power value sits in bits 18 to 25 and its scale in bits 26 and 27. Scale 0 means
  // whole watts.
  c.init32(kCap + 0x04, 0x00008001 | (25u << 18));  // 25 W
  c.set_write_mask(kCap + 0x08, 2, 0x7FFF);
  // Bits 12 to 14 hold the read request code: 2 gives 128 << 2 = 512 bytes. Bits 5 to 7 hold the
  // payload code, here 0 for 128 bytes. The low four bits, the error reporting enables, start off.
  c.init16(kCap + 0x08, 0x2810);
  // The four error bits clear when a 1 is written to them, so a case has to latch them with
  // set_bits rather than with a write.
  c.set_clear_mask(kCap + 0x0A, 2, 0x000F);
  // The low four bits are the speed code and the width starts at bit 4: 0x82 is code 2 and 0x82 >>
  // 4 = 8 lanes. Link status below uses the same layout.
  c.init32(kCap + 0x0C, 0x82);  // 5 GT/s x8
  c.set_write_mask(kCap + 0x10, 2, 0x0FFB);
  c.init16(kCap + 0x12, 0x82);
  c.add_ext_capability(0x0001, 1, kAer, 0x48);
  c.set_clear_mask(kAer + 0x04, 4, 0xFFFFFFFF);
  c.set_clear_mask(kAer + 0x10, 4, 0xFFFFFFFF);
}

// Takes a snapshot of the space as a record at bus 5, with domain, device and function 0. It is a
// copy, so anything latched in the space afterwards does not reach the record; call it once the
// space is set up.
void image_of(const platform::ConfigSpace &c, pcidev_record *r) {
  memset(r, 0, sizeof *r);
  snprintf(r->name, sizeof r->name, "/dev/wyc0");
  r->bus = 5;
  for (uint32_t off = 0; off < PCIDEV_CONFIG_BYTES; off += 4) {
    uint32_t v = c.read(off, 4);
    memcpy(r->config + off, &v, 4);
  }
}

// Output and error streams of one run.
struct capture {
  // Members are initialised in declaration order, so the buffers and lengths come before the
  // streams that are handed their addresses.
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE *out = open_memstream(&out_buf, &out_len);
  FILE *err = open_memstream(&err_buf, &err_len);
  std::string out_text, err_text;
  // Call exactly once, after the checker's last output and before reading the texts. Closing a
  // memory stream is what brings its buffer and length up to date, and the buffers are freed once
  // copied, so a second call would close and free them again.
  void finish() {
    fclose(out);
    fclose(err);
    out_text.assign(out_buf, out_len);
    err_text.assign(err_buf, err_len);
    free(out_buf);
    free(err_buf);
  }
};

// One row of the table: setup alters the built endpoint, options alter the default settings, and
// the remaining fields say what the checker must then print, return and write.
struct decoder_case {
  const char *name;
  std::function<void(platform::ConfigSpace &)> setup;
  std::function<void(rux::pcicheck_settings &)> options;
  bool card;
  std::vector<std::string> shown;   // lines the report holds
  std::vector<std::string> absent;  // texts it must not hold
  int flags;
  // The complete write log in order, as offset and value. An empty list asserts that nothing was
  // written.
  std::vector<std::pair<uint32_t, uint32_t>> writes;
};

const decoder_case kCases[] = {
    {"correctable and unsupported request: exit 1, cleared by writing them back",
     [](platform::ConfigSpace &c) { c.set_bits(kCap + 0x0A, 2, 0x0009); },
     [](rux::pcicheck_settings &) {}, true,
     {"  * Correctable Error(s): Detected\n", "  * Unsupported Request(s): Detected\n", "    Clearing Errors\n"},
     {"not cleared", "Fatal Error(s): Detected"}, 1, {{kCap + 0x0A, 0x0009}}},
    {"fatal error under -n: exit 2, nothing written, reported as not cleared",
     [](platform::ConfigSpace &c) { c.set_bits(kCap + 0x0A, 2, 0x0004); },
     [](rux::pcicheck_settings &s) { s.nowrite = true; }, true,
     {"  * Fatal Error(s): Detected\n", "    Errors 0x4 not cleared\n"}, {}, 2, {}},
    {"-e enables the four error reporting bits",
     [](platform::ConfigSpace &) {},
     [](rux::pcicheck_settings &s) { s.ereport = true; s.verbosity = 1; }, true,
     {"    Correctable Error Reporting: disabled, enabling now\n", "    Fatal Error Reporting: disabled, enabling now\n",
      "    Unsupported Request Reporting: disabled, enabling now\n"},
     {}, 0, {{kCap + 0x08, 0x281F}}},
    {"-o raises read requests of 256 bytes to 512",
     [](platform::ConfigSpace &c) { c.init16(kCap + 0x08, 0x1010); },
     [](rux::pcicheck_settings &s) { s.optimize = true; }, true,
     {"    WARNING: Performance reduced with max read request size 256\n",
      "    Changing max read request size from 256 to 512\n"},
     {}, 0, {{kCap + 0x08, 0x2010}}},
    {"-O 1 on a card at 256 bytes names the change but writes nothing",
     [](platform::ConfigSpace &c) { c.init16(kCap + 0x08, 0x1010); },
     [](rux::pcicheck_settings &s) { s.optimize = true; s.read_request = 1; }, true,
     {"    Changing max read request size from 256 to 256\n"}, {}, 0, {}},
    {"-o leaves a non-card alone",
     [](platform::ConfigSpace &c) { c.init16(kCap + 0x08, 0x1010); },
     [](rux::pcicheck_settings &s) { s.optimize = true; }, false, {}, {"WARNING", "Changing"}, 0, {}},
    {"payload code 6 has no size",
     [](platform::ConfigSpace &c) { c.init16(kCap + 0x08, 0x20C0); },
     [](rux::pcicheck_settings &s) { s.verbosity = 1; }, true, {"    Payload size: -1\n"}, {}, 0, {}},
    {"slot power 25 W",
     [](platform::ConfigSpace &) {}, [](rux::pcicheck_settings &) {}, true,
     {"    Slot Power limit: 25.000W (25000mw)\n"}, {}, 0, {}},
    {"slot power with a remainder below 100 mW keeps milliwatt precision",
     [](platform::ConfigSpace &c) { c.init32(kCap + 0x04, 0x00008001 | (205u << 18) | (2u << 26)); },
     [](rux::pcicheck_settings &) {}, true, {"    Slot Power limit: 2.050W (2050mw)\n"}, {"2.50W"}, 0, {}},
    {"slot power special value 0xF1",
     [](platform::ConfigSpace &c) { c.init32(kCap + 0x04, 0x00008001 | (0xF1u << 18)); },
     [](rux::pcicheck_settings &) {}, true, {"    Slot Power limit: 275.000W (275000mw)\n"}, {}, 0, {}},
    {"slot power reserved value 0xF5 prints nothing below level 5",
     [](platform::ConfigSpace &c) { c.init32(kCap + 0x04, 0x00008001 | (0xF5u << 18)); },
     [](rux::pcicheck_settings &s) { s.verbosity = 4; }, true, {}, {"Slot Power"}, 0, {}},
    {"invalid link width 3",
     [](platform::ConfigSpace &c) { c.init16(kCap + 0x12, 0x32); },
     [](rux::pcicheck_settings &) {}, true, {"    ERROR: invalid link width (value 0x3)\n"}, {}, 0, {}},
    {"a card at two lanes is warned about; speed code 0 prints no speed",
     [](platform::ConfigSpace &c) { c.init16(kCap + 0x12, 0x20); },
     [](rux::pcicheck_settings &s) { s.verbosity = 1; }, true,
     {"    Link width is 2 lanes\n", "    WARNING: All PCIe lanes are not in service.\n"}, {"Link speed"}, 0, {}},
    {"invalid maximum link speed",
     [](platform::ConfigSpace &c) { c.init32(kCap + 0x0C, 0x87); },
     [](rux::pcicheck_settings &) {}, true, {"    ERROR: invalid maximum link speed (0x7)\n"}, {}, 0, {}},
    {"-d 1 -r disables and retrains the card's link",
     [](platform::ConfigSpace &) {},
     [](rux::pcicheck_settings &s) { s.link_disable = 1; s.retrain = true; }, true,
     {"    Disabling link\n", "    Forcing retrain of link\n"}, {}, 0, {{kCap + 0x10, 0x30}}},
    {"-d 0 brings a disabled link back",
     [](platform::ConfigSpace &c) { c.init16(kCap + 0x10, 0x10); },
     [](rux::pcicheck_settings &s) { s.link_disable = 0; }, true, {"    Enabling link\n"}, {}, 0,
     {{kCap + 0x10, 0x00}}},
    {"link actions are for cards only",
     [](platform::ConfigSpace &) {},
     [](rux::pcicheck_settings &s) { s.link_disable = 1; s.retrain = true; }, false, {}, {"link"}, 0, {}},
    {"latched error reporting status is cleared, without an exit flag",
     [](platform::ConfigSpace &c) {
       // Bit 20 is the unsupported request error. The uncorrectable register is expected to be
       // cleared before the correctable one, as the write list compares order too.
       c.set_bits(kAer + 0x04, 4, 0x00100000);
       c.set_bits(kAer + 0x10, 4, 0x00000001);
     },
     [](rux::pcicheck_settings &) {}, true,
     {"    clearing uncorr_err_status_reg (0x100000)\n", "    clearing corr_err_status_reg (0x1)\n"}, {}, 0,
     {{kAer + 0x04, 0x00100000}, {kAer + 0x10, 0x1}}},
    {"not root: error reporting status is left",
     [](platform::ConfigSpace &c) { c.set_bits(kAer + 0x10, 4, 0x00000001); },
     [](rux::pcicheck_settings &s) { s.root = false; }, true, {}, {"clearing"}, 0, {}},
};

class Decoders : public ::testing::TestWithParam<decoder_case> {};

// Runs one row end to end: build the space, apply the row's setup, take the image, run the checker
// on the image, then compare report, flags, writes and the final image with the row.
TEST_P(Decoders, ReportFlagsAndWrites) {
  const decoder_case &k = GetParam();
  space_port port;
  build_endpoint(port.cfg);
  // Runs after build_endpoint, so its values replace the defaults, and before image_of, so that
  // the image carries them.
  k.setup(port.cfg);
  pcidev_record r;
  image_of(port.cfg, &r);
  rux::pcicheck_settings s;
  k.options(s);
  capture io;
  rux::pci_checker checker(s, port, io.out, io.err);
  // The last argument is the depth; depth 1 gives the six spaces that the loop below puts before
  // each expected line.
  checker.check_capabilities(r, k.card, 1);
  io.finish();
  // The report lines carry the depth's indent.
  for (const std::string &line : k.shown)
    EXPECT_NE(io.out_text.find("      " + line), std::string::npos) << "missing: " << line << "\n" << io.out_text;
  // These are matched anywhere, without the indent, and case matters: "link" does not match a line
  // that starts with "Link".
  for (const std::string &text : k.absent)
    EXPECT_EQ(io.out_text.find(text), std::string::npos) << "unexpected: " << text << "\n" << io.out_text;
  EXPECT_EQ(checker.exit_flags(), k.flags) << io.out_text;
  EXPECT_EQ(port.writes, k.writes);
  EXPECT_EQ(io.err_text, "");
  // The image holds what the device holds after the writes.
  for (const auto &w : k.writes) {
    // The error reporting status registers are 32 bits wide; the registers that the table writes
    // in the PCI Express capability are 16. After clearing 0x0009 both sides must read 0, so an
    // image still holding the old bits fails here.
    unsigned width = w.first >= 0x100 ? 4 : 2;
    EXPECT_EQ(rux::pcicheck_image_read(r, w.first, width), port.cfg.read(w.first, width)) << w.first;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, Decoders, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<decoder_case> &info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // index is used instead of the row's phrase. Inserting a row renumbers
                           // those after it.
                           return "case" + std::to_string(info.index);
                         });

// One correctable error is latched in the image, then reads through the port fail, so the checker
// cannot confirm the register's new value. The image must keep 0x0001 instead of taking an unread
// value.
TEST(DecoderFailures, FailedReadBackIsReportedAndKeepsTheImage) {
  space_port port;
  build_endpoint(port.cfg);
  port.cfg.set_bits(kCap + 0x0A, 2, 0x0001);
  pcidev_record r;
  image_of(port.cfg, &r);
  port.fail_reads = true;
  rux::pcicheck_settings s;
  capture io;
  rux::pci_checker checker(s, port, io.out, io.err);
  checker.check_capabilities(r, true, 1);
  io.finish();
  EXPECT_NE(io.err_text.find("Error: failed to read 16 bits from pci device /dev/wyc0. (err: 5)\n"),
            std::string::npos)
      << io.err_text;
  // 1 comes from the correctable error, as in the table, and 2 is added by the failed read.
  EXPECT_EQ(checker.exit_flags(), 1 | 2);
  EXPECT_EQ(rux::pcicheck_image_read(r, kCap + 0x0A, 2), 0x0001u);
}

TEST(CapabilityWalks, MalformedListsEnd) {
  space_port port;
  pcidev_record r;
  image_of(port.cfg, &r);
  // A standard capability pointing at itself, and an extended one too.
  r.config[0x34] = 0x40;
  // Capability id 0x10 at 0x40, whose next pointer in the following byte is 0x40 again. The status
  // register stays 0 in this image, so the walk starts from the pointer at 0x34 alone.
  r.config[0x40] = 0x10;
  r.config[0x41] = 0x40;
  // Id in the low 16 bits, version from bit 16, next offset from bit 20: the word is 0x10010001,
  // which leads back to 0x100.
  uint32_t ext = 0x0001 | (1u << 16) | (0x100u << 20);
  memcpy(r.config + 0x100, &ext, 4);
  rux::pcicheck_settings s;
  s.verbosity = 5;
  capture io;
  rux::pci_checker checker(s, port, io.out, io.err);
  checker.check_capabilities(r, false, 0);
  io.finish();
  size_t n = 0;
  for (size_t p = io.out_text.find("DEBUG: off starts"); p != std::string::npos;
       p = io.out_text.find("DEBUG: off starts", p + 1))
    n++;
  // 48 is the number of 4-byte slots from 0x40 to 0xFF: (0x100 - 0x40) / 4. A list that loops is
  // given up after that many steps.
  EXPECT_EQ(n, 48u);
}

// Only the vendor id is set, so the capability pointer is 0. Error reporting is requested to show
// that it causes no write when no capability is found, and level 5 would show the walk's debug
// lines if there were any.
TEST(CapabilityWalks, NoCapabilityListRunsNoDecoder) {
  space_port port;
  port.cfg.init16(0x00, kqor_pci_maker_vendor());
  pcidev_record r;
  image_of(port.cfg, &r);
  rux::pcicheck_settings s;
  s.verbosity = 5;
  s.ereport = true;
  capture io;
  rux::pci_checker checker(s, port, io.out, io.err);
  checker.check_capabilities(r, true, 1);
  io.finish();
  EXPECT_EQ(io.out_text.find("DEBUG"), std::string::npos) << io.out_text;
  EXPECT_TRUE(port.writes.empty());
  EXPECT_EQ(io.out_text.rfind("000: ", 0), 0u) << io.out_text;  // only the dump
}

// A run of zero rows prints as one "*". With 0xAB at 0x21 the row at 0x20 is printed in full, and
// the zero rows before and after it form two separate runs.
TEST(ConfigDump, ZeroRunsCollapse) {
  space_port port;
  pcidev_record r;
  image_of(port.cfg, &r);
  rux::pcicheck_settings s;
  s.verbosity = 2;
  {
    capture io;
    rux::pci_checker checker(s, port, io.out, io.err);
    checker.dump_config(r, false, false);
    io.finish();
    EXPECT_EQ(io.out_text, "*\n");
  }
  r.config[0x21] = 0xAB;
  capture io;
  rux::pci_checker checker(s, port, io.out, io.err);
  checker.dump_config(r, false, false);
  io.finish();
  EXPECT_EQ(io.out_text,
            "*\n020: 00 ab 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n*\n");
}

// Makes the record of a card with the given link capabilities. The device id is set in the
// record's own field as well as in the image, and the two are independent afterwards.
pcidev_record card_at(uint8_t bus, uint8_t function, uint16_t link_caps) {
  space_port port;
  build_endpoint(port.cfg);
  port.cfg.init32(kCap + 0x0C, link_caps);
  pcidev_record r;
  image_of(port.cfg, &r);
  r.bus = bus;
  r.function = function;
  r.device_id = 0x1005;
  return r;
}

// Record 0 stands for the root and is not counted. At the end the records 1 to 4 are 5:0, 3:0, 5:0
// again and 3:1. Bandwidth adds function 0 of each address once, 4000 + 4000; the count takes the
// three distinct addresses. The order sorts by bus, then function, giving 2, 4, 1 without the root
// or the repeat. The second sum yields 8000, not 12000, so each call starts afresh.
TEST(Table, NeededBandwidthAndOrderCountEachAddressOnce) {
  rux::pcicheck_table t;
  t.records.resize(1);
  memset(&t.records[0], 0, sizeof(pcidev_record));
  t.records.push_back(card_at(5, 0, 0x82));  // 5 GT/s x8: 4000 MB/s
  rux::pcicheck_sum(&t);
  EXPECT_EQ(t.needed_bandwidth, 4000u);
  EXPECT_EQ(t.card_count, 1u);
  t.records.push_back(card_at(3, 0, 0x43));  // 8 GT/s x4: 4000 MB/s
  t.records.push_back(card_at(5, 0, 0x82));  // the first card again (a second pipeline)
  t.records.push_back(card_at(3, 1, 0x43));  // function 1: not counted in the bandwidth
  rux::pcicheck_sum(&t);
  EXPECT_EQ(t.needed_bandwidth, 8000u);
  EXPECT_EQ(t.card_count, 3u);
  std::vector<size_t> order = rux::pcicheck_order(t);
  EXPECT_EQ(order, (std::vector<size_t>{2, 4, 1}));
}

// The decision rests on the image: the last step changes only the configuration bytes, low byte
// first, while the record's device_id field still says 0x1005.
TEST(Table, CardTest) {
  pcidev_record r = card_at(5, 0, 0x82);
  EXPECT_TRUE(rux::pcicheck_is_card(r));
  r.config[0x0E] = 1;  // a bridge header
  EXPECT_FALSE(rux::pcicheck_is_card(r));
  r = card_at(5, 0, 0x82);
  r.config[0x02] = 0x00;
  r.config[0x03] = 0x30;  // device id 0x3000
  EXPECT_FALSE(rux::pcicheck_is_card(r));
}

}  // namespace

namespace {

// Sums first, because the root line prints the needed bandwidth. The port's space is left blank;
// what the cards show comes from the images in the table.
std::string walk(rux::pcicheck_table &t, const rux::pcicheck_settings &s) {
  space_port port;
  capture io;
  rux::pci_checker checker(s, port, io.out, io.err);
  rux::pcicheck_sum(&t);
  rux::pcicheck_walk(checker, &t);
  io.finish();
  return io.out_text;
}

TEST(Walk, RootLineOnlyWithCardsOrFindAll) {
  rux::pcicheck_table t;
  t.records.resize(1);
  memset(&t.records[0], 0, sizeof(pcidev_record));
  rux::pcicheck_settings s;
  EXPECT_EQ(walk(t, s), "");
  s.find_all = 1;
  EXPECT_EQ(walk(t, s), "\nRoot Bridge PCIe 0 MB/sec needed max\n");
}

// The whole output is compared, so the line must stop after the device id, with no firmware text,
// no newline and no report of the latched error.
TEST(Walk, WithoutRootACardLineHasNoFirmwareAndNoChecks) {
  rux::pcicheck_table t;
  t.records.resize(1);
  memset(&t.records[0], 0, sizeof(pcidev_record));
  pcidev_record card = card_at(5, 0, 0x82);
  card.config[kCap + 0x0A] = 0x04;  // a latched fatal error the checks would report
  t.records.push_back(card);
  rux::pcicheck_settings s;
  s.root = false;
  EXPECT_EQ(walk(t, s), "\nRoot Bridge PCIe 4000 MB/sec needed max\n\n      Brellan 0000:05:00.0 (1005) ");
}

}  // namespace
