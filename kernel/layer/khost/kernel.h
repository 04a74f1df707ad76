/* The kernel interfaces the box's modules use, with their Linux 2.4 names, as provided by the
 * user-space kernel layer (libkhost). Module sources include the usual <linux/...> and <asm/...>
 * headers, which all lead here; nothing of the C library is visible to them. */
#ifndef KHOST_KERNEL_H
#define KHOST_KERNEL_H

#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- types */
typedef __UINT8_TYPE__ u8;
typedef __UINT16_TYPE__ u16;
typedef __UINT32_TYPE__ u32;
typedef __UINT64_TYPE__ u64;
typedef __INT8_TYPE__ s8;
typedef __INT16_TYPE__ s16;
typedef __INT32_TYPE__ s32;
typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef s32 __s32;
typedef unsigned int u_int;
typedef unsigned long u_long;
typedef unsigned short u_short;
typedef long kernel_off_t;
typedef __INT64_TYPE__ loff_t;
typedef unsigned short kdev_t;
typedef int kernel_pid_t;

/* ---- errors: the numbers of the box's MIPS kernel, which differ from other machines' from 35 up
 * (the kernel layer's own source uses the host's errno.h instead). Host code that compares a
 * module's result with its own errno names translates it first (khost_errno_to_host). */
#ifndef KHOST_HOST_ERRNO
#define EPERM 1
#define ENOENT 2
#define EIO 5
#define ENXIO 6
#define EAGAIN 11
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define ENODEV 19
#define EINVAL 22
#define ENOSPC 28
#define EXFULL 52
#define EBADRQC 54
#define ENODATA 61
#define ETIMEDOUT 145
/* Kernel-internal: never reaches user space. */
#define ERESTARTSYS 512
#endif

/* ---- log */
#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- the few library routines a module may call (C++ sees the standard declarations) */
#ifndef __cplusplus
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
char *strcpy(char *dst, const char *src);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#endif

#define GFP_KERNEL 0x1f0
#define GFP_ATOMIC 0x20
void *kmalloc(size_t size, int flags);
void kfree(const void *p);

/* ---- modules */
struct module {
  const char *name;
  int uc; /* use count */
};
/* Module parameter descriptor, found by the loader under "__module_parm_<name>" as insmod finds
 * the variable; types "i", "N-Mi" (int arrays) and "s" (string). */
struct khost_modparm {
  const char *name;
  const char *type;
  void *var;
  size_t size;
};
#define THIS_MODULE (&__this_module)
extern struct module __this_module;
#define MOD_INC_USE_COUNT (__this_module.uc++)
#define MOD_DEC_USE_COUNT (__this_module.uc--)
#define MOD_IN_USE (__this_module.uc != 0)
#define GET_USE_COUNT(m) ((m)->uc)
#define MODULE_PARM(var, type) \
  const struct khost_modparm __module_parm_##var = {#var, type, &(var), sizeof(var)}
#define MODULE_PARM_DESC(var, desc) \
  const char __module_parm_desc_##var[] = desc
#define MODULE_DESCRIPTION(d) const char __module_description[] = d
#define MODULE_AUTHOR(a) const char __module_author[] = a
#define MODULE_LICENSE(l) const char __module_license[] = l
/* Symbols are exported from a module's shared object as they are. */
#define EXPORT_SYMBOL(sym) extern __typeof__(sym) sym
#define EXPORT_NO_SYMBOLS
#define __init
#define __exit
#define __initdata
#define module_init(fn) int init_module(void) __attribute__((alias(#fn)))
#define module_exit(fn) void cleanup_module(void) __attribute__((alias(#fn)))

/* ---- processes and scheduling */
struct task_struct {
  kernel_pid_t pid;
  char comm[16];
};
struct task_struct *khost_current(void);
#define current (khost_current())
void schedule(void);
/* Waits until no interrupt handler is running (one that started before the call ends). */
void synchronize_irq(void);
int signal_pending(struct task_struct *task);

