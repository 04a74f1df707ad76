// inputview: a stand-in for the box's browser on the simulated box. It reads what the browser's
// input layer reads (the records of "/dev/irremote", "/dev/irkeyb" and "/dev/gpmdata", and the
// messages on the channel "browser", where ptrsim passes "cursor" commands on), prints one line
// per event on standard output, and draws what it received on the TV with libfb, so that a key
// press visibly changes the screen:
//   inputview [--keys FILE] [--keyboard FILE] [--pointer-key NAME]
// --keys is the remote's key table ("NAME PROTOCOL ADDRESS COMMAND" lines), used to name keys;
// --keyboard the IR keyboard's table (inputcore.hpp), used to name its keys and the characters
// they type; --pointer-key the remote's key that turns the pointer mode on and off (KEY_BLUE).
// Lines printed:
//   irremote KEY_OK press 57 00 00 00     (or "release"; "key-0x57" for a code not in the table)
//   irkeyb KEY_H press 23 00 00 00 char=H (the character the press types, shift considered)
//   irkeyb KEY_LEFTSHIFT press 07 00 00 00
//   gpmdata ir buttons=1 x=3 y=-2 pointer=303,222   (the IR decoders' packets: RC-MM or 4PPM)
//   gpmdata ptrsim buttons=0 x=0 y=2 pointer=303,220 (ptrsim's PS/2-style packets)
//   pointer mode on                       (the pointer-mode key; "off" again)
//   pointer ptrsim cmd=move&direction=up&speed=1     (what the browser asked ptrsim)
//   browser cmd=cursor&...                (a message on the channel)
// pointer=X,Y is where the packet put the pointer (drawing coordinates, y downward; the packets'
// y counts upward).
// Never installed on a box: the real browser reads these itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fb.h"
#include "inputcore.hpp"
#include "keytable.hpp"
#include "ipc.h"
#include "vela/cli.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "velapath.h"

namespace {

struct Fifo {
  const char *name;      // "irremote", ...
  const char *box_path;  // "/dev/irremote", ...
  vela::unique_fd rd{};
  vela::unique_fd keep{};  // our own writer: the FIFO never reads as ended when the daemon restarts
  std::array<unsigned char, 4> rec{};
  size_t have = 0;
  std::map<unsigned char, bool> held{};  // keys pressed and not yet released
};

// The names of the remote's RC5 keys by command, from its key table (irsim's reader, as irencode
// and the console read it). A table that cannot be read is said once; keys are then shown by code.
std::map<unsigned, std::string> load_keys(const char *path) {
  std::map<unsigned, std::string> names;
  std::vector<irsim::key> keys;
  std::string error;
  if (!irsim::read_keys(path, keys, error)) {
    std::fprintf(stderr, "inputview: %s\n", error.c_str());
    return names;
  }
  for (const irsim::key &k : keys)
    if (k.protocol == "rc5") names[static_cast<unsigned>(k.command)] = k.name;
  return names;
}

// The screen: a pointer that gpmdata moves, and a bar with the last event.
struct Screen {
  bool ok = false;
  inputview::pointer_position at;
  void open() { ok = fb_init() == 0; }
  void bar(const std::string &text) {
    if (!ok) return;
    fb_charsize(2, 2);
    fb_color(0xFF1111AA, 0xFF1111AA);
    fb_drawbox(0, 410, 610, 40);
    fb_color(0xFFFFFFFF, 0xFF1111AA);
    fb_drawstring(text.substr(0, 30).c_str(), 10, 420);
  }
  // The pointer keeps the pixels it covers and puts them back when it moves, so it leaves no
  // trail on what the screen showed.
  std::array<unsigned, 64> under{};
  bool covering = false;
  void pointer(const inputview::packet &p) {
    if (ok && covering)
      for (int i = 0; i < 64; ++i) {
        fb_color(under[size_t(i)], under[size_t(i)]);
        fb_drawpixel(at.x + i % 8, at.y + i / 8);
      }
    at.move(p);
    if (ok) {
      for (int i = 0; i < 64; ++i) under[size_t(i)] = fb_readpixel(at.x + i % 8, at.y + i / 8);
      covering = true;
      fb_color(0xFFFF3300, 0xFFFF3300);
      fb_drawbox(at.x, at.y, 8, 8);
    }
  }
};

void emit(const std::string &line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const std::array<unsigned char, 4> &r) {
  char b[16];
  std::snprintf(b, sizeof b, "%02x %02x %02x %02x", r[0], r[1], r[2], r[3]);
  return b;
}

// What the browser knows besides the records: the key names, the keyboard's shift state, the
// pointer mode and the screen.
struct Browser {
  std::map<unsigned, std::string> keys;
  inputview::keyboard keyboard{{}};
  inputview::pointer_mode pointer;
  Screen screen;
  std::string typed;  // the last characters typed on the keyboard, shown on the bar

