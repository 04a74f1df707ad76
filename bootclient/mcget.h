/* Multicast channels and carousel downloads of the boot client.
 *
 * A carousel repeats a file cut into numbered blocks, one UDP datagram each, on a multicast
 * group. Every datagram begins with a 12-byte header of three big-endian 32-bit numbers: the
 * object version, the object index and the block number (from 1).
 */
#ifndef VBC_MCGET_H
#define VBC_MCGET_H

#include <netinet/in.h>

#include "sdp.h"
#include "vbc_result.h"
#include "vbc_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MC_BUFFER_SIZE 4096
#define MC_BLOCK_HEADER 12

/* One open channel, also the receive record of a SAP announcement. */
typedef struct mc_channel {
  int socket;              /* -1 when closed */
  struct ip_mreq mreq;     /* group, then local interface (0: any) */
  struct sockaddr_in addr; /* bound address: the group and its port */
  unsigned char buffer[MC_BUFFER_SIZE]; /* last datagram, zero-filled before each receive */
  int length;              /* length of the last datagram; 0 after close */
} mc_channel;

/* Joins `address` (dotted IPv4 group) on `port`; 0, or -2. */
int open_mcchannel(mc_channel *ch, const char *address, int port);
void close_mcchannel(mc_channel *ch);
/* Receives one datagram within 2 seconds: 0; -1 exceptional condition or a datagram too large;
 * -2 socket error; -5 time-out. */
int mcget(mc_channel *packet);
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
