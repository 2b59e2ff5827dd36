// The XML and JSON reports against in-process model cards: two modules on
// one adapter, one module whose adapter has no identity, storage units, and
// module serial numbers holding XML special characters and bytes no document
// may carry. Golden files fix the layout (RUX_UPDATE_GOLDEN=1 rewrites
// them); xmllint with a schema generated from the field tables checks order
// and nesting, jq the JSON structure; every field reads the same in the XML
// element, the JSON member and the single-field query.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tinyxml2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "card_double.h"
#include "lib/rux/handles/rux_sdk.h"
#include "tools/status/status_fields.h"
#include "tools/status/status_json_report.h"
#include "tools/status/status_main.h"
#include "tools/status/status_report.h"
#include "tools/status/status_tree.h"
#include "tools/status/status_valid_text.h"
#include "tools/status/status_xml_report.h"
#include "tool_run.h"
#include "status_fixture.h"

namespace {

using namespace rux_status;

const char kSpecial[] = "SN&<>\"'2";
const char kInvalid[] = "\xFF\xFF\x01SN3";

using status_test::capture;

using rux_test::read_file;

bool have_program(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Exit status of a shell command; its output goes to `out`.
int shell(const std::string &cmd, std::string *out) {
  rux_test::tool_result r = rux_test::run_tool(cmd, "", rux_test::tool_stderr::merge);
  *out += r.out;
  return r.code;
}

// A RELAX NG grammar of the document made from the field tables: every
// field that can be reported is an optional element in slot order, internal
// fields never appear.
void schema_fields(std::string *rng, const field_table &table) {
  for (size_t i = 0; i < table.count; ++i)
    if (!table.rows[i].internal)
      *rng += std::string("<optional><element name=\"") + table.rows[i].name + "\"><text/></element></optional>\n";
}

std::string schema() {
  std::string rng = "<element name=\"qor-status\" xmlns=\"http://relaxng.org/ns/structure/1.0\">\n<element name=\"host\">\n";
  schema_fields(&rng, host_table());
  rng += "<element name=\"cluster\"><empty/>\n";
  schema_fields(&rng, cluster_table());
  rng += "</element>\n</element>\n<zeroOrMore><element name=\"adapter\"><empty/>\n";
  schema_fields(&rng, adapter_table());
  rng += "<zeroOrMore><element name=\"halvoria\"><empty/>\n";
  schema_fields(&rng, module_table());
  rng += "<zeroOrMore><element name=\"vsu\"><empty/>\n";
  schema_fields(&rng, vsu_table());
  rng += "</element></zeroOrMore>\n</element></zeroOrMore>\n</element></zeroOrMore>\n</element>\n";
  return rng;
}

// The reportable names of a table as a JSON array.
std::string names_json(const field_table &table) {
  std::string s = "[";
  for (size_t i = 0; i < table.count; ++i)
    if (!table.rows[i].internal) s += std::string(s.size() > 1 ? "," : "") + "\"" + table.rows[i].name + "\"";
  return s + "]";
}

class document : public status_cards {
 protected:
  document() : status_cards(3) {}
  void SetUp() override {
    status_cards::SetUp();
    card::fill_default_card(*cards_, 0, "SN0001", "BOARD-A");
    card::fill_default_card(*cards_, 1, kSpecial, "BOARD-A");
    card::fill_default_card(*cards_, 2, kInvalid);
    cards_->card(2).images.clear();  // no identity PROM: an unidentified adapter
    // Card 0 is attached and carries two storage units.
    norwyn_ioctl_state_t st = {};
    st.client_state = 6;
    cards_->answer(0, NORWYN_IOCTL_GET_STATE, st);
    norwyn_ioctl_vsu_info_t info = {};
    info.type = 2;
    info.logical_length = 10;
    info.sector_size = 512;
    cards_->answer(0, NORWYN_IOCTL_VSU_GET_INFO, info);
    cards_->card(0).vsu_ids = {1, 2};
  }
  // The report of the tree in one form (1 XML, 2 JSON).
  std::string run(int format, const char *device, bool unavailable, bool why) {
    system_record *sys = nullptr;
    EXPECT_TRUE(collect_system(device, &sys, unavailable, why, true));
    if (!sys) return "";
    std::string out = capture([&](FILE *f) { print_report(f, sys, format, 0, device, true, false); });
    release_system(sys, true);
    return out;
  }
  std::string write(const std::string &name, const std::string &text) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string query(const std::string &spec) {
    return capture([&](FILE *f) { query_field(f, false, spec.c_str(), true, "/dev/wyc0"); });
  }
};

TEST_F(document, ReportsMatchTheirGoldenFiles) {
  struct {
    const char *name;
    int format;
    bool unavailable, why;
  } cases[] = {
      {"report.xml", 1, false, false},
      {"report.json", 2, false, false},
      {"report_unavailable_detail.xml", 1, true, true},
      {"report_unavailable_detail.json", 2, true, true},
  };
  const bool update = getenv("RUX_UPDATE_GOLDEN") != nullptr;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(STATUS_GOLDEN_DIR) + "/" + c.name;
    const std::string out = run(c.format, nullptr, c.unavailable, c.why);
    if (update) std::ofstream(path) << out;
    EXPECT_EQ(out, read_file(path));
  }
}

// Without any card the root holds only the host, whose one value on this
// system is driver_loaded (0: no control device answers); the cluster
// cannot be made and stays empty.
TEST(document_without_cards, HoldsOnlyTheHost) {
  char tmpl[] = "/tmp/h11-document-none-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("HALVORIA_ROOT", tmpl, 1);
  {
    card::double_driver none(0);
    system_record *sys = nullptr;
    ASSERT_TRUE(collect_system(nullptr, &sys, false, false, true));
    EXPECT_EQ(capture([&](FILE *f) { print_xml_report(sys, f); }),
              "<?xml version=\"1.0\" ?>\n<qor-status>\n    <host>\n        <driver_loaded>0</driver_loaded>\n"
              "        <cluster />\n    </host>\n</qor-status>\n");
    EXPECT_EQ(capture([&](FILE *f) { print_json_report(sys, f); }),
              "\n{\n    \"host\" : \n    [\n        \n        {\n            \"cluster\" : [ null ],\n"
              "            \"driver_loaded\" : \"0\"\n        }\n    ],\n    \"version\" : \"1.0\"\n}\n");
    release_system(sys, true);
    // With unavailable details the ten other host fields say why.
    ASSERT_TRUE(collect_system(nullptr, &sys, true, true, true));
    for (unsigned i = 1; i < kHostFields; ++i)
      EXPECT_STREQ(sys->host[i].text, "Unavailable: Not supported on current OS.") << host_table().rows[i].name;
    EXPECT_EQ(sys->cluster[0].text, nullptr);
    EXPECT_EQ(sys->cluster[1].text, nullptr);
    release_system(sys, true);
  }
  rux_sdk_fini();
  std::filesystem::remove_all(tmpl);
  unsetenv("HALVORIA_ROOT");
}

TEST_F(document, XmlIsWellFormedAndFollowsTheFieldTables) {
  if (!have_program("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  const std::string rng = write("report.rng", schema());
  for (bool unavailable : {false, true}) {
    SCOPED_TRACE(unavailable);
    const std::string xml = write("report.xml", run(1, nullptr, unavailable, unavailable));
    std::string out;
    EXPECT_EQ(shell("xmllint --noout " + xml, &out), 0) << out;
    EXPECT_EQ(shell("xmllint --noout --relaxng " + rng + " " + xml, &out), 0) << out;
  }
  // The schema refuses a field out of slot order, so the check has teeth.
  const std::string wrong = write(
      "wrong.xml",
      "<?xml version=\"1.0\" ?>\n<qor-status><host><trim_enabled>0</trim_enabled><driver_loaded>1</driver_loaded>"
      "<cluster /></host></qor-status>\n");
  std::string out;
  EXPECT_NE(shell("xmllint --noout --relaxng " + rng + " " + wrong, &out), 0) << out;
}

TEST_F(document, JsonParsesAndHasTheReportStructure) {
  if (!have_program("jq")) GTEST_SKIP() << "jq is not installed";
  const std::string names = write("names.json", "{\"host\":" + names_json(host_table()) +
                                                    ",\"cluster\":" + names_json(cluster_table()) +
                                                    ",\"adapter\":" + names_json(adapter_table()) +
                                                    ",\"hvl\":" + names_json(module_table()) +
                                                    ",\"vsu\":" + names_json(vsu_table()) + "}");
  const std::string check =
      "def only($allowed): (keys - $allowed) == [];"
      ".version == \"1.0\""
      " and (.host | length) == 1 and (.host[0].cluster | length) == 1"
      " and (.host[0] | only($n[0].host + [\"cluster\"]))"
      " and ([.host[0].cluster[] | select(. != null) | only($n[0].cluster)] | all)"
      " and (.adapter | length) == 2"
      " and ([.adapter[] | only($n[0].adapter + [\"halvoria\"])] | all)"
      " and ([.adapter[].halvoria[] | only($n[0].hvl + [\"vsu\"])] | all)"
      " and ([.adapter[].halvoria[] | .vsu // [] | .[] | only($n[0].vsu)] | all)"
      " and ([.. | scalars | select(type != \"string\" and . != null)] | length) == 0"
      " and ([.. | objects | keys_unsorted == keys] | all)";
  for (bool unavailable : {false, true}) {
    SCOPED_TRACE(unavailable);
    const std::string json = write("report.json", run(2, nullptr, unavailable, unavailable));
    std::string out;
    EXPECT_EQ(shell("jq -e --slurpfile n " + names + " '" + check + "' " + json, &out), 0) << out;
  }
}

// One fixture, three forms, one truth: every field of the module, its
// adapter and its storage units reads the same in the XML element, the JSON
// member and the single-field query (made valid the way the documents are).
TEST_F(document, EveryFieldReadsTheSameInXmlJsonAndTheQuery) {
  tinyxml2::XMLDocument xml;
  ASSERT_EQ(xml.Parse(run(1, "/dev/wyc0", true, true).c_str()), tinyxml2::XML_SUCCESS);
  Json::Value json;
  std::istringstream in(run(2, "/dev/wyc0", true, true));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &json, nullptr));
  const tinyxml2::XMLElement *adapter = xml.FirstChildElement("qor-status")->FirstChildElement("adapter");
  ASSERT_NE(adapter, nullptr);
  const tinyxml2::XMLElement *module = adapter->FirstChildElement("halvoria");
  ASSERT_NE(module, nullptr);
  std::vector<const tinyxml2::XMLElement *> units;
  for (auto *u = module->FirstChildElement("vsu"); u; u = u->NextSiblingElement("vsu")) units.push_back(u);
  ASSERT_EQ(units.size(), 2u);
  const Json::Value &jadapter = json["adapter"][0];
  const Json::Value &jmodule = jadapter["halvoria"][0];
  struct {
    const field_table &table;
    std::vector<const tinyxml2::XMLElement *> xml;
    std::vector<const Json::Value *> json;
  } kinds[] = {
      {adapter_table(), {adapter}, {&jadapter}},
      {module_table(), {module}, {&jmodule}},
      {vsu_table(), units, {&jmodule["vsu"][0], &jmodule["vsu"][1]}},
  };
  size_t compared = 0;
  for (const auto &k : kinds) {
    for (size_t i = 0; i < k.table.count; ++i) {
      const field_row &row = k.table.rows[i];
      if (row.internal) continue;
      const std::string spec = std::string(k.table.kind) + "." + row.name;
      SCOPED_TRACE(spec);
      std::string answer = query(spec);
      for (size_t u = 0; u < k.xml.size(); ++u) {
        const size_t end = answer.find('\n');
        ASSERT_NE(end, std::string::npos);
        const std::string line = answer.substr(0, end);
        answer.erase(0, end + 1);
        const tinyxml2::XMLElement *e = k.xml[u]->FirstChildElement(row.name);
        const Json::Value &member = (*k.json[u])[row.name];
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(member.isString());
        const std::string want = valid_document_text(line.data(), line.size());
        EXPECT_EQ(std::string(e->GetText() ? e->GetText() : ""), want);
        EXPECT_EQ(member.asString(), want);
        ++compared;
      }
      EXPECT_EQ(answer, "");
    }
  }
  EXPECT_EQ(compared, 50u + 196u + 2 * 12u);
}

// Serial numbers holding the XML special characters, and bytes no document
// may carry, read back from both documents as the valid text.
TEST_F(document, SpecialAndInvalidTextsRoundTrip) {
  tinyxml2::XMLDocument xml;
  ASSERT_EQ(xml.Parse(run(1, nullptr, false, false).c_str()), tinyxml2::XML_SUCCESS);
  Json::Value json;
  std::istringstream in(run(2, nullptr, false, false));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &json, nullptr));
  std::vector<std::string> xml_serials, json_serials;
  for (auto *a = xml.FirstChildElement("qor-status")->FirstChildElement("adapter"); a;
       a = a->NextSiblingElement("adapter"))
    for (auto *m = a->FirstChildElement("halvoria"); m; m = m->NextSiblingElement("halvoria"))
      xml_serials.push_back(m->FirstChildElement("serial_number")->GetText());
  for (const Json::Value &a : json["adapter"])
    for (const Json::Value &m : a["halvoria"]) json_serials.push_back(m["serial_number"].asString());
  const std::vector<std::string> want = {"SN0001", kSpecial, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDSN3"};
  EXPECT_EQ(xml_serials, want);
  EXPECT_EQ(json_serials, want);
}

TEST(json_text, EscapesAsTheReportWrites) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\x01\x1f", "\"\\u0001\\u001F\""},
      {"/\x7f\xEF\xBF\xBD", "\"/\x7f\xEF\xBF\xBD\""},
  };
  for (const auto &c : cases) EXPECT_EQ(json_quoted(c.in), c.want) << c.in;
}

}  // namespace
