// The event log document, playback and object against the driver double:
// the driver's export turned into XML (read back by an independent parser),
// malformed and truncated exports refused, the export -> document ->
// playback round trip reproducing the original events, the checks made
// before anything is sent, and the object's render and write.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "card_double.h"
#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_hvl.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/mel/mel_api.h"
#include "lib/rux/mel/mel_document.h"
#include "lib/rux/mel/mel_playback.h"
#include "mel_export.h"
#include "tool_run.h"

using mel_test::export_builder;

namespace {

// Returns just the text the command printed; its exit status is dropped here, so a caller that
// wants to notice a failed command has to look for it in that text.
std::string run_capture(const std::string &cmd) { return rux_test::run_tool(cmd, "").out; }

// Every kind of entity the writer knows, with actions and context.
export_builder rich_export() {
  // Order matters while building: a context or action call belongs to the event added last, so
  // each chained call must follow its own event.
  export_builder b("SN0001");
  // Records are chip, PEB and count, with 479 the highest chip the playback accepts. Contexts 1, 2
  // and 3 come out in the document as erase_count, written_bytes (1 << 40 is 1099511627776) and
  // timestamp.
  b.ecc(7, {{3, 100, 12}, {479, 101, 300}}).context(1, 55).context(2, 1ull << 40).context(3, 1700000000ull);
  b.failure(2, 8, {{0, 9}, {17, 10}}).remove(8).retire_chips({0, 479}).context(1, 66);
  // Context 4 takes no value here and turns into injected=true.
  b.failure(3, 9, {{200, 11}}).context(4);
  // LEB 0xFFFF means that no LEB is known: the document leaves the leb attribute out for this
  // event, while the next one, with LEB 12, has it.
  b.retirement(0xFFFF, "qor-tool", "worn", {{5, 12}});
  b.retirement(12, "x", "", {});
  // The time context replaces the upset's own time: the document shows 0xFFFFFFFFFF, which is
  // 1099511627775, and not 0x123456789.
  b.upset(0x123456789ull, 1, 2, 3).context(3, 0xFFFFFFFFFFull);
  b.entity(0, 4, {}).context(3, 5);
  // An event type the writer has no name for is still accepted and becomes an event element
  // without a type attribute.
  b.entity(0, 9, {});
  // An entity of class 3 leaves no trace in the document and does not make the parse fail, unlike
  // the classes 5 and 7 used in the refusal tests below.
  b.entity(3, 1, {1, 2, 3});
  return b;
}

// Gives each test its own root directory and a driver double with one card. The library handle is
// created on first use, and TearDown checks that the test left no descriptor open and broke none
// of the double's rules.
class mel_doc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/rux-test-mel-doc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Set before the double and the first handle are created, so whatever looks the variable up
    // from then on finds this test's directory.
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
    cards_ = std::make_unique<card::double_driver>(1);
    // The compatibility and write tests depend on this serial: a log that names another one is
    // refused.
    card::fill_default_card(*cards_, 0, "SN0001", "ADP01");
  }
  // The handle is destroyed first so that a descriptor it still owns is not counted as a leak, and
  // the double is queried before it is released. The directory and the variable go last, once
  // nothing uses them.
  void TearDown() override {
    if (dev_) rux_destroy(&dev_, nullptr);
    EXPECT_EQ(cards_->drv().open_descriptors(), 0);
    EXPECT_TRUE(cards_->drv().violations().empty());
    cards_.reset();
    rux_sdk_fini();
    std::filesystem::remove_all(root_);
    unsetenv("HALVORIA_ROOT");
  }
  // Creates the handle on the first call and returns the same one afterwards; TearDown destroys
  // it, so tests must not. A failed creation is recorded as a test failure but does not stop the
  // caller.
  rux_handle_t device() {
    if (!dev_) {
      qor_error_t err;
      EXPECT_EQ(rux_hvl_create_by_name("/dev/wyc0", &dev_, &err), 0u) << err.message;
    }
    return dev_;
  }
  // Opens the device on every call, so a test that calls this must end with rux_close(device()).
  // The descriptor belongs to the handle and must not be closed directly. The result stays -1 if
  // none is handed out.
  int fd() {
    rux_handle_t d = device();
    EXPECT_EQ(rux_open(d, nullptr), 0u);
    int f = -1;
    rux::as_hvl_handle(rux::handle_cast(d))->get_fd(&f);
    return f;
  }
  // Rebuilds the events from the calls the double recorded, in the order they were sent. Calls
  // made before the last clear_calls() are not seen.
  std::vector<norwyn_ioctl_mel_event_t> sent_events() {
    std::vector<norwyn_ioctl_mel_event_t> out;
    for (const fake::call &c : cards_->drv().calls())
      if (c.code == NORWYN_IOCTL_MEL_ADD_EVENT && c.record.size() == sizeof(norwyn_ioctl_mel_event_t)) {
        // The recorded bytes are copied into a real structure instead of being cast, which avoids
        // alignment trouble; the size test above keeps the copy within the record. A request of
        // another size is skipped and shows up as a missing event.
        norwyn_ioctl_mel_event_t e;
        memcpy(&e, c.record.data(), sizeof e);
        out.push_back(e);
      }
    return out;
  }
  // Counts recorded calls with this code since the last clear_calls(), whatever they returned;
  // each comparison adds 0 or 1.
  unsigned calls_of(uint32_t code) {
    unsigned n = 0;
    for (const fake::call &c : cards_->drv().calls()) n += c.code == code;
    return n;
  }
  std::string root_;
  std::unique_ptr<card::double_driver> cards_;
  // Null until device() is first called, which is also how TearDown knows whether there is
  // anything to destroy.
  rux_handle_t dev_ = nullptr;
};

