// Module options of the host: modprobe configuration, command line and
// applying them to the module's parameters (see host.h).
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/host/host.h"

namespace {

// Works on its own copy, so the caller's string keeps its spelling while "my-mod" and "my_mod"
// compare equal.
std::string canon(std::string s) {
  for (char &c : s)
    if (c == '-') c = '_';
  return s;
}

// Splits a line into words; double quotes group and are removed.
int split_words(const std::string &line, std::vector<std::string> *words) {
  // Quotes may open in the middle of a word: b="x y" becomes the single word b=x y, with the blank
  // kept.
  std::string cur;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') quoted = false;
      else cur += c;
      continue;
    }
    if (c == '"') {
      quoted = true;
      // Counting the quote itself as a word start lets "" come out as an empty word instead of
      // vanishing.
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words->push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  // Words found before the open quote are already in the output, so the caller must drop them on
  // failure.
  if (quoted) return -EINVAL;
  if (in_word) words->push_back(cur);
  return 0;
}

rux_host_setting make_setting(const std::string &word, const std::string &origin) {
  rux_host_setting s;
  size_t eq = word.find('=');
  // Without '=' the position is npos and substr takes the whole word. Only the first '=' splits:
  // a=b=c gives name a and value b=c, while "a=" gives an empty value with has_value set.
  s.name = word.substr(0, eq);
  if (eq != std::string::npos) {
    s.value = word.substr(eq + 1);
    s.has_value = true;
  }
  s.origin = origin;
  return s;
}

}  // namespace

int rux_host_parse_conf(const std::string &text, const std::string &module, const std::string &file,
                        std::vector<rux_host_setting> *out, std::string *err) {
  std::istringstream in(text);
  std::string raw, line;
  int lineno = 0, first = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    // A joined line is reported under the number of its first physical line; the blank added below
    // keeps the buffer non-empty across continuations.
    if (line.empty()) first = lineno;
    if (!raw.empty() && raw.back() == '\\') {
      raw.pop_back();
      // The backslash becomes a blank, so a=1 at the end of one line and b=2 at the start of the
      // next stay two words.
      line += raw + " ";
      continue;
    }
    line += raw;
    std::string l = line;
    line.clear();
    size_t s = l.find_first_not_of(" \t");
    // A '#' starts a comment only as the first non-blank character; further along it is an
    // ordinary part of a word.
    if (s == std::string::npos || l[s] == '#') continue;
    std::vector<std::string> words;
    std::string origin = file + ":" + std::to_string(first);
    // Quotes are checked before the module name, so an unterminated one fails the parse even on
    // another module's line.
    if (split_words(l, &words) != 0) {
      if (err) *err = origin + ": unterminated quote";
      return -EINVAL;
    }
    if (words.size() < 2 || words[0] != "options" || canon(words[1]) != canon(module)) continue;
    for (size_t i = 2; i < words.size(); ++i) out->push_back(make_setting(words[i], origin));
  }
  return 0;
}

int rux_host_parse_args(int argc, char **argv, rux_host_options *out, std::string *err) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      out->help = true;
    } else if (a == "--card") {
      if (i + 1 >= argc) {
        if (err) *err = "--card needs a directory";
        return -EINVAL;
      }
      // The next argument is taken as the directory whatever it looks like, even with a leading
      // dash.
      out->cards.push_back(argv[++i]);
    } else if (a.rfind("--card=", 0) == 0) {
      out->cards.push_back(a.substr(7));
    } else if (!a.empty() && a[0] == '-') {
      if (err) *err = "unknown option '" + a + "'";
      return -EINVAL;
    } else if (a.empty() || a[0] == '=') {
      if (err) *err = "argument '" + a + "' is not name=value";
      return -EINVAL;
    } else {
      rux_host_setting s = make_setting(a, "argument '" + a + "'");
      // A value quoted as a whole, as the kernel accepts it.
      if (s.value.size() >= 2 && s.value.front() == '"' && s.value.back() == '"')
        s.value = s.value.substr(1, s.value.size() - 2);
      out->settings.push_back(s);
    }
  }
  return 0;
}

// Stops at the first failure and leaves earlier settings applied; the caller then releases the
// parameters.
int rux_host_apply(const platform_module *m, const std::vector<rux_host_setting> &settings, std::string *err) {
  for (const rux_host_setting &s : settings) {
    char why[512];
    // A bare name passes a null value, whereas "name=" passes an empty string, so the two stay
    // distinguishable.
    int rc = platform_param_set(m, s.name.c_str(), s.has_value ? s.value.c_str() : nullptr, why, sizeof why);
    if (rc) {
      if (err) *err = s.origin + ": " + why;
      return rc;
    }
  }
  return 0;
}
