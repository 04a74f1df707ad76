/* PNX8510 video encoder on the I2C bus ("/dev/i2c-0" by default, resolved under VELA_ROOT).
 *
 * The chip has two video paths (channel 0, the primary, and channel 1, the secondary); each has
 * a video and an audio register bank at an I2C address of its own. Every register access is one
 * SMBus byte transfer through a freshly opened device, retried up to 50 times.
 *
 * Results: 0 (or a register value) on success, a negative code on failure. Every function but
 * pnx8510_init and pnx8510_deinit returns -2 while the library is not initialised. Failures are
 * reported on standard error. */
#ifndef VELA_PNX8510_H
#define VELA_PNX8510_H

#ifdef __cplusplus
extern "C" {
#endif

/* Register banks, numbered as the raw functions take them. */
#define PNX8510_BANK_V1 0 /* video bank of channel 0 */
#define PNX8510_BANK_V2 1 /* video bank of channel 1 */
#define PNX8510_BANK_A1 2 /* audio bank of channel 0 */
#define PNX8510_BANK_A2 3 /* audio bank of channel 1 */

/* Outputs of a video path. */
#define PNX8510_OUTPUT_SVIDEO 0
#define PNX8510_OUTPUT_RGB 1
#define PNX8510_OUTPUT_COMPOSITE 2

/* TV systems. */
#define PNX8510_TV_PAL 0
#define PNX8510_TV_NTSC 1

/* Longest device path pnx8510_init accepts. */
#define PNX8510_MAX_DEVICE 20

/* Finds the chip (probing both address rows) on `device` (null: "/dev/i2c-0"). Further calls
 * while initialised only count (a path then gives -4). -1 path longer than 20 characters, -2 the
 * device cannot be opened, -3 no chip answers, -4 a path given while already initialised. */
int pnx8510_init(const char *device);

/* Undoes one pnx8510_init (the count never goes below 0); always 0. */
int pnx8510_deinit(void);

/* Programs a standard-definition path: `output` one of PNX8510_OUTPUT_* (RGB on channel 0 only),
 * `hd` must be 0, `tvsystem` PNX8510_TV_PAL or PNX8510_TV_NTSC; `x` and `y` are kept with the
 * channel. Stops at the first failing access with -1, leaving what was written so far. */
int pnx8510_setup_video_path(int channel, int output, int hd, int tvsystem, int x, int y);

/* Wide-screen signalling: mode 0 off, 1 16:9, any other 4:3. */
int pnx8510_set_wss_mode(int channel, int mode);

/* Closed captions on or off (the caption registers are reset to filler). */
int pnx8510_enable_cc(int channel, int on);

/* Caption bytes for the next frame: a field's pair is sent when either of its bytes is not 0, a
 * 0 byte inside a sent pair becoming 0x80 (filler). 0 when nothing had to be sent. */
int pnx8510_vbi_cc_data(int channel, unsigned char field1_byte1, unsigned char field1_byte2,
                        unsigned char field2_byte1, unsigned char field2_byte2);

/* Mutes (disable != 0) or enables the channel's video DACs. */
int pnx8510_disable_video_channel(int channel, int disable);

/* Blanks (blank != 0) or unblanks the channel's video DACs. */
int pnx8510_blank_video_channel(int channel, int blank);

/* Drives chip GPIO output 1 to 5 active or inactive. */
int pnx8510_gpio_outp(int gpio, int active);

/* One register write or read on bank 0 to 3. A bank outside 0 to 3 is a programming error: the
 * process ends with status 1 and a message. pnx8510_read_raw gives the value 0 to 255. */
int pnx8510_write_raw(int bank, unsigned char reg, unsigned char value);
int pnx8510_read_raw(int bank, unsigned char reg);

#ifdef __cplusplus
}
#endif

#endif