TEST(mel_document, ExportBecomesTheDocumentAnIndependentParserReads) {
  export_builder b = rich_export();
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(uwyc_mel_parse_log(&doc, b.bytes.data(), b.bytes.size()), 0);
  const std::string text = uwyc_mel_print(doc, true);
  // rfind with position 0 can match only at the very start, so this is a prefix test that does not
  // search the rest of the text.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<media_event_log version=\"3\" major=\"0\" minor=\"0\" micro=\"0\" "
                       "serial=\"SN0001\" pads=\"5\" planes=\"2\" banks=\"2\" blocks=\"64\" program-time=\"777\">\n    <event",
                       0),
            0u)
      << text;
  // The compact form must have no line break at all, not even after the XML declaration.
  EXPECT_EQ(uwyc_mel_print(doc, false).find('\n'), std::string::npos);

  char path[] = "/tmp/rux-test-mel-doc-xml-XXXXXX";
  int f = mkstemp(path);
  ASSERT_GE(f, 0);
  // The file must hold the whole text before Python opens it; a short write would otherwise look
  // like a fault in the document.
  ASSERT_EQ(write(f, text.data(), text.size()), ssize_t(text.size()));
  close(f);
  // One line per element: tag, then its attributes in document order.
  const char *script =
      "import sys, xml.etree.ElementTree as E\n"
      "def w(e, d):\n"
      "    print('  ' * d + e.tag + ' ' + ' '.join(k + '=' + v for k, v in e.attrib.items()))\n"
      "    for c in e: w(c, d + 1)\n"
      "w(E.parse(sys.argv[1]).getroot(), 0)\n";
  // The script goes to the shell inside double quotes, so it must itself contain no double quote,
  // dollar sign or backquote. With 2>&1 a Python error lands in the compared text and is shown by
  // the failed comparison.
  std::string got = run_capture(std::string("python3 -c \"") + script + "\" " + path + " 2>&1");
  unlink(path);
  // Points that are easy to miss: count 300 is written unsaturated, since the limit of 255 applies
  // in playback; erase_count=66 sits on the event although its context followed two actions; and
  // the last line ends in a space because the script prints one before an empty attribute list.
  const std::string want =
      "media_event_log version=3 major=0 minor=0 micro=0 serial=SN0001 pads=5 planes=2 banks=2 blocks=64 program-time=777\n"
      "  event type=ecc correction leb=7 erase_count=55 written_bytes=1099511627776 timestamp=1700000000\n"
      "    correction count=12 chip=3 peb=100\n"
      "    correction count=300 chip=479 peb=101\n"
      "  event type=erase failure leb=8 erase_count=66\n"
      "    failure chip=0 peb=9\n"
      "    failure chip=17 peb=10\n"
      "    action type=remove leb=8\n"
      "    action type=retire_chips\n"
      "      part chip=0\n"
      "      part chip=479\n"
      "  event type=program failure leb=9 injected=true\n"
      "    failure chip=200 peb=11\n"
      "  event type=explicit retirement tool=qor-tool reason=worn\n"
      "    failure chip=5 peb=12\n"
      "  event type=explicit retirement leb=12 tool=x reason=\n"
      "  event type=FPGA upset timestamp=1099511627775 SBEU_count=1 SBEU_fatal_count=2 MBEU_count=3\n"
      "  event type=initialization failure timestamp=5\n"
      "  event \n";
  EXPECT_EQ(got, want);
}

