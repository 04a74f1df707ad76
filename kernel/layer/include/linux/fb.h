/* Modules only: host code reaches the framebuffer core's interface as <khost/fb.h>. */
#ifndef __KERNEL__
#error "the kernel layer's <linux/fb.h> is for modules; host code includes <khost/fb.h>"
#endif
#include <khost/fb.h>
