// The XML report: a document tree built from the records, then printed.
#include "tools/status/status_xml_report.h"

#include <string.h>
#include <tinyxml2.h>

#include <string>

#include "tools/status/status_fields.h"
#include "tools/status/status_valid_text.h"

namespace rux_status {

namespace {

// The library's printer closes a childless element as `<name/>`; the report
// writes `<name />`.
class report_printer : public tinyxml2::XMLPrinter {
 public:
  report_printer() : tinyxml2::XMLPrinter(nullptr, false, 0) {}
  void CloseElement(bool compact_mode) override {
    // The flag is still set when neither a child nor a text followed the start tag, so the space
    // lands just before the base class writes the closing slash.
    if (_elementJustOpened) Write(" ");
    tinyxml2::XMLPrinter::CloseElement(compact_mode);
  }
};

// The document allocates and owns the element, so callers never free it. Passing the document
// itself as parent works too, which is how the root is made.
tinyxml2::XMLElement *child(tinyxml2::XMLNode *parent, const char *name) {
  tinyxml2::XMLElement *e = parent->GetDocument()->NewElement(name);
  parent->InsertEndChild(e);
  return e;
}

void add_fields(tinyxml2::XMLElement *parent, const field_table &table, const status_field *slots) {
  for (size_t i = 0; i < table.count; ++i) {
    const char *text = slots[i].text;
    if (!text) continue;
    tinyxml2::XMLElement *e = child(parent, table.rows[i].name);
    const std::string valid = valid_document_text(text, strlen(text));
    // The text node keeps its own copy, so the local string may go away after each pass.
    e->InsertEndChild(parent->GetDocument()->NewText(valid.c_str()));
  }
}

}  // namespace

void print_xml_report(const system_record *tree, FILE *out) {
  tinyxml2::XMLDocument doc;
  // The printer adds only the question-mark brackets, so the trailing space here is what separates
  // the version from the closing one.
  doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" "));
  tinyxml2::XMLElement *root = child(&doc, "qor-status");
  tinyxml2::XMLElement *host = child(root, "host");
  add_fields(host, host_table(), tree->host);
  // The element is created before its slots are looked at, so it appears even when both are empty.
  add_fields(child(host, "cluster"), cluster_table(), tree->cluster);
  for (uint16_t a = 0; a < tree->adapter_count; ++a) {
    const adapter_record *ar = tree->adapters[a];
    tinyxml2::XMLElement *adapter = child(root, "adapter");
    add_fields(adapter, adapter_table(), ar->fields);
    for (uint16_t m = 0; m < ar->module_count; ++m) {
      const module_record *mr = ar->modules[m];
      tinyxml2::XMLElement *module = child(adapter, "halvoria");
      add_fields(module, module_table(), mr->fields);
      for (uint16_t v = 0; v < mr->vsu_count; ++v) add_fields(child(module, "vsu"), vsu_table(), mr->vsus[v]->fields);
    }
  }
  report_printer printer;
  doc.Print(&printer);
  // CStrSize counts the terminating null, which must not reach the stream.
  fwrite(printer.CStr(), 1, (size_t)printer.CStrSize() - 1, out);
}

}  // namespace rux_status
