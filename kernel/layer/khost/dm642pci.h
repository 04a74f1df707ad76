/* The DM642 PCI host driver's interface, as the dspbus module uses it. The driver itself lies
 * outside the box's software (on a development host it is the simulated DM642). */
#ifndef DM642PCI_H
#define DM642PCI_H
#include <khost/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The board the driver found: PCI physical and kernel virtual base of the DSP memory window
 * (4 MB of DSP address space, the page chosen by the DSP page register). */
typedef struct drvPciDm642_dev {
  unsigned long pciBaseMem;
  void *virtMem;
  unsigned long memSize;
  void *priv;
} drvPciDm642_dev_t;

/* The board, or null when none was found. */
extern drvPciDm642_dev_t *drvPciDm642_dev;

/* Register access by DSP address. */
u32 dm642pci_readReg(drvPciDm642_dev_t *dev, u32 dspAddr);
void dm642pci_writeReg(drvPciDm642_dev_t *dev, u32 dspAddr, u32 value);
/* Writes one word into the memory window at `offset`. */
void dm642pci_writeMem(drvPciDm642_dev_t *dev, u32 offset, u32 value);
void dm642pci_warmReset(drvPciDm642_dev_t *dev);
void dm642pci_sendHostToDspInterrupt(drvPciDm642_dev_t *dev);
/* One DSP-to-host interrupt handler with its context; a null handler removes it. 0 or a
 * negative error number. */
int dm642pci_registerIrqHandler(drvPciDm642_dev_t *dev, void (*handler)(void *ctx), void *ctx);

#ifdef __cplusplus
}
#endif
#endif
