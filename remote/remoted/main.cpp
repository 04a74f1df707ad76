// remoted's entry point: the daemon reading the AVR receiver through liboxir. Start-up, then
// the loop for ever; everything set up is released by its owner when start-up fails.
#include <signal.h>

#include "config.hpp"
#include "loop.hpp"
#include "oxir.h"
#include "rdtrace.hpp"
#include "startup.hpp"
#include "velapath.h"
#include "wardend_client.h"

namespace {

remoted::receiver oxir_receiver() {
  remoted::receiver rx{};
  rx.open = [](const char *path) { return ir_open(path); };
  rx.close = [](int fd) { return ir_close(fd); };
  rx.setbaudrate = [](int fd, int rate) { return ir_setbaudrate(fd, rate); };
  rx.read = [](int fd, unsigned char *buf, int size) { return ir_read(fd, buf, size); };
  rx.source_set = [](const char *name) { return ir_source_set(name); };
  rx.leds_on = [] { ir_leds_on(); };
  rx.leds_off = [] { ir_leds_off(); };
  rx.leds_flash = [] { ir_leds_flash(); };
  return rx;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  trace_init(argc, argv, envp);
  remoted::install_trace();
  ::signal(SIGPIPE, SIG_IGN);
  remoted::conf_file conf;  // outlives the daemon: "load" and "reload" read it again
  if (!conf.load(vela::path("/etc/ir.conf"))) return 1;
  remoted::settings s;
  if (remoted::read_settings(s) != 0) return 1;
  remoted::daemon d;
  d.rx = oxir_receiver();
  if (remoted::start(d, s) != 0) return 1;
  watch_me(remoted::kChannel, 115);
  while (remoted::step(d)) {
  }
  return 1;
}
