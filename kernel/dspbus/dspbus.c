/*
 * dspbus: link between the MIPS host and the DM642 DSP.
 *
 * Owns the DSP's shared memory window behind the DM642 PCI host driver, checks at load time that
 * a compatible DSP image runs, offers one character device per media flow (video0, video1,
 * audio0, audio1) through which user space loads and starts DSP code, maps the flows' buffers
 * and exchanges mailbox commands with the DSP, and hands the DSP's interrupt on to the handlers
 * other modules register per flow.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/sched.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <asm/uaccess.h>
#include <asm/io.h>
#include <asm/system.h>
#include <asm/pgtable.h>
#include <dm642pci.h>

#include "dspbus.h"

MODULE_DESCRIPTION("dspbus layer driver.");
MODULE_LICENSE("GPL");

#define PFX " >> DSPBUS: "
/* Every message is gated by the module's debug level; failures print from level 0. */
#define trace(level, fmt, ...)                   \
  do {                                           \
    if (debug >= (level))                        \
      printk(PFX fmt, ##__VA_ARGS__);\
  } while (0)

/* Words of a flow (and framebuffer) command block. */
#define BLK_REQ 0
/* The DSP raises this count to match BLK_REQ once it has handled a request; mailbox_run waits for
   that. */
#define BLK_ACK 1
/* Command words fill BLK_CMD to BLK_CMD + 4, that is words 2 to 6, just below BLK_STATUS at word
   7. */
#define BLK_CMD 2
#define BLK_STATUS 7
/* A counter the host increments in DSPBUS_IOCNEWFLOWDATA before interrupting the DSP. */
#define BLK_NOTIFY 8
/* Flow state word: a value of 21 or more makes DSPBUS_IOCNEWFLOWDATA answer -ENODATA. */
#define BLK_STATE 11
/* Zero turns the new-data notification off. */
#define BLK_THRESHOLD 12
/* BLK_START, BLK_SECOND and BLK_END hold DSP addresses in the flow's region; only their
   differences are handed to user space. */
#define BLK_START 15
#define BLK_SECOND 16
#define BLK_END 21
/* Byte offset, from the DSP address held in BLK_END, of the flow's interrupt pending word. */
#define IRQ_PENDING_OFFSET 20
/* Bytes counted past BLK_END when DSPBUS_IOCGETMEMSIZE reports the region's size. */
#define REGION_TAIL 72

/* Bound on schedule() calls while waiting for an acknowledgement, after which the mailbox gives
   -ETIMEDOUT. */
#define MAILBOX_YIELDS 500000
#define PAGE_WORDS 0x100000u /* words in one 4 MB page of the PCI window */
/* The page that shows DSPBUS_SDRAM_BASE; it is set at load and after every code load, so shmem()
   addresses the flow blocks again. */
#define HOME_PAGE (DSPBUS_SDRAM_BASE >> 22)

/* Also set by DSPBUS_IOCSETDEBUGLEVEL, which refuses negative levels. */
static int debug = 0;
MODULE_PARM(debug, "i");
MODULE_PARM_DESC(debug, "debug level");

/* Read from the DSP image's header at load and reported by DSPBUS_IOCGETVERSION. */
static int dsp_major;
static int dsp_minor;
/* Run by dspbus_StartDSP after the start interrupt, when set. */
static int (*fb_init_callback)(void);

struct isr_entry {
  dspbusIsr fn;
  void *arg;
};
/* Three handler slots per flow, one per 4-bit field of its pending word; dspbusRegisterVsyncIsr
   fills only slot 0 of flows 0 and 1. */
static struct isr_entry isr_table[DSPBUS_NFLOWS][3];
/* Last pending word seen per flow, so the interrupt acts only on fields that changed; zeroed at
   load. */
static u32 prev_pending[DSPBUS_NFLOWS];

/* One misc device per flow; dspbus_init derives channel and type from the index: 0 video0, 1
   video1, 2 audio0, 3 audio1. */
struct flow_dev {
  struct miscdevice misc;
  char name[8];
  int channel;
  int type; /* 0 video, 1 audio */
};
static struct flow_dev flows[DSPBUS_NFLOWS];
static const char *const type_names[] = {"Video Flow", "Audio Flow"};

static drvPciDm642_dev_t *board(void) { return drvPciDm642_dev; }

static u8 *shmem(void) { return (u8 *)board()->virtMem; }

unsigned long dspbusPciDm642BaseMem(void) { return board()->pciBaseMem; }
unsigned long dspbusPciDm642VirtMem(void) { return (unsigned long)board()->virtMem; }

/* Block of a flow: index channel + 2 for audio. */
static volatile u32 *flow_block(int index)
{
  /* Example: audio channel 1 is index 3, so its block starts at DSPBUS_FLOW_OFFSET + 3 *
     DSPBUS_FLOW_SIZE. */
  return (volatile u32 *)(shmem() + DSPBUS_FLOW_OFFSET + index * DSPBUS_FLOW_SIZE);
}

/* Inverse of dspbus_init's i % 2 and i / 2. */
static int flow_index(const struct flow_dev *f) { return f->channel + (f->type ? 2 : 0); }


/* The mailbox's results are the box kernel's error numbers, which the DSP software's users know
 * by number: status 1 -14, status 2 -54, status 3 -12, no acknowledgement -145, a flow past its
 * data -61. (On the box's MIPS kernel 54 is EBADRQC; EXFULL, another number there, is not it.) */
_Static_assert(EFAULT == 14 && EBADRQC == 54 && ENOMEM == 12, "mailbox status numbers");
_Static_assert(ETIMEDOUT == 145 && ENODATA == 61, "mailbox time-out and flow state numbers");

/* Status 0 and any value above 3 count as success. */
static int map_status(u32 status)
{
  switch (status) {
  case 1:
    return -EFAULT;
  case 2:
    return -EBADRQC;
  case 3:
    return -ENOMEM;
  default:
    return 0;
  }
}

/* Counts the request, interrupts the DSP and yields until it acknowledges. */
static int mailbox_run(volatile u32 *blk)
{
  long spins = 0;
  /* Each request raises the count by one, putting it one ahead of BLK_ACK until the DSP answers. */
  blk[BLK_REQ] = blk[BLK_REQ] + 1;
  /* The command words and count must reach memory before the interrupt, or the DSP could read an
     incomplete request. */
  mb();
  dm642pci_sendHostToDspInterrupt(board());
  while (blk[BLK_ACK] < blk[BLK_REQ]) {
    if (++spins > MAILBOX_YIELDS)
      return -ETIMEDOUT;
    schedule();
  }
  /* Orders the status read after the acknowledgement was seen. */
  rmb();
  return map_status(blk[BLK_STATUS]);
}

/* The ioctl returns the result unchanged: 0, -EFAULT, -EBADRQC, -ENOMEM or -ETIMEDOUT; `words`
   must hold five entries. */
int dspbusFlowCommand(void *block, const u32 *words)
{
  volatile u32 *blk = (volatile u32 *)block;
  int i;
  for (i = 0; i < 5; i++)
    blk[BLK_CMD + i] = words[i];
  return mailbox_run(blk);
}

/* With null `params` the four parameter words keep whatever the previous command left. */
int dspbusFbCommand(void *block, int code, const int *params)
{
  volatile u32 *blk = (volatile u32 *)block;
  int i;
  blk[BLK_CMD] = (u32)code;
  if (params)
    for (i = 0; i < 4; i++)
      blk[BLK_CMD + 1 + i] = (u32)params[i];
  return mailbox_run(blk);
}

void dspbusFbInitCallback(int (*fn)(void)) { fb_init_callback = fn; }

/* Returns -2 for a channel other than 0 or 1 and -1 when the slot is taken; `arg` is stored before
   `fn`, so an interrupt that sees the handler also sees its argument. */
int dspbusRegisterVsyncIsr(int channel, dspbusIsr fn, void *arg)
{
  if (channel >= 2 || channel < 0)
    return -2;
  if (isr_table[channel][0].fn)
    return -1;
  isr_table[channel][0].arg = arg;
  wmb();
  isr_table[channel][0].fn = fn;
  mb();
  return 0;
}

/* A channel out of range is ignored. */
void dspbusUnregisterVsyncIsr(int channel)
{
  if (channel < 0 || channel >= 2)
    return;
  isr_table[channel][0].fn = 0;
  isr_table[channel][0].arg = 0;
  mb();
  /* The handler may belong to a module about to go: let a call in progress end. */
  synchronize_irq();
}

/* The DSP's interrupt: for each flow, each 4-bit field of its pending word that changed since
 * the last interrupt calls the handler registered for that field. */
static void dspbus_irq(void *ctx)
{
  int flow, field;
  (void)ctx;
  for (flow = 0; flow < DSPBUS_NFLOWS; flow++) {
    /* Turns the DSP address in BLK_END into a host pointer covering the pending word; when it
       yields null the flow is skipped and prev_pending keeps its value. */
    u8 *irq = dspbus_window_addr(shmem(), flow_block(flow)[BLK_END], IRQ_PENDING_OFFSET + 4);
    u32 pending, changed;
    if (!irq)
      continue;
    pending = readl(irq + IRQ_PENDING_OFFSET);
    /* Example: previous 0x010, now 0x011 gives 0x001, so only field 0's handler runs. */
    changed = pending ^ prev_pending[flow];
    for (field = 0; field < 3; field++) {
      dspbusIsr fn = isr_table[flow][field].fn;
      /* Field f covers bits 4f to 4f+3; a change without a handler is still absorbed into
         prev_pending. */
      if (!(changed & (0xFu << (4 * field))) || !fn)
        continue;
      /* Field 0 handlers receive the shared memory and the flow index; the others receive null and
         -1. */
      if (field == 0)
        fn(isr_table[flow][field].arg, shmem(), flow);
      else
        fn(isr_table[flow][field].arg, 0, -1);
    }
    /* Stored every time, so each change is reported once. */
    prev_pending[flow] = pending;
  }
}

/* Warm-resets the DSP, then writes the EMIF table in its listed order, not in index order, so
   SDCTL goes last. */
void dspbus_InitDSP(void)
{
  static const struct {
    const char *name;
    long index;
    u32 value;
  } emif[] = {
      {"DM642PCI_EMIF_GBLCTL", 0, 0x00000020},  {"DM642PCI_EMIF_CECTL0", 2, 0xFFFFFFD3},
      {"DM642PCI_EMIF_CECTL1", 1, 0x00000000},  {"DM642PCI_EMIF_CECTL2", 4, 0x00000000},
      {"DM642PCI_EMIF_CECTL3", 5, 0x00000000},  {"DM642PCI_EMIF_SDTIM", 7, 0x00000928},
      {"DM642PCI_EMIF_SDEXT", 8, 0x0005052D},   {"DM642PCI_EMIF_CESEC0", 18, 0x00000000},
      {"DM642PCI_EMIF_CESEC1", 17, 0x00000000}, {"DM642PCI_EMIF_CESEC2", 20, 0x00000002},
      {"DM642PCI_EMIF_CESEC3", 21, 0x00000073}, {"DM642PCI_EMIF_SDCTL", 6, 0x47228000},
  };
  unsigned i;
  dm642pci_warmReset(board());
  for (i = 0; i < sizeof(emif) / sizeof(emif[0]); i++) {
    /* Each index counts words from DSPBUS_EMIF_BASE: SDTIM, index 7, is written at base + 28. */
    dm642pci_writeReg(board(), DSPBUS_EMIF_BASE + 4 * emif[i].index, emif[i].value);
    if (debug >= 0)
      printk("%s\t%02ld\t0x%08lx\n", emif[i].name, emif[i].index, (unsigned long)emif[i].value);
  }
}

/* Chooses which page of DSP address space the window shows; page p begins at p << 22. */
static void set_page(u32 page)
{
  trace(1, " >> >> >> set basepage = 0x%lx, base = 0x%lx\n", (unsigned long)page,
           (unsigned long)page << 22);
  dm642pci_writeReg(board(), DSPBUS_PAGE_REG, page);
}

/* Writes `n` words at `dspaddr` through the paged window and reads each back. */
static void load_words(u32 dspaddr, const u32 *words, u32 n)
{
  u32 i;
  for (i = 0; i < n; i++) {
    /* Only the address within the window is used, so the caller must already have set the page for
       `dspaddr`. */
    u32 off = dspaddr & (DSPBUS_WINDOW_SIZE - 1);
    u32 back;
    dm642pci_writeMem(board(), off, words[i]);
    back = readl(shmem() + off);
    /* A mismatch is only traced; the load goes on and its caller sees no error. */
    if (back != words[i]) {
      trace(0, "--------------------------------------------------\n");
      trace(0, "Verify error! Wrote 0x%x, read back 0x%x\n", words[i], back);
    }
    dspaddr += 4;
  }
}

/* Loads `size` bytes from `src` (a user address when `user`) to the DSP address; 0 or
 * -EFAULT when the user's buffer cannot be read. */
static int load_dsp(u32 dspaddr, const void *src, u32 size, int user)
{
  /* User data is copied 256 words, 1 KB, at a time. */
  u32 chunk[256];
  /* Trailing bytes beyond a multiple of 4 are not loaded: a size of 10 loads 2 words. */
  u32 left = size / 4;
  const u8 *from = (const u8 *)src;
  int result = 0;
  trace(0, " >> Loading to dsp 0x%08x, size 0x%08x\n", dspaddr, size);
  while (left > 0 && result == 0) {
    u32 page = dspaddr >> 22;
    /* Words left before the page ends: with a 4 MB window, an address 0x10 bytes below the page
       end leaves 4 words. */
    u32 in_page = PAGE_WORDS - ((dspaddr & (DSPBUS_WINDOW_SIZE - 1)) >> 2);
    /* A stretch never crosses a page, so one set_page per stretch is enough. */
    u32 stretch = left < in_page ? left : in_page;
    set_page(page);
    while (stretch > 0) {
      u32 n = stretch < 256 ? stretch : 256;
      if (user) {
        if (copy_from_user(chunk, from, n * 4)) {
          /* Leaves the stretch; the outer loop then stops on the nonzero result, and the home page
             is still restored. */
          result = -EFAULT;
          break;
        }
        load_words(dspaddr, chunk, n);
      } else {
        load_words(dspaddr, (const u32 *)from, n);
      }
      from += n * 4;
      dspaddr += n * 4;
      stretch -= n;
      left -= n;
    }
  }
  dm642pci_writeReg(board(), DSPBUS_PAGE_REG, HOME_PAGE);
  return result;
}

/* For kernel callers: `words` is kernel memory and no result is returned. */
void dspbus_LoadDSP(u32 dspaddr, const u32 *words, u32 size) { load_dsp(dspaddr, words, size, 0); }

/* Interrupts the DSP, then runs the framebuffer callback, whose result is ignored. */
void dspbus_StartDSP(void)
{
  trace(0, "DSP START!!\n");
  dm642pci_sendHostToDspInterrupt(board());
  trace(0, "Calling fbInit\n");
  if (fb_init_callback)
    fb_init_callback();
}

static struct flow_dev *flow_of_minor(int minor)
{
  int i;
  for (i = 0; i < DSPBUS_NFLOWS; i++)
    if (flows[i].misc.minor == minor)
      return &flows[i];
  return 0;
}

static int dspbus_open(struct inode *inode, struct file *file)
{
  struct flow_dev *f = flow_of_minor(MINOR(inode->i_rdev));
  if (!f) {
    trace(0, "open device file FAILED!\n");
    return -ENODEV;
  }
  /* ioctl and mmap find the flow through this pointer. */
  file->private_data = f;
  trace(2, "open, channel = %d, type = %s\n", f->channel, type_names[f->type]);
  return 0;
}

static int dspbus_release(struct inode *inode, struct file *file)
{
  struct flow_dev *f = flow_of_minor(MINOR(inode->i_rdev));
  (void)file;
  if (f)
    trace(2, "release, channel = %d, type = %s\n", f->channel, type_names[f->type]);
  return 0;
}

/* Traces the failing ioctl and step, always giving -EFAULT. */
static int fault(const char *ioctl, const char *call)
{
  trace(0, "ERROR!! Memory access violation in %s%s\n", ioctl, call);
  return -EFAULT;
}

static void trace_ioctl(int level, const char *name, const struct flow_dev *f)
{
  if (debug >= level)
    trace(0, "ioctl %s, channel = %d, type = %s\n", name, f->channel, type_names[f->type]);
}

/* Fetches the record of an indirect ioctl: `arg` points to the word holding its address. */
static int get_indirect(unsigned long arg, void *rec, unsigned long size, const char *name,
                        unsigned long *where)
{
  /* `arg` is the user address of a word holding the record's user address; `where` is kept so
     results can be written back there. */
  if (get_user(*where, (unsigned long *)arg))
    return fault(name, " (get_user call)");
  if (copy_from_user(rec, (const void *)*where, size))
    return fault(name, " (copy_from_user call)");
  return 0;
}

static int dspbus_ioctl(struct inode *inode, struct file *file, unsigned int cmd,
                        unsigned long arg)
{
  struct flow_dev *f = (struct flow_dev *)file->private_data;
  volatile u32 *blk;
  unsigned long where;
  int result = 0;
  (void)inode;
  /* Null when this file was never opened through dspbus_open. */
  if (!f)
    return -ENODEV;
  blk = flow_block(flow_index(f));

  switch (cmd) {
  case DSPBUS_IOCGETMEMSIZE: {
    /* Example: start 0x100 and end 0x500 give 0x400 + 72 = 1096 bytes. */
    int size = (int)(blk[BLK_END] - blk[BLK_START] + REGION_TAIL);
    trace_ioctl(2, "DSPBUS_IOCGETMEMSIZE", f);
    if (put_user(size, (int *)arg))
      return fault("DSPBUS_IOCGETMEMSIZE", "");
    break;
  }
  case DSPBUS_IOCFIXPOINTERS: {
    struct dspbus_fixpointers p;
    trace_ioctl(2, "DSPBUS_IOCFIXPOINTERS", f);
    if ((result = get_indirect(arg, &p, sizeof(p), "DSPBUS_IOCFIXPOINTERS", &where)))
      return result;
    /* `base` is the user's address of the region start; DSP offsets from BLK_START turn into user
       addresses: SECOND 0x800 past START gives base + 0x800. */
    p.second = p.base + (blk[BLK_SECOND] - blk[BLK_START]);
    p.end = p.base + (blk[BLK_END] - blk[BLK_START]);
    if (copy_to_user((void *)where, &p, sizeof(p)))
      return fault("DSPBUS_IOCFIXPOINTERS", " (copy_to_user call)");
    break;
  }
  case DSPBUS_IOCFLOWCOMMAND: {
    struct dspbus_command c;
    trace_ioctl(1, "DSPBUS_IOCFLOWCOMMAND", f);
    if ((result = get_indirect(arg, &c, sizeof(c), "DSPBUS_IOCFLOWCOMMAND", &where)))
      return result;
    result = dspbusFlowCommand((void *)blk, c.words);
    break;
  }
  case DSPBUS_IOCNEWFLOWDATA: {
    int n;
    u32 threshold;
    trace_ioctl(2, "DSPBUS_IOCNEWFLOWDATA", f);
    if (get_user(n, (int *)arg))
      return fault("DSPBUS_IOCNEWFLOWDATA", "");
    threshold = blk[BLK_THRESHOLD];
    /* Threshold 4096 and n 5000 bump BLK_NOTIFY and interrupt the DSP; a negative n never does. */
    if (threshold != 0 && n >= 0 && (u32)n >= threshold) {
      blk[BLK_NOTIFY] = blk[BLK_NOTIFY] + 1;
      mb();
      dm642pci_sendHostToDspInterrupt(board());
    }
    /* The flow state is reported whether or not the DSP was notified. */
    result = blk[BLK_STATE] < 21 ? 0 : -ENODATA;
    break;
  }
  case DSPBUS_IOCINTRDSP:
    trace_ioctl(1, "DSPBUS_IOCINTRDSP", f);
    /* Earlier stores must reach memory before the DSP is interrupted. */
    mb();
    dm642pci_sendHostToDspInterrupt(board());
    break;
  case DSPBUS_IOCWARMRESET:
    trace_ioctl(1, "DSPBUS_IOCWARMRESET", f);
    dm642pci_warmReset(board());
    break;
  case DSPBUS_IOCINITDSP:
    trace_ioctl(1, "DSPBUS_IOCINITDSP", f);
    dspbus_InitDSP();
    break;
  case DSPBUS_IOCLOADDSP: {
    struct dspbus_load l;
    trace_ioctl(1, "DSPBUS_IOCLOADDSP", f);
    if ((result = get_indirect(arg, &l, sizeof(l), "DSPBUS_IOCLOADDSP", &where)))
      return result;
    /* Any load failure is reported as a copy fault; words already written stay on the DSP. */
    if (load_dsp((u32)l.dspaddr, (const void *)l.buf, (u32)l.size, 1))
      return fault("DSPBUS_IOCLOADDSP", " (copy_from_user call)");
    break;
  }
  case DSPBUS_IOCSTARTDSP:
    trace_ioctl(1, "DSPBUS_IOCSTARTDSP", f);
    dspbus_StartDSP();
    break;
  case DSPBUS_IOCGETVERSION: {
    struct dspbus_version v;
    trace_ioctl(2, "DSPBUS_IOCGETVERSION", f);
    if (get_user(where, (unsigned long *)arg))
      return fault("DSPBUS_IOCGETVERSION", " (get_user call)");
    v.major = (unsigned long)dsp_major;
    v.minor = (unsigned long)dsp_minor;
    if (copy_to_user((void *)where, &v, sizeof(v)))
      return fault("DSPBUS_IOCGETVERSION", " (copy_to_user call)");
    break;
  }
  case DSPBUS_IOCSETDEBUGLEVEL: {
    int level;
    trace_ioctl(1, "DSPBUS_IOCSETDEBUGLEVEL", f);
    if (get_user(level, (int *)arg))
      return fault("DSPBUS_IOCSETDEBUGLEVEL", "");
    /* A negative level is refused with -EFAULT and the old level stays. */
    if (level < 0) {
      trace(0, "ioctl DSPBUS_IOCSETDEBUGLEVEL, ILLEGAL VALUE!!\n");
      return -EFAULT;
    }
    debug = level;
    break;
  }
  default:
    /* Every other command answers -EFAULT. */
    trace(0, "UNKNOWN IOCTL, channel = %d, type = %s\n", f->channel, type_names[f->type]);
    return -EFAULT;
  }
  trace(3, "ioctl done!\n");
  return result;
}

/* Maps the flow's buffer region, from its start plus the requested offset, uncached. */
static int dspbus_mmap(struct file *file, struct vm_area_struct *vma)
{
  struct flow_dev *f = (struct flow_dev *)file->private_data;
  volatile u32 *blk;
  unsigned long offset = vma->vm_pgoff << PAGE_SHIFT;
  unsigned long phys;
  if (!f)
    return -ENODEV;
  blk = flow_block(flow_index(f));
  /* Example: BLK_START at DSPBUS_SDRAM_BASE + 0x10000 and a page offset of 1 with 4 KB pages map
     from PCI base + 0x11000. */
  phys = dspbusPciDm642BaseMem() + offset + (blk[BLK_START] - DSPBUS_SDRAM_BASE);
  /* VM_IO marks the range as device memory, and VM_RESERVED keeps it from being swapped. */
  vma->vm_flags |= VM_RESERVED | VM_IO;
  /* Uncached, so the host and the DSP see each other's writes without cache flushes. */
  pgprot_val(vma->vm_page_prot) = (pgprot_val(vma->vm_page_prot) & ~_CACHE_MASK) | _CACHE_UNCACHED;
  if (remap_page_range(vma->vm_start, phys, vma->vm_end - vma->vm_start, vma->vm_page_prot)) {
    trace(0, "Failed remap_page_range\n");
    return -EAGAIN;
  }
  return 0;
}

static struct file_operations dspbus_fops = {
    .owner = THIS_MODULE,
    .ioctl = dspbus_ioctl,
    .mmap = dspbus_mmap,
    .open = dspbus_open,
    .release = dspbus_release,
};

/* Removes the first `count` devices and stops at the first failure, leaving the rest registered. */
static void deregister_flows(int count)
{
  int i, r;
  for (i = 0; i < count; i++) {
    r = misc_deregister(&flows[i].misc);
    if (r) {
      trace(0, "SHUTDOWN FAILED!! misc_deregister returned %d\n", r);
      return;
    }
    trace(0, "device file %s removed\n", flows[i].name);
  }
}

static int __init dspbus_init(void)
{
  u32 page, init_state;
  int i, r;
  trace(0, "Initializing...\n");
  for (i = 0; i < DSPBUS_NFLOWS; i++)
    prev_pending[i] = 0;
  if (!board()) {
    trace(0, "ERROR: no DM642 board found\n");
    return -ENODEV;
  }
  /* The home page must be set before shared memory is read, so offset 0 is the SDRAM base. */
  dm642pci_writeReg(board(), DSPBUS_PAGE_REG, HOME_PAGE);
  page = dm642pci_readReg(board(), DSPBUS_PAGE_REG);
  trace(0, "using DSP base address 0x%lx\n", (unsigned long)page);
  trace(0, "shmem points to 0x%lx\n", dspbusPciDm642VirtMem());

  /* The first word must equal DSPBUS_INIT_MAGIC, or loading fails with -ENOMEM. */
  init_state = readl(shmem());
  if (init_state != DSPBUS_INIT_MAGIC) {
    trace(0, "ERROR: DSP not initialized, init_state=0x%X\n", init_state);
    return -ENOMEM;
  }
  /* Two 16-bit fields at bytes 4 and 6; only major version 4 is accepted. */
  dsp_minor = readw(shmem() + 4);
  dsp_major = readw(shmem() + 6);
  if (dsp_major != 4) {
    trace(0, "ERROR: Incompatible DSP image, version=%d.%03d, expected=%d.xxx\n", dsp_major,
           dsp_minor, 4);
    return -ENOMEM;
  }
  trace(0, "Using DSP image version %d.%03d\n", dsp_major, dsp_minor);

  for (i = 0; i < DSPBUS_NFLOWS; i++) {
    struct flow_dev *f = &flows[i];
    f->channel = i % 2;
    f->type = i / 2;
    sprintf(f->name, f->type ? "audio%d" : "video%d", f->channel);
    f->misc.minor = MISC_DYNAMIC_MINOR;
    f->misc.name = f->name;
    f->misc.fops = &dspbus_fops;
    r = misc_register(&f->misc);
    if (r) {
      trace(0, "INITIALIZATION FAILED!! misc_register returned %d\n", r);
      deregister_flows(i);
      return r;
    }
    trace(0, "device file %s created\n", f->name);
  }
  /* The interrupt handler is installed last, after the devices exist; on failure all the devices
     are removed again. */
  if (dm642pci_registerIrqHandler(board(), dspbus_irq, 0)) {
    trace(0, "dm642pci_registerIrqHandler() failed!\n");
    deregister_flows(DSPBUS_NFLOWS);
    return -1;
  }
  trace(0, "Init completed!\n");
  return 0;
}

static void __exit dspbus_exit(void)
{
  trace(0, "Shutting down...\n");
  /* No interrupt may reach this module's handler once it is gone. */
  dm642pci_registerIrqHandler(board(), 0, 0);
  deregister_flows(DSPBUS_NFLOWS);
  trace(0, "Shutdown completed!\n");
}

module_init(dspbus_init);
module_exit(dspbus_exit);

/* The framebuffer and vsync users in other modules reach the DSP through these exports. */
EXPORT_SYMBOL(dspbusFbCommand);
EXPORT_SYMBOL(dspbusFbInitCallback);
EXPORT_SYMBOL(dspbusFlowCommand);
EXPORT_SYMBOL(dspbusRegisterVsyncIsr);
EXPORT_SYMBOL(dspbusUnregisterVsyncIsr);
EXPORT_SYMBOL(dspbusPciDm642BaseMem);
EXPORT_SYMBOL(dspbusPciDm642VirtMem);
EXPORT_SYMBOL(dspbus_InitDSP);
EXPORT_SYMBOL(dspbus_LoadDSP);
EXPORT_SYMBOL(dspbus_StartDSP);
