// Compatibility check and playback of a saved media event log into a
// card's driver.
//
// Contract: playback is two steps. uwyc_mel_plan_events walks every event
// of the log, checks every attribute and value (chips 0-479, LEBs 0-65535,
// pads, bank bits and slices inside the log's own geometry) and builds every
// add-event request without sending anything; only a plan built completely
// is ever sent, so a bad event never leaves a cleared or half-replayed log
// behind. uwyc_mel_send_plan sends the requests in log order and stops at
// the first failure (nothing is rolled back). uwyc_mel_playback_events is
// both steps. Messages go to standard error and name the element's line.
//
// The compatibility check requires "version", "serial", "pads", "planes",
// "banks" and "blocks" on the log: a log that does not say which card it
// came from is refused (-9); callers that want to replay a foreign or
// anonymous log skip the check (the event log object's
// ignore_incompatibility).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

// One add-event request, built and checked.
struct uwyc_mel_request {
  enum kind_t { ECC = 1, ERASE = 2, PROGRAM = 3, INIT = 4, USER = 5, UPSET = 6 } kind;
  int line = 0;
  uint32_t leb = 0;              // ECC, ERASE, PROGRAM, USER (0xFFFF: none)
  uint8_t counts[480] = {};      // ECC: saturated at 255
  uint8_t mask[60] = {};         // ERASE, PROGRAM
  uint16_t pebs[480] = {};       // USER: 0xFFFF for chips not listed
  char tool[9] = {}, reason[9] = {};
  uint32_t pad = 0, bank = 0, slice = 0;  // INIT
  uint64_t upset[4] = {};        // UPSET: time, SBEU, SBEU fatal, MBEU
  uint8_t location[24] = {};     // erase count (i64), written bytes, time
  uint8_t injected = 0;
};

uint64_t uwyc_parse_u64(const char *text);

const tinyxml2::XMLElement *uwyc_mel_find_log(const char *name, const tinyxml2::XMLDocument &doc);

// 0 when the log may be played back into the card behind fd; -9 for
// another card, an anonymous log or a newer format; -22 when the element is
// missing or an attribute malformed; or the failing request's error.
int uwyc_mel_compatability_check(int fd, const tinyxml2::XMLElement *log);

// 0 with the whole plan, -22 for malformed input (plan then undefined).
int uwyc_mel_plan_events(const tinyxml2::XMLElement *log, std::vector<uwyc_mel_request> *plan);
// 0 when every request was accepted, else the first failure's negative errno.
int uwyc_mel_send_plan(int fd, const std::vector<uwyc_mel_request> &plan);
int uwyc_mel_playback_events(int fd, const tinyxml2::XMLElement *log);
