// fbmessage: writes a message on the framebuffer while the browser is not running.
//   fbmessage <string> -t                       a titled message box ("title@text" or text)
//   fbmessage <string> -x X -y Y -w W -h H ...  the string in a filled box
//   fbmessage <string>                          clears the screen
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fb.h"

namespace {

struct ColourName {
  std::string_view name;
  unsigned int value;
};

constexpr ColourName kColours[] = {
    {"white", 0xFFFFFFFF},  {"black", 0xFF000000},    {"red", 0xFFAA1111},
    {"green", 0xFF11AA11},  {"blue", 0xFF1111AA},     {"oxblue", 0xFF3311EE},
    {"oxorange", 0xFFFF3300}, {"oxcyan", 0xFF33CCFF}, {"gray", 0xFF999999},
    {"alpha", 0x00000000},
};

void usage(const char *prog) {
  fprintf(stderr,
          "Usage: %s <string> -x <x>  -y <y> -w <w> -h <h> -b <background>\n"
          "-c <color> -vsize <hight(1-8)> -hsize <lenght(1-8)>\n",
          prog);
  fprintf(stderr, "Usage: %s <string> -t\n", prog);
}

// A whole decimal number within [lo, hi].
bool parse_number(const char *text, long long lo, long long hi, long long &out) {
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A decimal colour when the argument begins with a digit, else a colour name (unknown: white).
bool parse_colour(const char *text, unsigned int &out) {
  if (text[0] >= '0' && text[0] <= '9') {
    long long v = 0;
    if (!parse_number(text, 0, UINT32_MAX, v)) return false;
    out = static_cast<unsigned int>(v);
    return true;
  }
  out = 0xFFFFFFFF;
  for (const auto &c : kColours)
    if (c.name == text) out = c.value;
  return true;
}

struct Options {
  bool textbox = false;
  int x = 0, y = 0, w = 0, h = 0;
  unsigned int background = 0xFF3311EE;
  unsigned int foreground = 0xFFFFFFFF;
  int vsize = 3, hsize = 3;
};

// Scans every argument after the program's name; false (after a message) on a bad option value.
bool parse(int argc, char **argv, Options &o) {
  struct IntOption {
    const char *name;
    int *value;
  };
  const IntOption ints[] = {{"-x", &o.x},         {"-y", &o.y},        {"-w", &o.w},
                            {"-h", &o.h},         {"-vsize", &o.vsize}, {"-hsize", &o.hsize}};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-t") {
      o.textbox = true;
      continue;
    }
    bool known = a == "-b" || a == "-c";
    for (const auto &io : ints) known = known || a == io.name;
    if (!known) continue;  // the message itself, or a word the tool does not know
    if (i + 1 >= argc) {
      fprintf(stderr, "%s: %s needs a value\n", argv[0], argv[i]);
      return false;
    }
    const char *value = argv[++i];
    if (a == "-b" || a == "-c") {
      if (!parse_colour(value, a == "-b" ? o.background : o.foreground)) {
        fprintf(stderr, "%s: bad colour for %s: %s\n", argv[0], a.data(), value);
        return false;
      }
      continue;
    }
    for (const auto &io : ints) {
      if (a != io.name) continue;
      long long v = 0;
      if (!parse_number(value, INT32_MIN, INT32_MAX, v)) {
        fprintf(stderr, "%s: bad number for %s: %s\n", argv[0], io.name, value);
        return false;
      }
      *io.value = static_cast<int>(v);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    usage(argv[0]);
    return 1;
  }
  if (fb_init() != 0) {
    perror("fb_init");
    return 1;
  }
  Options o;
  if (!parse(argc, argv, o)) {
    fb_close();
    return 1;
  }
  if (fb_charsize(o.hsize, o.vsize) != 0)
    fprintf(stderr, "%s: scales must be 1 to 8; drawing at 2 x 2\n", argv[0]);

  const std::string message = argv[1];
  if (o.textbox) {
    fb_clear();
    const size_t at = message.find('@');
    if (at == std::string::npos)
      fb_textbox("Message", message.c_str());
    else
      fb_textbox(message.substr(0, at).c_str(), message.substr(at + 1).c_str());
  } else if (o.w != 0 && o.h != 0) {
    fb_color(o.foreground, o.background);
    fb_drawbox(o.x, o.y, o.w, o.h);
    fb_drawstring(message.c_str(), o.x, o.y);
  } else {
    fb_clear();
  }
  if (fb_close() != 0) {
    perror("fb_close");
    return 1;
  }
  return 0;
}
