/*
 * dspfb: the two graphics planes the DSP draws, as framebuffer devices fb0 and fb1.
 *
 * Pixel memory and palette live in DSP memory behind the PCI window; every change of
 * geometry, position or mode goes to the DSP as a mailbox command through dspbus. The planes
 * are defined at load time and again each time the DSP is started.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/fb.h>
#include <asm/uaccess.h>
#include <asm/io.h>
#include <asm/pgtable.h>

#include "dspbus.h"
#include "dspfb.h"

MODULE_DESCRIPTION("DSP framebuffer driver");
MODULE_LICENSE("GPL");

static int fb0[5] = {720, 576, 32, 0, 0};
static int fb1[5] = {720, 576, 8, 0, 0};
static char *system = 0;
MODULE_PARM(fb0, "1-5i");
MODULE_PARM_DESC(fb0, "plane 0: width,height,bpp,x,y");
MODULE_PARM(fb1, "1-5i");
MODULE_PARM_DESC(fb1, "plane 1: width,height,bpp,x,y");
MODULE_PARM(system, "s");
MODULE_PARM_DESC(system, "output system: PAL, NTSC, PAL_60, VGA600, HD720P, HD1024I");

#define NPLANES 2
#define FB_BLOCKS_OFFSET 360
#define FB_BLOCK_SIZE 52
/* Command block words the DSP fills in. */
#define BLK_PIXELS 8
#define BLK_PALETTE 10
#define BLK_PALETTE_SIZE 11
#define BLK_STATE 12
/* Plane state fields (byte offsets of 16-bit values). */
#define ST_ENABLE 2
#define ST_KEY 6
#define ST_WIDTH 8
#define ST_HEIGHT 10
#define ST_DEPTH 12
#define ST_X 14
#define ST_Y 16
#define ST_MODE32 18
/* The DSP's framebuffer commands; their codes and meanings are the DSP software's. Those the
 * module knows no meaning of keep the number of the ioctl that sends them. */
#define CMD_DEFINE 1   /* {bpp == 8, width, height}: the plane and its memory */
#define CMD_ENABLE 2   /* {on}: shows or hides the plane */
#define CMD_MODE32 3   /* {on}: 32-bit pixels */
#define CMD_4 4
#define CMD_POSITION 6 /* {x, y} */
#define CMD_KEY 7      /* {colour key or alpha, 0} */
#define CMD_8 8
#define CMD_SYSTEM 10  /* {system, system}: the output's TV system */
#define CMD_11 11
#define CMD_12 12
#define CMD_13 13
#define CMD_14 14

static const struct {
  int id;
  const char *name;
} systems[] = {{1, "PAL"}, {2, "NTSC"}, {3, "PAL_60"}, {4, "VGA600"}, {5, "HD720P"}, {6, "HD1024I"}};

struct dspfb_plane {
  struct fb_info info;
  struct display disp;
  int index;
  int registered;
  int currcon;
  u32 pixel_addr;
  u32 palette_addr;
  u32 palette_size;
  u32 state_addr;
  unsigned long available; /* bytes of pixel memory the DSP gave the plane */
  struct fb_var_screeninfo var;
};
static struct dspfb_plane planes[NPLANES];

static u8 *shmem(void) { return (u8 *)dspbusPciDm642VirtMem(); }

static void *plane_block(int i) { return shmem() + FB_BLOCKS_OFFSET + i * FB_BLOCK_SIZE; }


static int state16(const struct dspfb_plane *p, int byte)
{
  u8 *st = dspbus_window_addr(shmem(), p->state_addr, 20);
  return st ? readw(st + byte) : 0;
}

static int send(int plane, int code, int a, int b, int c, int d)
{
  int params[4];
  params[0] = a;
  params[1] = b;
  params[2] = c;
  params[3] = d;
  return dspbusFbCommand(plane_block(plane), code, params);
}

static const char *system_name(int id)
{
  unsigned i;
  for (i = 0; i < sizeof(systems) / sizeof(systems[0]); i++)
    if (systems[i].id == id)
      return systems[i].name;
  return "PAL";
}

