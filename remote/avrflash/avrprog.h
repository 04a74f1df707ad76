/* The AVR programming layer of avrflash: the AVR's serial (in-system) programming instructions
 * over the SPI device, with the AVR's reset line on GPIO bank 1 (mask 0x8000, cleared = held in
 * reset). Exported by the avrflash program. All functions work on the one SPI descriptor opened
 * by avr_init; the chip geometry found by avr_signature is kept until the program ends. */
#ifndef VELA_AVRPROG_H
#define VELA_AVRPROG_H

#ifdef __cplusplus
extern "C" {
#endif

/* One byte exchanged with the AVR: returns the byte clocked in (0 when the write fails). */
unsigned char spi_write_data(unsigned char byte);
/* Sleeps n x 10 microseconds. */
void sys_sleep(unsigned long n);

void avr_reset_on(void);
void avr_reset_off(void);
void reset_pulse(void);

/* Instructions; each answers with the byte clocked in with its fourth byte. */
int program_permit(void); /* 0 once the AVR echoes 0x53 (up to 10 tries), else -1 */
unsigned long read_signature(void); /* three bytes, the first in the high position */
void chip_erase(void);
unsigned char flash_read(unsigned long address);
void flash_load(unsigned long address, unsigned char byte);
void flash_write(unsigned long address);
unsigned char eeprom_read(unsigned long address);
void eeprom_write(unsigned long address, unsigned char byte);
void write_lock_bit(unsigned char bits);
unsigned char read_lock_bit(void);
void write_fuse_bit(unsigned int value); /* low byte: low fuse, high byte: high fuse */
unsigned int read_fuse_bit(void);
unsigned char read_calib_byte(void);

/* Opens the SPI device (a box path), sets mode and clock, enters programming mode and reads the
 * signature: the descriptor, or -1 (device or driver request failed), -2 (no programming
 * permit), -3 (a chip not supported). On failure the AVR is released from reset. */
int avr_init(const char *path);
int avr_open(void);
unsigned long avr_signature(void); /* the signature, or 0 for a chip not supported */
int avr_chip_erase(void);
int avr_flash_prg(const unsigned char *data, int words, int verify);
int avr_flash_rd(unsigned long address, unsigned char *buffer, int count);
int avr_fuses_prg(unsigned int value, int verify);
int avr_fuses_read(unsigned int *out);
int avr_lock_prg(unsigned char value, int verify);
int avr_lock_read(unsigned char *out);
unsigned char avr_calib_rd(void);
int avr_eeprom_wr(unsigned long address, const unsigned char *data, int count, int verify);
int avr_eeprom_rd(unsigned long address, unsigned char *buffer, int count);
void avr_close(void);
void avr_exit(void);

/* Geometry of the chip found by avr_signature (0 before). */
int avr_flash_size(void);

#ifdef __cplusplus
}
#endif

#endif
