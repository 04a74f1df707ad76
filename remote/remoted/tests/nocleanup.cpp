// A decoder plug-in that lacks "cleanup": remoted must refuse to load it.
#define IRDECODER_PLUGIN
#include "irdecoder.h"

extern "C" {
int init(protocol *) { return 0; }
int decode(ir_buffer *, ir_cmd *) { return IRCMD_NONE; }
int scan_decode(ir_cmd *, int) { return -1; }
int reset(void) { return 0; }
}
