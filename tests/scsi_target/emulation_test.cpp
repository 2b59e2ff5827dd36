// The target emulation answer by answer: a table of CDBs for every command
// the unit answers (and refusals with their sense), each answer compared
// byte for byte, and the standard answers decoded again by an independent
// SCSI response unmarshaller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "target_fixture.h"

#ifndef RUX_NO_LIBISCSI
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#endif

using namespace scsi_target;

namespace {

using bytes = std::vector<uint8_t>;

// Only two statuses occur in these tables. A case with kCheck is judged by its sense bytes, a case
// with kGood by its data.
constexpr uint8_t kGood = 0x00, kCheck = 0x02;

// One row of a table that run_cases walks: the CDB to send and the answer it must get. The fields
// key, asc and ascq count only with kCheck, and data and data_size only with kGood. Read cases
// leave data empty and give just a size, such as 512 for one block, because there the amount
// matters and not the content.
struct cdb_case {
  const char *name;
  bytes cdb;
  uint32_t len;        // initiator's buffer (FROM_DEVICE), 0 for none
  uint8_t status;
  uint8_t key, asc, ascq;
  bytes data;          // expected data, byte for byte (with GOOD)
  size_t data_size;    // when data is empty: expected size only (0: none)
};

// Builds a fixed-width text field as SCSI wants it: cut at width, padded with spaces and without a
// terminating zero. text("v1.0", 4) fills its field exactly, while text("NORWYN", 8) ends in two
// spaces.
bytes text(const char *s, size_t width) {
  bytes b(width, ' ');
  for (size_t i = 0; s[i] && i < width; i++) b[i] = static_cast<uint8_t>(s[i]);
  return b;
}
// Joins the pieces in order, so an expected answer can be written as header, text and zero filling
// without counting offsets by hand.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes zeros(size_t n) { return bytes(n, 0); }
// Gives what an allocation length shorter than the answer must return: the first n bytes
// unchanged, with the length fields inside still describing the full answer. n must not exceed the
// size of b.
bytes head(const bytes &b, size_t n) { return bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// The answer is 36 bytes: 8 of header, then 8, 16 and 4 of text. Byte 4 holds the additional
// length, which counts what follows it: 36 - 5 = 31 = 0x1F. The 0x02 in byte 7 announces command
// queuing.
bytes standard_inquiry() {
  return cat({{0x00, 0x00, 0x05, 0x00, 0x1F, 0x00, 0x00, 0x02}, text("NORWYN", 8), text("BRELLAN", 16), text("v1.0", 4)});
}
// Builds a 64-byte VPD page that is zero except for the listed offset and value pairs. Byte 3 is
// the page length without the 4-byte header, hence 60. Offsets must stay below 64, as they index
// the vector directly.
bytes page64(uint8_t code, std::initializer_list<std::pair<size_t, uint8_t>> set) {
  bytes p(64, 0);
  p[1] = code;
  p[3] = 60;
  for (auto &s : set) p[s.first] = s.second;
  return p;
}
// All pages in ascending page order behind the 4-byte mode parameter header. The header's first
// byte counts everything after itself: 3 more header bytes + 20 caching + 12 control + 16
// provisioning = 51. The single-page cases follow the same sum, for example 3 + 20 = 23 for
// caching alone. A page that grows changes this byte too.
bytes mode_all() {
  bytes caching = cat({{0x08, 18}, zeros(18)});
  bytes control = {0x0A, 10, 0x02, 0x10, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  bytes prov = cat({{0x5C, 0x02, 0x00, 0x0C, 0x01}, zeros(11)});
  return cat({{51, 0, 0, 0}, caching, control, prov});
}

// A unit of 4096 blocks of 512 bytes, serial QH1234567890, volume id
// A0..AF, not thin, unmap enabled.
std::vector<cdb_case> default_cases() {
  // READ CAPACITY returns the address of the last block, not the number of blocks: 4096 blocks
  // give 0x0FFF. The block length 0x200 follows.
  bytes cap10 = {0x00, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00};
  // The same two values with a 64-bit address. The 0x80 in byte 14 says that logical block
  // provisioning is managed, and it goes away when unmap is disabled. The answer ends after 16
  // bytes although the case asks for 32.
  bytes cap16 = {0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00, 0, 0, 0x80, 0};
  // The page length 0x14 is 20: a 4-byte designator header and a 16-byte binary EUI-64 designator.
  // The designator is the volume id with bytes 8 to 10 replaced by 00 50 C7, so A8, A9 and AA do
  // not appear while A0..A7 and AB..AF do.
  bytes vpd83 = {0x00, 0x83, 0x00, 0x14, 0x01, 0x02, 0x00, 0x10, 0xA0, 0xA1, 0xA2, 0xA3,
                 0xA4, 0xA5, 0xA6, 0xA7, 0x00, 0x50, 0xC7, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  // Bytes 20-23 are the largest block count of an UNMAP and bytes 24-27 its largest descriptor
  // count. All ones means that the unit sets no limit on either.
  bytes b0 = page64(0xB0, {{20, 0xFF}, {21, 0xFF}, {22, 0xFF}, {23, 0xFF}, {24, 0xFF}, {25, 0xFF}, {26, 0xFF}, {27, 0xFF}});
  // Nothing has been written, so one descriptor covers the whole unit: start 0, count 0x1000 =
  // 4096, status 2 (anchored). The length 0x14 = 20 leaves out its own 4 bytes and counts the
  // other 4 header bytes plus 16 for the descriptor. Status 2 agrees with the 0x82 in the
  // provisioning page, whose low bits declare anchored blocks as supported.
  bytes gls_empty = {0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x02, 0, 0, 0};
  // The cases run in this order on one unit. None of them writes data, so the GET LBA STATUS cases
  // still find an empty mapping after everything before them. Refusals use sense key 5 with three
  // codes: 0x20 for a command not offered, 0x24 for a bad CDB field and 0x21 for an address out of
  // range. The overflow reads start at the largest address, where start + 2 would wrap round to a
  // small number and pass a careless range check.
  return {
      {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"request sense", {0x03, 0, 0, 0, 18, 0}, 96, kGood, 0, 0, 0, cat({{0x70, 0, 0, 0, 0, 0, 0, 10}, zeros(10)}), 0},
      {"format unit", {0x04, 0, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"reserve(6)", {0x16, 0, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"release(6)", {0x17, 0, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"start stop unit", {0x1B, 0, 0, 0, 1, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"inquiry standard", {0x12, 0, 0, 0, 96, 0}, 96, kGood, 0, 0, 0, standard_inquiry(), 0},
      {"inquiry cut to 5", {0x12, 0, 0, 0, 5, 0}, 96, kGood, 0, 0, 0, head(standard_inquiry(), 5), 0},
      {"vpd supported pages", {0x12, 1, 0x00, 0, 255, 0}, 255, kGood, 0, 0, 0,
       {0x00, 0x00, 0x00, 0x07, 0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1, 0xB2}, 0},
      {"vpd serial number", {0x12, 1, 0x80, 0, 255, 0}, 255, kGood, 0, 0, 0,
       cat({{0x00, 0x80, 0x00, 12}, text("QH1234567890", 12)}), 0},
      {"vpd device identification", {0x12, 1, 0x83, 0, 255, 0}, 255, kGood, 0, 0, 0, vpd83, 0},
      {"vpd extended inquiry", {0x12, 1, 0x86, 0, 255, 0}, 255, kGood, 0, 0, 0, page64(0x86, {{5, 0x01}}), 0},
      {"vpd block limits", {0x12, 1, 0xB0, 0, 255, 0}, 255, kGood, 0, 0, 0, b0, 0},
      {"vpd block device characteristics", {0x12, 1, 0xB1, 0, 255, 0}, 255, kGood, 0, 0, 0,
       page64(0xB1, {{5, 0x01}}), 0},
      {"vpd logical block provisioning", {0x12, 1, 0xB2, 0, 255, 0}, 255, kGood, 0, 0, 0,
       {0x00, 0xB2, 0x00, 0x04, 0x00, 0x82, 0x00, 0x00}, 0},
      {"vpd page not offered", {0x12, 1, 0x81, 0, 255, 0}, 255, kCheck, 5, 0x24, 0, {}, 0},
      {"mode sense no page", {0x1A, 0, 0x00, 0, 255, 0}, 255, kGood, 0, 0, 0, {3, 0, 0, 0}, 0},
      {"mode sense caching", {0x1A, 0, 0x08, 0, 255, 0}, 255, kGood, 0, 0, 0, cat({{23, 0, 0, 0, 0x08, 18}, zeros(18)}),
       0},
      {"mode sense control", {0x1A, 0, 0x0A, 0, 255, 0}, 255, kGood, 0, 0, 0,
       {15, 0, 0, 0, 0x0A, 10, 0x02, 0x10, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 0},
      {"mode sense control changeable", {0x1A, 0, 0x4A, 0, 255, 0}, 255, kGood, 0, 0, 0,
       cat({{15, 0, 0, 0, 0x0A, 10}, zeros(10)}), 0},
      {"mode sense provisioning", {0x1A, 0, 0x1C, 0x02, 255, 0}, 255, kGood, 0, 0, 0,
       cat({{19, 0, 0, 0, 0x5C, 0x02, 0x00, 0x0C, 0x01}, zeros(11)}), 0},
      {"mode sense provisioning changeable", {0x1A, 0, 0x5C, 0x02, 255, 0}, 255, kGood, 0, 0, 0,
       cat({{19, 0, 0, 0, 0x5C, 0x02, 0x00, 0x0C, 0x00}, zeros(11)}), 0},
      {"mode sense all pages", {0x1A, 0, 0x3F, 0, 255, 0}, 255, kGood, 0, 0, 0, mode_all(), 0},
      {"mode sense all pages cut", {0x1A, 0, 0x3F, 0, 10, 0}, 255, kGood, 0, 0, 0, head(mode_all(), 10), 0},
      {"mode sense unknown page", {0x1A, 0, 0x19, 0, 255, 0}, 255, kCheck, 5, 0x24, 0, {}, 0},
      {"mode sense unknown subpage", {0x1A, 0, 0x08, 0x01, 255, 0}, 255, kCheck, 5, 0x24, 0, {}, 0},
      {"send diagnostic self-test", {0x1D, 0x04, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"send diagnostic without self-test bit", {0x1D, 0x00, 0, 0, 0, 0}, 0, kCheck, 5, 0x24, 0, {}, 0},
      {"send diagnostic with parameters", {0x1D, 0x04, 0, 0, 8, 0}, 0, kCheck, 5, 0x24, 0, {}, 0},
      {"read capacity(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, kGood, 0, 0, 0, cap10, 0},
      {"read capacity(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, kGood, 0, 0, 0, cap16, 0},
      {"read capacity(16) cut", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, 32, kGood, 0, 0, 0,
       head(cap16, 8), 0},
      {"report luns", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, kGood, 0, 0, 0, cat({{0, 0, 0, 8}, zeros(12)}), 0},
      {"report luns cut", {0xA0, 0, 2, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 64, kGood, 0, 0, 0, {0, 0, 0, 8}, 0},
      {"report luns bad select", {0xA0, 0, 1, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, kCheck, 5, 0x24, 0, {}, 0},
      {"get lba status empty unit", TargetFixture::gls_cdb(0, 64), 64, kGood, 0, 0, 0, gls_empty, 0},
      {"get lba status header only", TargetFixture::gls_cdb(0, 8), 64, kGood, 0, 0, 0, head(gls_empty, 8), 0},
      {"get lba status no allocation", TargetFixture::gls_cdb(0, 0), 0, kGood, 0, 0, 0, {}, 0},
      {"get lba status at capacity", TargetFixture::gls_cdb(4096, 64), 64, kCheck, 5, 0x21, 0, {}, 0},
      {"read(10) last block", {0x28, 0, 0, 0, 0x0F, 0xFF, 0, 0, 1, 0}, 512, kGood, 0, 0, 0, {}, 512},
      {"read(10) past the end", {0x28, 0, 0, 0, 0x0F, 0xFF, 0, 0, 2, 0}, 1024, kCheck, 5, 0x21, 0, {}, 0},
      {"read(10) 32-bit overflow", {0x28, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}, 1024, kCheck, 5, 0x21, 0, {}, 0},
      {"read(10) of nothing", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"read(6) of 0 is 256 blocks", {0x08, 0, 0, 0, 0, 0}, 256 * 512, kGood, 0, 0, 0, {}, 256 * 512},
      {"read(6) ignores byte 1 bits 7-5", {0x08, 0xE0, 0x0F, 0xFF, 1, 0}, 512, kGood, 0, 0, 0, {}, 512},
      {"read(6) past the end", {0x08, 0, 0x0F, 0xFF, 2, 0}, 1024, kCheck, 5, 0x21, 0, {}, 0},
      {"read(12) last block", {0xA8, 0, 0, 0, 0x0F, 0xFF, 0, 0, 0, 1, 0, 0}, 512, kGood, 0, 0, 0, {}, 512},
      {"read(12) past the end", {0xA8, 0, 0, 0, 0x0F, 0xFF, 0, 0, 0, 2, 0, 0}, 1024, kCheck, 5, 0x21, 0, {}, 0},
      {"read(16) last block", TargetFixture::rw16(false, 4095, 1), 512, kGood, 0, 0, 0, {}, 512},
      {"read(16) 64-bit overflow", TargetFixture::rw16(false, ~0ull, 2), 1024, kCheck, 5, 0x21, 0, {}, 0},
      {"synchronize cache(10) flushes", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"synchronize cache(16) flushes", {0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, kGood, 0, 0, 0, {}, 0},
      {"mode sense(10) is not offered", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255, 0}, 255, kCheck, 5, 0x20, 0, {}, 0},
      {"unknown service action", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, kCheck, 5, 0x20, 0, {}, 0},
      {"unmap without parameters", TargetFixture::unmap_cdb(0), 0, kGood, 0, 0, 0, {}, 0},
  };
}

}  // namespace

// Runs tables of cases against the unit that the test has started, so start() has to come before
// run_cases().
class Emulation : public TargetFixture {
 protected:
  // Sends each case from the same initiator side and compares the whole answer. A failed ASSERT
  // leaves this function and skips the remaining cases, whereas a failed EXPECT lets the next case
  // run.
  void run_cases(const std::vector<cdb_case> &cases) {
    for (const cdb_case &c : cases) {
      // Adds the case name to each failure message, since all the cases fail on the same source
      // lines.
      SCOPED_TRACE(c.name);
      answer a = exec(c.cdb, PLATFORM_SCSI_DATA_FROM_DEVICE, c.len, {}, 0);
      ASSERT_EQ(a.rc, 0);
      EXPECT_EQ(a.host, 0);
      EXPECT_EQ(a.status, c.status);
      if (c.status == kCheck) {
        // A check condition must also set the driver byte that tells the mid-layer that sense data
        // is present. The host byte stays 0, because these refusals are answers of the unit and
        // not transport errors.
        EXPECT_EQ(a.driver, KQOR_SCSI_DRIVER_SENSE);
        // Fixed format, additional length 10, the rest of the 18 bytes 0.
        bytes want = cat({{0x70, 0, c.key, 0, 0, 0, 0, 10, 0, 0, 0, 0, c.asc, c.ascq}, zeros(4)});
        // All 18 sense bytes are compared, so a stray value in a field that should be 0 fails the
        // case as well.
        EXPECT_EQ(bytes(a.sense, a.sense + 18), want);
      } else if (!c.data.empty()) {
        EXPECT_EQ(a.data, c.data);
      } else {
        // With data_size 0 this demands that a successful command without data returns none.
        EXPECT_EQ(a.data.size(), c.data_size);
      }
    }
  }
};

TEST_F(Emulation, EveryCommandAnswersByteForByte) {
  start();
  run_cases(default_cases());
  expect_done_once();
}

// Disabling unmap has to show consistently wherever a host may look: page 0xB2 leaves the
// supported list (length 6 instead of 7) and is refused as a bad field, the block limits become
// zero, and UNMAP and GET LBA STATUS are refused as unknown commands (0x20).
TEST_F(Emulation, WithoutUnmapTheProvisioningCommandsAreRefused) {
  unit_options o;
  o.unmap = 0;
  start(o);
  // Differs from the default answer only in byte 14, where the provisioning bit is now clear.
  bytes cap16 = {0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00, 0, 0, 0x00, 0};
  run_cases({
      {"vpd supported pages", {0x12, 1, 0x00, 0, 255, 0}, 255, kGood, 0, 0, 0,
       {0x00, 0x00, 0x00, 0x06, 0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1}, 0},
      {"vpd block limits", {0x12, 1, 0xB0, 0, 255, 0}, 255, kGood, 0, 0, 0, page64(0xB0, {}), 0},
      {"vpd provisioning", {0x12, 1, 0xB2, 0, 255, 0}, 255, kCheck, 5, 0x24, 0, {}, 0},
      {"read capacity(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, kGood, 0, 0, 0, cap16, 0},
      {"unmap", TargetFixture::unmap_cdb(24), 0, kCheck, 5, 0x20, 0, {}, 0},
      {"get lba status", TargetFixture::gls_cdb(0, 64), 64, kCheck, 5, 0x20, 0, {}, 0},
  });
}

// The unit claims 2^48 blocks but the backend stores only 64. This drives the values that do not
// fit 32 bits: READ CAPACITY(10) must answer 0xFFFFFFFF, which sends the host to READ
// CAPACITY(16), and one hole needs many LBA status descriptors.
TEST_F(Emulation, SparseUnitIsThinAndLarge) {
  unit_options o;
  o.sparse = true;
  o.stored = 64;
  start(o);
  uint64_t cap = 1ull << 48;
  bytes cap16(16, 0);
  put_be(&cap16[0], cap - 1, 8);
  put_be(&cap16[8], 512, 4);
  cap16[14] = 0x80;
  // A hole longer than a descriptor's 32-bit count is several descriptors.
  bytes gls = {0, 0, 0, 0, 0, 0, 0, 0};
  // The query starts at block 16 and no block is mapped, so the hole runs from there to the
  // capacity, across the end of the stored blocks.
  uint64_t left = cap - 16, lba = 16, n = 0;
  // Stops at three descriptors because the case's allocation length, 8 + 16 * 3, has room for no
  // more.
  for (; left && n < 3; n++) {
    // A descriptor covers at most 2^32 - 1 blocks. The first starts at 16, so the second starts at
    // 16 + 4294967295 = 4294967311.
    uint64_t k = left < 0xFFFFFFFFull ? left : 0xFFFFFFFFull;
    bytes d(16, 0);
    put_be(&d[0], lba, 8);
    put_be(&d[8], k, 4);
    d[12] = 1;  // unmapped on a thin unit
    gls.insert(gls.end(), d.begin(), d.end());
    lba += k;
    left -= k;
  }
  // Rounds the division up to get the descriptor count of the whole hole. 2^48 - 16 blocks are
  // 65536 full descriptors and 65520 blocks over, so 65537 in total. The header reports 16 * 65537
  // + 4 = 1048596 although only three descriptors are returned, which tells the host how much it
  // did not get.
  uint64_t total = (cap - 16 + 0xFFFFFFFEull) / 0xFFFFFFFFull;
  put_be(&gls[0], 16 * total + 4, 4);
  run_cases({
      {"read capacity(10) saturates", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, kGood, 0, 0, 0,
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}, 0},
      {"read capacity(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, kGood, 0, 0, 0, cap16, 0},
      {"vpd provisioning thin", {0x12, 1, 0xB2, 0, 255, 0}, 255, kGood, 0, 0, 0,
       {0x00, 0xB2, 0x00, 0x04, 0x00, 0x80, 0x01, 0x00}, 0},
      {"get lba status of a huge hole", TargetFixture::gls_cdb(16, 8 + 16 * 3), 4096, kGood, 0, 0, 0, gls, 0},
  });
}

// The answer of GET LBA STATUS is never larger than what the walk fills,
// whatever the allocation length asks for, and names every range.
TEST_F(Emulation, LbaStatusAnswerIsCappedAtWhatItCanProduce) {
  // Two mapped ranges inside an empty unit split it into five ranges with alternating status.
  start();
  backend_->set_mapped_range(10, 6, true);
  backend_->set_mapped_range(100, 1, true);
  answer a = exec(gls_cdb(0, 0xFFFFFFFFu), PLATFORM_SCSI_DATA_FROM_DEVICE, 64 * 1024, {}, 0);
  ASSERT_EQ(a.status, kGood);
  // [0,10) hole, [10,16) data, [16,100) hole, [100,101) data, [101,4096) hole.
  ASSERT_EQ(a.data.size(), 8u + 5 * 16);
  // The length field counts 5 descriptors and the 4 header bytes after it: 84, in an answer of 88
  // bytes.
  EXPECT_EQ(get_be(&a.data[0], 4), 5u * 16 + 4);
  // Start, count and status of each range. The last one holds 4096 - 101 = 3995 blocks.
  const uint64_t want[5][3] = {{0, 10, 2}, {10, 6, 0}, {16, 84, 2}, {100, 1, 0}, {101, 3995, 2}};
  for (int i = 0; i < 5; i++) {
    const uint8_t *d = &a.data[8 + 16 * i];
    EXPECT_EQ(get_be(d, 8), want[i][0]);
    EXPECT_EQ(get_be(d + 8, 4), want[i][1]);
    EXPECT_EQ(d[12], want[i][2]);
  }
  // Room for two descriptors: two written, all five counted in the header.
  a = exec(gls_cdb(0, 8 + 2 * 16 + 5), PLATFORM_SCSI_DATA_FROM_DEVICE, 4096, {}, 0);
  ASSERT_EQ(a.status, kGood);
  ASSERT_EQ(a.data.size(), 8u + 2 * 16);
  EXPECT_EQ(get_be(&a.data[0], 4), 5u * 16 + 4);
}

// Covers the order of work in UNMAP: the whole list is validated first and discards start only
// afterwards, so a refused command leaves the mapping as it was.
TEST_F(Emulation, UnmapBoundsAreCheckedBeforeAnythingIsDiscarded) {
  start();
  bytes ones(512 * 8, 0x5A);
  // Both ends of the unit are written first, because a block that was never mapped could not show
  // whether a discard took place.
  ASSERT_EQ(exec(rw16(true, 4088, 8), PLATFORM_SCSI_DATA_TO_DEVICE, 512 * 8, ones, 0).status, kGood);
  ASSERT_EQ(exec(rw16(true, 0, 8), PLATFORM_SCSI_DATA_TO_DEVICE, 512 * 8, ones, 0).status, kGood);
  // One descriptor a block too far rejects the whole list.
  bytes p = unmap_params({{0, 8}, {4089, 8}});
  answer a = exec(unmap_cdb(static_cast<uint32_t>(p.size())), PLATFORM_SCSI_DATA_TO_DEVICE,
                  static_cast<uint32_t>(p.size()), p, 0);
  EXPECT_EQ(a.status, kCheck);
  EXPECT_EQ(a.key, 5);
  EXPECT_EQ(a.asc, 0x21);
  EXPECT_TRUE(backend_->mapped(0));
  EXPECT_EQ(backend_->discards.load(), 0u);
  // Ending exactly at the capacity is accepted; a zero count is skipped.
  p = unmap_params({{0, 8}, {100, 0}, {4088, 8}});
  a = exec(unmap_cdb(static_cast<uint32_t>(p.size())), PLATFORM_SCSI_DATA_TO_DEVICE, static_cast<uint32_t>(p.size()),
           p, 0);
  EXPECT_EQ(a.status, kGood);
  EXPECT_EQ(backend_->discards.load(), 2u);
  EXPECT_FALSE(backend_->mapped(0));
  EXPECT_FALSE(backend_->mapped(4095));
  // A list shorter than its header is a parameter list length error.
  a = exec(unmap_cdb(4), PLATFORM_SCSI_DATA_TO_DEVICE, 4, bytes(4, 0), 0);
  EXPECT_EQ(a.status, kCheck);
  EXPECT_EQ(a.asc, 0x1A);
  // Descriptors are taken only inside the block descriptor data length.
  p = unmap_params({{0, 8}, {4095, 2}});
  // Bytes 2-3 hold the block descriptor data length. Lowering it to 16 leaves one descriptor in
  // force, so the command succeeds even though more bytes were sent.
  put_be(&p[2], 16, 2);
  a = exec(unmap_cdb(static_cast<uint32_t>(p.size())), PLATFORM_SCSI_DATA_TO_DEVICE, static_cast<uint32_t>(p.size()),
           p, 0);
  EXPECT_EQ(a.status, kGood);
  expect_done_once();
}

// The unhealthy flag makes the backend's health callback return -EIO, which SEND DIAGNOSTIC turns
// into key 4 with 0x3E/0x03, the code for a failed self-test.
TEST_F(Emulation, SelfTestFailsOnAnUnhealthyDevice) {
  start();
  backend_->unhealthy = true;
  answer a = exec({0x1D, 0x04, 0, 0, 0, 0}, PLATFORM_SCSI_DATA_NONE, 0, {}, 0);
  EXPECT_EQ(a.status, kCheck);
  // HARDWARE ERROR reaches the mid-layer as host byte 1 (no connect).
  EXPECT_EQ(a.host, KQOR_SCSI_DID_NO_CONNECT);
  EXPECT_EQ(a.key, 4);
  EXPECT_EQ(a.asc, 0x3E);
  EXPECT_EQ(a.ascq, 0x03);
}

TEST_F(Emulation, FuaReachesTheBlockRequestOnLongWrites) {
  start();
  bytes d(512, 1);
  bytes c = rw16(true, 3, 1);
  // Bit 3 of byte 1 is FUA in WRITE(16). The backend counts a write only if its bio carries the
  // flag, so the counter shows that the bit came all the way through.
  c[1] = 0x08;
  answer w = exec(c, PLATFORM_SCSI_DATA_TO_DEVICE, 512, d, 0);
  ASSERT_EQ(w.status, kGood) << int(w.key) << " " << int(w.asc) << " host " << int(w.host);
  EXPECT_EQ(backend_->fua_writes.load(), 1u);
  // WRITE(6) has no FUA bit: byte 1 belongs to the LBA.
  ASSERT_EQ(exec({0x0A, 0x00, 0x00, 0x04, 1, 0}, PLATFORM_SCSI_DATA_TO_DEVICE, 512, d, 0).status, kGood);
  EXPECT_EQ(backend_->fua_writes.load(), 1u);
  EXPECT_EQ(backend_->read_direct(4, 1), d);
}

#ifndef RUX_NO_LIBISCSI
namespace {

// Sends the CDB libiscsi built and lets it unmarshall our answer.
struct decoded {
  scsi_task *task = nullptr;
  void *result = nullptr;
  ~decoded() {
    if (!task) return;
    free(task->datain.data);
    task->datain.data = nullptr;
    task->datain.size = 0;
    scsi_free_scsi_task(task);
  }
};

}  // namespace

// Adds a second opinion to the byte tables: libiscsi builds the CDB and interprets the answer, so
// a misreading of the standard shared by the emulation and the tables would still show up.
class Decoded : public Emulation {
 protected:
  void decode(scsi_task *task, decoded *out, uint32_t len = 4096) {
    // Stored before the first check, so that the destructor frees the task even when an ASSERT
    // returns early.
    out->task = task;
    ASSERT_NE(task, nullptr);
    answer a = exec(bytes(task->cdb, task->cdb + task->cdb_size), PLATFORM_SCSI_DATA_FROM_DEVICE, len, {}, 0);
    ASSERT_EQ(a.status, kGood);
    // The unmarshaller may read a full-size structure: pad with zeros.
    size_t n = a.data.size() < 64 ? 64 : a.data.size();
    auto *buf = static_cast<unsigned char *>(calloc(1, n));
    memcpy(buf, a.data.data(), a.data.size());
    task->datain.data = buf;
    // The unmarshaller is told the true length and not the padded one, so an answer that is too
    // short is not hidden by the padding.
    task->datain.size = static_cast<int>(a.data.size());
    out->result = scsi_datain_unmarshall(task);
    ASSERT_NE(out->result, nullptr);
  }
};

// Uses a thin unit, whose capacity and provisioning fields differ from the default unit. Each
// block has its own decoded object, which releases the task before the next command is built.
TEST_F(Decoded, StandardAnswersDecodeIndependently) {
  unit_options o;
  o.sparse = true;
  o.stored = 64;
  start(o);
  {
    decoded d;
    decode(scsi_cdb_inquiry(0, 0, 255), &d);
    auto *inq = static_cast<scsi_inquiry_standard *>(d.result);
    EXPECT_EQ(inq->device_type, SCSI_INQUIRY_PERIPHERAL_DEVICE_TYPE_DIRECT_ACCESS);
    EXPECT_EQ(inq->version, 5);
    EXPECT_EQ(inq->cmdque, 1);
    EXPECT_EQ(inq->additional_length, 31);
    EXPECT_STREQ(inq->vendor_identification, "NORWYN  ");
    EXPECT_STREQ(inq->product_identification, "BRELLAN         ");
    EXPECT_STREQ(inq->product_revision_level, "v1.0");
  }
  {
    decoded d;
    decode(scsi_cdb_inquiry(1, SCSI_INQUIRY_PAGECODE_SUPPORTED_VPD_PAGES, 255), &d);
    auto *p = static_cast<scsi_inquiry_supported_pages *>(d.result);
    ASSERT_EQ(p->num_pages, 7);
    const unsigned char want[] = {0x00, 0x80, 0x83, 0x86, 0xB0, 0xB1, 0xB2};
    for (int i = 0; i < 7; i++) EXPECT_EQ(p->pages[i], want[i]);
  }
  {
    decoded d;
    decode(scsi_cdb_inquiry(1, SCSI_INQUIRY_PAGECODE_UNIT_SERIAL_NUMBER, 255), &d);
    EXPECT_STREQ(static_cast<scsi_inquiry_unit_serial_number *>(d.result)->usn, "QH1234567890");
  }
  {
    decoded d;
    decode(scsi_cdb_inquiry(1, SCSI_INQUIRY_PAGECODE_DEVICE_IDENTIFICATION, 255), &d);
    auto *id = static_cast<scsi_inquiry_device_identification *>(d.result);
    ASSERT_NE(id->designators, nullptr);
    // Exactly one designator is expected, so the list must end after the first.
    EXPECT_EQ(id->designators->next, nullptr);
    EXPECT_EQ(id->designators->code_set, SCSI_CODESET_BINARY);
    EXPECT_EQ(id->designators->association, SCSI_ASSOCIATION_LOGICAL_UNIT);
    EXPECT_EQ(id->designators->designator_type, SCSI_DESIGNATOR_TYPE_EUI_64);
    ASSERT_EQ(id->designators->designator_length, 16);
    const auto *des = reinterpret_cast<const uint8_t *>(id->designators->designator);
    EXPECT_EQ(des[0], 0xA0);
    // The three bytes that replace part of the volume id sit in the middle of the designator,
    // between A7 and AB.
    EXPECT_EQ(get_be(des + 8, 3), 0x0050C7u);
    EXPECT_EQ(des[15], 0xAF);
  }
  {
    decoded d;
    decode(scsi_cdb_inquiry(1, SCSI_INQUIRY_PAGECODE_BLOCK_LIMITS, 255), &d);
    auto *bl = static_cast<scsi_inquiry_block_limits *>(d.result);
    EXPECT_EQ(bl->max_unmap, 0xFFFFFFFFu);
    EXPECT_EQ(bl->max_unmap_bdc, 0xFFFFFFFFu);
    EXPECT_EQ(bl->max_xfer_len, 0u);
  }
  {
    decoded d;
    decode(scsi_cdb_inquiry(1, SCSI_INQUIRY_PAGECODE_BLOCK_DEVICE_CHARACTERISTICS, 255), &d);
    EXPECT_EQ(static_cast<scsi_inquiry_block_device_characteristics *>(d.result)->medium_rotation_rate, 1);
  }
  {
    decoded d;
    decode(scsi_cdb_inquiry(1, SCSI_INQUIRY_PAGECODE_LOGICAL_BLOCK_PROVISIONING, 255), &d);
    auto *lbp = static_cast<scsi_inquiry_logical_block_provisioning *>(d.result);
    EXPECT_EQ(lbp->lbpu, 1);
    EXPECT_EQ(lbp->lbpws, 0);
    // This system reports a thin unit with provisioning type 1.
    EXPECT_EQ(lbp->provisioning_type, PROVISIONING_TYPE_RESOURCE);
  }
  {
    decoded d;
    decode(scsi_cdb_readcapacity16(), &d);
    auto *rc = static_cast<scsi_readcapacity16 *>(d.result);
    EXPECT_EQ(rc->returned_lba, (1ull << 48) - 1);
    EXPECT_EQ(rc->block_length, 512u);
    EXPECT_EQ(rc->lbpme, 1);
    // The unit does not promise that unmapped blocks read as zeros.
    EXPECT_EQ(rc->lbprz, 0);
  }
  {
    decoded d;
    decode(scsi_reportluns_cdb(0, 64), &d);
    auto *rl = static_cast<scsi_reportluns_list *>(d.result);
    ASSERT_EQ(rl->num, 1u);
    EXPECT_EQ(rl->luns[0], 0);
  }
}

// The query starts at block 4, inside a hole that began at 0. The first descriptor must start at
// the requested block and cover just 4..7. The mapped 8..15 and the rest, 4096 - 16 = 4080 blocks,
// follow.
TEST_F(Decoded, LbaStatusDecodesAgainstTheMapping) {
  start();
  backend_->set_mapped_range(8, 8, true);
  decoded d;
  decode(scsi_cdb_get_lba_status(4, 8 + 16 * 8), &d);
  auto *st = static_cast<scsi_get_lba_status *>(d.result);
  ASSERT_EQ(st->num_descriptors, 3u);
  EXPECT_EQ(st->descriptors[0].lba, 4u);
  EXPECT_EQ(st->descriptors[0].num_blocks, 4u);
  EXPECT_EQ(st->descriptors[0].provisioning, SCSI_PROVISIONING_TYPE_ANCHORED);
  EXPECT_EQ(st->descriptors[1].lba, 8u);
  EXPECT_EQ(st->descriptors[1].num_blocks, 8u);
  EXPECT_EQ(st->descriptors[1].provisioning, SCSI_PROVISIONING_TYPE_MAPPED);
  EXPECT_EQ(st->descriptors[2].lba, 16u);
  EXPECT_EQ(st->descriptors[2].num_blocks, 4096u - 16);
  EXPECT_EQ(st->descriptors[2].provisioning, SCSI_PROVISIONING_TYPE_ANCHORED);
}
#endif
