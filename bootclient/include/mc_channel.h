/* The multicast channel of the boot client: join a group, receive one datagram at a time with a
 * time-out. The channel record is also the receive record of a SAP announcement. */
#ifndef VBC_MC_CHANNEL_H
#define VBC_MC_CHANNEL_H

#include <netinet/in.h>

#include "vbc_result.h"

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
/* Leaves the group and closes the socket (nothing to do when it is -1); length 0 afterwards. */
void close_mcchannel(mc_channel *ch);
/* Receives one datagram within 2 seconds: 0; -1 exceptional condition or a datagram too large;
 * -2 socket error; -5 time-out. */
int mcget(mc_channel *packet);

#ifdef __cplusplus
}
#endif

/* The record's documented layout: socket, membership, bound address, buffer, length. */
#ifdef __cplusplus
static_assert(sizeof(mc_channel) == 4 + 8 + 16 + MC_BUFFER_SIZE + 4, "mc_channel layout");
#else
_Static_assert(sizeof(mc_channel) == 4 + 8 + 16 + MC_BUFFER_SIZE + 4, "mc_channel layout");
#endif

#endif