TEST(mel_document, RootOfAnEmptyLogAndTheVersionBytes) {
  // The version is split from its top byte down: 0x01020304 is 16909060 in decimal and gives major
  // 1, minor 2 and micro 3. The lowest byte, 4, has no attribute of its own, which is why version
  // 3 above reads 0, 0, 0.
  export_builder b("SN9", 4, 2, 8, 4096, 0x01020304u, 9);
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(uwyc_mel_parse_log(&doc, b.bytes.data(), b.bytes.size()), 0);
  EXPECT_EQ(uwyc_mel_print(doc, false),
            "<?xml version=\"1.0\"?><media_event_log version=\"16909060\" major=\"1\" minor=\"2\" micro=\"3\" "
            "serial=\"SN9\" pads=\"4\" planes=\"2\" banks=\"8\" blocks=\"4096\" program-time=\"9\"/>");
}

TEST(mel_document, MalformedOrTruncatedExportsAreRefused) {
  // The edits rely on the export's layout: the first entity starts at byte 165 with a two-byte
  // tag, its size is at 167 and 168, and a record count is 6 bytes into the entity. The count
  // 0x40000000 times a record size divisible by 4 is 0 in 32 bits, so a check done in 32 bits
  // would let it through.
  struct {
    const char *what;
    std::function<void(export_builder &)> make;
    // Shortens just the size passed to the parser, not the buffer. With 1, a bare header is one
    // byte short; with 4, the length stored in the export exceeds what was received.
    size_t cut;  // bytes taken off what was received
    // Part of the text expected on stderr, so that a case cannot pass by being refused for a
    // different reason.
    const char *message;
  } cases[] = {
      {"shorter than the header", [](export_builder &) {}, 1, "shorter than its header"},
      {"claims more than received", [](export_builder &b) { b.upset(1, 2, 3, 4); }, 4, "were received"},
      {"entity of size 0", [](export_builder &b) { b.upset(1, 2, 3, 4); b.bytes[167] = b.bytes[168] = 0; }, 0,
       "size of 0 bytes"},
      {"entity beyond the export",
       [](export_builder &b) { b.upset(1, 2, 3, 4); b.bytes[167] = 200; }, 0, "Invalid entity tag 0x6 size of 200"},
      {"records beyond the entity",
       [](export_builder &b) { b.ecc(1, {{1, 2, 3}}); b.put32(165 + 6, 1000000); }, 0, "lists 1000000 records"},
      {"record count that wraps 32 bits",
       [](export_builder &b) { b.failure(2, 1, {{1, 2}}); b.put32(165 + 6, 0x40000000); }, 0, "records beyond"},
      {"upset too short", [](export_builder &b) { b.entity(0, 6, {1, 2, 3}); }, 0, "too short"},
      {"mask too short", [](export_builder &b) { b.ecc(1, {}).entity(1, 2, {0, 0, 1}); }, 0, "too short"},
      {"action before any event", [](export_builder &b) { b.remove(3); }, 0, "No containing event in parse_action"},
      {"context before any event", [](export_builder &b) { b.context(1, 3); }, 0, "No containing event in parse_info"},
      {"unknown class", [](export_builder &b) { b.entity(5, 1, {}); }, 0, "Unknown entity tag 0x501"},
      {"truncated entity header",
       [](export_builder &b) { b.bytes.push_back(1); b.bytes.push_back(0); b.fix_length(); }, 0, "Truncated entity"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    export_builder b;
    c.make(b);
    tinyxml2::XMLDocument doc;
    // The parser returns -1 for every case here, so the reason can be told only from what it
    // prints.
    testing::internal::CaptureStderr();
    int r = uwyc_mel_parse_log(&doc, b.bytes.data(), b.bytes.size() - c.cut);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST_F(mel_doc, ExportDocumentPlaybackReproducesTheOriginalEvents) {
  export_builder b = rich_export();
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(uwyc_mel_parse_log(&doc, b.bytes.data(), b.bytes.size()), 0);
  // Through the text, as a saved log would be.
  tinyxml2::XMLDocument back;
  ASSERT_EQ(back.Parse(uwyc_mel_print(doc, true).c_str()), tinyxml2::XML_SUCCESS);
  // The element belongs to the document it was found in, so that document must outlive the
  // playback.
  const tinyxml2::XMLElement *log = uwyc_mel_find_log("media_event_log", back);
  int f = fd();
  // Opening the device may itself make calls; dropping them here leaves only those of the
  // playback.
  cards_->drv().clear_calls();
  testing::internal::CaptureStderr();
  int r = uwyc_mel_playback_events(f, log);
  std::string err = testing::internal::GetCapturedStderr();
  // The initialization failure has no quarantine action in an export, so
  // the whole log is refused before anything is sent (the events before it
  // included).
  EXPECT_EQ(r, -EINVAL);
  EXPECT_NE(err.find("Missing action in initalization error at line"), std::string::npos) << err;
  EXPECT_TRUE(sent_events().empty());

  // Without it, every event arrives as it was logged.
  export_builder c("SN0001");
  // The actions after the second event are reduced to the remove, and the initialization failure
  // and the unknown event are gone, so the playback has nothing to refuse.
  c.ecc(7, {{3, 100, 12}, {479, 101, 300}}).context(1, 55).context(2, 1ull << 40).context(3, 1700000000ull);
  c.failure(2, 8, {{0, 9}, {17, 10}}).remove(8).context(1, 66);
  c.failure(3, 9, {{200, 11}}).context(4);
  c.retirement(0xFFFF, "qor-tool", "worn", {{5, 12}});
  // The top bit of the low 32 is set on purpose: 0xFFFFFFF0 read as a signed 32-bit number is -16,
  // so the upper word checked below must be filled with ones.
  c.upset(0xFFFFFFF0ull, 1, 2, 3);
  tinyxml2::XMLDocument d2, d3;
  ASSERT_EQ(uwyc_mel_parse_log(&d2, c.bytes.data(), c.bytes.size()), 0);
  ASSERT_EQ(d3.Parse(uwyc_mel_print(d2, false).c_str()), tinyxml2::XML_SUCCESS);
  ASSERT_EQ(uwyc_mel_playback_events(f, uwyc_mel_find_log("media_event_log", d3)), 0);
  std::vector<norwyn_ioctl_mel_event_t> ev = sent_events();
  // Five events in the log give five requests; the remove action adds none. The refused first
  // playback sent nothing, so nothing of it is mixed in.
  ASSERT_EQ(ev.size(), 5u);
  // Compares erase count, written bytes and timestamp, in that order. An attribute that is absent
  // from the document arrives as -1 for the erase count and as 0 for the other two.
  auto ctx = [](const norwyn_ioctl_mel_event_t &e, int64_t ec, uint64_t wb, uint64_t t) {
    EXPECT_EQ(int64_t(e.context[0]), ec);
    EXPECT_EQ(e.context[1], wb);
    EXPECT_EQ(e.context[2], t);
  };
  // ECC: one byte per chip; 300 saturates at 255.
  EXPECT_EQ(ev[0].type, 1u);
  EXPECT_EQ(ev[0].eb, 7u);
  for (unsigned i = 0; i < 480; ++i) EXPECT_EQ(ev[0].data[i], i == 3 ? 12 : i == 479 ? 255 : 0) << i;
  ctx(ev[0], 55, 1ull << 40, 1700000000ull);
  EXPECT_EQ(ev[0].reserved1008[0], 0);
  // Erase failure: the chip mask.
  EXPECT_EQ(ev[1].type, 2u);
  EXPECT_EQ(ev[1].eb, 8u);
  // Chip n is bit n % 8 of byte n / 8: chip 0 is bit 0 of byte 0, and chip 17 is bit 1 of byte 2,
  // hence 0x02 there.
  EXPECT_EQ(ev[1].data[0], 0x01);
  EXPECT_EQ(ev[1].data[2], 0x02);
  ctx(ev[1], 66, 0, 0);
  // Program failure, injected.
  EXPECT_EQ(ev[2].type, 3u);
  // Chip 200 is bit 0 of byte 25.
  EXPECT_EQ(ev[2].data[25], 0x01);
  // This byte carries the injected mark; it is 0 in the ECC event, which had no such context.
  EXPECT_EQ(ev[2].reserved1008[0], 1);
  ctx(ev[2], -1, 0, 0);
  // Explicit retirement: PEB table, names, no LEB.
  EXPECT_EQ(ev[3].type, 5u);
  EXPECT_EQ(ev[3].eb, 0xFFFFu);
  // For a retirement the data area is a table of 16-bit PEBs indexed by chip, with 0xFFFF for
  // chips that are not listed.
  uint16_t pebs[480];
  memcpy(pebs, ev[3].data, sizeof pebs);
  for (unsigned i = 0; i < 480; ++i) EXPECT_EQ(pebs[i], i == 5 ? 12 : 0xFFFF) << i;
  // The name is exactly 8 characters long and is compared without a terminator. The reason starts
  // at the next replacement entry and must be terminated, since a string is built from it.
  EXPECT_EQ(memcmp(&ev[3].replacement[0], "qor-tool", 8), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ev[3].replacement[1])), "worn");
  // FPGA upset: the 32-bit time widened with its sign.
  EXPECT_EQ(ev[4].type, 6u);
  uint32_t w[5];
  memcpy(w, ev[4].data, sizeof w);
  EXPECT_EQ(w[0], 0xFFFFFFF0u);
  EXPECT_EQ(w[1], 0xFFFFFFFFu);
  EXPECT_EQ(w[2], 1u);
  EXPECT_EQ(w[3], 2u);
  EXPECT_EQ(w[4], 3u);
  // Balances the open made by fd(); TearDown expects no open descriptors.
  rux_close(device(), nullptr);
}

TEST(mel_playback, EveryValueIsCheckedBeforeARequestIsBuilt) {
  // A quarantine part's bank is a bit mask that yields one request per set bit: mask 3 gives banks
  // 0 and 1, hence two requests, while mask 4 means bank 2, which a log with two banks does not
  // have. Pads count from 0, so with five pads, pad 5 is already out of range.
  struct {
    const char *what;
    const char *events;
    int result;
    // Compared only when the plan is accepted.
    size_t requests;
    const char *message;
  } cases[] = {
      {"only resuscitations", "<event type='resuscitation'/><event type='resuscitation'/>", 0, 0, ""},
      {"no type", "<event leb='1'/>", -EINVAL, 0, "No type attribute on Event element at line 1"},
      {"unknown type", "<event type='meteor'/>", -EINVAL, 0, "Unknown Event type 'meteor'"},
      {"chip 480", "<event type='erase failure' leb='1'><failure chip='480'/></event>", -EINVAL, 0,
       "Invalid chip '480' in erase failure element"},
      {"negative chip", "<event type='ecc correction' leb='1'><correction chip='-1' count='1'/></event>", -EINVAL, 0,
       "Invalid chip '-1'"},
      {"ECC without count", "<event type='ecc correction' leb='1'><correction chip='1'/></event>", -EINVAL, 0,
       "missing required 'count' or 'chip'"},
      {"negative LEB", "<event type='program failure' leb='-1'/>", -EINVAL, 0, "Invalid LEB '-1'"},
      {"LEB above 16 bits", "<event type='program failure' leb='65536'/>", -EINVAL, 0, "Invalid LEB '65536'"},
      {"missing LEB", "<event type='erase failure'/>", -EINVAL, 0, "Missing LEB attribute on erase failure"},
      {"LEB that is no number", "<event type='erase failure' leb='7x'/>", -EINVAL, 0, "Missing LEB attribute"},
      {"PEB above 16 bits", "<event type='user failure'><failure chip='1' peb='70000'/></event>", -EINVAL, 0,
       "Invalid peb"},
      {"user failure without peb", "<event type='user failure'><failure chip='1'/></event>", -EINVAL, 0,
       "User failure element missing required 'chip'"},
      {"bank mask 3", "<event type='initialization failure'><action type='quarantine'><part pad='1' bank='3' slice='2'/></action></event>",
       0, 2, ""},
      {"upset with a 64-bit time context", "<event type='FPGA upset' timestamp='1099511627775' SBEU_count='1' SBEU_fatal_count='1' MBEU_count='0'/>",
       0, 1, ""},
      {"bank beyond the log's banks", "<event type='initialization failure'><action type='quarantine'><part pad='1' bank='4' slice='2'/></action></event>",
       -EINVAL, 0, "out of range"},
      {"pad beyond the log's pads", "<event type='initialization failure'><action type='quarantine'><part pad='5' bank='1' slice='0'/></action></event>",
       -EINVAL, 0, "out of range"},
      {"slice above 16 bits", "<event type='initialization failure'><action type='quarantine'><part pad='0' bank='1' slice='65536'/></action></event>",
       -EINVAL, 0, "out of range"},
      {"part without slice", "<event type='initialization failure'><action type='quarantine'><part pad='0' bank='1'/></action></event>",
       -EINVAL, 0, "missing required 'slice' tag"},
      {"wrong action", "<event type='initialization failure'><action type='remove'/></event>", -EINVAL, 0,
       "Unexpected action type"},
      {"upset without MBEU", "<event type='FPGA upset' timestamp='1' SBEU_count='1' SBEU_fatal_count='1'/>", -EINVAL,
       0, "missing required 'MBEU_count'"},
      {"a bad event after good ones",
       "<event type='erase failure' leb='1'><failure chip='2'/></event><event type='erase failure' leb='1'><failure chip='999'/></event>",
       -EINVAL, 0, "line 1"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = std::string("<media_event_log version='3' pads='5' banks='2'>") + c.events + "</media_event_log>";
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    std::vector<uwyc_mel_request> plan;
    testing::internal::CaptureStderr();
    // Planning needs no device: it turns the elements into requests, so the checks can be tested
    // without a driver double.
    int r = uwyc_mel_plan_events(uwyc_mel_find_log("media_event_log", doc), &plan);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
    if (r == 0) {
      EXPECT_EQ(plan.size(), c.requests);
    }
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(mel_playback, NamesSaturationAndBanksOfTheRequests) {
  const char *text =
      "<media_event_log>"
      "<event type='explicit retirement' reason='worn'><failure chip='3' peb='4'/></event>"
      "<event type='user failure' tool='t'/>"
      "<event type='ecc correction' leb='2'><correction chip='1' count='300'/><correction chip='1' count='7'/>"
      "<correction chip='2' count='256'/></event>"
      "<event type='initialization failure' erase_count='4294967295'><action type='quarantine'>"
      "<part pad='3' bank='5' slice='9'/></action></event>"
      "</media_event_log>";
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(text), tinyxml2::XML_SUCCESS);
  std::vector<uwyc_mel_request> plan;
  ASSERT_EQ(uwyc_mel_plan_events(uwyc_mel_find_log("media_event_log", doc), &plan), 0);
  // Three events give one request each and the initialization failure gives two, as its bank mask
  // 5 has bits 0 and 2 set. The root states no pads or banks, and pad 3 and bank 2 are accepted
  // here without them.
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_STREQ(plan[0].tool, "worn");
  EXPECT_STREQ(plan[0].reason, "unknown");
  // A retirement may leave its LEB out, unlike an erase failure, and then carries 0xFFFF.
  EXPECT_EQ(plan[0].leb, 0xFFFFu);
  EXPECT_EQ(plan[0].pebs[3], 4);
  EXPECT_STREQ(plan[1].tool, "t");
  EXPECT_STREQ(plan[1].reason, "unknown");
  EXPECT_EQ(plan[2].counts[1], 7);    // the last count listed for a chip
  EXPECT_EQ(plan[2].counts[2], 255);  // saturated, not 256 mod 256
  EXPECT_EQ(plan[3].bank, 0u);
  EXPECT_EQ(plan[4].bank, 2u);
  EXPECT_EQ(plan[4].pad, 3u);
  EXPECT_EQ(plan[4].slice, 9u);
  // The erase count is in the first 8 bytes of location and is copied out. 4294967295 is
  // 0xFFFFFFFF, which is -1 as a signed 32-bit number.
  int64_t ec;
  memcpy(&ec, plan[3].location, 8);
  EXPECT_EQ(ec, -1);  // erase_count read as signed 32 bits and widened
}

TEST_F(mel_doc, CompatibilityNeedsTheCardsIdentity) {
  // The double's card: serial SN0001, 5 pads, 2 planes, 2 banks, 64 blocks.
  struct {
    const char *what;
    const char *attrs;
    int result;
  } cases[] = {
      {"the same card", "version='3' serial='SN0001' pads='5' planes='2' banks='2' blocks='64'", 0},
      {"blocks compared in 16 bits", "version='3' serial='SN0001' pads='5' planes='2' banks='2' blocks='65600'", 0},
      {"older version", "version='2' serial='SN0001' pads='5' planes='2' banks='2' blocks='64'", 0},
      {"newer version", "version='4' serial='SN0001' pads='5' planes='2' banks='2' blocks='64'", -EBADF},
      {"another card", "version='3' serial='SN0002' pads='5' planes='2' banks='2' blocks='64'", -EBADF},
      {"other pads", "version='3' serial='SN0001' pads='4' planes='2' banks='2' blocks='64'", -EBADF},
      {"other banks", "version='3' serial='SN0001' pads='5' planes='2' banks='4' blocks='64'", -EBADF},
      {"no serial", "version='3' pads='5' planes='2' banks='2' blocks='64'", -EBADF},
      {"no geometry", "version='3' serial='SN0001'", -EBADF},
      {"only a version", "version='3'", -EBADF},
      {"malformed pads", "version='3' serial='SN0001' pads='five' planes='2' banks='2' blocks='64'", -EINVAL},
  };
  int f = fd();
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse((std::string("<media_event_log ") + c.attrs + "/>").c_str()), tinyxml2::XML_SUCCESS);
    testing::internal::CaptureStderr();
    int r = uwyc_mel_compatability_check(f, uwyc_mel_find_log("media_event_log", doc));
    // Ends the capture and drops the text; here the result code alone is checked.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result);
  }
  rux_close(device(), nullptr);
}

TEST_F(mel_doc, RenderNeverShowsAPartialDocument) {
  rux_handle_t mel = nullptr;
  qor_error_t err;
  ASSERT_EQ(rux_hvl_mel_create(&mel, &err), 0u);
  // Starts out non-null so that the check for null proves that the failed render reset the
  // pointer. Rendering before any read is refused as invalid input.
  const char *text = "x";
  EXPECT_EQ(rux_hvl_mel_render(mel, &text, &err), uint64_t(QOR_ERR_INVALID_INPUT));
  EXPECT_EQ(text, nullptr);

  export_builder b;
  // The valid event comes first so that part of the document has been built when the unknown class
  // is met.
  b.ecc(1, {{2, 3, 4}}).remove(1).entity(7, 0, {});  // a good event, then an unknown class
  cards_->drv().dev(0).mel = b.bytes;
  ASSERT_EQ(rux_hvl_mel_read(mel, device(), &err), 0u) << err.message;
  testing::internal::CaptureStderr();
  // Cleared so that a value left by an earlier call cannot influence the error that render
  // reports.
  errno = 0;
  EXPECT_EQ(rux_hvl_mel_render(mel, &text, &err), uint64_t(QOR_ERR_INTERNAL_FAILURE));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, nullptr);

  export_builder good;
  good.ecc(1, {{2, 3, 4}});
  cards_->drv().dev(0).mel = good.bytes;
  // Any nonzero value should do as a flag; 7 shows that it is not limited to 1. The indented text
  // below proves it took effect.
  ASSERT_EQ(rux_hvl_mel_set_pretty_print(mel, 7, &err), 0u);
  ASSERT_EQ(rux_hvl_mel_read(mel, device(), &err), 0u);
  // Taken after the read, so the comparison at the end shows that rendering twice asked the driver
  // for nothing more.
  const unsigned queries = cards_->count(0, NORWYN_IOCTL_QUERY_MEL);
  ASSERT_EQ(rux_hvl_mel_render(mel, &text, &err), 0u);
  // Copied because the second render stores into the same pointer, and the two texts are compared
  // afterwards.
  const std::string first = text;
  EXPECT_NE(first.find("\n    <event type=\"ecc correction\" leb=\"1\">\n"), std::string::npos) << first;
  ASSERT_EQ(rux_hvl_mel_render(mel, &text, &err), 0u);
  EXPECT_EQ(first, text);
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_QUERY_MEL), queries);
  rux_destroy(&mel, nullptr);
}

