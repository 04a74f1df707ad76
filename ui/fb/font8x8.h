/* The built-in font of libfb (exported with the library, declared again through fb.h). */
#ifndef VELA_FONT8X8_H
#define VELA_FONT8X8_H

#ifdef __cplusplus
extern "C" {
#endif

/* 128 glyphs of 8 rows, one byte per row from the top, bit 7 the leftmost pixel; the shapes of
 * the PC character set (code page 437) for codes 0 to 127. */
extern const unsigned char font8x8[128][8];

#ifdef __cplusplus
}
#endif
#endif
