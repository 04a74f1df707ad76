/* libfb: draws straight into the Linux framebuffer ("/dev/fb0", or the device or file named by
 * FRAMEBUFFER): filled boxes, pixels, lines, the built-in 8x8 font scaled up, strings, and a
 * titled text box for messages shown before the browser runs.
 *
 * Pixels are 32-bit values written as they are (0xAARRGGBB on the box). Every drawing call except
 * fb_clear adds the drawing origin (55, 50) to its coordinates. Drawing never touches memory
 * outside the mapping: what falls outside the screen is clipped or refused. */
#ifndef VELA_FB_H
#define VELA_FB_H

#include "font8x8.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the framebuffer, reads its geometry and maps it; 0, or -1 (errno set). */
int fb_init(void);
/* Unmaps and closes; 0, or -1 when nothing was mapped or the unmapping failed. */
int fb_close(void);

/* Fills the whole screen, without the origin offset, with the background; 0, or -1 unmapped. */
int fb_clear(void);
void fb_color(unsigned int foreground, unsigned int background);
void fb_setbox_color(unsigned int box, unsigned int text, unsigned int title_bar,
                     unsigned int title_text);
/* Both scales, each 1 to 8; otherwise nothing changes and the result is -1. */
int fb_charsize(int h, int v);

/* Writes the foreground; -1 outside the screen. */
int fb_drawpixel(int x, int y);
/* The pixel's value; 0 outside the screen. */
unsigned int fb_readpixel(int x, int y);
/* Fills with the foreground, clipped to the screen; -1 when the corner lies beyond the screen. */
int fb_drawbox(int x, int y, int w, int h);
/* Draws from (x0, y0) towards (x1, y1), the end point excluded; 0. */
int fb_drawline(int x0, int y0, int x1, int y1);

/* One character cell of 10 x 12 font pixels at a pixel position (x, y) or at a text position
 * (column, row). -1 when the cell does not fit on the screen, -2 for a code above 127. With
 * `cursor` set, rows 10 and 11 of the cell show an underline cursor. */
int fb_drawchar(int c, int cursor, int x, int y);
int fb_putchar(int c, int cursor, int column, int row);
/* Draws every character on one line; 0 when all were drawn, else the first failure (-1 or -2),
 * and -1 for a null text. */
int fb_drawstring(const char *text, int x, int y);
/* A titled message box in the text-box colours; 0, or -1 when either text is null. */
int fb_textbox(const char *title, const char *text);

#ifdef __cplusplus
}
#endif

#endif
