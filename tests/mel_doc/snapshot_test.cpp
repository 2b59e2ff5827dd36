// The event log snapshot against the driver double and the model's NOR
// flash: the image inflates with Python's zlib to the payload and the same
// one-line document, a restore writes back history, erase counts and
// events, merged and split logs renumber chips both ways, and corrupt or
// oversized images are refused before the driver is touched.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../update/model_port.h"
#include "card_double.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/mel/mel_document.h"
#include "lib/rux/mel/mel_snapshot.h"
#include "mel_export.h"
#include "tool_run.h"

using mel_test::export_builder;

namespace {

// Builds snapshot images from two simulated cards, then unpacks, alters, merges, splits and
// restores them, judging each restore by the requests the driver double recorded. The snapshot
// fixture owns the double, the device handles and the image buffer; card_log() and history_bytes()
// supply known content, so expected values can be worked out by hand. Tests clear the call log
// just before the step they examine, since building an image and opening a device may send
// requests of their own. The remaining tests need no fixture: they work on log text and histories
// directly, on a plain fake driver, or on the model's flash.
std::string run_capture(const std::string &cmd) { return rux_test::run_tool(cmd, "").out; }

// Holds four events: an ECC correction, an erase failure, a program failure and an upset. The
// remove and context entities follow the event they belong to and add no event of their own, which
// is why a full restore is expected to send four.
export_builder card_log() {
  export_builder b("SN0001");
  b.ecc(7, {{13, 100, 12}}).context(1, 55);
  b.failure(2, 8, {{0, 9}}).remove(8).context(1, 66);   // LEB 8 retired
  b.failure(3, 20, {{2, 1}}).remove(20).context(1, 3);  // LEB 20 retired
  b.upset(1, 2, 3, 4);
  return b;
}

// The seed keeps the histories of two cards apart: seed 0 gives the counters 1000, 2000, 3000 and
// 4000 at offsets 28, 36, 44 and 52, and seed 1 gives 1001, 2001, 3001 and 4001. The byte pattern
// is laid down first because the guards and counters overwrite parts of it.
std::vector<uint8_t> history_bytes(uint8_t seed) {
  std::vector<uint8_t> h(rux::kMelSnapshotHistorySize);
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(i * 7 + seed);
  uint32_t guard = 0x5AFE5AFE;
  memcpy(h.data(), &guard, 4);
  // The same guard closes the record in its last four bytes, 16024 to 16027. The merge refuses a
  // history in which this copy is damaged.
  memcpy(h.data() + 16024, &guard, 4);
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 1000u * (i + 1) + seed;
    memcpy(h.data() + 28 + 8 * i, &v, 8);
  }
  return h;
}

// Gives each test two cards with different serials and histories under a temporary root directory.
// Only card 0 gets card_log() here; a test that needs known events on card 1 sets them itself.
class snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rux-test-mel-snapshot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
    cards_ = std::make_unique<card::double_driver>(2);
    for (unsigned n = 0; n < 2; ++n) {
      card::fill_default_card(*cards_, n, n ? "SN0002" : "SN0001", "ADP01");
      norwyn_ioctl_active_history_t h;
      std::vector<uint8_t> bytes = history_bytes(uint8_t(n));
      memcpy(h.data, bytes.data(), sizeof h.data);
      cards_->answer(n, NORWYN_IOCTL_GET_ACTIVE_HISTORY, h);
    }
    cards_->drv().dev(0).mel = card_log().bytes;
    rux::set_caller_value(RUX_INTERNAL_CALLER);
    // A non-zero fill makes bytes that a build leaves unwritten visible: the Python check accepts
    // nothing but zeros after the compressed stream.
    image_.assign(rux::kMelSnapshotImageSize, 0xAA);
  }
  void TearDown() override {
    // The handles go first, because the descriptor count below must be zero and the double has to
    // outlive the devices that talk to it.
    for (rux_handle_t &h : devs_)
      if (h) rux_destroy(&h, nullptr);
    EXPECT_EQ(cards_->drv().open_descriptors(), 0);
    cards_.reset();
    rux_sdk_fini();
    rux::set_caller_value(0);
    std::filesystem::remove_all(root_);
    unsetenv("HALVORIA_ROOT");
  }
  // Creates the handle on first use and returns the same one afterwards; TearDown destroys it. A
  // failed creation is reported but does not stop the test, so the caller then gets whatever the
  // slot holds.
  rux_handle_t device(unsigned n) {
    if (!devs_[n]) {
      qor_error_t err;
      EXPECT_EQ(rux_hvl_create_by_number(n, &devs_[n], &err), 0u) << err.message;
    }
    return devs_[n];
  }
  // Copies the matching requests in the order they were recorded, so the result stays usable after
  // clear_calls().
  std::vector<fake::call> calls(uint32_t code) {
    std::vector<fake::call> out;
    for (const fake::call &c : cards_->drv().calls())
      if (c.code == code) out.push_back(c);
    return out;
  }
  std::string root_;
  std::unique_ptr<card::double_driver> cards_;
  rux_handle_t devs_[2] = {nullptr, nullptr};
  std::vector<uint8_t> image_;
};

