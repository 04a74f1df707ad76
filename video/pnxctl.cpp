// pnxctl: the command-line front end of the PNX8510 encoder library. Sets up a video path,
// mutes or blanks the video DACs, drives the chip's GPIO outputs, reads, writes, dumps and tests
// registers, and sends a closed-caption test message until RETURN is pressed.
#include <getopt.h>
#include <strings.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "cctable.hpp"
#include "pnx8510.h"
#include "vela/clock.hpp"

namespace {

constexpr const char *kVersion = "$Revision: 1.18 $";
const char *prog = "pnxctl";

struct bank_entry {
  const char *name;
  int bank;
  int last;  // last register of a dump
};
constexpr bank_entry kBanks[] = {
    {"v1", PNX8510_BANK_V1, 0xC8},
    {"v2", PNX8510_BANK_V2, 0xC8},
    {"a1", PNX8510_BANK_A1, 0xFD},
    {"a2", PNX8510_BANK_A2, 0xFD},
};

// Registers of a video path, in the order of the set-up.
constexpr unsigned char kPathRegisters[] = {
    0x27, 0x54, 0x2D, 0x3A, 0x5F, 0x62, 0x2C, 0x6F, 0x95, 0x28, 0x29, 0x5A, 0x5D, 0x5B, 0x5E, 0x5C,
    0x5F, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x6E, 0x7C, 0x7A, 0x7B, 0x72, 0x70, 0x71, 0x6D, 0x6C,
};

constexpr long kFrameMicros = 33366;  // one frame at 29.97 Hz

void usage(FILE *f) {
  std::fprintf(f,
               "Usage:  %s OPTION...\n  or:   %s -w BANK OFFSET VALUE\n  or:   %s -r BANK OFFSET\n"
               "  or:   %s -e 1 -p 1\n  or:   %s -b 0 -p 1\n  or:   %s -d BANK\n"
               "  or:   %s -s pal -c 1 -o svideo\n  or:   %s -h 640x400x60 -o rgb\n"
               "  or:   %s -g GPIO ACTIVE\n\n"
               "Reads and writes to PNX8510 video chip. BANK is one of 'v1', 'v2', \n"
               "'a1', 'a2' (video or audio banks 1 and 2). Prepend '0x' to OFFSET \n"
               "and VALUE to use hexadecimal values.\n\n"
               "Video:\n"
               "  -s tvsystem\t\tSetup SD video path for 'pal' or 'ntsc'\n"
               "  -h widthXheightXfreq\tSetup HD video path with width, height and update freq\n"
               "  -o [rgb|composite|svideo] Select video output from PNX chip"
               "  -e [1|0]\t\tEnable=1/Mute=0 video dacs, use -p to set other video path than primary."
               "  -b [1|0]\t\tBlank=1/Unblank=0 video dacs, use -p to set other video path than primary.\n\n"
               "Raw access:\n"
               "  -w \t\tWrite VALUE to register OFFSET at BANK\n"
               "  -r\t\tRead from register OFFSET\n"
               "  -d\t\tDump all registers in BANK\n\n"
               "GPIO:\n"
               "  -g\t\tOutput ACTIVE (1, 0) on GPIO 1 to 5\n\n"
               "Defaults:\n"
               "  -p [1|2]\tUse primary or secondary video path (primary is default)\n"
               "  -c [1|0]\tTurn on/off colour bar generation (default is off)\n",
               prog, prog, prog, prog, prog, prog, prog, prog, prog);
  std::fprintf(f,
               "  -v [0|4x3|16x9|cc] VBI signaling (default is 4x3). cc = Closed Caption \n"
               "\t\t(for ntsc only)\n"
               "  -i i2cdev\tSet i2c device, e.g. '/dev/i2c-1'\n\n(CVS: %s)\n",
               kVersion);
}

[[noreturn]] void try_help() {
  std::fprintf(stderr, "Try `%s --help' for more information.\n", prog);
  std::exit(1);
}

// A whole number in the notation strtol reads with base 0 ("0x" hexadecimal, "0" octal).
std::optional<long> number(const char *text) {
  if (!text || !*text) return std::nullopt;
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(text, &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

const bank_entry *find_bank(const char *name) {
  for (const auto &b : kBanks)
    if (std::strcmp(b.name, name) == 0) return &b;
  return nullptr;
}

const bank_entry &bank_operand(const char *text, int position) {
  const bank_entry *b = find_bank(text);
  if (!b) {
    std::fprintf(stderr, "%s: Argument %d ('%s') is not a valid bank\n", prog, position, text);
    try_help();
  }
  return *b;
}

// A register number or value: a byte, 0 to 0xFF.
unsigned char byte_operand(const char *text, int position) {
  auto v = number(text);
  if (!v || *v < 0 || *v > 0xFF) {
    std::fprintf(stderr, "%s: Argument %d ('%s') is not a valid offset\n", prog, position, text);
    try_help();
  }
  return static_cast<unsigned char>(*v);
}

void operand_count(std::span<char *> operands, std::size_t wanted, char option) {
  if (operands.size() != wanted) {
    std::fprintf(stderr, "%s: Wrong number of arguments for '-%c'\n", prog, option);
    try_help();
  }
}

// The 1-or-0 argument of -e, -b and -c: any whole number, not 0 meaning 1.
int flag_argument(char option, const char *text) {
  auto v = number(text);
  if (!v) {
    std::fprintf(stderr, "%s: Option '-%c': Invalid value '%s'\n", prog, option, text);
    try_help();
  }
  return *v != 0;
}

// The TV system of -s: PAL or NTSC in any case. Anything else is refused rather than taken for
// one of them, so that the encoder never runs a system that the rest of the box (the DSP's
// framebuffer) does not.
int tv_system_argument(const char *text) {
  if (::strcasecmp(text, "pal") == 0) return PNX8510_TV_PAL;
  if (::strcasecmp(text, "ntsc") == 0) return PNX8510_TV_NTSC;
  std::fprintf(stderr, "%s: Option '-s': Unknown TV system '%s'\n", prog, text);
  try_help();
}

[[noreturn]] void failed(const char *function, int code, int status = 1) {
  std::fprintf(stderr, "%s: %s() failed with error code %d\n", prog, function, code);
  std::exit(status);
}

int read_and_print(const bank_entry &b, unsigned char reg) {
  int v = pnx8510_read_raw(b.bank, reg);
  if (v < 0) failed("pnx8510_read_raw", v);
  std::printf("%s:0x%02x = 0x%02x\n", b.name, reg, v);
  return v;
}

// True when standard input has a line (RETURN), has ended or is closed.
bool input_waiting() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  int r = vela::clock().poll(&in, 1, 0);
  if (r < 0) return errno != EINTR;  // eintr: a signal is no input, the caller looks again
  return r > 0;
}

// Sends the caption table, one pair a frame, until RETURN is pressed or standard input ends.
[[noreturn]] void caption_loop(int channel) {
  std::printf("Transmitting CC VBI. Press RETURN to quit!\n");
  std::fflush(stdout);
  int r = pnx8510_enable_cc(channel, 1);
  if (r < 0) failed("pnx8510_enable_cc", r);
  // Deadlines in microseconds on the box's clock, so that the pace keeps its fractions of a
  // millisecond from frame to frame.
  int64_t deadline_us = vela::clock().monotonic_ms() * 1000;
  for (;;) {
    for (std::size_t i = 0; i < pnxctl::kCcPairs; ++i) {
      if (i % 50 == 0) {
        std::fputs(".", stdout);
        std::fflush(stdout);
      }
      if (input_waiting()) {
        std::fputs("\n", stdout);
        r = pnx8510_enable_cc(channel, 0);
        if (r < 0) failed("pnx8510_enable_cc", r);
        std::exit(0);
      }
      const unsigned char b1 = pnxctl::kCcTable[2 * i], b2 = pnxctl::kCcTable[2 * i + 1];
      r = pnx8510_vbi_cc_data(channel, b1, b2, b1, b2);
      if (r < 0) {
        pnx8510_enable_cc(channel, 0);
        failed("pnx8510_vbi_cc_data", r);
      }
      // The next frame's deadline; after a stall the pace starts again from now rather than
      // sending the missed frames in a burst.
      deadline_us += kFrameMicros;
      const int64_t now_us = vela::clock().monotonic_ms() * 1000;
      if (now_us > deadline_us) deadline_us = now_us;
      vela::clock().sleep_us(deadline_us - now_us);
    }
  }
}

const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// What the command line asks for.
struct Options {
  char action = 0;  // of -w, -r, -g, -d, -a and -t, the first in this order runs
  std::optional<int> tv_system;
  const char *tv = nullptr, *hd = nullptr, *output_text = nullptr, *vbi = nullptr, *device = nullptr;
  std::optional<int> enable, blank, colour;
  int channel = 0;
  std::span<char *> operands;
};

// Reads the options; a command line it cannot take ends the program with the reason.
Options parse(int argc, char **argv) {
  Options o;
  bool want_action[128] = {};
  int opt;
  while ((opt = ::getopt(argc, argv, "c:s:h:e:f:p:i:o:v:b:wrdatg")) != -1) {
    switch (opt) {
      case 'w':
      case 'r':
      case 'd':
      case 'a':
      case 't':
      case 'g':
        want_action[opt] = true;
        break;
      case 's':
        o.tv = optarg;
        o.tv_system = tv_system_argument(optarg);
        break;
      case 'h':
        o.hd = optarg;
        break;
      case 'o':
        o.output_text = optarg;
        break;
      case 'e':
        o.enable = flag_argument('e', optarg);
        break;
      case 'b':
        o.blank = flag_argument('b', optarg);
        break;
      case 'c':
        o.colour = flag_argument('c', optarg);
        break;
      case 'p':
        if (std::strcmp(optarg, "1") == 0) {
          o.channel = 0;
        } else if (std::strcmp(optarg, "2") == 0) {
          o.channel = 1;
        } else {
          std::fprintf(stderr, "%s: Option '-p': Unknown video path '%s' ignored\n", prog, optarg);
          o.channel = 0;
        }
        break;
      case 'v':
        if (std::strcmp(optarg, "0") == 0 || std::strcmp(optarg, "4x3") == 0 || std::strcmp(optarg, "16x9") == 0 ||
            std::strcmp(optarg, "cc") == 0) {
          o.vbi = optarg;
        } else {
          std::fprintf(stderr, "%s: Option '-v': Unknown VBI argument '%s' ignored\n", prog, optarg);
        }
        break;
      case 'i':
        o.device = optarg;
        break;
      case 'f':
        // In the option string but without an action.
        std::fprintf(stderr, "%s:%d: Assertion failed '%s'\n", "pnxctl", 550, "0");
        std::exit(1);
      default:
        try_help();
    }
  }
  for (char a : {'w', 'r', 'g', 'd', 'a', 't'}) {
    if (want_action[static_cast<unsigned char>(a)]) {
      o.action = a;
      break;
    }
  }
  o.operands = std::span<char *>(argv + optind, static_cast<std::size_t>(argc - optind));
  return o;
}

// The register actions: -w, -r, -g, -d, -a and -t.
int run_action(const Options &o) {
  const std::span<char *> operands = o.operands;
  int r;
  switch (o.action) {
    case 'w': {
      operand_count(operands, 3, 'w');
      const bank_entry &b = bank_operand(operands[0], 1);
      const unsigned char reg = byte_operand(operands[1], 2);
      const unsigned char value = byte_operand(operands[2], 3);
      r = pnx8510_write_raw(b.bank, reg, value);
      if (r < 0) failed("pnx8510_write_raw", r);
      return 0;
    }
    case 'r': {
      operand_count(operands, 2, 'r');
      const bank_entry &b = bank_operand(operands[0], 1);
      read_and_print(b, byte_operand(operands[1], 2));
      return 0;
    }
    case 'g': {
      operand_count(operands, 2, 'g');
      auto gpio = number(operands[0]);
      if (!gpio || *gpio < 1 || *gpio > 5) {
        std::fprintf(stderr, "%s: Argument 1 ('%s') is not a valid gpio\n", prog, operands[0]);
        try_help();
      }
      auto active = number(operands[1]);
      if (!active) {
        std::fprintf(stderr, "%s: Argument 2 ('%s') is not a valid value\n", prog, operands[1]);
        try_help();
      }
      r = pnx8510_gpio_outp(static_cast<int>(*gpio), *active != 0);
      if (r < 0) failed("pnx8510_gpio_outp", r);
      return 0;
    }
    case 'd': {
      operand_count(operands, 1, 'd');
      const bank_entry &b = bank_operand(operands[0], 1);
      for (int reg = 0; reg <= b.last; ++reg) read_and_print(b, static_cast<unsigned char>(reg));
      return 0;
    }
    case 'a': {
      operand_count(operands, 1, 'a');
      const bank_entry &b = bank_operand(operands[0], 1);
      for (unsigned char reg : kPathRegisters) read_and_print(b, reg);
      return 0;
    }
    default:  // 't'
      for (const auto &b : kBanks)
        std::printf("Testing bank %s: %s\n", b.name, pnx8510_write_raw(b.bank, 0x00, 0x00) == 0 ? "OK" : "Failed");
      return 0;
  }
}

// The video path: -e and -b alone, else the set-up (TV system or HD mode, output, WSS, colour,
// closed captions).
int run_video(const Options &o) {
  const int channel = o.channel;
  int r;
  if (o.enable) {
    r = pnx8510_disable_video_channel(channel, *o.enable == 0);
    if (r < 0) failed("pnx8510_disable_video_channel", r);
    return 0;
  }
  if (o.blank) {
    r = pnx8510_blank_video_channel(channel, *o.blank);
    if (r < 0) failed("pnx8510_blank_video_channel", r);
    return 0;
  }

  int output = PNX8510_OUTPUT_SVIDEO;
  if (o.output_text) {
    std::string_view text = o.output_text;
    if (text == "rgb" || text == "RGB")
      output = PNX8510_OUTPUT_RGB;
    else if (text == "composite" || text == "COMPOSITE")
      output = PNX8510_OUTPUT_COMPOSITE;
  }
  const bool ntsc = o.tv_system == PNX8510_TV_NTSC;
  if (o.tv) {
    r = pnx8510_setup_video_path(channel, output, 0, *o.tv_system, 0, 0);
    if (r < 0) failed("pnx8510_setup_video_path", r);
  }
  if (o.hd) {
    r = pnx8510_setup_video_path(channel, output, 1, 0, 0, 0);
    if (r < 0) failed("pnx8510_setup_video_path", r);
  }
  if (o.vbi && std::strcmp(o.vbi, "cc") != 0) {
    const int mode = std::strcmp(o.vbi, "0") == 0 ? 0 : std::strcmp(o.vbi, "16x9") == 0 ? 1 : 2;
    r = pnx8510_set_wss_mode(channel, mode);
    if (r < 0) failed("pnx8510_set_wss_mode", r);
  }
  if (o.colour) {
    const int bank = channel == 0 ? PNX8510_BANK_V1 : PNX8510_BANK_V2;
    int v = pnx8510_read_raw(bank, 0x3A);
    if (v >= 0) {
      v = *o.colour ? (v | 0x80) : (v & 0x7F);
      v = pnx8510_write_raw(bank, 0x3A, static_cast<unsigned char>(v));
    }
    if (v < 0) {
      std::fprintf(stderr, "%s: Accessing PNX8510 failed with error code %d\n", prog, v);
      return 255;
    }
  }
  if (o.vbi && std::strcmp(o.vbi, "cc") == 0) {
    if (!ntsc) {
      std::fprintf(stderr, "%s: CC is for NTSC only\n", prog);
      return 1;
    }
    caption_loop(channel);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] && *argv[0]) prog = base_name(argv[0]);
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return 0;
  }
  const Options o = parse(argc, argv);
  int r = pnx8510_init(o.device);
  if (r < 0) failed("pnx8510_init", r);
  if (o.output_text && !o.tv && !o.hd)
    std::fprintf(stderr, "%s: Warning: Option '-o' makes sense only with '-s' or '-h'.\n", prog);
  return o.action ? run_action(o) : run_video(o);
}
