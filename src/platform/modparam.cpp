// Module descriptors and module parameters: registry, parsing, checks,
// storing and formatting (see modparam.h). The parameter files live in
// sysfs.cpp.
#include "platform/modparam.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Refreshes a published parameter file (sysfs.cpp).
int platform_sysfs_refresh(const platform_module *m, const platform_param *p);

namespace {

// `mu` guards both containers. A text is listed in owned_texts only if store_value allocated it,
// which is how a driver's own default text is kept from being freed.
struct registry {
  std::mutex mu;
  std::vector<const platform_module *> modules;
  std::map<void *, char *> owned_texts;  // charp variable -> text we allocated
};
// Built on first use, because modules register from static initialisers that may run before this
// file's own. It is never deleted, so it also stays usable during exit.
registry &reg() {
  static registry *r = new registry;
  return *r;
}

void msg(char *buf, size_t len, const char *fmt, ...) {
  if (!buf || !len) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, len, fmt, ap);
  va_end(ap);
}

// Integer texts as the kernel reads them: optional sign, base prefix,
// digits, at most one trailing line end.
int parse_signed(const char *s, long long lo, long long hi, long long *out) {
  // On failure *out is left untouched. "5\n" is accepted, but "5\n\n" and "5x" give -EINVAL.
  if (!s || !*s) return -EINVAL;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char *end;
  long long v = strtoll(s, &end, 0);
  if (end == s || (*end && !(end[0] == '\n' && end[1] == 0))) return -EINVAL;
  if (errno == ERANGE || v < lo || v > hi) return -ERANGE;
  *out = v;
  return 0;
}

int parse_unsigned(const char *s, unsigned long long hi, unsigned long long *out) {
  if (!s || !*s) return -EINVAL;
  const char *p = s;
  while (*p == ' ' || *p == '\t') ++p;
  // strtoull accepts a minus sign and negates the result, so "-1" would come back as the largest
  // value instead of an error.
  if (*p == '-') return -EINVAL;
  errno = 0;
  char *end;
  unsigned long long v = strtoull(s, &end, 0);
  if (end == s || (*end && !(end[0] == '\n' && end[1] == 0))) return -EINVAL;
  if (errno == ERANGE || v > hi) return -ERANGE;
  *out = v;
  return 0;
}

// A null text means the name was given alone and counts as true. Otherwise one line end is dropped
// and the rest must match a listed spelling exactly, so "True" is refused.
int parse_bool(const char *s, int *out) {
  if (!s) {
    *out = 1;
    return 0;
  }
  std::string v = s;
  if (!v.empty() && v.back() == '\n') v.pop_back();
  static const char *const yes[] = {"y", "Y", "1", "yes", "Yes", "YES", "on", "On", "ON", "true"};
  static const char *const no[] = {"n", "N", "0", "no", "No", "NO", "off", "Off", "OFF", "false"};
  for (const char *y : yes)
    if (v == y) return *out = 1, 0;
  for (const char *n : no)
    if (v == n) return *out = 0, 0;
  return -EINVAL;
}

const char *type_name(platform_param_type t) {
  switch (t) {
    case PLATFORM_PARAM_INT: return "int";
    case PLATFORM_PARAM_UINT: return "uint";
    case PLATFORM_PARAM_LONG: return "long";
    case PLATFORM_PARAM_ULONG: return "ulong";
    case PLATFORM_PARAM_BOOL: return "bool";
    case PLATFORM_PARAM_CHARP: return "charp";
    case PLATFORM_PARAM_STRING: return "string";
    case PLATFORM_PARAM_INT_ARRAY: return "array of int";
  }
  return "?";
}

// A parsed value, ready to be stored.
struct parsed {
  // `s` carries INT, LONG and BOOL, `u` carries UINT and ULONG, `text` carries CHARP and STRING,
  // and `ints` carries arrays.
  long long s = 0;
  unsigned long long u = 0;
  std::string text;
  std::vector<int> ints;
};