TEST_F(snapshot, ImageInflatesWithPythonsZlibToTheDocument) {
  qor_error_t err;
  ASSERT_EQ(rux::mel_snapshot_build(device(0), image_.data(), &err), 0u) << err.message;
  const std::string path = root_ + "/image.bin";
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(image_.data(), 1, image_.size(), f), image_.size());
  fclose(f);
  // Python unpacks the payload on its own: the trailing bytes are all
  // zero, then history digest, n, the counts and the text before its NUL.
  const char *script =
      "import sys, zlib, struct, hashlib\n"
      "d = zlib.decompressobj()\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "p = d.decompress(raw)\n"
      "assert d.eof and set(d.unused_data) <= {0}, 'trailer'\n"
      "n = struct.unpack_from('<I', p, 16028)[0]\n"
      "c = struct.unpack_from('<%dI' % n, p, 16032)\n"
      "t = p[16032 + 4 * n:]\n"
      "assert t.endswith(b'\\0') and t.count(b'\\0') == 1, 'nul'\n"
      "print(len(raw), hashlib.sha256(p[:16028]).hexdigest(), n, ','.join(map(str, c)))\n"
      "print(t[:-1].decode())\n";
  // The script sits inside double quotes for the shell, so it may use only single quotes itself
  // and no dollar signs or backquotes. Joining stderr to the output makes a failed Python
  // assertion show up in the comparison at the end.
  std::string got = run_capture(std::string("python3 -c \"") + script + "\" " + path + " 2>&1");

  std::string counts;
  for (uint32_t i = 0; i < 64; ++i) {
    if (i) counts += ",";
    // LEBs 8 and 20 were removed in card_log(), and a retired LEB is stored as 0xFFFFFFFF. The
    // others carry the double's counts, 100 plus the LEB number.
    counts += i == 8 || i == 20 ? "4294967295" : std::to_string(100 + i);
  }
  export_builder b = card_log();
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(uwyc_mel_parse_log(&doc, b.bytes.data(), b.bytes.size()), 0);
  std::string text;
  // The expected text comes from the raw export rather than from the image, so the image is
  // compared with a separately made document. The snapshot stores the log without its action
  // elements.
  ASSERT_TRUE(rux::mel_snapshot_strip_actions(uwyc_mel_print(doc, true), &text));
  EXPECT_EQ(text.find("action"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The history as the double answered it.
  std::vector<uint8_t> h = history_bytes(0);
  std::string hpath = root_ + "/history.bin";
  FILE *hf = fopen(hpath.c_str(), "wb");
  ASSERT_NE(hf, nullptr);
  ASSERT_EQ(fwrite(h.data(), 1, h.size(), hf), h.size());
  fclose(hf);
  // Uses sys.stdout.write because print would add a newline, and the digest has to sit in the
  // middle of the expected first line.
  std::string digest = run_capture("python3 -c \"import hashlib,sys; sys.stdout.write(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" " + hpath);
  EXPECT_EQ(got, std::to_string(image_.size()) + " " + digest + " 64 " + counts + "\n" + text + "\n");
}

TEST_F(snapshot, RestoreWritesHistoryCountsAndEventsBack) {
  qor_error_t err;
  ASSERT_EQ(rux::mel_snapshot_build(device(0), image_.data(), &err), 0u) << err.message;
  // Drops the requests made by the build, so that the ones counted below come from the restore
  // alone.
  cards_->drv().clear_calls();
  ASSERT_EQ(rux::mel_snapshot_restore(device(0), image_.data(), false, 0, &err), 0u) << err.message;
  std::vector<fake::call> h = calls(NORWYN_IOCTL_SET_ACTIVE_HISTORY);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].record, history_bytes(0));
  std::vector<fake::call> ec = calls(NORWYN_IOCTL_SET_ERASE_COUNTS);
  ASSERT_EQ(ec.size(), 62u);  // every LEB but the two retired
  for (const fake::call &c : ec) {
    norwyn_ioctl_erase_count_range_t r;
    memcpy(&r, c.record.data(), sizeof r);
    // Each LEB gets a request of its own, a range of one. LEB 9, for instance, must be sent with
    // first and last 9 and count 109.
    EXPECT_EQ(r.first, r.last);
    EXPECT_NE(r.first, 8);
    EXPECT_NE(r.first, 20);
    EXPECT_EQ(r.erase_count, 100u + r.first);
  }
  std::vector<fake::call> ev = calls(NORWYN_IOCTL_MEL_ADD_EVENT);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(calls(NORWYN_IOCTL_MEL_CLEAR).size(), 1u);
}

