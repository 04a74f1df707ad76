/* The boot client's run state, kept between runs in "pdata.vbc": the object versions, this box's
 * offset, its configuration object name and AES key. */
#ifndef VBC_PDATA_H
#define VBC_PDATA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VBC_PDATA_FILE "pdata.vbc"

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

/* Run state: reset to unknown; load from "pdata.vbc" (a damaged file is reported, deleted and
 * the record reset; returns 0 when stored values were restored, else -1); validity for saving;
 * write (through a temporary file renamed over "pdata.vbc"; 0 or -1). */
void pdata_reset(struct pdata *pd);
int pdata_load(struct pdata *pd);
int pdata_valid(const struct pdata *pd);
int pdata_write(struct pdata *pd);

#ifdef __cplusplus
}
#endif

#endif