  // Sends what the pointer mode asks of ptrsim for a key of the remote, and says so.
  void steer(const std::string &name, bool release, bool repeat) {
    bool was_on = pointer.on();
    for (const std::string &msg : pointer.on_key(name, release, repeat)) {
      if (pointer.on() != was_on) {
        emit(std::string("pointer mode ") + (pointer.on() ? "on" : "off"));
        screen.bar(pointer.on() ? "pointer mode" : "pointer mode off");
        was_on = pointer.on();
      }
      bool sent = ipc_send_msg("ptrsim", msg.c_str()) >= 0;
      emit("pointer ptrsim " + msg + (sent ? "" : " (not sent: ptrsim does not answer)"));
    }
  }
};

void record(Fifo &f, Browser &b) {
  const auto &r = f.rec;
  if (std::strcmp(f.name, "gpmdata") == 0) {
    inputview::packet p = inputview::gpm_packet(r);
    b.screen.pointer(p);
    char line[128];
    std::snprintf(line, sizeof line, "gpmdata %s buttons=%d x=%d y=%d pointer=%d,%d", p.source, p.buttons, p.x,
                  p.y, b.screen.at.x, b.screen.at.y);
    emit(line);
    if (p.buttons) b.screen.bar(std::string("click ") + std::to_string(p.buttons));
    return;
  }
  bool release = r[3] & 0x80;
  bool repeat = !release && f.held.count(r[0]);
  if (release) f.held.erase(r[0]);
  else f.held[r[0]] = true;
  if (std::strcmp(f.name, "irkeyb") == 0) {
    inputview::keyboard::event e = b.keyboard.on_record(r);
    std::string word = inputview::char_word(e.ch);
    emit("irkeyb " + e.name + (release ? " release " : " press ") + hex(r) + (e.ch.empty() ? "" : " char=" + word));
    if (!e.ch.empty()) {
      b.typed = (b.typed + (e.ch == "\n" || e.ch == "\t" ? std::string(" ") : e.ch));
      if (b.typed.size() > 18) b.typed.erase(0, b.typed.size() - 18);
      b.screen.bar("irkeyb " + word + ": " + b.typed);
    } else if (!release) {
      b.screen.bar("irkeyb " + e.name);
    }
    return;
  }
  auto k = b.keys.find(r[0]);
  char code[16];
  std::snprintf(code, sizeof code, "key-0x%02x", r[0]);
  std::string name = k != b.keys.end() ? k->second : code;
  emit(std::string(f.name) + " " + name + (release ? " release " : " press ") + hex(r));
  b.screen.bar(name + (release ? " released" : " pressed"));
  b.steer(name, release, repeat);
}

// The input source restarted ("cmd=releaseall" from the box's init after remoted ended): what
// was held is let go, as a browser does when its input device goes away, so that no key stays
// pressed for ever (and no pointer keeps moving); a record cut in half by the old writer is
// dropped.
void release_all(Fifo &f, Browser &b) {
  f.have = 0;
  if (std::strcmp(f.name, "gpmdata") == 0) return;
  for (const auto &held : f.held) {
    f.rec = {held.first, 0, 0, 0x80};
    std::string name;
    if (std::strcmp(f.name, "irkeyb") == 0) {
      name = b.keyboard.on_record(f.rec).name;
    } else {
      auto k = b.keys.find(held.first);
      char code[16];
      std::snprintf(code, sizeof code, "key-0x%02x", held.first);
      name = k != b.keys.end() ? k->second : code;
      b.steer(name, true, false);
    }
    emit(std::string(f.name) + " " + name + " release " + hex(f.rec) + " (input restarted)");
  }
  if (std::strcmp(f.name, "irkeyb") == 0) b.keyboard.release_all();
  if (!f.held.empty()) b.screen.bar("keys released");
  f.held.clear();
}

// Reads what the FIFO holds now, one line per whole record.
void read_records(Fifo &f, Browser &b) {
  for (;;) {
    const ssize_t n =
        vela::io::retry([&] { return ::read(f.rd.get(), f.rec.data() + f.have, f.rec.size() - f.have); });
    if (n <= 0) return;
    f.have += size_t(n);
    if (f.have == f.rec.size()) {
      record(f, b);
      f.have = 0;
    }
  }
}

const char kUsage[] =
    "usage: inputview [--keys FILE] [--keyboard FILE] [--pointer-key NAME]\n"
    "       inputview --help\n";

}  // namespace

