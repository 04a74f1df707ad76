// The SAP search's memory of announcements heard (see sdpget.cpp).
#pragma once

#include "sdp.h"

namespace vela::vbc {

// sap_forget drops the remembered announcement of `sdp`'s session (its object was found updated,
// so the next search must listen afresh); sap_forget_all drops everything.
void sap_forget(const sdp_packet *sdp);
void sap_forget_all();

}  // namespace vela::vbc
