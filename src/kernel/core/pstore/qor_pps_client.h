// Client identities of the parameter store: a 16-byte identity (a uuid)
// per client id, kept by the store under client 1, group 2, item = id.
// Ids 6 to 65,530 are handed out in rising order after the highest id in
// use. Every call takes "pps_lock"; a change is saved before it returns and
// a failed save takes the change back. 0 or a negative errno: -2 absent,
// -17 store not started, -22 bad argument, -24 no id left.
#pragma once

#include <cstdint>

struct qor_pps;

#define QOR_PPS_CLIENT_FIRST 6u
#define QOR_PPS_CLIENT_LAST 65530u

// Finds the id of an identity: -2 when unknown.
int qor_pps_client_id_find(qor_pps *pps, const uint8_t *identity, uint16_t *id);
// Finds the id of an identity or assigns the next one.
int qor_pps_client_id_get(qor_pps *pps, const uint8_t *identity, uint16_t *id);
int qor_pps_client_uuid_get(qor_pps *pps, uint16_t id, uint8_t *identity);
int qor_pps_client_id_delete(qor_pps *pps, uint16_t id);
