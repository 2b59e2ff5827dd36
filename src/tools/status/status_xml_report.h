// The XML report of the record tree.
//
// One document on the stream: the declaration `<?xml version="1.0" ?>`, the
// root "qor-status" holding one "host" element (its field elements, then
// one "cluster" element, always present), then one "adapter" element per
// adapter record holding its field elements and one "halvoria" element per
// module, which holds its field elements and one "vsu" element per storage
// unit. Field elements come in slot order, one per slot that holds a text,
// named by the field tables; an empty slot leaves no element. Slot texts are
// made valid document text first (status_valid_text.h) and written as the
// element's only text, with the XML special characters as entities. The
// layout is four spaces per level, one element per line, an element without
// children as `<name />`. The tree is only read.
#pragma once

#include <cstdio>

#include "tools/status/status_tree.h"

namespace rux_status {

void print_xml_report(const system_record *tree, FILE *out);

}  // namespace rux_status