/* ---- barriers and I/O on mapped memory */
#define mb() __sync_synchronize()
#define rmb() __sync_synchronize()
#define wmb() __sync_synchronize()
#define barrier() __asm__ __volatile__("" ::: "memory")
#define readl(addr) (*(volatile u32 *)(addr))
#define readw(addr) (*(volatile u16 *)(addr))
#define readb(addr) (*(volatile u8 *)(addr))
#define writel(v, addr) (*(volatile u32 *)(addr) = (u32)(v))
#define writew(v, addr) (*(volatile u16 *)(addr) = (u16)(v))
#define writeb(v, addr) (*(volatile u8 *)(addr) = (u8)(v))

/* ---- MIPS coprocessor 0: the Count register ticks at half the CPU clock */
#define CP0_COUNT 9
u32 khost_read_c0_count(void);
#define read_32bit_cp0_register(reg) ((reg) == CP0_COUNT ? khost_read_c0_count() : 0u)

/* ---- user memory: addresses of the calling process, checked, never dereferenced */
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
#define get_user(x, ptr)                                                            \
  ({                                                                                \
    __typeof__(*(ptr)) __gu_v;                                                      \
    int __gu_r = copy_from_user(&__gu_v, (ptr), sizeof(__gu_v)) ? -EFAULT : 0;      \
    (x) = __gu_r ? (__typeof__(*(ptr)))0 : __gu_v;                                  \
    __gu_r;                                                                         \
  })
#define put_user(x, ptr)                                                            \
  ({                                                                                \
    __typeof__(*(ptr)) __pu_v = (x);                                                \
    copy_to_user((ptr), &__pu_v, sizeof(__pu_v)) ? -EFAULT : 0;                     \
  })

/* ---- wait queues */
/* A queue is a generation count: each wake-up advances it and wakes whoever waits on it. */
typedef struct {
  unsigned long generation;
} wait_queue_head_t;
void init_waitqueue_head(wait_queue_head_t *q);
void interruptible_sleep_on(wait_queue_head_t *q);
void sleep_on(wait_queue_head_t *q);
void wake_up_interruptible(wait_queue_head_t *q);
void wake_up(wait_queue_head_t *q);
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = {0}

/* ---- files and character devices */
struct inode {
  kdev_t i_rdev;
};
#define MINORBITS 8
#define MINOR(dev) ((unsigned int)((dev) & 0xff))
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
struct file_operations;
struct file {
  struct file_operations *f_op;
  unsigned int f_flags;
  loff_t f_pos;
  void *private_data;
};
typedef struct {
  unsigned long pgprot;
} pgprot_t;
#define pgprot_val(x) ((x).pgprot)
#define _CACHE_MASK (7 << 9)
#define _CACHE_UNCACHED (2 << 9)
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define VM_IO 0x00004000
#define VM_RESERVED 0x00080000
struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
  pgprot_t vm_page_prot;
  unsigned long vm_flags;
  unsigned long vm_pgoff;
  struct file *vm_file;
};
int remap_page_range(unsigned long from, unsigned long phys_addr, unsigned long size,
                     pgprot_t prot);
struct poll_table_struct;
struct file_operations {
  struct module *owner;
  loff_t (*llseek)(struct file *, loff_t, int);
  long (*read)(struct file *, char *, size_t, loff_t *);
  long (*write)(struct file *, const char *, size_t, loff_t *);
  int (*readdir)(struct file *, void *, void *);
  unsigned int (*poll)(struct file *, struct poll_table_struct *);
  int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
  int (*mmap)(struct file *, struct vm_area_struct *);
  int (*open)(struct inode *, struct file *);
  int (*flush)(struct file *);
  int (*release)(struct inode *, struct file *);
};

/* ---- miscellaneous devices (major 10) */
#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255
struct miscdevice {
  int minor;
  const char *name;
  struct file_operations *fops;
  struct miscdevice *next, *prev;
};
int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);

/* ---- proc entries */
typedef int(read_proc_t)(char *page, char **start, kernel_off_t off, int count, int *eof,
                         void *data);
struct proc_dir_entry {
  const char *name;
  unsigned short mode;
  read_proc_t *read_proc;
  void *data;
};
struct proc_dir_entry *create_proc_read_entry(const char *name, unsigned short mode,
                                              struct proc_dir_entry *base,
                                              read_proc_t *read_proc, void *data);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

#ifdef __cplusplus
}
#endif

/* Each module defines its own module record, as insmod would provide it; a source file that is
 * not the module's main one defines __NO_VERSION__ before including <linux/module.h>. */
#endif
