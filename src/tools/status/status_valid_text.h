// Slot texts made valid for the XML and JSON reports.
//
// Texts come from card data (serial and part numbers in the identity PROM;
// an unprogrammed PROM reads as 0xFF bytes) and may hold anything. A
// document may carry only well-formed UTF-8 and, of the C0 controls, only
// TAB, LF and CR, so every byte that does not start a well-formed sequence
// (stray continuation bytes, truncated, overlong or surrogate sequences,
// code points above U+10FFFF) and every other C0 control is replaced by
// U+FFFD, one replacement per offending byte. Valid text passes unchanged.
// The text report prints slots raw and does not use this.
#pragma once

#include <cstddef>
#include <string>

namespace rux_status {

std::string valid_document_text(const char *text, size_t length);

}  // namespace rux_status