TEST_F(snapshot, CorruptOrOversizedImagesAreRefused) {
  // Compresses any payload, valid or not, into a zero-padded image, which lets the cases below get
  // past zlib and fail on their content. The result goes out through a pointer because ASSERT_EQ
  // needs a function returning void.
  auto deflate_raw = [](const std::vector<uint8_t> &payload, std::vector<uint8_t> *img) {
    img->assign(rux::kMelSnapshotImageSize, 0);
    uLongf len = uLongf(img->size());
    ASSERT_EQ(compress2(img->data(), &len, payload.data(), uLong(payload.size()), Z_DEFAULT_COMPRESSION), Z_OK);
  };
  // The stated count n and the number of counts really present are separate arguments, so they can
  // disagree. The resize fills with bytes of 1, making each count 0x01010101.
  auto payload = [](uint32_t n, size_t counts_present, const std::string &text, bool nul) {
    std::vector<uint8_t> p(16028, 0);
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(n >> (8 * i)));
    p.resize(p.size() + 4 * counts_present, 1);
    p.insert(p.end(), text.begin(), text.end());
    if (nul) p.push_back(0);
    return p;
  };
  // The second case claims 1000 counts, 4000 bytes, but supplies 40. The last has only two bytes
  // after the 16028-byte history, too few for the four-byte count.
  struct {
    const char *what;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"more LEBs than the limit", payload(16383, 16383, "<media_event_log/>", true)},
      {"counts beyond the payload", payload(1000, 10, "", false)},
      {"text without its NUL", payload(2, 2, "<media_event_log/>", false)},
      {"nothing after the history", std::vector<uint8_t>(16030, 0)},
  };
  qor_error_t err;
  // Creates the handle before the loop, so that requests made while creating it cannot be mistaken
  // for requests from a refused restore.
  device(0);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img;
    deflate_raw(c.payload, &img);
    rux::mel_snapshot_payload out;
    EXPECT_EQ(rux::mel_snapshot_unpack(img.data(), &out), 95u);
    cards_->drv().clear_calls();
    EXPECT_EQ(rux::mel_snapshot_restore(device(0), img.data(), false, 0, &err), 95u);
    EXPECT_TRUE(cards_->drv().calls().empty());  // nothing reached the driver
  }
  std::vector<uint8_t> zeros(rux::kMelSnapshotImageSize, 0);
  EXPECT_EQ(rux::mel_snapshot_restore(device(0), zeros.data(), false, 0, &err), 95u);
  EXPECT_STREQ(err.message, "Completion of a virtual controller change failed.");

  // A log that does not compress into the window.
  rux::mel_snapshot_payload big;
  big.history = history_bytes(0);
  std::mt19937 rng(7);
  // Draws from 90 characters, about 6.5 bits each, so some 325,000 bytes remain even with ideal
  // compression. The fixed seed gives the same text on every run.
  for (int i = 0; i < 400000; ++i) big.log.push_back(char('!' + rng() % 90));
  std::vector<uint8_t> img(rux::kMelSnapshotImageSize, 0xAA);
  EXPECT_EQ(rux::mel_snapshot_pack(big, img.data()), 93u);
  EXPECT_EQ(img, std::vector<uint8_t>(rux::kMelSnapshotImageSize, 0xAA));  // nothing written
}