/* Equal texts but for the case of ASCII letters. */
static int same_name(const char *a, const char *b)
{
  for (; *a && *b; a++, b++) {
    char x = *a >= 'a' && *a <= 'z' ? *a - 'a' + 'A' : *a;
    char y = *b >= 'a' && *b <= 'z' ? *b - 'a' + 'A' : *b;
    if (x != y)
      return 0;
  }
  return *a == *b;
}

/* The system parameter by its name in the table, in any case, as the encoder's tool takes it
 * ("ntsc" is NTSC for both, so the DSP and the encoder never run different systems). A name that
 * is not in the table is named in a warning and PAL is used; none (or an empty one) is PAL. */
static int system_id(void)
{
  unsigned i;
  if (!system || !system[0])
    return 1;
  for (i = 0; i < sizeof(systems) / sizeof(systems[0]); i++)
    if (same_name(system, systems[i].name))
      return systems[i].id;
  printk("dspfb: WARNING: Unknown system '%s', using PAL\n", system);
  return 1;
}

/* Reads what the DSP reports of plane i: its memory, palette and state. */
static void read_plane(int i)
{
  volatile u32 *blk = (volatile u32 *)plane_block(i);
  struct dspfb_plane *p = &planes[i];
  p->pixel_addr = blk[BLK_PIXELS];
  p->palette_addr = blk[BLK_PALETTE];
  p->palette_size = blk[BLK_PALETTE_SIZE];
  p->state_addr = blk[BLK_STATE];
  /* A palette that does not lie in the window has no entries the host can set. */
  if (!dspbus_window_addr(shmem(), p->palette_addr, p->palette_size))
    p->palette_size = 0;
  p->available = (unsigned long)state16(p, ST_WIDTH) * state16(p, ST_HEIGHT) *
                 state16(p, ST_DEPTH) / 8;
  if (!dspbus_window_addr(shmem(), p->pixel_addr, p->available))
    p->available = 0;
}

/* Defines both planes on the DSP; runs at load time and each time the DSP is started. */
static int dspfb_fbcommands_init(void)
{
  u32 version = readl(shmem() + 4);
  int params[4] = {0, 0, 0, 0};
  int i, r, sys;
  printk("dspfb: Using DSP image version %d.%02d\n", version >> 16, version & 0xffff);
  for (i = 0; i < NPLANES; i++) {
    const int *fb = i ? fb1 : fb0;
    int w = fb[0], h = fb[1], bpp = fb[2], x = fb[3], y = fb[4];
    printk("dspfb: Define DSP fb%d %dx%d+%d+%d@%d\n", i, w, h, x, y, bpp);
    r = send(i, CMD_DEFINE, bpp == 8 ? 1 : 0, w, h, 0);
    if (r == -ENOMEM)
      printk("dspfb: ERROR: Bad CMD_FBINIT, no memory!\n");
    if (r)
      return r;
    if ((r = send(i, CMD_POSITION, x, y, 0, 0)))
      return r;
    if ((r = send(i, CMD_MODE32, bpp == 32 ? 1 : 0, 0, 0, 0)))
      return r;
    params[0] = bpp != 8 ? 254 : 0;
    params[1] = 0;
    if ((r = dspbusFbCommand(plane_block(i), CMD_KEY, params)))
      return r;
  }
  /* Command 8 goes with the parameters last set. */
  if ((r = dspbusFbCommand(plane_block(0), CMD_8, params)))
    return r;
  sys = system_id();
  r = send(0, CMD_SYSTEM, sys, sys, 0, 0);
  if (r) {
    printk("dspfb: ERROR: Setting DSP output to %s failed with %d (arg1=%d, arg2=%d)!\n",
           system_name(sys), r, sys, sys);
    return -EINVAL;
  }
  printk("dspfb: Setting DSP system = %s\n", system_name(sys));
  for (i = 0; i < NPLANES; i++)
    if ((r = send(i, CMD_ENABLE, 0, 0, 0, 0)))
      return r;
  for (i = 0; i < NPLANES; i++)
    read_plane(i);
  return 0;
}

