// The JSON report of the record tree.
//
// One JSON text on the stream. The root object holds "version" ("1.0"),
// "host" (an array with the host object, whose "cluster" array holds the
// cluster object) and, when there is an adapter record, "adapter" (one
// object per adapter record; each holds "halvoria", one object per module,
// present when it has modules; each module holds "vsu", one object per
// storage unit, present when it has units). A record's object has one
// string member per slot that holds a text, named by the field tables, the
// text made valid document text first (status_valid_text.h); numbers stay
// strings. An object that receives no member is null. Members are written
// in byte order of their names, array elements in record order.
//
// Layout: the text starts with a line break and ends with one after the
// root's closing brace; four spaces per level; an object writes "{" on a
// line of its own, then one member per line as `"name" : value`; an array
// holding an object with members or a non-empty array writes "[" on the
// line after its member's name and each element after a line of
// indentation only; any other array stays on one line (`[ null ]`) unless
// that line would reach 74 characters. Strings escape the quote, the
// backslash, BS, FF, LF, CR and TAB, other control characters as \uXXXX
// (upper-case digits), and carry everything else as it is.
#pragma once

#include <cstdio>
#include <string>

#include "tools/status/status_tree.h"

namespace rux_status {

void print_json_report(const system_record *tree, FILE *out);
// The quoted JSON form of a text, escaped as above.
std::string json_quoted(const std::string &text);

}  // namespace rux_status
