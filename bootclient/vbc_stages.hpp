// The stages of the boot client's state loop, and the pieces of them its tests reach; not
// exported.
#pragma once

#include <string>

#include "boot_ctx.h"
#include "vbc_pdata.h"

namespace vela::vbc {

// The stages of the state loop.
void stage_serials(boot_ctx *ctx, pdata *pd);
void stage_sessions(boot_ctx *ctx, pdata *pd);
void stage_unicast(boot_ctx *ctx, pdata *pd);
void stage_decrypt(boot_ctx *ctx, pdata *pd);
void stage_config(boot_ctx *ctx, pdata *pd);
void stage_software(boot_ctx *ctx, pdata *pd);

// The unicast entry that UNICAST fetched into the file `path`, read into ctx (XOR key, encrypted
// AES key) and pd (configuration object name): 0, or the run's result code (-3 the file cannot be
// examined, opened or read; -1 too big, another box's serial, or an empty or unterminated name).
// The file is removed once it has been examined, whatever the outcome.
int read_unicast_entry(const char *path, boot_ctx *ctx, pdata *pd);

// The SDP file name for a software file, or an empty text (with the reason in `why`) for a name
// that is absolute, has a ".." component or is too long.
std::string software_sdp_name(const char *name, std::string &why);

// Validates a configuration object name taken from a start block or an entry file.
bool cfgname_ok(const char *name);

}  // namespace vela::vbc