TEST_F(mel_doc, WriteChecksEverythingBeforeTheDriversLogIsCleared) {
  const std::string head = "<media_event_log version='3' serial='SN0001' pads='5' planes='2' banks='2' blocks='64'>";
  const std::string good = head + "<event type='erase failure' leb='3'><failure chip='1'/></event></media_event_log>";
  // clears counts attempts, so a clear that fails still counts as 1, with no event sent after it.
  // Logs that are refused must show 0 for both, which proves that the driver's log was left
  // untouched.
  struct {
    const char *what;
    std::string text;
    bool ignore;
    // The errno with which the double fails the clear; 0 lets it succeed.
    int clear_errno;
    uint64_t result;
    unsigned clears, events;
  } cases[] = {
      {"a good log", good, false, 0, 0, 1, 1},
      {"not XML", "<media_event_log", false, 0, QOR_ERR_INVALID_INPUT, 0, 0},
      {"a bad event after a good one",
       head + "<event type='erase failure' leb='3'><failure chip='1'/></event><event type='erase failure' leb='3'>"
              "<failure chip='480'/></event></media_event_log>",
       false, 0, QOR_ERR_INVALID_INPUT, 0, 0},
      {"another card's log", "<media_event_log version='3' serial='SN0009' pads='5' planes='2' banks='2' blocks='64'>"
                             "<event type='erase failure' leb='3'><failure chip='1'/></event></media_event_log>",
       false, 0, QOR_ERR_MEL_INCOMPATIBLE, 0, 0},
      {"an anonymous log", "<media_event_log version='3'><event type='erase failure' leb='3'/></media_event_log>",
       false, 0, QOR_ERR_MEL_INCOMPATIBLE, 0, 0},
      {"an anonymous log, incompatibility ignored",
       "<media_event_log version='3'><event type='erase failure' leb='3'/></media_event_log>", true, 0, 0, 1, 1},
      {"the clear fails", good, false, EIO, QOR_ERR_EB_MAP_TRANSFER_FAILED, 1, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    rux_handle_t mel = nullptr;
    qor_error_t err;
    ASSERT_EQ(rux_hvl_mel_create(&mel, &err), 0u);
    ASSERT_EQ(rux_hvl_mel_set_text(mel, c.text.c_str(), &err), 0u);
    ASSERT_EQ(rux_hvl_mel_set_ignore_incompatibility(mel, c.ignore, &err), 0u);
    if (c.clear_errno) cards_->drv().dev(0).fail[NORWYN_IOCTL_MEL_CLEAR] = c.clear_errno;
    // The double keeps two records, the list behind calls_of() and the counters behind count().
    // Both are reset so that a case sees only its own write.
    cards_->drv().clear_calls();
    cards_->clear_counts();
    testing::internal::CaptureStderr();
    EXPECT_EQ(rux_hvl_mel_write(mel, device(), &err), c.result) << err.message;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_MEL_CLEAR), c.clears);
    EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_MEL_ADD_EVENT), c.events);
    if (c.result == 0) {
      EXPECT_EQ(calls_of(NORWYN_IOCTL_LEBMAP_HOLD), 2u);  // held, then released to persist
    }
    // Without this the injected clear failure would carry over into any case that follows.
    cards_->drv().dev(0).fail.clear();
    rux_destroy(&mel, nullptr);
  }
}

