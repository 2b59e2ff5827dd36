// Replacement of bytes that no XML or JSON document may carry.
#include "tools/status/status_valid_text.h"

namespace rux_status {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at p (RFC 3629), 0 if none.
size_t sequence_length(const unsigned char *p, size_t left) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b == 0xE0) n = 3, lo = 0xA0;
  else if (b == 0xED) n = 3, hi = 0x9F;  // no surrogates
  else if (b >= 0xE1 && b <= 0xEF) n = 3;
  else if (b == 0xF0) n = 4, lo = 0x90;
  else if (b == 0xF4) n = 4, hi = 0x8F;  // nothing above U+10FFFF
  else if (b >= 0xF1 && b <= 0xF3) n = 4;
  else return 0;
  if (left < n || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

std::string valid_document_text(const char *text, size_t length) {
  std::string out;
  out.reserve(length);
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < length;) {
    const unsigned char b = p[i];
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t n = sequence_length(p + i, length - i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(text + i, n);
    i += n;
  }
  return out;
}

}  // namespace rux_status
