/* The framebuffer core's interface (2.4): screen information records, colour maps, the driver
 * operations and registration. Modules reach it as <linux/fb.h>, host code (the layer, tests) as
 * <khost/fb.h>; the system's <linux/fb.h> describes another kernel's records and never meets
 * this one in a unit. */
#ifndef KHOST_LINUX_FB_H
#define KHOST_LINUX_FB_H
#ifdef _LINUX_FB_H
#error "the system's <linux/fb.h> and the kernel layer's <khost/fb.h> in one unit"
#endif
#include <khost/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FB_MAX is the length of the layer's registered_fb table. */
#define FB_MAJOR 29
#define FB_MAX 32

/* Request codes for ioctl on /dev/fbN; fb_core_ioctl handles the framebuffer core's share of them. */
#define FBIOGET_VSCREENINFO 0x4600
#define FBIOPUT_VSCREENINFO 0x4601
#define FBIOGET_FSCREENINFO 0x4602
#define FBIOGETCMAP 0x4604
#define FBIOPUTCMAP 0x4605
#define FBIOPAN_DISPLAY 0x4606

#define FB_TYPE_PACKED_PIXELS 0
#define FB_VISUAL_MONO01 0
#define FB_VISUAL_TRUECOLOR 2
#define FB_VISUAL_PSEUDOCOLOR 3
#define FB_ACCEL_NONE 0

/* The low four bits of activate (FB_ACTIVATE_MASK) choose when a new mode takes effect: now, at
   the next open, or only as a test; the FB_VMODE_ values are flag bits of vmode. */
#define FB_ACTIVATE_NOW 0
#define FB_ACTIVATE_NXTOPEN 1
#define FB_ACTIVATE_TEST 2
#define FB_ACTIVATE_MASK 15
#define FB_VMODE_NONINTERLACED 0
#define FB_VMODE_YWRAP 256
#define FB_VMODE_CONUPDATE 512

#define FBINFO_FLAG_DEFAULT 0

/* The fixed side of a framebuffer's description: where its memory lies (smem_start, smem_len),
   bytes per line, pixel layout and pan steps. */
struct fb_fix_screeninfo {
  char id[16];
  unsigned long smem_start;
  __u32 smem_len;
  __u32 type;
  __u32 type_aux;
  __u32 visual;
  __u16 xpanstep;
  __u16 ypanstep;
  __u16 ywrapstep;
  __u32 line_length;
  unsigned long mmio_start;
  __u32 mmio_len;
  __u32 accel;
  __u16 reserved[3];
};

/* Where one colour channel lies in a pixel: bit offset, bit count, and msb_right nonzero when its
   most significant bit is on the right; 16-bit 565 red is offset 11, length 5. */
struct fb_bitfield {
  __u32 offset;
  __u32 length;
  __u32 msb_right;
};

/* The variable side of a mode: visible size, virtual size with the visible area's offset inside it
   for panning, depth, channel layout and timing. */
struct fb_var_screeninfo {
  __u32 xres;
  __u32 yres;
  __u32 xres_virtual;
  __u32 yres_virtual;
  __u32 xoffset;
  __u32 yoffset;
  __u32 bits_per_pixel;
  __u32 grayscale;
  struct fb_bitfield red;
  struct fb_bitfield green;
  struct fb_bitfield blue;
  struct fb_bitfield transp;
  __u32 nonstd;
  __u32 activate;
  __u32 height;
  __u32 width;
  __u32 accel_flags;
  __u32 pixclock;
  __u32 left_margin;
  __u32 right_margin;
  __u32 upper_margin;
  __u32 lower_margin;
  __u32 hsync_len;
  __u32 vsync_len;
  __u32 sync;
  __u32 vmode;
  __u32 reserved[6];
};

/* A colour map slice of len entries starting at register start, one 16-bit array per channel. */
struct fb_cmap {
  __u32 start;
  __u32 len;
  __u16 *red;
  __u16 *green;
  __u16 *blue;
  __u16 *transp;
};

struct fb_info;
/* A driver's operations; con is a console number, and kspc tells whether the cmap arrays are in
   kernel space (nonzero) or user space. */
struct fb_ops {
  struct module *owner;
  int (*fb_open)(struct fb_info *info, int user);
  int (*fb_release)(struct fb_info *info, int user);
  int (*fb_get_fix)(struct fb_fix_screeninfo *fix, int con, struct fb_info *info);
  int (*fb_get_var)(struct fb_var_screeninfo *var, int con, struct fb_info *info);
  int (*fb_set_var)(struct fb_var_screeninfo *var, int con, struct fb_info *info);
  int (*fb_get_cmap)(struct fb_cmap *cmap, int kspc, int con, struct fb_info *info);
  int (*fb_set_cmap)(struct fb_cmap *cmap, int kspc, int con, struct fb_info *info);
  int (*fb_pan_display)(struct fb_var_screeninfo *var, int con, struct fb_info *info);
  int (*fb_ioctl)(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg,
                  int con, struct fb_info *info);
  int (*fb_mmap)(struct fb_info *info, struct file *file, struct vm_area_struct *vma);
  int (*fb_rasterimg)(struct fb_info *info, int start);
};

/* What the console layer keeps of a console shown on a framebuffer. */
struct display {
  struct fb_var_screeninfo var;
  struct fb_cmap cmap;
  char *screen_base;
  int visual;
  int type;
  int type_aux;
  u_short ypanstep;
  u_short ywrapstep;
  u_long line_length;
  int can_soft_blank;
  int inverse;
};

/* One framebuffer: its current var and fix records, driver operations, console record and par for
   the driver's own state; screen_base is the kernel address of its memory. */
struct fb_info {
  char modename[40];
  kdev_t node;
  int flags;
  int open;
  struct fb_var_screeninfo var;
  struct fb_fix_screeninfo fix;
  struct fb_ops *fbops;
  struct display *disp;
  char fontname[40];
  int (*changevar)(int con);
  int (*switch_con)(int con, struct fb_info *info);
  int (*updatevar)(int con, struct fb_info *info);
  void (*blank)(int blank, struct fb_info *info);
  void *pseudo_palette;
  char *screen_base;
  void *par;
};

/* The index is the minor divided by 32: minor 0 is fb0, 32 is fb1, 64 is fb2; since MINOR keeps 8
   bits, indices run from 0 to 7. */
#define GET_FB_IDX(node) (MINOR(node) >> 5)

int register_framebuffer(struct fb_info *info);
int unregister_framebuffer(struct fb_info *info);

int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp);
void fb_copy_cmap(struct fb_cmap *from, struct fb_cmap *to, int fsfromto);
struct fb_cmap *fb_default_cmap(int len);
/* These walk a colour map and call the driver's per-register routine for each entry, with kspc as
   in fb_ops. */
int fb_get_cmap(struct fb_cmap *cmap, int kspc,
                int (*getcolreg)(u_int, u_int *, u_int *, u_int *, u_int *, struct fb_info *),
                struct fb_info *info);
int fb_set_cmap(struct fb_cmap *cmap, int kspc,
                int (*setcolreg)(u_int, u_int, u_int, u_int, u_int, struct fb_info *),
                struct fb_info *info);

#ifdef __cplusplus
}
#endif
#endif
