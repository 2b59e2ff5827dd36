/* The whole control protocol: every record and request code (codes.h and
 * the record headers it includes) and the version and handshake values.
 * For callers that use much of it; a caller that needs one area may
 * include that area's header alone. Plain C. */
#ifndef ABI_CONTROL_CONTROL_H
#define ABI_CONTROL_CONTROL_H

#include "abi/control/codes.h"
#include "abi/version.h"

#endif /* ABI_CONTROL_CONTROL_H */
