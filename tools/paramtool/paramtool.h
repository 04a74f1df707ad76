/* paramtool: the box's factory parameter area (MAC address, serial number, video, audio and
 * network settings, hardware revision, feature flags and one stored file), a 65536-byte record
 * kept twice in flash: the main area and the backup ("system default") area. The functions below
 * are exported by the program itself. */
#ifndef VELA_PARAMTOOL_H
#define VELA_PARAMTOOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of one parameter area. */
#define PARAM_AREA_SIZE 65536

/* Builds the 256-entry table of the most-significant-bit-first CRC-32 for `polynomial`. */
void crc_init(uint32_t polynomial);

/* CRC-32 of `length` bytes (polynomial 0x04C11DB7 unless crc_init chose another; initial value
 * 0, no reflection, no final XOR). Builds the table on first use. */
uint32_t crc_calculate(const unsigned char *data, size_t length);

/* Changes the parameter `param` (any case) of the area image `area` (PARAM_AREA_SIZE bytes) to
 * `value` and renews the magic and the checksum. Returns 0 on success; 1 when the name or value
 * is refused, 2 when the file of "file" cannot be read or does not fit; the reason is printed
 * on standard error. The image is unchanged unless 0 is returned. */
int update_param(unsigned char *area, const char *param, const char *value);

/* Parses "nn:nn:nn:nn:nn:nn" (hexadecimal, each at most 0xff) into 6 bytes. Returns 0, or -1
 * (dst unchanged) when the text is not such an address as a whole. */
int ethercopy(unsigned char *dst, const char *text);

/* Parses "n.n.n.n" (decimal, each at most 255) into 4 bytes, first component first. Returns 0,
 * or -1 (dst unchanged) when the text is not such an address as a whole. */
int ipcopy(unsigned char *dst, const char *text);

/* The part of `path` after its last "/", or failing that its last "\"; the whole path when it
 * has neither. */
const char *strip_path(const char *path);

#ifdef __cplusplus
}
#endif

#endif
