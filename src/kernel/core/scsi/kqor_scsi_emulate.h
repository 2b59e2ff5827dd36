// The target emulation's command handlers, one per row of
// kqor_scsi_opcodes.def. Internal to the SCSI layer.
//
// A handler answers KQOR_SCSI_EMU_QUEUED when it queued the command on the
// unit's submit thread (it ends later and must not be touched again), 0
// when it answered: the command's status and sense are set (GOOD unless
// kqor_scsi_cmd_check was called) and any data copied out; or a negative
// error that ends the command. Handlers never sleep.
#pragma once

#include <cstdint>

struct kqor_scsi_cmd;

#define KQOR_SCSI_EMU_QUEUED 1

#define KQOR_SCSI_OPCODE(key, name, handler) int handler(kqor_scsi_cmd *cmd);
#include "kqor_scsi_opcodes.def"
#undef KQOR_SCSI_OPCODE

// Big-endian field helpers.
uint64_t kqor_scsi_get_be(const uint8_t *p, int n);
void kqor_scsi_put_be(uint8_t *p, uint64_t v, int n);

// The maker's IEEE company identifier placed in the device identification
// designator.
#define KQOR_SCSI_IEEE_COMPANY_ID 0x0050C7u