static struct dspfb_plane *plane_of(struct fb_info *info)
{
  return (struct dspfb_plane *)info->par;
}

static void set_bitfields(struct fb_var_screeninfo *var)
{
  memset(&var->red, 0, sizeof(var->red));
  memset(&var->green, 0, sizeof(var->green));
  memset(&var->blue, 0, sizeof(var->blue));
  memset(&var->transp, 0, sizeof(var->transp));
  switch (var->bits_per_pixel) {
  case 32:
    var->transp.offset = 24;
    var->transp.length = 8;
    /* fall through */
  case 24:
    var->red.offset = 16;
    var->red.length = 8;
    var->green.offset = 8;
    var->green.length = 8;
    var->blue.length = 8;
    break;
  case 16:
    var->red.offset = 11;
    var->red.length = 5;
    var->green.offset = 5;
    var->green.length = 6;
    var->blue.length = 5;
    break;
  default: /* palette */
    var->red.length = var->green.length = var->blue.length = var->bits_per_pixel;
    break;
  }
}

/* In 64 bits: on the box a long has 32, and a huge virtual width would wrap. */
static unsigned long long line_length(const struct fb_var_screeninfo *var)
{
  return ((unsigned long long)var->xres_virtual * var->bits_per_pixel + 7) / 8;
}

/* Whether offsets show a part of `screen`'s virtual screen: wrapping, a row of it; otherwise
 * the visible size from there (compared without the sum, which a huge offset would wrap). */
static int offsets_inside(const struct fb_var_screeninfo *screen, u32 xoffset, u32 yoffset,
                          int ywrap)
{
  if (ywrap)
    return yoffset < screen->yres_virtual && xoffset == 0;
  return xoffset <= screen->xres_virtual - screen->xres &&
         yoffset <= screen->yres_virtual - screen->yres;
}

static int dspfb_get_fix(struct fb_fix_screeninfo *fix, int con, struct fb_info *info)
{
  struct dspfb_plane *p = plane_of(info);
  (void)con;
  memset(fix, 0, sizeof(*fix));
  strcpy(fix->id, "ox/TI FB");
  fix->smem_start = dspbusPciDm642BaseMem() + (p->pixel_addr - DSPBUS_SDRAM_BASE);
  fix->smem_len = p->available;
  fix->type = FB_TYPE_PACKED_PIXELS;
  fix->visual = p->var.bits_per_pixel <= 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
  fix->ypanstep = 1;
  fix->ywrapstep = 1;
  fix->line_length = line_length(&p->var);
  fix->accel = FB_ACCEL_NONE;
  return 0;
}

static int dspfb_get_var(struct fb_var_screeninfo *var, int con, struct fb_info *info)
{
  (void)con;
  *var = plane_of(info)->var;
  return 0;
}

int dspfb_set_var(struct fb_var_screeninfo *var, int con, struct fb_info *info)
{
  struct dspfb_plane *p = plane_of(info);
  unsigned long long line64, mem64;
  unsigned long line;
  int r;
  if (var->bits_per_pixel <= 1)
    var->bits_per_pixel = 1;
  else if (var->bits_per_pixel <= 8)
    var->bits_per_pixel = 8;
  else if (var->bits_per_pixel <= 16)
    var->bits_per_pixel = 16;
  else if (var->bits_per_pixel <= 24)
    var->bits_per_pixel = 24;
  else if (var->bits_per_pixel <= 32)
    var->bits_per_pixel = 32;
  else
    return -EINVAL;
  if (var->xres_virtual < var->xres)
    var->xres_virtual = var->xres;
  if (var->yres_virtual < var->yres)
    var->yres_virtual = var->yres;
  /* A line of 4 GB or more (its product could wrap even 64 bits) counts as its own size, which
   * no plane has. */
  line64 = line_length(var);
  mem64 = line64 <= 0xFFFFFFFFull ? line64 * var->yres_virtual : line64;
  line = (unsigned long)line64;
  printk("dspfb:   FB uses %llu bytes (line length: %llu, xres: %d, yres: %d, available: %d)\n",
         mem64, line64, var->xres, var->yres, (int)p->available);
  if (mem64 > p->available) {
    printk("dspfb:   ERROR: FB needs more memory than available\n");
    return -EINVAL;
  }
  /* The offsets must show a part of the new virtual screen, as a pan would have to. */
  if (!offsets_inside(var, var->xoffset, var->yoffset, var->vmode & FB_VMODE_YWRAP)) {
    printk("dspfb:   ERROR: FB offset %u,%u lies outside the virtual screen\n", var->xoffset,
           var->yoffset);
    return -EINVAL;
  }
  set_bitfields(var);
  if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW)
    return 0;
  if (con >= 0 && con != p->currcon)
    printk("dspfb:   non active fb\n");
  if (p->disp.cmap.len == 0 || (int)p->disp.cmap.len != (var->bits_per_pixel <= 8 ? 256 : 16)) {
    r = fb_alloc_cmap(&p->disp.cmap, var->bits_per_pixel <= 8 ? 256 : 16, 1);
    if (r) {
      printk("dspfb:   ERROR: (%d) allocating cmap\n", r);
      return r;
    }
  }
  p->var = *var;
  p->disp.var = *var;
  p->disp.line_length = line;
  p->disp.visual = var->bits_per_pixel <= 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
  p->info.fix.line_length = line;
  return 0;
}