int main(int argc, char **argv) {
  Browser b;
  enum { o_keys = 256, o_keyboard, o_pointer_key, o_help };
  static const option longopts[] = {{"keys", required_argument, nullptr, o_keys},
                                    {"keyboard", required_argument, nullptr, o_keyboard},
                                    {"pointer-key", required_argument, nullptr, o_pointer_key},
                                    {"help", no_argument, nullptr, o_help},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = ::getopt_long(argc, argv, ":", longopts, nullptr)) != -1;) {
    switch (c) {
      case o_keys: b.keys = load_keys(optarg); break;
      case o_keyboard: {
        std::ifstream in(optarg);
        inputview::keyboard_table table;
        std::string err;
        if (!in || !inputview::read_keyboard(in, table, err)) {
          std::fprintf(stderr, "inputview: %s: %s\n", optarg, in ? err.c_str() : std::strerror(errno));
          return 1;
        }
        b.keyboard = inputview::keyboard(table);
        break;
      }
      case o_pointer_key: b.pointer = inputview::pointer_mode(optarg); break;
      case o_help: return vela::cli::help(kUsage);
      default: return vela::cli::misuse("inputview", vela::cli::option_error(c, argv, longopts), kUsage);
    }
  }
  if (optind < argc)
    return vela::cli::misuse("inputview", std::string("unexpected argument ") + argv[optind], kUsage);
  Fifo fifos[] = {{"irremote", "/dev/irremote"}, {"irkeyb", "/dev/irkeyb"}, {"gpmdata", "/dev/gpmdata"}};
  for (Fifo &f : fifos) {
    std::string path = vela::path(f.box_path);
    if (::mkfifo(path.c_str(), 0666) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "inputview: %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    f.rd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    f.keep.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f.rd || !f.keep) {
      std::fprintf(stderr, "inputview: %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  int ch = ipc_init("browser");
  if (ch <= 0) {
    std::fprintf(stderr, "inputview: cannot own the channel \"browser\"\n");
    return 1;
  }
  b.screen.open();
  b.screen.bar("ready");
  emit("inputview ready");
  // The three FIFOs, then the channel.
  std::array<pollfd, 4> fds{};
  for (size_t i = 0; i < 3; ++i) fds[i] = {fifos[i].rd.get(), POLLIN, 0};
  fds[3] = {ch, POLLIN, 0};
  const auto ready = [](const pollfd &p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
  for (;;) {
    if (vela::io::retry([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) return 1;
    // The records first: a message about the input (a release of everything) applies after
    // what its writer sent before it.
    for (size_t i = 0; i < 3; ++i)
      if (ready(fds[i])) read_records(fifos[i], b);
    if (ready(fds[3])) {
      char msg[4096];
      int n = ipc_nrecv_msg("browser", msg, sizeof msg);
      char cmd[32] = "", from[64];
      if (n > 0 && cmd_arg_nget("cmd", msg, cmd, sizeof cmd) >= 0 && std::strcmp(cmd, "query") != 0)
        emit(std::string("browser ") + msg);
      if (n > 0) {
        if (std::strcmp(cmd, "releaseall") == 0) {
          for (Fifo &f : fifos) {
            read_records(f, b);
            release_all(f, b);
          }
        } else if (std::strcmp(cmd, "query") == 0 && cmd_arg_nget("from", msg, from, sizeof from) > 0) {
          // The box's init asks whether the browser's side still reads its input.
          ipc_send_msg(from, "cmd=reply&from=browser&answer=OK");
        }
      }
    }
  }
}
