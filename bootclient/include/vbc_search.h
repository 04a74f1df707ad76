/* The two carousel searches of a boot: `serials` finds this box's offset in the Serials object,
 * `sessions` its session entry (key material into ctx, configuration name into pd) in the
 * Sessions object. Both read the carousel datagram by datagram and stop at this box's entry.
 * Results: 0; -1 bad number or clock failure (serials: also a last receive failure that was an
 * exceptional condition or an over-long datagram); -2 channel failure (sessions: also three
 * receive failures); -4 attribute or port missing; -5 300 seconds without a useful datagram
 * (serials: also a last receive failure that was a time-out); -6 entry not found in the passes
 * allowed; -7 the object was updated. */
#ifndef VBC_SEARCH_H
#define VBC_SEARCH_H

#include "boot_ctx.h"
#include "vbc_pdata.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sdp_packet;

int serials(struct sdp_packet *sdp, int *offset, const struct boot_ctx *ctx);
int sessions(struct sdp_packet *sdp, struct boot_ctx *ctx, struct pdata *pd);

#ifdef __cplusplus
}
#endif

#endif
