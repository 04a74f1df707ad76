// What the SDP parser offers the boot client's own programs beyond the exported interface.
#pragma once

#include "sdp.h"

namespace vela::vbc {

// Reads an SDP file that sdp2file wrote. Such a file holds the media and attribute lines in the
// order of the record's lists (the announcement's last line first, the one every lookup takes)
// and a port count as "port /count"; the record read back has the announcement's lists, so every
// lookup gives what the announcement gave. A file written in announcement order without
// duplicate lines reads the same either way. Null when the text is not a description.
sdp_packet *read_sdp_file(const char *text);

}  // namespace vela::vbc
