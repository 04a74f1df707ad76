/* dspbus: the link to the DM642 DSP. User-space ioctl interface of the flow devices
 * (/dev/video0, /dev/video1, /dev/audio0, /dev/audio1) and, for other modules, the exported
 * kernel functions. */
#ifndef DSPBUS_H
#define DSPBUS_H

/* Ioctl numbers (MIPS encoding, type 'z'). */
#define DSPBUS_IOCGETMEMSIZE 0x40047A00u
#define DSPBUS_IOCFIXPOINTERS 0x80047A01u
#define DSPBUS_IOCFLOWCOMMAND 0x80047A02u
#define DSPBUS_IOCNEWFLOWDATA 0x80047A03u
#define DSPBUS_IOCINTRDSP 0x20007A04u
#define DSPBUS_IOCWARMRESET 0x20007A05u
#define DSPBUS_IOCINITDSP 0x20007A06u
#define DSPBUS_IOCLOADDSP 0x80047A07u
#define DSPBUS_IOCSTARTDSP 0x20007A08u
#define DSPBUS_IOCGETVERSION 0x80047A09u
#define DSPBUS_IOCSETDEBUGLEVEL 0x80047A63u

/* The indirect ioctls take a pointer to a word holding the address of one of these records.
 * Each field is one machine word (32 bits on the box). */
struct dspbus_fixpointers {
  unsigned long base;   /* where the caller mapped the flow's region */
  unsigned long second; /* filled: the region's second pointer in the caller's mapping */
  unsigned long end;    /* filled: the region's end in the caller's mapping */
};
struct dspbus_command {
  unsigned int words[5]; /* command code and parameters, as the DSP reads them */
};
struct dspbus_load {
  unsigned long dspaddr; /* DSP address to load to */
  unsigned long size;    /* bytes, a multiple of 4 */
  unsigned long buf;     /* the caller's address of the data */
};
struct dspbus_version {
  unsigned long major;
  unsigned long minor;
};

/* Handler of a flow's interrupt field: its argument, the window base, the flow's index. */
typedef void (*dspbusIsr)(void *arg, void *shmem, int flow);

#ifdef __KERNEL__
/* Window layout shared with the DSP. */
#define DSPBUS_INIT_MAGIC 0xC0C1C2C3u
#define DSPBUS_SDRAM_BASE 0x80000000u
#define DSPBUS_FLOW_OFFSET 8
#define DSPBUS_FLOW_SIZE 88
#define DSPBUS_NFLOWS 4
#define DSPBUS_PAGE_REG 0x01C1FFF8u
#define DSPBUS_EMIF_BASE 0x01800000u
/* The PCI window onto DSP SDRAM: 4 MB from DSPBUS_SDRAM_BASE. */
#define DSPBUS_WINDOW_SIZE 0x400000u

/* Address in the window `window` of a DSP SDRAM address with `len` bytes behind it, or null: the
 * DSP writes these addresses, the host never follows one outside its window. */
static inline u8 *dspbus_window_addr(u8 *window, u32 dspaddr, u32 len)
{
  u32 off = dspaddr - DSPBUS_SDRAM_BASE;
  if (dspaddr < DSPBUS_SDRAM_BASE || off > DSPBUS_WINDOW_SIZE || len > DSPBUS_WINDOW_SIZE - off)
    return 0;
  return window + off;
}

/* Mailbox command on a framebuffer command block (window address); `params` (4 words) may be
 * null. 0 or a negative error number. */
int dspbusFbCommand(void *block, int code, const int *params);
/* The function STARTDSP calls after starting the DSP (null: none). */
void dspbusFbInitCallback(int (*fn)(void));
/* Mailbox command of five words on a flow block (window address). */
int dspbusFlowCommand(void *block, const u32 *words);
int dspbusRegisterVsyncIsr(int channel, dspbusIsr fn, void *arg);
void dspbusUnregisterVsyncIsr(int channel);
unsigned long dspbusPciDm642BaseMem(void);
unsigned long dspbusPciDm642VirtMem(void);
void dspbus_InitDSP(void);
void dspbus_LoadDSP(u32 dspaddr, const u32 *words, u32 size);
void dspbus_StartDSP(void);
#endif

#endif
