// Aborts and resets of a unit's commands.
//
// An abort finds its command in the unit's lists under the submit lock. A
// command still on the submit list is taken off and ended at once as an
// unsubmitted abort (-EAGAIN: the mid-layer retries it). A command in
// flight is tagged with a wait record on the aborter's stack; the aborter
// sleeps until the command's request has completed, and that completion
// ends the command with ABORTED COMMAND. A command that carries a mark
// already is not tagged again. A reset does the same for all commands of
// every unit of a target id.
#pragma once

#include <cstdint>

struct kqor_scsi_cmd;
struct kqor_scsi_lu;

// Turns a command's abort mark into its ending, at completion: an
// unsubmitted mark gives the error -EAGAIN; a wait record makes the status
// -EAGAIN and is answered, to be told with kqor_scsi_abort_notify once the
// command has been reported to the host glue (an abort or reset must not
// return before the command's done). The mark is cleared.
void *kqor_scsi_abort_resolve(kqor_scsi_cmd *cmd, int *error, int *status);
// Drops a wait record's count and wakes its waiter at 0. NULL is ignored.
void kqor_scsi_abort_notify(void *waiter);
// Aborts every command of a unit: unsubmitted ones end at once, those in
// flight are waited for.
void kqor_scsi_lu_abort_all(kqor_scsi_lu *lu);
