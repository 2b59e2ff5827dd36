// The append path: requests that write at the pipeline's append point or
// move it, laid out as the on-media packet stream of an EB.
//
// An EB holds, from offset 0: the EB opener (H bytes, plain data from an
// opener buffer), then from H the packets every S bytes, alignment fill
// (zeros), and index packets (opcode 0xA0) among them, all before the data
// end ((capacity - H - T) div S x S + H); the EB footer (T bytes, plain
// data) at the data end, and fill to the end of the last page. Tagged
// packets carry an 8-byte header {opcode, address bits 48-55, 32-47
// (LE), 0-31 (LE)} written by the card from the tag registers.
//
// A request that fits before the data end is issued whole; one that does
// not but whose minimum run fits is split at the data end, its second part
// continuing the packet addresses in the next EB; otherwise the next EB is
// opened and the request goes there whole. Opening the next EB closes the
// current one (index, footer, page fill) and fails the channel quietly
// when no opener buffer is free (-5) or the log core cannot open an EB
// (the append point becomes "none").
//
// Runs under the pipeline's issue lock.
#pragma once

#include <cstdint>

#include "kernel/brellan/issue/brellan_issue.h"

// One data segment of `packets` packets (kind 2: tagged, else plain):
// its packetizer commands, then its `payload_bytes` host bytes on the
// request's DMA cursor, then the append point moved by `advance` media
// bytes (so the trigger of a page the segment fills follows its bytes).
void brellan_issue_packets(brellan_issue_state *s, brellan_request *request, uint32_t kind, uint32_t packets,
                           uint32_t payload_bytes, uint32_t advance, bool final, uint8_t opcode, uint64_t addr);
// Zeros of `bytes`, charged, append point advanced.
void brellan_issue_fill(brellan_issue_state *s, brellan_request *request, uint32_t bytes);
void brellan_append_eb_close(brellan_issue_state *s, brellan_request *request, bool no_stripe);
int brellan_append_eb_open_next(brellan_issue_state *s, brellan_request *request, bool final);
// The whole request at the (new) append point; `first_packet` and
// `bytes` are the packets already issued and the media bytes left.
void brellan_append_in_new_eb(brellan_issue_state *s, brellan_request *request, uint32_t first_packet,
                              uint32_t bytes);
