/*
 * vsync: lets user-space programs sleep until the next vertical sync of the video output.
 *
 * The DSP signals the sync through dspbus; while at least one process has the device open,
 * this module's handler is registered there. It counts the syncs, measures their spacing in
 * CP0 Count ticks and wakes every sleeper.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <asm/mipsregs.h>

#include "dspbus.h"
#include "vsync.h"

MODULE_DESCRIPTION("VSync synchronization driver");
MODULE_LICENSE("GPL");

static int vsync_debug = 0;
MODULE_PARM(vsync_debug, "i");
MODULE_PARM_DESC(vsync_debug, "trace every step when not 0");

#define trace(fmt, ...)                                \
  do {                                                 \
    if (vsync_debug)                                   \
      printk(KERN_INFO "vsync: " fmt, ##__VA_ARGS__);  \
  } while (0)

/* Passed to dspbus as the handler's argument when it is registered; vsync_isr ignores its
   argument. */
#define VSYNC_ISR_ARG ((void *)0x1234)
/* Size of the text vsync_read_proc formats; the returned length is clamped to one less than this. */
#define PROC_MAX 100

/* Written only by vsync_isr; vsync_read_proc and the trace in vsync_ioctl read it. */
static volatile u32 vsync_count;
static volatile u32 max_vsync;
static volatile u32 min_vsync;
/* Count value at the latest sync, used to measure the spacing to the next one. */
static volatile u32 last_vsync; /* 0: no sync yet */
static wait_queue_head_t vsync_wait;

/* Interrupt context: one sync. */
static void vsync_isr(void *arg, void *shmem, int flow)
{
  /* Count is read before anything else so the measured spacing is as close to the sync as
     possible. */
  u32 now = read_32bit_cp0_register(CP0_COUNT);
  (void)arg;
  (void)shmem;
  (void)flow;
  /* The first sync after loading only records its time, because there is no earlier sync to
     measure from. */
  if (last_vsync != 0) {
    /* Unsigned subtraction stays right when Count wraps: last 0xFFFFFF00 and now 0x100 give 0x200. */
    u32 interval = now - last_vsync;
    if (interval < min_vsync)
      min_vsync = interval;
    if (interval > max_vsync)
      max_vsync = interval;
  }
  vsync_count = vsync_count + 1;
  /* A Count of 0 would read as "no sync yet". */
  last_vsync = now ? now : 1;
  /* Wakes every process sleeping in vsync_ioctl, so each of them returns at the same sync. */
  wake_up_interruptible(&vsync_wait);
}

static int vsync_open(struct inode *inode, struct file *file)
{
  (void)inode;
  (void)file;
  trace("open (use count %d)\n", GET_USE_COUNT(THIS_MODULE));
  /* Only the first opener registers the handler. When that fails, -EBUSY is returned before the
     use count rises. */
  if (GET_USE_COUNT(THIS_MODULE) == 0) {
    if (dspbusRegisterVsyncIsr(0, vsync_isr, VSYNC_ISR_ARG) != 0) {
      printk(KERN_INFO "vsync: dspbus_register_vsync_isr() failed!\n");
      return -EBUSY;
    }
  }
  MOD_INC_USE_COUNT;
  return 0;
}

static int vsync_release(struct inode *inode, struct file *file)
{
  (void)inode;
  (void)file;
  /* The count is lowered first so that the last closer reads 0 and unregisters the handler. */
  MOD_DEC_USE_COUNT;
  trace("release (use count %d)\n", GET_USE_COUNT(THIS_MODULE));
  if (GET_USE_COUNT(THIS_MODULE) == 0)
    dspbusUnregisterVsyncIsr(0);
  return 0;
}

static int vsync_ioctl(struct inode *inode, struct file *file, unsigned int cmd,
                       unsigned long arg)
{
  (void)inode;
  (void)file;
  (void)arg;
  if (cmd != VSYNC_IOCWAIT) {
    trace("Unknown ioctl(0x%x)\n", cmd);
    return -EINVAL;
  }
  trace("waiting for sync %u\n", vsync_count + 1);
  /* Returns 0 whatever ended the sleep, whether that was a sync or a signal. */
  interruptible_sleep_on(&vsync_wait);
  return 0;
}

static int vsync_read_proc(char *page, char **start, kernel_off_t off, int count, int *eof,
                           void *data)
{
  int len;
  (void)start;
  (void)data;
  /* Everything is produced in one call, so any later offset reports end of file with no bytes. */
  if (off > 0) {
    *eof = 1;
    return 0;
  }
  len = snprintf(page, PROC_MAX, "vsync_count:  %d\nmax_vsync:    %d\nmin_vsync:    %d\n",
                 (int)vsync_count, (int)max_vsync, (int)min_vsync);
  /* snprintf returns the length it would have written, which can exceed what fits in PROC_MAX
     bytes. */
  if (len > PROC_MAX - 1)
    len = PROC_MAX - 1;
  if (len > count)
    len = count;
  *eof = 1;
  return len;
}

static struct file_operations vsync_fops = {
    .ioctl = vsync_ioctl,
    .open = vsync_open,
    .release = vsync_release,
};

static struct miscdevice vsync_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "vsync",
    .fops = &vsync_fops,
};

static int __init vsync_init(void)
{
  vsync_count = 0;
  max_vsync = 0;
  /* Starts at the largest u32 so the first interval lowers it. Until two syncs are seen, /proc
     shows it as -1 through the int cast. */
  min_vsync = 0xFFFFFFFFu;
  last_vsync = 0;
  init_waitqueue_head(&vsync_wait);
  if (misc_register(&vsync_dev)) {
    printk(KERN_INFO "vsync: Miscdevice Registration Failed\n");
    return -EBUSY;
  }
  if (!create_proc_read_entry("driver/vsync", 0, 0, vsync_read_proc, 0)) {
    printk(KERN_INFO "vsync: proc entry driver/vsync not created\n");
    /* Undoes the device registration so a failed load leaves nothing registered. */
    misc_deregister(&vsync_dev);
    return -ENOMEM;
  }
  trace("VSync synchronization driver loaded\n");
  return 0;
}

static void __exit vsync_exit(void)
{
  remove_proc_entry("driver/vsync", 0);
  misc_deregister(&vsync_dev);
  trace("CC driver successfully released\n");
}

module_init(vsync_init);
module_exit(vsync_exit);
