/* vsync: sleep until the next vertical sync of the video output (/dev/vsync). */
#ifndef VSYNC_H
#define VSYNC_H

/* Sleeps until the next sync (type 'V', number 1, no data). */
#define VSYNC_IOCWAIT 0x20005601u

#endif
