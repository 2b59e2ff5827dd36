// Writing and reading the module options file of the driver's parameters.
#include "lib/qor/qor_modprobe.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_ioctl.h"
#include "platform/client/rux_root.h"

namespace {

// The name is written as a bare word before "=", so a blank, a quote or an "=" in it would change
// how the line splits into items.
bool name_safe(const char *name) {
  if (!name[0]) return false;
  for (const char *p = name; *p; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

bool list_changed(const norwyn_ioctl_config_list_t &cur, const norwyn_ioctl_config_list_t &def) {
  // A changed count or any changed element makes the array persist.
  if (cur.count != def.count) return true;
  // The count comes from the record and may exceed the array; the limit keeps the loop inside it.
  uint32_t n = cur.count > NORWYN_CONFIG_LIST_MAX ? NORWYN_CONFIG_LIST_MAX : cur.count;
  for (uint32_t i = 0; i < n; ++i)
    if (cur.values[i] != def.values[i]) return true;
  return false;
}

}  // namespace

// Each item carries its own trailing blank, so items can simply be appended. With nothing to
// persist the result is still the prefix and a newline, and writing that clears earlier settings
// from the file.
std::string qor_modprobe_line(const norwyn_ioctl_config_param_t *params, uint32_t count) {
  std::string line = QOR_MODPROBE_PREFIX;
  char buf[64];
  for (uint32_t i = 0; i < count; ++i) {
    const norwyn_ioctl_config_param_t &p = params[i];
    char name[NORWYN_CONFIG_NAME_LEN + 1];
    // The driver's answer carries the name at 81; the request name at 0.
    snprintf(name, sizeof name, "%.*s", (int)NORWYN_CONFIG_NAME_LEN - 1, p.key[0] ? p.key : p.name);
    if (p.internal != 0 || !name[0]) continue;
    if (!name_safe(name)) {
      fprintf(stderr, "Not persisting driver parameter with an unusable name '%s'.\n", name);
      continue;
    }
    switch (p.type) {
      case NORWYN_CONFIG_TYPE_INT:
      case NORWYN_CONFIG_TYPE_INT_ALT:
        if (p.value.int_value != p.default_value.int_value) {
          snprintf(buf, sizeof buf, "=%d ", p.value.int_value);
          line += name;
          line += buf;
        }
        break;
      case NORWYN_CONFIG_TYPE_TEXT: {
        // The text may fill its field without a terminator, while the check below and the append
        // both run to one; hence the terminated copy.
        char cur[NORWYN_CONFIG_VALUE_SIZE + 1];
        memcpy(cur, p.value.text, NORWYN_CONFIG_VALUE_SIZE);
        cur[NORWYN_CONFIG_VALUE_SIZE] = '\0';
        if (strncmp(p.value.text, p.default_value.text, NORWYN_CONFIG_VALUE_SIZE) == 0) break;
        if (!qor_modprobe_value_safe(cur)) {
          fprintf(stderr, "Not persisting driver parameter %s: its value holds blanks, quotes or control characters.\n",
                  name);
          break;
        }
        line += name;
        line += "=";
        line += cur;
        line += " ";
        break;
      }
      case NORWYN_CONFIG_TYPE_LIST: {
        // A count of 0, or one that is negative when read as signed, writes nothing, even where
        // the default list has elements.
        if ((int32_t)p.value.list.count <= 0 || !list_changed(p.value.list, p.default_value.list)) break;
        uint32_t n = p.value.list.count > NORWYN_CONFIG_LIST_MAX ? NORWYN_CONFIG_LIST_MAX : p.value.list.count;
        line += name;
        line += "=";
        for (uint32_t k = 0; k < n; ++k) {
          // Elements are written as signed decimals joined by commas without blanks, such as
          // 3,5,-1, so that the list stays one item.
          snprintf(buf, sizeof buf, "%s%d", k ? "," : "", (int)p.value.list.values[k]);
          line += buf;
        }
        line += " ";
        break;
      }
      default: break;
    }
  }
  line += "\n";
  return line;
}

extern "C" {

bool qor_modprobe_value_safe(const char *text) {
  // Bytes are read as unsigned: with a signed char, those from 0x80 up would be negative and fail
  // the test for control characters. UTF-8 text therefore passes.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    unsigned char c = *p;
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`' || c == '\\') return false;
  }
  return true;
}

int uwyc_write_modprobe_options(int fd) {
  norwyn_ioctl_config_param_t *params = nullptr;
  uint32_t count = 0;
  // An empty answer counts as a failure, so the existing file is not replaced by a bare prefix.
  // The array is freed on this path too; it may still be null, which free accepts.
  if (uwyc_config_get_all(fd, &params, &count) != 0 || count == 0) {
    free(params);
    return 1;
  }
  std::string line = qor_modprobe_line(params, count);
  free(params);
  std::string path = qor_resolve_path(QOR_MODPROBE_FILE);
  // The temporary file is created beside the target, so the directory must exist first. A failure
  // here is not checked, as it shows when the file is created.
  rux_mkdirs(path.substr(0, path.rfind('/')).c_str(), 0755);
  // Takes the unresolved path because qor_file_replace applies the system root itself; the
  // resolved one serves the directory and the message.
  if (qor_file_replace(QOR_MODPROBE_FILE, line.data(), line.size(), 0644) != 0) {
    perror(path.c_str());
    return 1;
  }
  return 0;
}

}  // extern "C"

// Several matching lines are joined with one blank. False means that the file could not be opened;
// a file without such a line answers true with empty items.
bool qor_read_modprobe_options(std::string *items) {
  FILE *f = qor_file_open(QOR_MODPROBE_FILE, "r");
  if (!f) return false;
  items->clear();
  char line[16384];
  const size_t plen = strlen(QOR_MODPROBE_PREFIX);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, QOR_MODPROBE_PREFIX, plen) != 0) continue;
    std::string rest = line + plen;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
    if (!items->empty() && !rest.empty()) *items += " ";
    *items += rest;
  }
  fclose(f);
  return true;
}