TEST_F(mel_doc, WriteOfNoTextOnlyClearsAndPersists) {
  rux_handle_t mel = nullptr;
  qor_error_t err;
  ASSERT_EQ(rux_hvl_mel_create(&mel, &err), 0u);
  // A new object without any text is refused, whereas setting the text to null, as done next,
  // explicitly asks for a log with no events.
  EXPECT_EQ(rux_hvl_mel_write(mel, device(), &err), uint64_t(QOR_ERR_INVALID_INPUT));
  ASSERT_EQ(rux_hvl_mel_set_text(mel, nullptr, &err), 0u);
  // Drops whatever the refused write did, so the counts below belong to the second write.
  cards_->drv().clear_calls();
  EXPECT_EQ(rux_hvl_mel_write(mel, device(), &err), 0u) << err.message;
  // Collects the first byte of every hold request. 0xEE stands in for a request with no data,
  // which can then not be mistaken for a 0 or a 1.
  std::vector<uint8_t> holds;
  for (const fake::call &c : cards_->drv().calls())
    if (c.code == NORWYN_IOCTL_LEBMAP_HOLD) holds.push_back(c.record.empty() ? 0xEE : c.record[0]);
  EXPECT_EQ(calls_of(NORWYN_IOCTL_MEL_CLEAR), 1u);
  // The order counts here: 1 takes the hold and 0 releases it, and the release is what persists
  // the map.
  EXPECT_EQ(holds, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(calls_of(NORWYN_IOCTL_MEL_ADD_EVENT), 0u);
  rux_destroy(&mel, nullptr);
}

}  // namespace
