/* SDP descriptions as the boot client reads them from SAP announcements and SDP files.
 *
 * A description is parsed into an sdp_packet that the caller owns until sdp_free_pkt. The media
 * and attribute lists hold their lines newest first (the reverse of the text), so every lookup,
 * which takes the first match from the head, finds the line written last in the text.
 */
#ifndef VBC_SDP_H
#define VBC_SDP_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mc_channel;

typedef struct sdp_media {
  char *media;         /* media type, e.g. "application" */
  uint32_t port;       /* UDP port */
  uint32_t num_ports;  /* 0 when the line gives no count */
  char *transport;     /* e.g. "udp" */
  char *format;        /* rest of the line, e.g. the carousel name "X-velaboot-software" */
  struct sdp_media *next;
} sdp_media;

typedef struct sdp_attribute {
  char *value; /* whole text after "a=", e.g. "X-size:123456" */
  struct sdp_attribute *next;
} sdp_attribute;

typedef struct sdp_origin {
  char *username;
  char *session_id;
  char *session_version; /* the carousel object's version, as text */
  const char *network_type; /* points to the constant "IN", not owned */
  const char *address_type; /* points to the constant "IP4", not owned */
  char *address;
} sdp_origin;

typedef struct sdp_connection {
  const char *network_type; /* "IN", not owned */
  const char *address_type; /* "IP4", not owned */
  struct in_addr address;   /* multicast group, network byte order */
  uint8_t ttl;
  uint32_t num_addr; /* 0 when absent */
  char *extra;       /* rest of the c= line, or null */
} sdp_connection;

typedef struct sdp_time {
  uint32_t start;
  uint32_t stop;
} sdp_time;

typedef struct sdp_packet {
  uint32_t version;
  sdp_origin origin;
  char *name; /* s= */
  sdp_connection connection;
  char *information; /* i=, or null */
  uint32_t bandwidth;
  char *uri; /* u=, or null */
  sdp_time time;
  sdp_media *media;
  sdp_attribute *attributes;
} sdp_packet;

/* Parses a NUL-terminated SDP text (lines ended by LF, CR or CR LF); null when it is not a
 * description the boot client can use. */
sdp_packet *sdp_read_packet(const char *text);
void sdp_free_pkt(sdp_packet *sdp);
/* Dumps the record through the trace service. */
void sdp_print_pkt(const sdp_packet *sdp);
/* Writes the record as an SDP file, which appears under `filename` only once whole; 0, or -1
 * when the file cannot be written (a previous file of that name is then left as it was). */
int sdp2file(const char *filename, const sdp_packet *sdp);

/* Port of the first media line whose format begins with `name`, or -6. */
int sdp_getport(const sdp_packet *sdp, const char *name);
/* 0 when some attribute line begins with `text` (a bare name) or equals it (a "name:value"
 * text), else -6. */
int sdp_matchAttr(const sdp_packet *sdp, const char *text);
/* Value of the attribute "name:value" (a pointer into the record), or null. */
char *sdp_getattribval(const sdp_packet *sdp, const char *name);
/* Checks the SAP header of the announcement held in `packet` and parses its SDP; null when the
 * announcement is not acceptable. */
sdp_packet *sap_parsehdr(const struct mc_channel *packet);

/* Searches the SAP group host:port for up to `timeout` seconds for the first description that
 * meets every criterion: `format` holds one letter per criterion ('m' media format prefix, 'a'
 * attribute prefix, 's' session name prefix), each followed by its text argument. */
sdp_packet *sdpget(const char *host, int port, int timeout, const char *format, ...);

#ifdef __cplusplus
}
#endif

/* On the box (32-bit pointers) the record has its documented layout of 21 words. */
#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
static_assert(sizeof(sdp_packet) == 84, "sdp_packet is 84 bytes");
#else
_Static_assert(sizeof(sdp_packet) == 84, "sdp_packet is 84 bytes");
#endif
#endif

#endif
