/* The boot client: finds this box's configuration and software at start-up through SAP/SDP
 * announced carousels (or a unicast server), decrypts the configuration and writes one SDP file
 * per software file. Every file it reads or writes is named relative to the working directory.
 *
 * Result codes: 0 success; -1 refusal, bad number or decryption failure; -2 channel failure;
 * -3 file failure; -4 SDP, attribute or port missing; -5 no useful data for more than 300
 * seconds; -6 entry not found; -7 object updated (the stage restarts); -8 MD5 mismatch.
 * The run's record, its run state and the carousel searches have headers of their own, included
 * here: boot_ctx.h, vbc_pdata.h, vbc_search.h. */
#ifndef VELA_VBC_H
#define VELA_VBC_H

#include "boot_ctx.h"
#include "vbc_pdata.h"
#include "vbc_search.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VBC_VERSION "0.2.2a"
#define VBC_DEFAULT_PORT 4000
#define VBC_DEFAULT_TIMEOUT 10

/* Entry point of the `vbc` program: runs the whole boot and returns the result code. */
int vbc_main(int argc, char **argv);

/* Reads the command line into `ctx` (which must have been set up by vbc_ctx_init). Returns 0
 * when the run may start, -1 when it must end (refusal, help or version printed). */
void vbc_ctx_init(struct boot_ctx *ctx);
void vbc_ctx_free(struct boot_ctx *ctx);
int vbc_parse_cmdline(struct boot_ctx *ctx, int argc, char **argv);
void vbc_print_help(void);

#ifdef __cplusplus
}
#endif

#endif
