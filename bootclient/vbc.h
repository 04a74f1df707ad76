/* The boot client: finds this box's configuration and software at start-up through SAP/SDP
 * announced carousels (or a unicast server), decrypts the configuration and writes one SDP file
 * per software file. Every file it reads or writes is named relative to the working directory.
 *
 * Result codes: 0 success; -1 refusal, bad number or decryption failure; -2 channel failure;
 * -3 file failure; -4 SDP, attribute or port missing; -5 no useful data for more than 300
 * seconds; -6 entry not found; -7 object updated (the stage restarts); -8 MD5 mismatch. */
#ifndef VELA_VBC_H
#define VELA_VBC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VBC_VERSION "0.2.2a"
#define VBC_DEFAULT_PORT 4000
#define VBC_DEFAULT_TIMEOUT 10
#define VBC_RSAKEY_MAX 1024
#define VBC_PDATA_FILE "pdata.vbc"

struct sdp_packet;

/* Run state kept between runs in "pdata.vbc". -1 means unknown and forces the stage to run.
 * An object version is a 32-bit unsigned number (0 to 4294967295): the version fields are wider
 * than that so that every version stays apart from the unknown value. */
struct pdata {
  int64_t serialsver;
  int offset;
  int64_t sessionsver;
  int64_t configver;
  char cfgname[32];
  char aeshex[33];
};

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

/* Entry point of the `vbc` program: runs the whole boot and returns the result code. */
int vbc_main(int argc, char **argv);

/* Run state: reset to unknown; load from "pdata.vbc" (a damaged file is reported, deleted and
 * the record reset; returns 0 when stored values were restored, else -1); validity for saving;
 * write (through a temporary file renamed over "pdata.vbc"; 0 or -1). */
void pdata_reset(struct pdata *pd);
int pdata_load(struct pdata *pd);
int pdata_valid(const struct pdata *pd);
int pdata_write(struct pdata *pd);

/* Reads the command line into `ctx` (which must have been set up by vbc_ctx_init). Returns 0
 * when the run may start, -1 when it must end (refusal, help or version printed). */
void vbc_ctx_init(struct boot_ctx *ctx);
void vbc_ctx_free(struct boot_ctx *ctx);
int vbc_parse_cmdline(struct boot_ctx *ctx, int argc, char **argv);
void vbc_print_help(void);

/* Carousel searches: `serials` finds this box's offset in the Serials object, `sessions` its
 * session entry (key material into ctx, configuration name into pd) in the Sessions object. */
int serials(struct sdp_packet *sdp, int *offset, const struct boot_ctx *ctx);
int sessions(struct sdp_packet *sdp, struct boot_ctx *ctx, struct pdata *pd);

#ifdef __cplusplus
}
#endif

#endif
