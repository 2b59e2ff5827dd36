// INI text in memory into an iniparser dictionary (see ini_buffer.h).
#include "lib/rux/handles/update/ini_buffer.h"

#include <ctype.h>
#include <stdio.h>

#include <string>

#include <iniparser/iniparser.h>

namespace rux {

namespace {

// Cuts the buffer into lines, classifies each with parse_line and stores what it finds in a new
// dictionary, which the caller gets on success. The current section name lives outside the loop,
// so a value is filed under the last header seen. Syntax errors are only counted while reading, so
// one pass reports them all before the result is dropped; a failed store stops at once.
constexpr size_t kLineMax = 1024;

std::string strip(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace((unsigned char)s[b])) b++;
  while (e > b && isspace((unsigned char)s[e - 1])) e--;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char &c : s) c = char(tolower((unsigned char)c));
  return s;
}

enum class line_kind { empty, section, value, error };

// section is written only for a header line, which is how it carries over to the keys that follow.
line_kind parse_line(const std::string &raw, std::string *section, std::string *key, std::string *value) {
  // Measured before stripping, so surrounding blanks count: 1,023 characters pass, 1,024 fail.
  if (raw.size() >= kLineMax) return line_kind::error;
  std::string line = strip(raw);
  if (line.empty() || line[0] == ';' || line[0] == '#') return line_kind::empty;
  // A lone "[" fails the second test, so size() - 2 cannot wrap here.
  if (line[0] == '[' && line.back() == ']') {
    *section = lower(strip(line.substr(1, line.size() - 2)));
    return line_kind::section;
  }
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return line_kind::error;
  *key = lower(strip(line.substr(0, eq)));
  if (key->empty()) return line_kind::error;
  std::string v = strip(line.substr(eq + 1));
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    // For "a;b" ; note the closing quote is at 4, giving a;b; whatever follows the quote is
    // ignored.
    size_t close = v.find(v[0], 1);
    if (close == std::string::npos) return line_kind::error;
    *value = v.substr(1, close - 1);
    return line_kind::value;
  }
  size_t cut = v.find_first_of(";#");
  *value = strip(cut == std::string::npos ? v : v.substr(0, cut));
  return line_kind::value;
}

}  // namespace

dictionary *ini_load_buffer(const char *text, size_t length) {
  dictionary *d = dictionary_new(0);
  if (d == nullptr) return nullptr;
  size_t pos = 0;
  int line_no = 0, errors = 0;
  std::string section;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\n' && text[end] != 0) end++;
    std::string raw(text + pos, end - pos);
    pos = end + 1;
    // A zero byte ends the text even when length goes further.
    if (end < length && text[end] == 0) pos = length;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    line_no++;
    std::string key, value;
    int stored = 0;
    switch (parse_line(raw, &section, &key, &value)) {
      case line_kind::empty:
        break;
      case line_kind::section:
        stored = dictionary_set(d, section.c_str(), nullptr);
        break;
      case line_kind::value:
        // Keys that come before any header are stored as ":key".
        stored = dictionary_set(d, (section + ":" + key).c_str(), value.c_str());
        break;
      case line_kind::error:
        fprintf(stderr, "iniparser: syntax error in (%d):\n", line_no);
        fprintf(stderr, "-> %s\n", raw.c_str());
        errors++;
        break;
    }
    if (stored != 0) {
      fprintf(stderr, "iniparser: memory allocation failure\n");
      dictionary_del(d);
      return nullptr;
    }
  }
  if (errors) {
    dictionary_del(d);
    return nullptr;
  }
  return d;
}

}  // namespace rux
