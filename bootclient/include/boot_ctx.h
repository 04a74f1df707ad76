/* The working values of one boot client run, shared by the driver, its stages and the carousel
 * searches. A record only: the driver (vbc.h) sets it up and frees it. */
#ifndef VBC_BOOT_CTX_H
#define VBC_BOOT_CTX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VBC_RSAKEY_MAX 1024

struct sdp_packet;

enum vbc_state {
  VBC_SERIALS = 0,
  VBC_SESSIONS = 1,
  VBC_UNICAST = 2,
  VBC_DECRYPT = 3,
  VBC_CONFIG = 4,
  VBC_SOFTWARE = 5,
  VBC_FINISH = 6
};

/* Working values of one run. */
struct boot_ctx {
  char *serial;     /* full serial number (-s) */
  uint32_t serialno; /* the number after the first '-' */
  char *mc_address; /* SAP group, dotted IPv4 */
  int mc_port;
  int sdp_timeout;
  char *uc_address; /* unicast server, or null */
  /* Key file text; one byte more than the largest file so that the text stays terminated. */
  char rsakey[VBC_RSAKEY_MAX + 1];
  unsigned char xorkey[64];
  unsigned char aeskey[128];
  struct sdp_packet *sdp;
  int state;
  int result;
  int force_unicast;
};

#ifdef __cplusplus
}
#endif

#endif