TEST_F(snapshot, LebCountThatDiffersFailsAfterTheHistory) {
  qor_error_t err;
  ASSERT_EQ(rux::mel_snapshot_build(device(0), image_.data(), &err), 0u) << err.message;
  rux::mel_snapshot_payload p;
  ASSERT_EQ(rux::mel_snapshot_unpack(image_.data(), &p), 0u);
  // The card has 64 LEBs and the image now claims 10. Packing accepts this, since the mismatch
  // shows only against a device.
  p.erase_counts.resize(10);
  ASSERT_EQ(rux::mel_snapshot_pack(p, image_.data()), 0u);
  cards_->drv().clear_calls();
  EXPECT_EQ(rux::mel_snapshot_restore(device(0), image_.data(), false, 0, &err), uint64_t(QOR_ERR_INTERNAL_FAILURE));
  // The history is written before the count is compared, so a failed restore leaves the new
  // history in place while the erase counts and the log stay untouched.
  EXPECT_EQ(calls(NORWYN_IOCTL_SET_ACTIVE_HISTORY).size(), 1u);
  EXPECT_TRUE(calls(NORWYN_IOCTL_SET_ERASE_COUNTS).empty());
  EXPECT_TRUE(calls(NORWYN_IOCTL_MEL_CLEAR).empty());
}

// Chips are renumbered in groups of four that become groups of eight, the first log taking the
// lower half. Chip 13 is place 1 of group 3, so it becomes 3 * 8 + 1 = 25 from the first log and
// 25 + 4 = 29 from the second. Splitting reverses this.
TEST(snapshot_logs, MergeAndSplitRenumberChipsBothWays) {
  const std::string a =
      "<media_event_log serial='S' pads='4'><event type='erase failure' leb='1'><failure chip='13' peb='1'/>"
      "<action type='remove' leb='1'/></event><event type='FPGA upset' timestamp='1' SBEU_count='0' "
      "SBEU_fatal_count='0' MBEU_count='0'/></media_event_log>";
  const std::string b =
      "<media_event_log serial='T' pads='4'><event type='ecc correction' leb='2'><correction count='3' chip='13' peb='2'/>"
      "</event></media_event_log>";
  std::string merged;
  ASSERT_TRUE(rux::mel_snapshot_merge_logs(a, b, &merged));
  // The merged header keeps the first log's serial and adds the pads, 4 + 4 = 8. The action
  // element is dropped and the second log's events follow the first's.
  EXPECT_EQ(merged,
            "<media_event_log serial=\"S\" pads=\"8\"><event type=\"erase failure\" leb=\"1\"><failure chip=\"25\" "
            "peb=\"1\"/></event><event type=\"FPGA upset\" timestamp=\"1\" SBEU_count=\"0\" SBEU_fatal_count=\"0\" "
            "MBEU_count=\"0\"/><event type=\"ecc correction\" leb=\"2\"><correction count=\"3\" chip=\"29\" "
            "peb=\"2\"/></event></media_event_log>");
  std::string part0, part1;
  ASSERT_TRUE(rux::mel_snapshot_split_log(merged, 0, &part0));
  ASSERT_TRUE(rux::mel_snapshot_split_log(merged, 1, &part1));
  // The upset names no chip, so it belongs to neither half and is missing from both parts.
  EXPECT_EQ(part0,
            "<media_event_log serial=\"S\" pads=\"4\"><event type=\"erase failure\" leb=\"1\"><failure chip=\"13\" "
            "peb=\"1\"/></event></media_event_log>");
  EXPECT_EQ(part1,
            "<media_event_log serial=\"SP1\" pads=\"4\"><event type=\"ecc correction\" leb=\"2\"><correction "
            "count=\"3\" chip=\"13\" peb=\"2\"/></event></media_event_log>");

  // A source chip whose merged number passes the channel's 480 chips is
  // refused while building, not after the driver's log was cleared.
  const std::string wide = "<media_event_log pads='4'><event type='erase failure' leb='1'><failure chip='240'/></event></media_event_log>";
  // Chip 240 opens group 60 and would become 60 * 8 = 480, one past the highest number, 479. As
  // the second log it would become 484.
  EXPECT_FALSE(rux::mel_snapshot_merge_logs(wide, b, &merged));
  EXPECT_FALSE(rux::mel_snapshot_merge_logs(a, wide, &merged));
}

