// remoted's entry point: the daemon reading the AVR receiver through liboxir.
#include "remoted.hpp"
#include "oxir.h"

int main(int argc, char **argv, char **envp) {
  remoted::receiver rx{};
  rx.open = [](const char *path) { return ir_open(path); };
  rx.close = [](int fd) { return ir_close(fd); };
  rx.setbaudrate = [](int fd, int rate) { return ir_setbaudrate(fd, rate); };
  rx.read = [](int fd, unsigned char *buf, int size) { return ir_read(fd, buf, size); };
  rx.source_set = [](const char *name) { return ir_source_set(name); };
  rx.leds_on = [] { ir_leds_on(); };
  rx.leds_off = [] { ir_leds_off(); };
  rx.leds_flash = [] { ir_leds_flash(); };
  return remoted::run(argc, argv, envp, rx);
}
