// The run state's file under any name: pdata_load and pdata_write are these on "pdata.vbc" in the
// working directory; tests and the fuzz target name a file of their own.
#pragma once

#include "vbc_pdata.h"

namespace vela::vbc {

int pdata_load_file(pdata *pd, const char *path);
int pdata_write_file(pdata *pd, const char *path);

}  // namespace vela::vbc
