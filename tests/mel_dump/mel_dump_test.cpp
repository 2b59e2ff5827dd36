// qor-mel-dump in process against the driver double: the document it
// writes passes an independent XML checker, a failed dump leaves an
// existing output file as it was, and the usage and open failures keep
// their exit codes and messages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "card_double.h"
#include "tool_main_fixture.h"
#include "mel_export.h"
#include "tools/mel-dump/mel_dump_main.h"

namespace {

using result = rux_test::tool_result;

// A file that cannot be opened comes back as an empty string, the same as an empty file, so a
// missing output shows up as a failed text comparison and not as an exception.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class mel_dump : public tool_main_fixture {
 protected:
  mel_dump() : tool_main_fixture("/usr/bin/qor-mel-dump", mel_dump_main) {}
  void SetUp() override {
    tool_main_fixture::SetUp();
    // The output gets a directory of its own, so files_in_out_dir() counts what a run leaves there
    // and nothing else that lies under root_.
    out_dir_ = root_ + "/out";
    std::filesystem::create_directory(out_dir_);
  }
  size_t files_in_out_dir() {
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator(out_dir_)) n += e.is_regular_file();
    return n;
  }
  std::string out_dir_;
};

TEST_F(mel_dump, WritesADocumentThatXmllintAccepts) {
  mel_test::export_builder b("SN0001");
  // The 7 given here and the 55 of context(1, 55) return below as leb and erase_count of the
  // expected event element.
  b.ecc(7, {{3, 100, 12}}).context(1, 55).context(4);
  b.failure(2, 8, {{0, 9}}).remove(8).retire_chips({0, 479});
  // The two strings hold the five characters that XML escapes: < & " ' and >. A raw < or & in the
  // output would make xmllint reject the document.
  b.retirement(0xFFFF, "a<b&c\"d", "'x'>", {{5, 12}});
  b.upset(1, 2, 3, 4).context(3, 99);
  cards_->drv().dev(0).mel = b.bytes;
  const std::string file = out_dir_ + "/mel.xml";
  result r = run({"/dev/wyc0", file, "ignored"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string text = slurp(file);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"?>\n<media_event_log version=\"3\"", 0), 0u) << text;
  EXPECT_NE(text.find("\n    <event type=\"ecc correction\" leb=\"7\" erase_count=\"55\" injected=\"true\">\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(files_in_out_dir(), 1u);  // no temporary file left beside it
  // system() returns a wait status, not an exit code, hence the macros on the next line. Without
  // xmllint the shell exits with 127, and the test fails as well.
  int status = system(("xmllint --noout " + file + " 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

  // Standard output gets the same text.
  r = run({"/dev/wyc0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, text);
}

TEST_F(mel_dump, AFailedDumpLeavesTheEarlierFileAsItWas) {
  const std::string file = out_dir_ + "/mel.xml";
  std::ofstream(file) << "earlier dump";
  struct {
    const char *what;
    std::function<void()> spoil;
    int code;
    const char *message;
  } cases[] = {
      {"the export cannot be fetched", [&] { cards_->drv().dev(0).fail[NORWYN_IOCTL_QUERY_MEL] = EIO; }, 1,
       "Error: Failed to read MEL: "},
      {"the export is malformed",
       [&] {
         mel_test::export_builder b;
         b.ecc(1, {{1, 2, 3}}).entity(9, 9, {});
         cards_->drv().dev(0).mel = b.bytes;
       },
       1, "Error: Failed to write MEL: Internal failure."},
      {"the device is no control device", [] {}, 3, "Error: Unable to open /dev/wyc9: "},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one card double, so the default card is put back and the failures are
    // cleared before the next spoil() runs. Otherwise the EIO of the first case would still be set
    // in the second and hide the malformed export.
    card::fill_default_card(*cards_, 0, "SN0001", "ADP01");
    cards_->drv().dev(0).fail.clear();
    c.spoil();
    // The device node is chosen by the word "control" in the case's description. Rewording a
    // description can therefore change which device the case opens.
    result r = run({std::string(c.what).find("control") != std::string::npos ? "/dev/wyc9" : "/dev/wyc0", file});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(slurp(file), "earlier dump");
    // The one file is the earlier dump itself; a second would be a temporary file left behind by
    // the failure.
    EXPECT_EQ(files_in_out_dir(), 1u);
  }
}

TEST_F(mel_dump, MapModeWritesTheLebTableToTheFileOnly) {
  const std::string file = out_dir_ + "/map.txt";
  result r = run({"-m", "/dev/wyc0", file});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string text = slurp(file);
  EXPECT_EQ(text.rfind("Bank     |", 0), 0u) << text;
  EXPECT_EQ(files_in_out_dir(), 1u);
}

TEST_F(mel_dump, UsageAndOutputFailures) {
  result r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("Wrong number of arguments\n\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("usage: qor-mel-dump [Options] <device-node> [file]\n"), std::string::npos);

  r = run({"-x", "/dev/wyc0"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("Invalid option x\n", 0), 0u) << r.err;

  r = run({"-v"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "3.2.11.1581 thornwall@c4965ee1f0b2\n");
  EXPECT_EQ(r.out, "");

  // The counts start from zero here, so the last check of this test covers just the run below:
  // with an output path that cannot be created, the export is not even queried.
  cards_->clear_counts();
  r = run({"/dev/wyc0", root_ + "/missing/dir/out.xml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Unable to create file for writing: No such file or directory");
  EXPECT_EQ(cards_->count(0, NORWYN_IOCTL_QUERY_MEL), 0u);
}

}  // namespace
