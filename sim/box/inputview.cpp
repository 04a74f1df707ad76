// inputview: a stand-in for the box's browser on the simulated box. It reads what the browser's
// input layer reads (the records of "/dev/irremote", "/dev/irkeyb" and "/dev/gpmdata", and the
// messages on the channel "browser", where ptrsim passes "cursor" commands on), prints one line
// per event on standard output, and draws what it received on the TV with libfb, so that a key
// press visibly changes the screen:
//   inputview [--keys FILE]
// FILE is the remote's key table ("NAME PROTOCOL ADDRESS COMMAND" lines), used to name keys.
// Lines printed:
//   irremote KEY_OK press 57 00 00 00     (or "release"; "key-0x57" for a code not in the table)
//   irkeyb key-0x1c press 1c 00 00 00
//   gpmdata rcmm buttons=1 x=3 y=-2       (the RC-MM decoder's packets: buttons, x, y, 0)
//   gpmdata ptrsim buttons=0 x=0 y=5      (ptrsim's PS/2-style packets: bit 3 set, sign bits)
//   browser cmd=cursor&...                (a message on the channel)
// Never installed on a box: the real browser reads these itself.
#include <fcntl.h>
#include <sys/select.h>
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
#include <sstream>
#include <string>

#include "fb.h"
#include "ipc.h"
#include "velapath.h"

namespace {

struct Fifo {
  const char *name;      // "irremote", ...
  const char *box_path;  // "/dev/irremote", ...
  int rd = -1;
  int keep = -1;  // our own writer: the FIFO never reads as ended when the daemon restarts
  std::array<unsigned char, 4> rec{};
  size_t have = 0;
  std::map<unsigned char, bool> held{};  // keys pressed and not yet released
};

std::map<unsigned, std::string> load_keys(const char *path) {
  std::map<unsigned, std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string name, protocol, address, command;
    if (!(s >> name >> protocol >> address >> command) || protocol != "rc5") continue;
    names[unsigned(std::strtoul(command.c_str(), nullptr, 0))] = name;
  }
  return names;
}

