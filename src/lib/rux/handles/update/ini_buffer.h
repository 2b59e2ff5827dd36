// An INI text held in memory, parsed into an iniparser dictionary.
//
// Lines are separated by newline characters (a carriage return before the
// newline is dropped); leading and trailing blanks are ignored; empty lines
// and lines starting with ';' or '#' are skipped. "[name]" opens a section
// (stored under its lower-case name with no value); "key = value" stores
// the value under "section:key" (both lower case). A value in double or
// single quotes is taken as written; an unquoted value ends at ';' or '#'
// and loses its trailing blanks. "key =" stores an empty value. Any other
// line is a syntax error: it is echoed on standard error as
//   iniparser: syntax error in (<line number>):
//   -> <line>
// and after the whole text is read the dictionary is freed and the answer
// is none. Line numbers count every line of the text from 1, empty ones
// included, as an editor shows them. Lines longer than 1,023 characters are syntax errors too.
// Section names are looked up with iniparser_getsecname/getnsec and values
// with iniparser_getstring("section:key").
#pragma once

#include <cstddef>

#include <iniparser/dictionary.h>

namespace rux {

dictionary *ini_load_buffer(const char *text, size_t length);

}  // namespace rux