/* One palette entry, stored in the DSP's palette as R, G, B, transparency bytes from the top. */
static int dspfb_setcolreg(u_int regno, u_int red, u_int green, u_int blue, u_int transp,
                           struct fb_info *info)
{
  struct dspfb_plane *p = plane_of(info);
  u8 *palette = dspbus_window_addr(shmem(), p->palette_addr, p->palette_size);
  if (regno >= 256 || regno >= p->palette_size / 4 || !palette)
    return 1;
  writel(((red >> 8) & 0xff) << 24 | ((green >> 8) & 0xff) << 16 | ((blue >> 8) & 0xff) << 8 |
             ((transp >> 8) & 0xff),
         palette + 4 * regno);
  return 0;
}

static int dspfb_getcolreg(u_int regno, u_int *red, u_int *green, u_int *blue, u_int *transp,
                           struct fb_info *info)
{
  struct dspfb_plane *p = plane_of(info);
  u8 *palette = dspbus_window_addr(shmem(), p->palette_addr, p->palette_size);
  u32 v;
  if (regno >= 256 || regno >= p->palette_size / 4 || !palette)
    return 1;
  v = readl(palette + 4 * regno);
  *red = ((v >> 24) & 0xff) * 0x101;
  *green = ((v >> 16) & 0xff) * 0x101;
  *blue = ((v >> 8) & 0xff) * 0x101;
  *transp = (v & 0xff) * 0x101;
  return 0;
}

static int dspfb_get_cmap(struct fb_cmap *cmap, int kspc, int con, struct fb_info *info)
{
  (void)con;
  return fb_get_cmap(cmap, kspc, dspfb_getcolreg, info);
}

static int dspfb_set_cmap(struct fb_cmap *cmap, int kspc, int con, struct fb_info *info)
{
  struct dspfb_plane *p = plane_of(info);
  int r;
  (void)con;
  if (p->disp.cmap.len == 0) {
    r = fb_alloc_cmap(&p->disp.cmap, 256, 1);
    if (r) {
      printk("dspfb:   ERROR: (%d) allocating cmap\n", r);
      return r;
    }
  }
  return fb_set_cmap(cmap, kspc, dspfb_setcolreg, info);
}

static int dspfb_pan_display(struct fb_var_screeninfo *var, int con, struct fb_info *info)
{
  struct dspfb_plane *p = plane_of(info);
  (void)con;
  if (!offsets_inside(&p->var, var->xoffset, var->yoffset, var->vmode & FB_VMODE_YWRAP))
    return -EINVAL;
  p->var.xoffset = var->xoffset;
  p->var.yoffset = var->yoffset;
  if (var->vmode & FB_VMODE_YWRAP)
    p->var.vmode |= FB_VMODE_YWRAP;
  else
    p->var.vmode &= ~FB_VMODE_YWRAP;
  return 0;
}