// Writes only to *out, never to the parameter's variable, so a bad value or a later refusal by the
// module's check leaves the old setting whole.
int parse_value(const platform_param *p, const char *value, parsed *out) {
  switch (p->type) {
    case PLATFORM_PARAM_INT: return parse_signed(value, INT_MIN, INT_MAX, &out->s);
    case PLATFORM_PARAM_LONG: return parse_signed(value, LONG_MIN, LONG_MAX, &out->s);
    case PLATFORM_PARAM_UINT: return parse_unsigned(value, UINT_MAX, &out->u);
    case PLATFORM_PARAM_ULONG: return parse_unsigned(value, ULONG_MAX, &out->u);
    case PLATFORM_PARAM_BOOL: {
      int b = 0;
      int rc = parse_bool(value, &b);
      out->s = b;
      return rc;
    }
    case PLATFORM_PARAM_CHARP:
      if (!value) return -EINVAL;
      out->text = value;
      return 0;
    case PLATFORM_PARAM_STRING:
      if (!value) return -EINVAL;
      out->text = value;
      // The extra 1 is the closing NUL: a maxlen of 8 takes at most 7 characters. store_value
      // relies on this limit.
      return out->text.size() + 1 > p->maxlen ? -ERANGE : 0;
    case PLATFORM_PARAM_INT_ARRAY: {
      if (!value || !*value) return -EINVAL;
      std::string v = value;
      size_t start = 0;
      for (;;) {
        size_t comma = v.find(',', start);
        // An empty piece, as in "1,,2" or after the last comma of "1,2,", fails in parse_signed
        // with -EINVAL.
        std::string piece = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long long x;
        int rc = parse_signed(piece.c_str(), INT_MIN, INT_MAX, &x);
        if (rc) return rc;
        // Checked after parsing the piece, so with a capacity of 2 "1,2,3" gives -ERANGE but
        // "1,2,x" gives -EINVAL.
        if (out->ints.size() >= p->maxlen) return -ERANGE;
        out->ints.push_back(static_cast<int>(x));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return 0;
    }
  }
  return -EINVAL;
}

// Expects a value that parse_value accepted for this same parameter; sizes and ranges are not
// checked again.
void store_value(const platform_param *p, parsed &v) {
  switch (p->type) {
    case PLATFORM_PARAM_INT:
    case PLATFORM_PARAM_BOOL: *static_cast<int *>(p->addr) = static_cast<int>(v.s); break;
    case PLATFORM_PARAM_LONG: *static_cast<long *>(p->addr) = static_cast<long>(v.s); break;
    case PLATFORM_PARAM_UINT: *static_cast<unsigned *>(p->addr) = static_cast<unsigned>(v.u); break;
    case PLATFORM_PARAM_ULONG: *static_cast<unsigned long *>(p->addr) = static_cast<unsigned long>(v.u); break;
    case PLATFORM_PARAM_CHARP: {
      char *t = strdup(v.text.c_str());
      registry &r = reg();
      std::lock_guard<std::mutex> g(r.mu);
      auto it = r.owned_texts.find(p->addr);
      char **var = static_cast<char **>(p->addr);
      // Frees the text from an earlier set of this variable, so a stored text lives only until the
      // next set or platform_params_release. A default that the driver supplied has no entry and
      // is left alone.
      if (it != r.owned_texts.end()) {
        if (*var == it->second) *var = nullptr;
        free(it->second);
      }
      *var = t;
      r.owned_texts[p->addr] = t;
      break;
    }
    case PLATFORM_PARAM_STRING: {
      char *buf = static_cast<char *>(p->addr);
      // Clears the whole buffer, so no tail of a longer old text remains and the copy below, which
      // leaves out the NUL, ends up terminated.
      memset(buf, 0, p->maxlen);
      memcpy(buf, v.text.c_str(), v.text.size());
      break;
    }
    case PLATFORM_PARAM_INT_ARRAY: {
      int *a = static_cast<int *>(p->addr);
      // Elements past the new end keep their old values. Setting "9" over 1,2,3 leaves 9,2,3 in
      // memory with a count of 1.
      for (size_t i = 0; i < v.ints.size(); ++i) a[i] = v.ints[i];
      if (p->count) *p->count = static_cast<unsigned>(v.ints.size());
      break;
    }
  }
}

}  // namespace

int platform_module_register(const platform_module *m) {
  if (!m || !m->name || !*m->name || (m->nparams && !m->params)) return -EINVAL;
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  // Names must be unique because platform_module_find returns the first match. The descriptor is
  // kept by pointer, so it has to outlive its registration.
  for (const platform_module *x : r.modules)
    if (x == m || strcmp(x->name, m->name) == 0) return -EEXIST;
  r.modules.push_back(m);
  return 0;
}

const platform_module *platform_module_find(const char *name) {
  if (!name) return nullptr;
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  for (const platform_module *x : r.modules)
    if (strcmp(x->name, name) == 0) return x;
  return nullptr;
}

const platform_module *platform_module_single(void) {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  return r.modules.size() == 1 ? r.modules[0] : nullptr;
}

// Matches by pointer, not by name, and ignores a module that is not registered. Charp texts stay
// allocated until platform_params_release.
void platform_module_unregister(const platform_module *m) {
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  for (auto it = r.modules.begin(); it != r.modules.end(); ++it)
    if (*it == m) {
      r.modules.erase(it);
      return;
    }
}

// Needs no lock, since it reads only the module's constant table. Entries without a name are
// skipped.
const platform_param *platform_param_find(const platform_module *m, const char *name) {
  if (!m || !name) return nullptr;
  for (unsigned i = 0; i < m->nparams; ++i)
    if (m->params[i].name && strcmp(m->params[i].name, name) == 0) return &m->params[i];
  return nullptr;
}

