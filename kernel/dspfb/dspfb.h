/* dspfb: the DSP's two graphics planes as framebuffers /dev/fb0 and /dev/fb1. Besides the
 * standard framebuffer ioctls, each plane takes these (type 'R'); each sends the DSP command of
 * its number. The argument points to an int unless stated. */
#ifndef DSPFB_H
#define DSPFB_H

#define DSPFB_IOCCMD1 0x80045201u  /* define: value */
#define DSPFB_IOCCMD2 0x80045202u  /* enable: value; reports state byte 2 */
#define DSPFB_IOCCMD3 0x80045203u  /* 32-bit mode: value; reports state byte 18 */
#define DSPFB_IOCCMD4 0x20005204u  /* no argument */
#define DSPFB_IOCCMD6 0x80085206u  /* position: int[2] {x, y}; the previous {x, y} comes back */
#define DSPFB_IOCCMD7 0x80045207u  /* colour key or alpha: value; reports state byte 6 */
#define DSPFB_IOCCMD8 0x20005208u  /* no argument */
#define DSPFB_IOCCMD11 0x8004520Au /* value, written back */
#define DSPFB_IOCCMD10 0x8004520Bu /* output system: value */
#define DSPFB_IOCCMD12 0x8004520Cu /* value */
#define DSPFB_IOCCMD13 0x8014520Du /* int[5] a..e: sent as a, b<<16|c, d<<16|e */
#define DSPFB_IOCCMD14 0x8014520Eu /* int[5]: the first is sent */

#endif