/* The int at `arg` is sent with `code`; when `report` is not negative, the state field at that
 * byte replaces it first. */
static int value_command(struct dspfb_plane *p, unsigned long arg, int code, int report)
{
  int v;
  if (get_user(v, (int *)arg))
    return -EFAULT;
  if (report >= 0 && put_user(state16(p, report), (int *)arg))
    return -EFAULT;
  return send(p->index, code, v, 0, 0, 0);
}

static int dspfb_ioctl(struct inode *inode, struct file *file, unsigned int cmd,
                       unsigned long arg, int con, struct fb_info *info)
{
  struct dspfb_plane *p = plane_of(info);
  int v[5];
  int r;
  (void)inode;
  (void)file;
  (void)con;
  switch (cmd) {
  case DSPFB_IOCCMD1:
    return value_command(p, arg, CMD_DEFINE, -1);
  case DSPFB_IOCCMD2:
    return value_command(p, arg, CMD_ENABLE, ST_ENABLE);
  case DSPFB_IOCCMD3:
    return value_command(p, arg, CMD_MODE32, ST_MODE32);
  case DSPFB_IOCCMD4:
    return dspbusFbCommand(plane_block(p->index), CMD_4, 0);
  case DSPFB_IOCCMD6: {
    int prev[2];
    if (copy_from_user(v, (void *)arg, 2 * sizeof(int)))
      return -EINVAL;
    prev[0] = state16(p, ST_X);
    prev[1] = state16(p, ST_Y);
    if (copy_to_user((void *)arg, prev, sizeof(prev)))
      return -EINVAL;
    return send(p->index, CMD_POSITION, v[0], v[1], 0, 0);
  }
  case DSPFB_IOCCMD7:
    if (get_user(v[0], (int *)arg))
      return -EFAULT;
    if (put_user(state16(p, ST_KEY), (int *)arg))
      return -EFAULT;
    return send(p->index, CMD_KEY, v[0], 0, 0, 0);
  case DSPFB_IOCCMD8:
    return dspbusFbCommand(plane_block(p->index), CMD_8, 0);
  case DSPFB_IOCCMD11:
    if (get_user(v[0], (int *)arg))
      return -EFAULT;
    r = send(p->index, CMD_11, v[0], 0, 0, 0);
    if (put_user(v[0], (int *)arg))
      return -EFAULT;
    return r;
  case DSPFB_IOCCMD10:
    return value_command(p, arg, CMD_SYSTEM, -1);
  case DSPFB_IOCCMD12:
    return value_command(p, arg, CMD_12, -1);
  case DSPFB_IOCCMD13:
    if (copy_from_user(v, (void *)arg, sizeof(v)))
      return -EFAULT;
    return send(p->index, CMD_13, v[0], (int)((u32)v[1] << 16 | ((u32)v[2] & 0xFFFF)),
                (int)((u32)v[3] << 16 | ((u32)v[4] & 0xFFFF)), 0);
  case DSPFB_IOCCMD14:
    if (get_user(v[0], (int *)arg))
      return -EFAULT;
    return send(p->index, CMD_14, v[0], 0, 0, 0);
  default:
    return 0;
  }
}

/* Maps the plane's pixel memory, uncached; only that memory (in whole pages, as the framebuffer
 * core counts it): never the other plane's pixels or what else lies in the DSP's window. */
