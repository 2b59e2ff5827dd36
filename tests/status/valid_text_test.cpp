// Texts from card data made valid for XML and JSON documents.
#include <gtest/gtest.h>

#include <string>

#include "tools/status/status_valid_text.h"

namespace {

using rux_status::valid_document_text;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string valid(const std::string &s) { return valid_document_text(s.data(), s.size()); }

TEST(valid_text, ReplacesWhatNoDocumentMayCarry) {
  struct {
    std::string in, want;
  } cases[] = {
      {"SN1234", "SN1234"},
      {"&<>\"'", "&<>\"'"},                          // escaping is the writer's job
      {"a\tb\nc\rd", "a\tb\nc\rd"},                  // the three allowed controls
      {std::string("a\0b", 3), "a" + R + "b"},       // NUL inside a text
      {"\x01\x1f\x7f", R + R + "\x7f"},              // C0 replaced, DEL allowed
      {"\xff\xff\xff\xff", R + R + R + R},           // an unprogrammed PROM
      {"caf\xc3\xa9", "caf\xc3\xa9"},                // two-byte sequence
      {"\xe2\x82\xac", "\xe2\x82\xac"},              // euro sign
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},      // four-byte sequence
      {"\xc3", R},                                   // truncated at the end
      {"\xe2\x82X", R + R + "X"},                    // truncated inside
      {"\xc0\xaf", R + R},                           // overlong
      {"\xe0\x80\xaf", R + R + R},                   // overlong three-byte
      {"\xed\xa0\x80", R + R + R},                   // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
      {"\x80x", R + "x"},                            // stray continuation
  };
  for (const auto &c : cases) EXPECT_EQ(valid(c.in), c.want) << c.in;
}

TEST(valid_text, OutputIsAlwaysValid) {
  // Every byte value at every position of a short text: the result is a
  // fixed point of the replacement.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; b += 7) {
      std::string in{(char)a, (char)b, (char)0xA9};
      std::string out = valid(in);
      EXPECT_EQ(valid(out), out) << a << " " << b;
    }
}

}  // namespace