TEST(snapshot_logs, HistoriesMergeBySummingAndSplitByHalving) {
  std::vector<uint8_t> a = history_bytes(0), b = history_bytes(1), m;
  ASSERT_TRUE(rux::mel_snapshot_merge_history(a, b, &m));
  uint64_t v;
  memcpy(&v, m.data() + 36, 8);
  EXPECT_EQ(v, 2000u + 2001u);
  // The counters at 28 are 1000 and 1001, so bytes outside the summed counters come from b: here
  // 189, where a has 188.
  EXPECT_EQ(m[100], b[100]);  // the copy of the record with the larger counter at 28
  rux::mel_snapshot_split_history(&m);
  memcpy(&v, m.data() + 52, 8);
  // The sum 8001 is odd, and integer division gives 4000, so the remainder is lost.
  EXPECT_EQ(v, (4000u + 4001u) / 2);
  // One flipped bit in the closing guard is enough for the merge to refuse the history.
  b[16024] ^= 1;
  EXPECT_FALSE(rux::mel_snapshot_merge_history(a, b, &m));
}

TEST_F(snapshot, MergedBuildRestoredAsTwoSplitParts) {
  export_builder second("SN0002");
  second.ecc(3, {{13, 5, 2}});
  cards_->drv().dev(1).mel = second.bytes;
  qor_error_t err;
  ASSERT_EQ(rux::mel_snapshot_build_merged(device(0), device(1), image_.data(), &err), 0u) << err.message;
  rux::mel_snapshot_payload p;
  ASSERT_EQ(rux::mel_snapshot_unpack(image_.data(), &p), 0u);
  // Each card has 5 pads, so the merged header says 10. The chip numbers are still 25 and 29, as
  // for the four-pad logs above, because the groups of four do not depend on the pad count.
  EXPECT_NE(p.log.find("pads=\"10\""), std::string::npos) << p.log;
  EXPECT_NE(p.log.find("chip=\"25\""), std::string::npos) << p.log;
  EXPECT_NE(p.log.find("chip=\"29\""), std::string::npos) << p.log;
  // Merged counts: the larger of both; a bad LEB on either side stays bad.
  EXPECT_EQ(p.erase_counts[8], 0xFFFFFFFFu);
  EXPECT_EQ(p.erase_counts[9], 109u);
  // Part 0 goes back to the first card: history halved, its own chips
  // renumbered back, the upset (no chips) left out.
  cards_->drv().clear_calls();
  // The last two arguments ask for a split and choose the part; the restores above pass false and
  // take the image whole.
  ASSERT_EQ(rux::mel_snapshot_restore(device(0), image_.data(), true, 0, &err), 0u) << err.message;
  std::vector<fake::call> h = calls(NORWYN_IOCTL_SET_ACTIVE_HISTORY);
  ASSERT_EQ(h.size(), 1u);
  uint64_t v;
  memcpy(&v, h[0].record.data() + 28, 8);
  EXPECT_EQ(v, (1000u + 1001u) / 2);
  std::vector<fake::call> ev = calls(NORWYN_IOCTL_MEL_ADD_EVENT);
  // The ECC correction and the two failures remain of the first card's four events.
  ASSERT_EQ(ev.size(), 3u);
  norwyn_ioctl_mel_event_t e;
  memcpy(&e, ev[0].record.data(), sizeof e);
  EXPECT_EQ(e.type, 1u);
  // The ECC event keeps its counts indexed by chip, so the 12 corrections at index 13 show that
  // merged chip 25 was turned back into 13.
  EXPECT_EQ(e.data[13], 12);
  // Part 1 names the first card's serial with "P1": the second card (SN0002)
  // refuses it before its log is cleared.
  cards_->drv().clear_calls();
  EXPECT_EQ(rux::mel_snapshot_restore(device(1), image_.data(), true, 1, &err), uint64_t(QOR_ERR_MEL_INCOMPATIBLE));
  EXPECT_TRUE(calls(NORWYN_IOCTL_MEL_CLEAR).empty());
  // With that serial, it takes the second card's events, chip 13 again.
  norwyn_ioctl_device_info_t info;
  // Starts from the answer the double already gives and changes the serial alone, so the other
  // device fields still match the card.
  memcpy(&info, cards_->card(1).answers[NORWYN_IOCTL_GET_DEVICE_INFO].data(), sizeof info);
  snprintf(info.serial_number, sizeof info.serial_number, "SN0001P1");
  cards_->answer(1, NORWYN_IOCTL_GET_DEVICE_INFO, info);
  cards_->drv().clear_calls();
  ASSERT_EQ(rux::mel_snapshot_restore(device(1), image_.data(), true, 1, &err), 0u) << err.message;
  ev = calls(NORWYN_IOCTL_MEL_ADD_EVENT);
  ASSERT_EQ(ev.size(), 1u);
  memcpy(&e, ev[0].record.data(), sizeof e);
  // This count of 2 comes from the second card's log: its chip 13 became 29 in the merge and is 13
  // again here.
  EXPECT_EQ(e.data[13], 2);
}