// The order is find, parse, check, store, refresh. Each step before the store can return early
// with the variable unchanged.
int platform_param_set(const platform_module *m, const char *name, const char *value, char *errbuf, size_t errlen) {
  if (errbuf && errlen) errbuf[0] = 0;
  const platform_param *p = platform_param_find(m, name);
  if (!p) {
    msg(errbuf, errlen, "unknown parameter '%s'", name ? name : "");
    return -ENOENT;
  }
  parsed v;
  int rc = parse_value(p, value, &v);
  if (rc == -EINVAL) {
    msg(errbuf, errlen, "invalid value '%s' for parameter '%s' (%s expected)", value ? value : "", name,
        type_name(p->type));
    return rc;
  }
  // `value` cannot be null here, because a null text either fails with -EINVAL or, for a bool,
  // succeeds. The messages below can therefore print it directly.
  if (rc == -ERANGE) {
    if (p->type == PLATFORM_PARAM_STRING)
      msg(errbuf, errlen, "value for parameter '%s' too long (at most %u characters)", name,
          p->maxlen ? p->maxlen - 1 : 0);
    else if (p->type == PLATFORM_PARAM_INT_ARRAY)
      msg(errbuf, errlen, "value '%s' for parameter '%s' out of range (at most %u values of int)", value, name,
          p->maxlen);
    else
      msg(errbuf, errlen, "value '%s' out of range for parameter '%s' (%s)", value, name, type_name(p->type));
    return rc;
  }
  if (rc) return rc;
  if (m->check) {
    char why[256] = "";
    // The check gets the text as given, such as "0x10" or one with its line end, not the parsed
    // number. Only a bool can still have a null value here, and it is shown as "1".
    if (m->check(name, value ? value : "1", why, sizeof why) != 0) {
      msg(errbuf, errlen, "value '%s' refused for parameter '%s'%s%s", value ? value : "1", name, why[0] ? ": " : "",
          why);
      return -EPERM;
    }
  }
  store_value(p, v);
  // Runs after the store, and its result is dropped: the set counts as done even when the file
  // could not be refreshed.
  platform_sysfs_refresh(m, p);
  return 0;
}

// Builds the full text first and then copies what fits, so the answer is the full length, as with
// snprintf. For 123 and a len of 3, buf gets "12" and the answer is 4. A null buf just asks for
// the length.
long platform_param_format(const platform_param *p, char *buf, size_t len) {
  if (!p || !p->addr) return -EINVAL;
  std::string s;
  char tmp[64];
  switch (p->type) {
    case PLATFORM_PARAM_INT: snprintf(tmp, sizeof tmp, "%d", *static_cast<int *>(p->addr)); s = tmp; break;
    case PLATFORM_PARAM_UINT: snprintf(tmp, sizeof tmp, "%u", *static_cast<unsigned *>(p->addr)); s = tmp; break;
    case PLATFORM_PARAM_LONG: snprintf(tmp, sizeof tmp, "%ld", *static_cast<long *>(p->addr)); s = tmp; break;
    case PLATFORM_PARAM_ULONG:
      snprintf(tmp, sizeof tmp, "%lu", *static_cast<unsigned long *>(p->addr));
      s = tmp;
      break;
    case PLATFORM_PARAM_BOOL: s.assign(1, *static_cast<int *>(p->addr) ? 'Y' : 'N'); break;
    case PLATFORM_PARAM_CHARP: {
      const char *t = *static_cast<char **>(p->addr);
      s = t ? t : "(null)";
      break;
    }
    case PLATFORM_PARAM_STRING: {
      const char *t = static_cast<const char *>(p->addr);
      // strnlen keeps the read inside the buffer even if the driver filled it without a NUL.
      s.assign(t, strnlen(t, p->maxlen));
      break;
    }
    case PLATFORM_PARAM_INT_ARRAY: {
      // Without a count the whole capacity is shown. A count above the capacity is cut down so the
      // loop stays inside the array.
      unsigned n = p->count ? *p->count : p->maxlen;
      if (n > p->maxlen) n = p->maxlen;
      for (unsigned i = 0; i < n; ++i) {
        if (i) s += ',';
        s += std::to_string(static_cast<int *>(p->addr)[i]);
      }
      break;
    }
    default: return -EINVAL;
  }
  s += '\n';
  if (buf && len) {
    size_t n = s.size() < len - 1 ? s.size() : len - 1;
    memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  return static_cast<long>(s.size());
}

void platform_params_release(const platform_module *m) {
  if (!m) return;
  registry &r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  for (unsigned i = 0; i < m->nparams; ++i) {
    const platform_param &p = m->params[i];
    if (p.type != PLATFORM_PARAM_CHARP) continue;
    auto it = r.owned_texts.find(p.addr);
    if (it == r.owned_texts.end()) continue;
    char **var = static_cast<char **>(p.addr);
    // The variable is cleared only if it still points to the stored text; a pointer the driver has
    // put there since is kept. The stored text is freed either way.
    if (*var == it->second) *var = nullptr;
    free(it->second);
    // Dropping the entry keeps a second release, or a later set, from freeing the same text again.
    r.owned_texts.erase(it);
  }
}
