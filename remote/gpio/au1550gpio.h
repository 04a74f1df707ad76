/* libau1550gpio: the Au1550's general-purpose I/O lines through its registers in "/dev/mem".
 * Bank 1: separate set and clear registers; bank 2: one output register whose upper 16 bits
 * select the lines to change. Every call maps the register block, makes its one access, unmaps
 * and closes. Results: 0 on success, 1 on failure (device or mapping unavailable, mask out of
 * range). */
#ifndef VELA_AU1550GPIO_H
#define VELA_AU1550GPIO_H

#ifdef __cplusplus
extern "C" {
#endif

int au1550gpio_set(unsigned int mask);
int au1550gpio_clr(unsigned int mask);
int au1550gpio_rd(unsigned int *out);
/* Reads the tristate/configuration register; `out` may be null (the access still happens). */
int au1550gpio_getconfig(unsigned int *out);

/* Bank 2 has 16 lines: a mask above 0xffff fails without touching the hardware. */
int au1550gpio2_set(unsigned int mask);
int au1550gpio2_clr(unsigned int mask);
int au1550gpio2_rd(unsigned int *out);

#ifdef __cplusplus
}
#endif

#endif