static int dspfb_mmap(struct fb_info *info, struct file *file, struct vm_area_struct *vma)
{
  struct dspfb_plane *p = plane_of(info);
  unsigned long pages = (p->available + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned long want = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
  unsigned long phys;
  (void)file;
  if (vma->vm_pgoff > pages || want > pages - vma->vm_pgoff) {
    printk("dspfb:   ERROR: mapping beyond the plane's memory (%lu bytes)\n", p->available);
    return -EINVAL;
  }
  phys = dspbusPciDm642BaseMem() + (vma->vm_pgoff << PAGE_SHIFT) +
         (p->pixel_addr - DSPBUS_SDRAM_BASE);
  vma->vm_flags |= VM_RESERVED | VM_IO;
  pgprot_val(vma->vm_page_prot) = (pgprot_val(vma->vm_page_prot) & ~_CACHE_MASK) | _CACHE_UNCACHED;
  if (remap_page_range(vma->vm_start, phys, vma->vm_end - vma->vm_start, vma->vm_page_prot)) {
    printk("Failed remap_page_range\n");
    return -EAGAIN;
  }
  return 0;
}

static int dspfb_switch_con(int con, struct fb_info *info)
{
  plane_of(info)->currcon = con;
  return 0;
}

static int dspfb_updatevar(int con, struct fb_info *info)
{
  (void)con;
  (void)info;
  return 0;
}

static void dspfb_blank(int blank, struct fb_info *info)
{
  (void)blank;
  (void)info;
}

static struct fb_ops dspfb_ops = {
    .owner = THIS_MODULE,
    .fb_get_fix = dspfb_get_fix,
    .fb_get_var = dspfb_get_var,
    .fb_set_var = dspfb_set_var,
    .fb_get_cmap = dspfb_get_cmap,
    .fb_set_cmap = dspfb_set_cmap,
    .fb_pan_display = dspfb_pan_display,
    .fb_ioctl = dspfb_ioctl,
    .fb_mmap = dspfb_mmap,
};

static void release_planes(void)
{
  int i;
  for (i = 0; i < NPLANES; i++) {
    if (planes[i].registered)
      unregister_framebuffer(&planes[i].info);
    planes[i].registered = 0;
    fb_alloc_cmap(&planes[i].disp.cmap, 0, 0);
  }
}

static int __init dspfb_init(void)
{
  int i, r;
  memset(planes, 0, sizeof(planes));
  r = dspfb_fbcommands_init();
  if (r)
    return r;
  dspbusFbInitCallback(dspfb_fbcommands_init);
  for (i = 0; i < NPLANES; i++) {
    struct dspfb_plane *p = &planes[i];
    struct fb_var_screeninfo var;
    int w = state16(p, ST_WIDTH), h = state16(p, ST_HEIGHT), d = state16(p, ST_DEPTH);
    printk("dspfb: Initializing framebuffer %d (of %d)...\n", i, NPLANES);
    printk("dspfb:   DSP addr: 0x%x\n", p->pixel_addr);
    printk("dspfb:   DSP reported size: %dx%dx%d\n", w, h, d);
    p->index = i;
    p->currcon = -1;
    p->info.par = p;
    p->info.fbops = &dspfb_ops;
    p->info.disp = &p->disp;
    p->info.flags = FBINFO_FLAG_DEFAULT;
    p->info.switch_con = dspfb_switch_con;
    p->info.updatevar = dspfb_updatevar;
    p->info.blank = dspfb_blank;
    p->info.screen_base = (char *)dspbus_window_addr(shmem(), p->pixel_addr, p->available);
    snprintf(p->info.modename, sizeof(p->info.modename), "%s [%dx%d@%d]", "ox/TI FB", w, h, d);
    strcpy(p->info.fontname, "VGA8x16");

    memset(&var, 0, sizeof(var));
    var.xres = var.xres_virtual = w;
    var.yres = var.yres_virtual = h;
    var.bits_per_pixel = d;
    var.activate = FB_ACTIVATE_NOW;
    var.vmode = FB_VMODE_NONINTERLACED;
    var.height = var.width = -1;
    r = dspfb_set_var(&var, -1, &p->info);
    if (r == 0)
      r = register_framebuffer(&p->info) ? -EINVAL : 0;
    if (r) {
      dspbusFbInitCallback(0);
      release_planes();
      return -EINVAL;
    }
    p->registered = 1;
    dspfb_get_fix(&p->info.fix, -1, &p->info);
    p->info.var = p->var;
  }
  return 0;
}

static void __exit dspfb_exit(void)
{
  /* A later start of the DSP must not call into a module that is gone. */
  dspbusFbInitCallback(0);
  release_planes();
}

module_init(dspfb_init);
module_exit(dspfb_exit);
EXPORT_SYMBOL(dspfb_set_var);
