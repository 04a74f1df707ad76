// Error numbers as the box's MIPS kernel returns them, and the same errors as this system's C
// library names them. The modules return the box's numbers; host code that compares a result of
// theirs with its own errno names (a program served by the kernel host) gets it translated, as
// the box's C library would read the number: 145 is ETIMEDOUT, 54 EBADRQC, 52 EXFULL. Numbers
// below 35 are the same on every Linux machine.
#pragma once

#include <cerrno>
#include <span>

namespace khost {

struct BoxErrno {
  const char *name;
  int box;   // the MIPS kernel's number
  int host;  // this system's
};

// Every MIPS error number from 35 up that this system's C library also names.
inline std::span<const BoxErrno> box_errnos() {
  static const BoxErrno table[] = {
#ifdef ENOMSG
    {"ENOMSG", 35, ENOMSG},
#endif
#ifdef EIDRM
    {"EIDRM", 36, EIDRM},
#endif
#ifdef ECHRNG
    {"ECHRNG", 37, ECHRNG},
#endif
#ifdef EL2NSYNC
    {"EL2NSYNC", 38, EL2NSYNC},
#endif
#ifdef EL3HLT
    {"EL3HLT", 39, EL3HLT},
#endif
#ifdef EL3RST
    {"EL3RST", 40, EL3RST},
#endif
#ifdef ELNRNG
    {"ELNRNG", 41, ELNRNG},
#endif
#ifdef EUNATCH
    {"EUNATCH", 42, EUNATCH},
#endif
#ifdef ENOCSI
    {"ENOCSI", 43, ENOCSI},
#endif
#ifdef EL2HLT
    {"EL2HLT", 44, EL2HLT},
#endif
#ifdef EDEADLK
    {"EDEADLK", 45, EDEADLK},
#endif
#ifdef ENOLCK
    {"ENOLCK", 46, ENOLCK},
#endif
#ifdef EBADE
    {"EBADE", 50, EBADE},
#endif
#ifdef EBADR
    {"EBADR", 51, EBADR},
#endif
#ifdef EXFULL
    {"EXFULL", 52, EXFULL},
#endif
#ifdef ENOANO
    {"ENOANO", 53, ENOANO},
#endif
#ifdef EBADRQC
    {"EBADRQC", 54, EBADRQC},
#endif
#ifdef EBADSLT
    {"EBADSLT", 55, EBADSLT},
#endif
#ifdef EDEADLOCK
    {"EDEADLOCK", 56, EDEADLOCK},
#endif
#ifdef EBFONT
    {"EBFONT", 59, EBFONT},
#endif
#ifdef ENOSTR
    {"ENOSTR", 60, ENOSTR},
#endif
#ifdef ENODATA
    {"ENODATA", 61, ENODATA},
#endif
#ifdef ETIME
    {"ETIME", 62, ETIME},
#endif
#ifdef ENOSR
    {"ENOSR", 63, ENOSR},
#endif
#ifdef ENONET
    {"ENONET", 64, ENONET},
#endif
#ifdef ENOPKG
    {"ENOPKG", 65, ENOPKG},
#endif
#ifdef EREMOTE
    {"EREMOTE", 66, EREMOTE},
#endif
#ifdef ENOLINK
    {"ENOLINK", 67, ENOLINK},
#endif
#ifdef EADV
    {"EADV", 68, EADV},
#endif
#ifdef ESRMNT
    {"ESRMNT", 69, ESRMNT},
#endif
#ifdef ECOMM
    {"ECOMM", 70, ECOMM},
#endif
#ifdef EPROTO
    {"EPROTO", 71, EPROTO},
#endif
#ifdef EDOTDOT
    {"EDOTDOT", 73, EDOTDOT},
#endif
#ifdef EMULTIHOP
    {"EMULTIHOP", 74, EMULTIHOP},
#endif
#ifdef EBADMSG
    {"EBADMSG", 77, EBADMSG},
#endif
#ifdef ENAMETOOLONG
    {"ENAMETOOLONG", 78, ENAMETOOLONG},
#endif
#ifdef EOVERFLOW
    {"EOVERFLOW", 79, EOVERFLOW},
#endif
#ifdef ENOTUNIQ
    {"ENOTUNIQ", 80, ENOTUNIQ},
#endif
#ifdef EBADFD
    {"EBADFD", 81, EBADFD},
#endif
#ifdef EREMCHG
    {"EREMCHG", 82, EREMCHG},
#endif
#ifdef ELIBACC
    {"ELIBACC", 83, ELIBACC},
#endif
#ifdef ELIBBAD
    {"ELIBBAD", 84, ELIBBAD},
#endif
#ifdef ELIBSCN
    {"ELIBSCN", 85, ELIBSCN},
#endif
#ifdef ELIBMAX
    {"ELIBMAX", 86, ELIBMAX},
#endif
#ifdef ELIBEXEC
    {"ELIBEXEC", 87, ELIBEXEC},
#endif
#ifdef EILSEQ
    {"EILSEQ", 88, EILSEQ},
#endif
#ifdef ENOSYS
    {"ENOSYS", 89, ENOSYS},
#endif
#ifdef ELOOP
    {"ELOOP", 90, ELOOP},
#endif
#ifdef ERESTART
    {"ERESTART", 91, ERESTART},
#endif
#ifdef ESTRPIPE
    {"ESTRPIPE", 92, ESTRPIPE},
#endif
#ifdef ENOTEMPTY
    {"ENOTEMPTY", 93, ENOTEMPTY},
#endif
#ifdef EUSERS
    {"EUSERS", 94, EUSERS},
#endif
#ifdef ENOTSOCK
    {"ENOTSOCK", 95, ENOTSOCK},
#endif
#ifdef EDESTADDRREQ
    {"EDESTADDRREQ", 96, EDESTADDRREQ},
#endif
#ifdef EMSGSIZE
    {"EMSGSIZE", 97, EMSGSIZE},
#endif
#ifdef EPROTOTYPE
    {"EPROTOTYPE", 98, EPROTOTYPE},
#endif
#ifdef ENOPROTOOPT
    {"ENOPROTOOPT", 99, ENOPROTOOPT},
#endif
#ifdef EPROTONOSUPPORT
    {"EPROTONOSUPPORT", 120, EPROTONOSUPPORT},
#endif
#ifdef ESOCKTNOSUPPORT
    {"ESOCKTNOSUPPORT", 121, ESOCKTNOSUPPORT},
#endif
#ifdef EOPNOTSUPP
    {"EOPNOTSUPP", 122, EOPNOTSUPP},
#endif
#ifdef EPFNOSUPPORT
    {"EPFNOSUPPORT", 123, EPFNOSUPPORT},
#endif
#ifdef EAFNOSUPPORT
    {"EAFNOSUPPORT", 124, EAFNOSUPPORT},
#endif
#ifdef EADDRINUSE
    {"EADDRINUSE", 125, EADDRINUSE},
#endif
#ifdef EADDRNOTAVAIL
    {"EADDRNOTAVAIL", 126, EADDRNOTAVAIL},
#endif
#ifdef ENETDOWN
    {"ENETDOWN", 127, ENETDOWN},
#endif
#ifdef ENETUNREACH
    {"ENETUNREACH", 128, ENETUNREACH},
#endif
#ifdef ENETRESET
    {"ENETRESET", 129, ENETRESET},
#endif
#ifdef ECONNABORTED
    {"ECONNABORTED", 130, ECONNABORTED},
#endif
#ifdef ECONNRESET
    {"ECONNRESET", 131, ECONNRESET},
#endif
#ifdef ENOBUFS
    {"ENOBUFS", 132, ENOBUFS},
#endif
#ifdef EISCONN
    {"EISCONN", 133, EISCONN},
#endif
#ifdef ENOTCONN
    {"ENOTCONN", 134, ENOTCONN},
#endif
#ifdef EUCLEAN
    {"EUCLEAN", 135, EUCLEAN},
#endif
#ifdef ENOTNAM
    {"ENOTNAM", 137, ENOTNAM},
#endif
#ifdef ENAVAIL
    {"ENAVAIL", 138, ENAVAIL},
#endif
#ifdef EISNAM
    {"EISNAM", 139, EISNAM},
#endif
#ifdef EREMOTEIO
    {"EREMOTEIO", 140, EREMOTEIO},
#endif
#ifdef EINIT
    {"EINIT", 141, EINIT},
#endif
#ifdef EREMDEV
    {"EREMDEV", 142, EREMDEV},
#endif
#ifdef ESHUTDOWN
    {"ESHUTDOWN", 143, ESHUTDOWN},
#endif
#ifdef ETOOMANYREFS
    {"ETOOMANYREFS", 144, ETOOMANYREFS},
#endif
#ifdef ETIMEDOUT
    {"ETIMEDOUT", 145, ETIMEDOUT},
#endif
#ifdef ECONNREFUSED
    {"ECONNREFUSED", 146, ECONNREFUSED},
#endif
#ifdef EHOSTDOWN
    {"EHOSTDOWN", 147, EHOSTDOWN},
#endif
#ifdef EHOSTUNREACH
    {"EHOSTUNREACH", 148, EHOSTUNREACH},
#endif
#ifdef EALREADY
    {"EALREADY", 149, EALREADY},
#endif
#ifdef EINPROGRESS
    {"EINPROGRESS", 150, EINPROGRESS},
#endif
#ifdef ESTALE
    {"ESTALE", 151, ESTALE},
#endif
#ifdef ECANCELED
    {"ECANCELED", 158, ECANCELED},
#endif
#ifdef ENOMEDIUM
    {"ENOMEDIUM", 159, ENOMEDIUM},
#endif
#ifdef EMEDIUMTYPE
    {"EMEDIUMTYPE", 160, EMEDIUMTYPE},
#endif
#ifdef ENOKEY
    {"ENOKEY", 161, ENOKEY},
#endif
#ifdef EKEYEXPIRED
    {"EKEYEXPIRED", 162, EKEYEXPIRED},
#endif
#ifdef EKEYREVOKED
    {"EKEYREVOKED", 163, EKEYREVOKED},
#endif
#ifdef EKEYREJECTED
    {"EKEYREJECTED", 164, EKEYREJECTED},
#endif
#ifdef EOWNERDEAD
    {"EOWNERDEAD", 165, EOWNERDEAD},
#endif
#ifdef ENOTRECOVERABLE
    {"ENOTRECOVERABLE", 166, ENOTRECOVERABLE},
#endif
#ifdef ERFKILL
    {"ERFKILL", 167, ERFKILL},
#endif
#ifdef EHWPOISON
    {"EHWPOISON", 168, EHWPOISON},
#endif
#ifdef EDQUOT
    {"EDQUOT", 1133, EDQUOT},
#endif
  };
  return table;
}

// This system's number for the error the box's kernel calls `box` (a positive number); numbers
// below 35, and any the C library here has no name for, are kept.
inline int host_errno(int box) {
  if (box < 35) return box;
  for (const BoxErrno &e : box_errnos())
    if (e.box == box) return e.host;
  return box;
}

// A kernel result (0, a count, or a negative error number of the box) with its error number
// translated.
inline long host_result(long result) {
  return result < 0 && result > -4096 ? -long(host_errno(int(-result))) : result;
}

}  // namespace khost
