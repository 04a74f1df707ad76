/* MD5 digests (the box's "libmd5": MD5_Init, MD5_Update, MD5_Final). The box's MD5 library has
 * the same names and calling convention as libcrypto's, so libcrypto serves it directly; this
 * header only silences the deprecation of the old digest interface. */
#ifndef VELA_MD5_H
#define VELA_MD5_H

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/md5.h>

#endif
