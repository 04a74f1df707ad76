/* Carousel downloads of the boot client (the channel itself: mc_channel.h).
 *
 * A carousel repeats a file cut into numbered blocks, one UDP datagram each, on a multicast
 * group. Every datagram begins with a 12-byte header of three big-endian 32-bit numbers: the
 * object version, the object index and the block number (from 1).
 */
#ifndef VBC_MCGET_H
#define VBC_MCGET_H

#include "mc_channel.h"
#include "sdp.h"
#include "vbc_result.h"
#include "vbc_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Downloads the file that `sdp` announces on its media line `name` and checks its MD5 sum: 0 or
 * a negative result code. The file appears under `filename` only when it is complete and its sum
 * right; after any failure a previous file of that name is left as it was. */
int getfile(sdp_packet *sdp, const char *filename, const char *name);
/* 0 when the MD5 sum of the file equals `md5` (32 hexadecimal digits, lower-cased in place),
 * non-zero otherwise. */
int chkmd5(const char *filename, char *md5);

#ifdef __cplusplus
}
#endif

#endif
