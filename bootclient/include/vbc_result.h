/* Result codes of libvbc: every download, search and stage function returns one of these. The
 * numbers are part of the library's interface (callers and the state loop compare them). */
#ifndef VBC_RESULT_H
#define VBC_RESULT_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VBC_OK = 0,
  VBC_ERR_REFUSED = -1,  /* refusal, bad number or decryption failure */
  VBC_ERR_CHANNEL = -2,  /* the multicast channel failed */
  VBC_ERR_FILE = -3,     /* a file could not be read or written */
  VBC_ERR_SDP = -4,      /* SDP, attribute or port missing */
  VBC_ERR_SILENCE = -5,  /* no useful data for more than 300 seconds */
  VBC_ERR_NOTFOUND = -6, /* the entry or announcement was not found */
  VBC_ERR_UPDATED = -7,  /* the object was updated (the stage restarts) */
  VBC_ERR_MD5 = -8       /* MD5 sum mismatch */
};

#ifdef __cplusplus
}
#endif

#endif
