// Every field of the module, adapter and storage-unit tables, asked of a
// card of the running module host: each answers its value or says why not,
// and the reason is one that the library's groups give: the field's own
// attribute is absent, or its group failed with one of the failure codes a
// group records (a request's mapped errno, the device state, the selected
// LEB, a missing requirement). Today's cards come up in minimal mode.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <string>

#include "host_fixture.h"
#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"
#include "tools/status/status_fields.h"

#ifndef QOR_STATUS_BINARY
#define QOR_STATUS_BINARY ""
#endif

namespace {

using namespace rux_status;

std::string run(const std::string &args) {
  std::string cmd = std::string(QOR_STATUS_BINARY) + " " + args + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The message a failed group leaves for a code (placeholders removed).
std::string message_of(uint32_t code) {
  qor_error_t err;
  qor_error_set(code, 0, &err);
  return err.message;
}

// The reasons a failed group load can give: the codes of the mapped errno
// values, a failed request without errno, the device state, the selected
// LEB, and a requirement the group could not load (as a recorded status it
// reads without its placeholders).
std::set<std::string> group_failures() {
  std::set<std::string> reasons;
  for (uint32_t code : {QOR_ERR_OPERATION_NOT_SUPPORTED, QOR_ERR_DEVICE_NOT_FOUND, QOR_ERR_CANCELED,
                        QOR_ERR_DEVICE_IO_FAILED, QOR_ERR_OUT_OF_MEMORY, QOR_ERR_PERMISSION_DENIED,
                        QOR_ERR_DEVICE_BUSY, QOR_ERR_INVALID_INPUT, QOR_ERR_INTERNAL_FAILURE,
                        QOR_ERR_DEVICE_COMMUNICATION, QOR_ERR_INVALID_DEVICE_STATE, QOR_ERR_INVALID_LEB,
                        QOR_ERR_MISSING_REQUIREMENT})
    reasons.insert(message_of(code));
  return reasons;
}

using load_groups = host_fixture;

TEST_F(load_groups, EveryFieldAnswersOrGivesAGroupsReason) {
  const std::set<std::string> failures = group_failures();
  // A requirement's own failure, as the group reports it the first time.
  auto is_requirement = [](const std::string &r) {
    return r.rfind("Missing ", 0) == 0 && r.find(" required to perform function. [") != std::string::npos;
  };
  std::string args;
  std::vector<std::pair<std::string, const field_row *>> fields;
  for (const field_table *t : {&adapter_table(), &module_table(), &vsu_table()})
    for (size_t i = 0; i < t->count; ++i)
      if (!t->rows[i].internal) {
        fields.push_back({std::string(t->kind) + "." + t->rows[i].name, &t->rows[i]});
        args += " -F " + fields.back().first;
      }
  const std::string out = run(args + " /dev/wyc0");
  size_t at = 0, answered = 0, unavailable = 0;
  std::map<std::string, unsigned> seen;  // reason -> fields, printed for review
  for (const auto &f : fields) {
    SCOPED_TRACE(f.first);
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Unavailable", 0) != 0) {
      EXPECT_NE(line, "Failed to read field.");
      ++answered;
      continue;
    }
    ++unavailable;
    const std::string prefix = "Unavailable: ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string reason = line.substr(prefix.size());
    ++seen[reason.find(" is not available.") != std::string::npos ? "<field> is not available." : reason];
    const std::string absent = std::string(rux::attr_table[f.second->attr].name) + " is not available.";
    EXPECT_TRUE(reason == absent || failures.count(reason) || is_requirement(reason)) << reason;
  }
  EXPECT_EQ(at, out.size()) << out.substr(at);
  RecordProperty("answered", (int)answered);
  RecordProperty("unavailable", (int)unavailable);
  printf("%zu fields answered, %zu unavailable\n", answered, unavailable);
  for (const auto &r : seen) printf("  %3u  %s\n", r.second, r.first.c_str());
}

}  // namespace
