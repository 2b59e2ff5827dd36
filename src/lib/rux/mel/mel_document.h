// The media event log document: the driver's export turned into the XML
// tree "media_event_log" (root attributes, one "event" per logged event
// with its chip lists, actions and context).
//
// Contract: uwyc_mel_parse_log reads only inside the bytes received from the
// driver (the export's own total length is trusted only up to that bound;
// every entity and every record list must fit inside its entity, and every
// entity inside the export). On failure it prints the reason on standard
// error and answers -1; the document then holds a partial tree that the
// caller must discard, never show.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <tinyxml2.h>

// Size of the export header; entities start here.
#define UWYC_MEL_HEADER_SIZE 165u
// Chips named by the channel's 60-byte masks.
#define UWYC_MEL_CHIPS 480u
// Format version this library writes and accepts.
#define UWYC_MEL_VERSION 3u

// Adds the root (with the XML declaration and the version attributes) to an
// empty document, or a new attribute-less child of the existing root.
tinyxml2::XMLElement *uwyc_mel_new_root(tinyxml2::XMLDocument *doc, const char *name, uint32_t version);

// Builds the whole document from an export of `received` bytes into an
// empty document. 0, or -1 on a malformed or truncated export.
int uwyc_mel_parse_log(tinyxml2::XMLDocument *doc, const uint8_t *log, size_t received);

// Prints the document: indented by four spaces with "\n" breaks when
// pretty, else on one line.
std::string uwyc_mel_print(const tinyxml2::XMLDocument &doc, bool pretty);
