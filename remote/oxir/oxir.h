/* liboxir: the IR receiver, an AVR co-processor on an I2C bus that samples the IR detector and
 * sends its sample runs to the host in checked frames, and the receiver's three LEDs.
 * Sample byte: bit 7 set = space, clear = pulse; bits 0-6 = run length in periods minus 1. */
#ifndef VELA_OXIR_H
#define VELA_OXIR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the receiver's bus device for reading and writing, non-blocking; -1 on failure. */
int ir_open(const char *path);
int ir_close(int fd);
/* Sets the AVR's sample rate in Hz (0: 19230); returns the rate, or 0 on failure (then leaves
 * the bus driver as it was at the failing step). */
int ir_setbaudrate(int fd, int rate);
/* Copies up to `size` sample bytes of checked frames into `buffer`; their number (0: none).
 * At most one device read per call. Not thread-safe: the frame rings are the library's. */
int ir_read(int fd, unsigned char *buffer, int size);
int ir_source_set(const char *name);
void ir_leds_on(void);
void ir_leds_off(void);
/* Shows the inverse LED state for 25 ms (blocks its caller that long). */
void ir_leds_flash(void);
int ir_getbaudrate(void);
int ir_setmodfreq(void);
int ir_getmodfreq(void);

#ifdef __cplusplus
}
#endif

#endif
