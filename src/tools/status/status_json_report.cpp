// The JSON report: a value tree built from the records, then written with
// the report's own styled layout.
#include "tools/status/status_json_report.h"

#include <json/json.h>
#include <string.h>

#include "tools/status/status_fields.h"
#include "tools/status/status_valid_text.h"

namespace rux_status {

namespace {

// Turns the record tree into one JSON text in two passes: the records first become a tree of
// Json::Value objects, then the writer walks that tree and appends to a string that goes to the
// stream in one write. The writer recurses for nested values, passing down a longer indentation
// each time, and a value that spreads over lines begins with its own line break. Slots and table
// rows are read with the same index, so a record's slots must be in the row order of its table.
constexpr const char kStep[] = "    ";
constexpr size_t kRightMargin = 74;

// A null value that becomes an object with its first member.
Json::Value fields_object(const field_table &table, const status_field *slots) {
  Json::Value object;
  for (size_t i = 0; i < table.count; ++i) {
    const char *text = slots[i].text;
    // A slot with a null text leaves its member out, while an empty text still makes a member.
    if (text) object[table.rows[i].name] = valid_document_text(text, strlen(text));
  }
  return object;
}

bool spreads(const Json::Value &v) { return (v.isObject() || v.isArray()) && v.size() > 0; }

class writer {
 public:
  explicit writer(std::string *out) : out_(out) {}

  // An object with members or an array with elements, at the indentation.
  void write_compound(const Json::Value &v, const std::string &indent) {
    if (v.isObject()) {
      *out_ += "\n" + indent + "{";
      const Json::Value::Members names = v.getMemberNames();
      for (size_t i = 0; i < names.size(); ++i) {
        *out_ += "\n" + indent + kStep + json_quoted(names[i]) + " : ";
        write_member(v[names[i]], indent + kStep);
        if (i + 1 < names.size()) *out_ += ",";
      }
      *out_ += "\n" + indent + "}";
    } else {
      write_array(v, indent);
    }
  }

 private:
  void write_member(const Json::Value &v, const std::string &indent) {
    if (v.isObject() && v.size() > 0) write_compound(v, indent);
    else if (v.isArray()) write_array(v, indent);
    else *out_ += scalar(v);
  }

  void write_array(const Json::Value &v, const std::string &indent) {
    bool multiline = false;
    // The brackets with their inner spaces take 4 characters and each separator 2, so three
    // elements of 4 characters give 4 + 4 + 12 = 20. Indentation and member name are not counted;
    // a sum of 73 still stays on one line.
    size_t line = 4 + (v.size() ? v.size() - 1 : 0) * 2;
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      if (spreads(v[i])) multiline = true;
      else line += inline_text(v[i]).size();
    }
    if (!multiline && line < kRightMargin) {
      *out_ += "[ ";
      for (Json::ArrayIndex i = 0; i < v.size(); ++i) *out_ += (i ? ", " : "") + inline_text(v[i]);
      *out_ += " ]";
      return;
    }
    const std::string deeper = indent + kStep;
    *out_ += "\n" + indent + "[";
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
      *out_ += "\n" + deeper;
      if (spreads(v[i])) write_compound(v[i], deeper);
      else *out_ += scalar(v[i]);
      if (i + 1 < v.size()) *out_ += ",";
    }
    *out_ += "\n" + indent + "]";
  }

  // An element of a one-line array (an empty array among them reads "[]").
  static std::string inline_text(const Json::Value &v) { return v.isArray() ? "[]" : scalar(v); }

  static std::string scalar(const Json::Value &v) {
    // Null is caught first because asString would turn it into an empty text, and compounds before
    // the last line because asString throws on them.
    if (v.isNull()) return "null";
    if (v.isString()) return json_quoted(v.asString());
    if (v.isArray() || v.isObject()) return v.isArray() ? "[]" : "{}";
    return v.asString();
  }

  std::string *out_;
};

}  // namespace

std::string json_quoted(const std::string &text) {
  std::string q = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control range tested below; as negative
  // signed values they would be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\b': q += "\\b"; break;
      case '\f': q += "\\f"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04X", c);
          q += buf;
        } else {
          q += (char)c;
        }
    }
  }
  return q + "\"";
}

void print_json_report(const system_record *tree, FILE *out) {
  Json::Value root;
  root["version"] = "1.0";
  Json::Value host = fields_object(host_table(), tree->host);
  host["cluster"].append(fields_object(cluster_table(), tree->cluster));
  root["host"].append(host);
  for (uint16_t a = 0; a < tree->adapter_count; ++a) {
    const adapter_record *ar = tree->adapters[a];
    Json::Value adapter = fields_object(adapter_table(), ar->fields);
    for (uint16_t m = 0; m < ar->module_count; ++m) {
      const module_record *mr = ar->modules[m];
      Json::Value module = fields_object(module_table(), mr->fields);
      for (uint16_t v = 0; v < mr->vsu_count; ++v)
        module["vsu"].append(fields_object(vsu_table(), mr->vsus[v]->fields));
      // append stores a copy, so a module needs all its units before this line, and an adapter all
      // its modules before it joins the root.
      adapter["halvoria"].append(module);
    }
    root["adapter"].append(adapter);
  }
  std::string text;
  writer(&text).write_compound(root, "");
  text += "\n";
  fwrite(text.data(), 1, text.size(), out);
}

}  // namespace rux_status
