/* Configuration files: INI text read with inih.
 *
 *   # comment                    ("; comment" too)
 *   key = value                  global entries, before the first section
 *   [section]
 *   key = value with blanks      leading and trailing blanks are trimmed
 *
 * loadconf parses a whole file into two lists: `confglobal`, a pseudo-section named "" holding
 * the global entries, and `confroot`, the list of sections in file order. Values are text.
 */
#ifndef VELA_CONF_H
#define VELA_CONF_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct conflist {
  struct conflist *next;
  char *name;            /* section name or key */
  char *str;             /* value text (entries); null for sections */
  struct conflist *sub;  /* entries of a section; null for entries */
} conflist;

extern conflist *confglobal;
extern conflist *confroot;

/* Parses `path`; non-zero on success. Lines may hold up to 1023 characters. On failure
 * (missing or unreadable file, a malformed or longer line, reported with its line number on
 * standard error; something that is not a regular file, or a file larger than 1 MiB, reported
 * on standard error) returns 0 and leaves both lists empty.
 * A previous configuration is freed first. */
int loadconf(const char *path);
/* The section `name`, or 0 when absent. */
conflist *findconfsection(const char *name);
/* The entry `key` of `section` (confglobal for the globals), or null when absent. */
conflist *findconfvalue(conflist *section, const char *key);
/* Frees a list; when it is confglobal or confroot that variable is reset to null. */
void delconflist(conflist *list);
/* Size in bytes of the open file behind `fd`, or -1. */
long getfilesize(int fd);

#ifdef __cplusplus
}
#endif

#endif
