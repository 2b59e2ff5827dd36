// qor-status -f x and -f j as a program against the running module host with
// two model cards: both documents pass their tools (xmllint, jq) and carry
// the same fields with the same texts at the same places.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "temp_root.h"
#include "tool_run.h"

#ifndef QOR_STATUS_BINARY
#define QOR_STATUS_BINARY ""
#endif

namespace {

int shell(const std::string &cmd, std::string *out) {
  rux_test::tool_result r = rux_test::run_tool(cmd, "", rux_test::tool_stderr::discard);
  *out += r.out;
  return r.code;
}

bool have_program(const char *name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// "path.name=text" for every field element, where the path names each
// record element with its position among its like.
void flatten_xml(const tinyxml2::XMLElement *e, const std::string &path, std::vector<std::string> *out) {
  std::vector<std::string> seen;
  for (const tinyxml2::XMLElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
    const std::string name = c->Name();
    if (name == "host" || name == "cluster" || name == "adapter" || name == "halvoria" || name == "vsu") {
      const size_t index = std::count(seen.begin(), seen.end(), name);
      seen.push_back(name);
      flatten_xml(c, path + name + "[" + std::to_string(index) + "].", out);
    } else {
      out->push_back(path + name + "=" + (c->GetText() ? c->GetText() : ""));
    }
  }
}

void flatten_json(const Json::Value &v, const std::string &path, std::vector<std::string> *out) {
  if (!v.isObject()) return;
  for (const std::string &name : v.getMemberNames()) {
    const Json::Value &m = v[name];
    if (m.isArray()) {
      for (Json::ArrayIndex i = 0; i < m.size(); ++i)
        flatten_json(m[i], path + name + "[" + std::to_string(i) + "].", out);
    } else if (name != "version" || !path.empty()) {
      out->push_back(path + name + "=" + m.asString());
    }
  }
}

using cli_documents = host_fixture;

TEST_F(cli_documents, XmlAndJsonPassTheirToolsAndAgree) {
  ASSERT_TRUE(restart({"--card", path("/cards/0"), "--card", path("/cards/1")})) << module_host().log();
  ASSERT_EQ(access(path("/dev/wyc1").c_str(), F_OK), 0) << module_host().log();
  for (const char *flags : {"", " -U"}) {
    SCOPED_TRACE(flags);
    std::string xml_text, json_text;
    ASSERT_EQ(shell(std::string(QOR_STATUS_BINARY) + " -f x" + flags, &xml_text), 0);
    ASSERT_EQ(shell(std::string(QOR_STATUS_BINARY) + " -f j" + flags, &json_text), 0);
    if (have_program("xmllint")) {
      std::string out;
      EXPECT_EQ(shell(std::string(QOR_STATUS_BINARY) + " -f x" + flags + " | xmllint --noout -", &out), 0);
    }
    if (have_program("jq")) {
      std::string out;
      EXPECT_EQ(shell(std::string(QOR_STATUS_BINARY) + " -f j" + flags + " | jq -e '.version == \"1.0\"'", &out), 0);
    }
    tinyxml2::XMLDocument xml;
    ASSERT_EQ(xml.Parse(xml_text.c_str()), tinyxml2::XML_SUCCESS);
    Json::Value json;
    std::istringstream in(json_text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &json, nullptr));
    std::vector<std::string> from_xml, from_json;
    const tinyxml2::XMLElement *root = xml.FirstChildElement("qor-status");
    ASSERT_NE(root, nullptr);
    flatten_xml(root, "", &from_xml);
    flatten_json(json, "", &from_json);
    // The NAND temperature and the bus power figures of a running card are
    // the monitor's live samples: they move between the two reads, and the
    // bus figures appear only once the monitor's first pass has measured
    // them, so they are no part of the comparison.
    auto live = [](const std::string &f) {
      return f.find(".nand_thermal_deg_c=") != std::string::npos || f.find(".bus_") != std::string::npos;
    };
    from_xml.erase(std::remove_if(from_xml.begin(), from_xml.end(), live), from_xml.end());
    from_json.erase(std::remove_if(from_json.begin(), from_json.end(), live), from_json.end());
    std::sort(from_xml.begin(), from_xml.end());
    std::sort(from_json.begin(), from_json.end());
    std::vector<std::string> only_xml, only_json;
    std::set_difference(from_xml.begin(), from_xml.end(), from_json.begin(), from_json.end(),
                        std::back_inserter(only_xml));
    std::set_difference(from_json.begin(), from_json.end(), from_xml.begin(), from_xml.end(),
                        std::back_inserter(only_json));
    EXPECT_EQ(only_xml, only_json);
    EXPECT_GT(from_xml.size(), 2 * 100u);  // both modules carry their fields
    EXPECT_EQ(json["adapter"].size(), 2u);
  }
}

}  // namespace
