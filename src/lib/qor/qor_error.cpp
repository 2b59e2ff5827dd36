// Error record, message table, providers and the errno map.
#include "lib/qor/qor_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The texts are placed by position and the number of each entry is ignored here, while the enum
// uses it. The entries must therefore stand in ascending order from 0 without gaps, or codes and
// texts drift apart.
const char *const kMessages[QOR_ERR_COUNT] = {
#define QOR_ERROR_CODE(num, name, text) text,
#include "lib/qor/qor_error_codes.def"
#undef QOR_ERROR_CODE
};

const char kUnrecognized[] = "Unrecognized internal error.";

struct provider_slot {
  uint32_t base;
  uint32_t domain;
  qor_error_lookup_fn fn;
};

provider_slot g_providers[QOR_ERROR_PROVIDER_SLOTS];

// The pair (0, 0) marks an empty slot, so it cannot serve as a provider's own base and domain.
bool slot_free(const provider_slot &s) { return s.base == 0 && s.domain == 0; }

// (a_domain, a_code) <= (b_domain, b_code), domain first.
bool pair_le(uint32_t ad, uint32_t ac, uint32_t bd, uint32_t bc) {
  return ad < bd || (ad == bd && ac <= bc);
}

void store_text(qor_error_t *err, const char *text) {
  std::snprintf(err->message, sizeof err->message, "%s", text);
}

// The search starts again at the front after each removal, so a match formed by joining the two
// remaining ends is removed too.
void remove_all(std::string &s, const char *what) {
  size_t n = std::strlen(what);
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what))
    s.erase(pos, n);
}

// The full code is built before the record is looked at, so a caller without a record still gets
// its result.
qor_error_code_t set_impl(uint32_t code, uint32_t domain, qor_error_t *err) {
  qor_error_code_t full = qor_error_make(code, domain);
  if (!err) return full;
  err->code = code;
  err->domain = domain;
  std::string text = qor_error_message(full);
  // No arguments are available here, so the string placeholders go together with their leading
  // blank: "Cannot open '%s'." would become "Cannot open.". Other conversions stay in the text
  // literally, since it is stored as data and not as a format.
  remove_all(text, " '%s'");
  remove_all(text, " %s");
  store_text(err, text.c_str());
  return full;
}

// The message text itself is the format, so the arguments must match the placeholders of that
// code's text in number and type. Without a record they are not read at all.
qor_error_code_t vformat_impl(uint32_t code, uint32_t domain, qor_error_t *err, va_list ap) {
  qor_error_code_t full = qor_error_make(code, domain);
  if (!err) return full;
  err->code = code;
  err->domain = domain;
  // vsnprintf cuts a long text at the record's size and always terminates it.
  std::vsnprintf(err->message, sizeof err->message, qor_error_message(full), ap);
  return full;
}

}  // namespace