// Checks the request bytes directly. Byte 20 holds the operation, 2 for true and 1 for false, and
// the value follows in little-endian order from byte 22, so 0x1234 is stored as 34 12.
TEST(snapshot_mark, IdentityMarkCarriesItsOperationAndValue) {
  char tmpl[] = "/tmp/rux-test-mel-mark-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("HALVORIA_ROOT", tmpl, 1);
  {
    fake::driver drv;  // logs every request with its record
    drv.add(0);
    rux_handle_t dev = nullptr;
    ASSERT_EQ(rux_hvl_create_by_number(0, &dev, nullptr), 0u);
    EXPECT_EQ(rux::mel_snapshot_mark_mid(dev, true, 7), 1);  // not open: no request
    ASSERT_EQ(rux_open(dev, nullptr), 0u);
    drv.clear_calls();
    EXPECT_EQ(rux::mel_snapshot_mark_mid(dev, true, 0x1234), 0);
    EXPECT_EQ(rux::mel_snapshot_mark_mid(dev, false, 9), 0);
    std::vector<fake::call> c;
    for (const fake::call &x : drv.calls())
      if (x.code == NORWYN_IOCTL_MID_QUERY) c.push_back(x);
    // The handle is released before the assertions that follow, because a failed ASSERT returns
    // from the test at once.
    rux_close(dev, nullptr);
    rux_destroy(&dev, nullptr);
    ASSERT_EQ(c.size(), 2u);
    ASSERT_EQ(c[0].record.size(), 1056u);
    EXPECT_EQ(c[0].record[20], 2);
    EXPECT_EQ(c[0].record[22] | (c[0].record[23] << 8), 0x1234);
    EXPECT_EQ(c[1].record[20], 1);
    EXPECT_EQ(c[1].record[22], 9);
    // Apart from the operation and the value, the first record must be zero throughout, so a stray
    // byte anywhere in its 1056 bytes fails the test.
    for (size_t i = 0; i < 1056; ++i) {
      if (i != 20 && i != 22 && i != 23) {
        ASSERT_EQ(c[0].record[i], 0) << i;
      }
    }
    rux_sdk_fini();
  }
  std::filesystem::remove_all(tmpl);
  unsetenv("HALVORIA_ROOT");
}

TEST(snapshot_nor, WindowRoundTripsThroughTheModelsFlash) {
  auto card = make_model_card();
  model_port regs(*card);
  std::vector<uint8_t> img(4096);
  // The pattern takes 256 different values before it repeats, so data shifted by a few bytes would
  // not compare equal.
  for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 31 + 1);
  EXPECT_EQ(rux::mel_snapshot_write_nor(regs, img.data(), uint32_t(img.size()), 0), 0);
  std::vector<uint8_t> back(img.size());
  EXPECT_EQ(rux::mel_snapshot_read_nor(regs, back.data(), uint32_t(back.size()), 0), 0);
  EXPECT_EQ(back, img);
  // The window's last bytes, and nothing beyond it.
  EXPECT_EQ(rux::mel_snapshot_read_nor(regs, back.data(), 16, 0x20000 - 16), 0);
  // 0x1F001 plus 4096 bytes ends at 0x20001, one byte past the 0x20000-byte window, and the whole
  // write is refused with 22. The two-byte read below crosses the end by the same single byte.
  EXPECT_EQ(rux::mel_snapshot_write_nor(regs, img.data(), uint32_t(img.size()), 0x1F001), 22);
  EXPECT_EQ(rux::mel_snapshot_read_nor(regs, back.data(), 2, 0x1FFFF), 22);
}

}  // namespace
