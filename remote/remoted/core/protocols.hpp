// The protocol list: one record per loaded decoder plug-in, head first, each owning its
// library, its address lists and its held keys.
#pragma once

#include "irdecoder.h"

namespace remoted {

// Loads the plug-in `name` from "/lib/remoted" with its section of the configuration and puts
// its record at the head; 0 on success, -1 on failure (traced).
int load_protocol(protocol **list, const char *name);
// Unlinks and frees the first record named `name`; 0 when one was found.
int unload_protocol(protocol **list, const char *name);
void free_protocol(protocol *p);
// Frees every record, tail first, and leaves the list empty.
void free_protocol_list(protocol **list);
// True for a name of letters and digits, 1 to 127 characters.
bool valid_protocol_name(const char *name);

}  // namespace remoted