extern "C" {

void qor_error_clear(qor_error_t *err) {
  if (err) std::memset(err, 0, sizeof *err);
}

// Codes outside the library's table go to the provider with the greatest (domain, base) pair not
// above the wanted (domain, code). With providers at (1, 0) and (1, 100), code 150 of domain 1
// goes to the second and code 50 to the first. A provider has no upper limit, so it also receives
// codes of higher domains that have no closer provider.
const char *qor_error_message(qor_error_code_t code) {
  uint32_t c = (uint32_t)code;
  uint32_t d = (uint32_t)(code >> 32);
  if (d == 0 && c < QOR_ERR_COUNT) return kMessages[c];
  int best = -1;
  for (int i = 0; i < QOR_ERROR_PROVIDER_SLOTS; ++i) {
    const provider_slot &s = g_providers[i];
    // Slots fill from the front and are emptied only all together, so nothing can follow the first
    // free one.
    if (slot_free(s)) break;
    if (!pair_le(s.domain, s.base, d, c)) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const provider_slot &b = g_providers[best];
    // Keep the greatest pair; an equal pair keeps the earlier slot.
    if (pair_le(b.domain, b.base, s.domain, s.base) && !(b.domain == s.domain && b.base == s.base))
      best = i;
  }
  if (best >= 0 && g_providers[best].fn) {
    const char *text = g_providers[best].fn(code);
    // A provider may decline a code by answering null; the general text is used then, and no other
    // provider is asked.
    if (text) return text;
  }
  return kUnrecognized;
}

unsigned qor_error_register_provider(uint32_t base, uint32_t domain, qor_error_lookup_fn fn) {
  for (unsigned i = 0; i < QOR_ERROR_PROVIDER_SLOTS; ++i) {
    provider_slot &s = g_providers[i];
    // Because there are no holes, each stored pair is compared before a free slot is reached.
    // Registering a pair again thus replaces its function instead of adding a second entry.
    if (slot_free(s) || (s.base == base && s.domain == domain)) {
      s.base = base;
      s.domain = domain;
      s.fn = fn;
      return i;
    }
  }
  return QOR_ERROR_PROVIDER_SLOTS;
}

unsigned qor_error_add_provider(uint32_t base, uint32_t domain, qor_error_lookup_fn fn) {
  return qor_error_register_provider(base, domain, fn);
}

void qor_error_reset_providers(void) { std::memset(g_providers, 0, sizeof g_providers); }

qor_error_code_t qor_error_set(uint32_t code, uint32_t domain, qor_error_t *err) {
  return set_impl(code, domain, err);
}

qor_error_code_t qor_error_set_code(uint32_t code, uint32_t domain, qor_error_t *err) {
  return set_impl(code, domain, err);
}

qor_error_code_t qor_error_format(uint32_t code, uint32_t domain, qor_error_t *err, ...) {
  va_list ap;
  va_start(ap, err);
  qor_error_code_t r = vformat_impl(code, domain, err, ap);
  va_end(ap);
  return r;
}

qor_error_code_t qor_error_format_code(uint32_t code, uint32_t domain, qor_error_t *err, ...) {
  va_list ap;
  va_start(ap, err);
  qor_error_code_t r = vformat_impl(code, domain, err, ap);
  va_end(ap);
  return r;
}

qor_error_code_t qor_error_copy(qor_error_t *target, const qor_error_t *source) {
  if (!source) {
    qor_error_clear(target);
    return 0;
  }
  // Copying a record onto itself is skipped because memcpy must not be given overlapping areas;
  // the code is still answered.
  if (target && target != source) {
    target->code = source->code;
    target->domain = source->domain;
    std::memcpy(target->message, source->message, sizeof target->message);
    // The copy is terminated even if the source's text fills its whole array.
    target->message[sizeof target->message - 1] = '\0';
  }
  return qor_error_make(source->code, source->domain);
}

qor_error_code_t qor_error_code_of(const qor_error_t *err) {
  return err ? qor_error_make(err->code, err->domain) : 0;
}

qor_error_code_t errno_to_error(int errno_value, qor_error_t *err) {
  // Accepts both conventions, a positive errno and a negative result: -5 and 5 both end as EIO.
  int e = errno_value < 0 ? -errno_value : errno_value;
  uint32_t code;
  switch (e) {
    case 0: return 0;
    case EPERM: code = QOR_ERR_OPERATION_NOT_SUPPORTED; break;
    case ENOENT:
    case ENXIO:
    case ENODEV: code = QOR_ERR_DEVICE_NOT_FOUND; break;
    case EINTR: code = QOR_ERR_CANCELED; break;
    case EIO: code = QOR_ERR_DEVICE_IO_FAILED; break;
    case ENOMEM: code = QOR_ERR_OUT_OF_MEMORY; break;
    case EACCES: code = QOR_ERR_PERMISSION_DENIED; break;
    case EBUSY: code = QOR_ERR_DEVICE_BUSY; break;
    case EINVAL: code = QOR_ERR_INVALID_INPUT; break;
    // Values without a case end here, including the handshake's QOR_ERRNO_API_MISMATCH.
    default: code = QOR_ERR_INTERNAL_FAILURE; break;
  }
  return qor_error_set(code, 0, err);
}

qor_error_code_t ioctl_result_to_error(uint8_t success, qor_error_t *err) {
  if (success) return 0;
  // A failed call that left no errno must still read as a failure.
  int e = errno;
  if (e == 0) return qor_error_set(QOR_ERR_DEVICE_COMMUNICATION, 0, err);
  return errno_to_error(e, err);
}

qor_error_code_t rux_check_alloc(const void *object, qor_error_t *err) {
  if (object) return 0;
  return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
}

}  // extern "C"