// The screen: a pointer that gpmdata moves, and a bar with the last event.
struct Screen {
  bool ok = false;
  int px = 300, py = 220;  // pointer position (drawing coordinates)
  void open() { ok = fb_init() == 0; }
  void bar(const std::string &text) {
    if (!ok) return;
    fb_charsize(2, 2);
    fb_color(0xFF1111AA, 0xFF1111AA);
    fb_drawbox(0, 410, 610, 40);
    fb_color(0xFFFFFFFF, 0xFF1111AA);
    fb_drawstring(text.substr(0, 30).c_str(), 10, 420);
  }
  void pointer(int dx, int dy) {
    if (!ok) return;
    fb_color(0x00000000, 0x00000000);  // transparent: what lies below shows again
    fb_drawbox(px, py, 8, 8);
    px = std::clamp(px + dx, 0, 600);
    py = std::clamp(py + dy, 0, 400);
    fb_color(0xFFFF3300, 0xFFFF3300);
    fb_drawbox(px, py, 8, 8);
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

void record(Fifo &f, const std::map<unsigned, std::string> &keys, Screen &screen) {
  const auto &r = f.rec;
  if (std::strcmp(f.name, "gpmdata") == 0) {
    int buttons, x, y;
    const char *kind;
    if (r[0] & 0x08) {  // ptrsim: sign bits 4 (x) and 5 (y), magnitudes in the next bytes
      kind = "ptrsim";
      buttons = r[0] & 3;
      x = (r[0] & 0x10) ? int(r[1]) - 256 : r[1];
      y = (r[0] & 0x20) ? int(r[2]) - 256 : r[2];
    } else {  // the RC-MM decoder: signed steps
      kind = "rcmm";
      buttons = r[0] & 3;
      x = static_cast<signed char>(r[1]);
      y = static_cast<signed char>(r[2]);
    }
    char b[96];
    std::snprintf(b, sizeof b, "gpmdata %s buttons=%d x=%d y=%d", kind, buttons, x, y);
    emit(b);
    screen.pointer(x, -y);
    if (buttons) screen.bar(std::string("click ") + std::to_string(buttons));
    return;
  }
  auto k = keys.find(r[0]);
  char code[16];
  std::snprintf(code, sizeof code, "key-0x%02x", r[0]);
  std::string name = k != keys.end() ? k->second : code;
  bool release = r[3] & 0x80;
  if (release) f.held.erase(r[0]);
  else f.held[r[0]] = true;
  emit(std::string(f.name) + " " + name + (release ? " release " : " press ") + hex(r));
  screen.bar(name + (release ? " released" : " pressed"));
}

// The input source restarted ("cmd=releaseall" from the box's init after remoted ended): what
// was held is let go, as a browser does when its input device goes away, so that no key stays
// pressed for ever; a record cut in half by the old writer is dropped.
void release_all(Fifo &f, const std::map<unsigned, std::string> &keys, Screen &screen) {
  f.have = 0;
  if (std::strcmp(f.name, "gpmdata") == 0) return;
  for (const auto &held : f.held) {
    f.rec = {held.first, 0, 0, 0x80};
    auto k = keys.find(held.first);
    char code[16];
    std::snprintf(code, sizeof code, "key-0x%02x", held.first);
    emit(std::string(f.name) + " " + (k != keys.end() ? k->second : code) + " release " + hex(f.rec) +
         " (input restarted)");
  }
  if (!f.held.empty()) screen.bar("keys released");
  f.held.clear();
}

// Reads what the FIFO holds now, one line per whole record.
void read_records(Fifo &f, const std::map<unsigned, std::string> &keys, Screen &screen) {
  for (;;) {
    ssize_t n = ::read(f.rd, f.rec.data() + f.have, f.rec.size() - f.have);
    if (n <= 0) return;
    f.have += size_t(n);
    if (f.have == f.rec.size()) {
      record(f, keys, screen);
      f.have = 0;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::map<unsigned, std::string> keys;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
      keys = load_keys(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: inputview [--keys FILE]\n");
      return 2;
    }
  }
  Fifo fifos[] = {{"irremote", "/dev/irremote"}, {"irkeyb", "/dev/irkeyb"}, {"gpmdata", "/dev/gpmdata"}};
  for (Fifo &f : fifos) {
    std::string path = vela::path(f.box_path);
    if (::mkfifo(path.c_str(), 0666) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "inputview: %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    f.rd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    f.keep = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (f.rd < 0 || f.keep < 0) {
      std::fprintf(stderr, "inputview: %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  int ch = ipc_init("browser");
  if (ch <= 0) {
    std::fprintf(stderr, "inputview: cannot own the channel \"browser\"\n");
    return 1;
  }
  Screen screen;
  screen.open();
  screen.bar("ready");
  emit("inputview ready");
  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    int top = ch;
    FD_SET(ch, &rd);
    for (Fifo &f : fifos) {
      FD_SET(f.rd, &rd);
      top = std::max(top, f.rd);
    }
    if (::select(top + 1, &rd, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // The records first: a message about the input (a release of everything) applies after
    // what its writer sent before it.
    for (Fifo &f : fifos)
      if (FD_ISSET(f.rd, &rd)) read_records(f, keys, screen);
    if (FD_ISSET(ch, &rd)) {
      char msg[4096];
      int n = ipc_nrecv_msg("browser", msg, sizeof msg);
      char cmd[32] = "", from[64];
      if (n > 0 && cmd_arg_nget("cmd", msg, cmd, sizeof cmd) >= 0 && std::strcmp(cmd, "query") != 0)
        emit(std::string("browser ") + msg);
      if (n > 0) {
        if (std::strcmp(cmd, "releaseall") == 0) {
          for (Fifo &f : fifos) {
            read_records(f, keys, screen);
            release_all(f, keys, screen);
          }
        } else if (std::strcmp(cmd, "query") == 0 && cmd_arg_nget("from", msg, from, sizeof from) > 0) {
          // The box's init asks whether the browser's side still reads its input.
          ipc_send_msg(from, "cmd=reply&from=browser&answer=OK");
        }
      }
    }
  }
}
