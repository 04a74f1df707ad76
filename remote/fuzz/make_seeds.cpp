// Writes the seed corpora of remote/fuzz: keymap files, receiver byte streams, sample buffers of
// each decoder and sample streams for remoted's frame assembly, made with the project's own frame layout and remote-control encoders.
// Usage: remote_fuzz_seeds CORPUS_FOLDER   (writes CORPUS_FOLDER/<target>/<seed>)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "irencode.hpp"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

fs::path root;

void put(const std::string &target, const std::string &name, const bytes &b) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                              static_cast<std::streamsize>(b.size()));
}

void put(const std::string &target, const std::string &name, const std::string &s) {
  put(target, name, bytes(s.begin(), s.end()));
}

// An AVR data frame: start byte, count, samples, 8-bit sum of everything before it.
bytes frame(const bytes &samples) {
  bytes f = {0x86, static_cast<unsigned char>(samples.size())};
  f.insert(f.end(), samples.begin(), samples.end());
  unsigned char sum = 0;
  for (unsigned char b : f) sum = static_cast<unsigned char>(sum + b);
  f.push_back(sum);
  return f;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr int kRate = 19230;
constexpr double kGap = 90000;

bytes samples(const irsim::runs &r) { return irsim::to_samples(r, kRate, kGap); }

void keymaps() {
  put("keymap", "sample",
      "# code  press          release\n"
      "1c,     1c,            9c          # enter\n"
      "48,     e0 48,         e0 c8       # cursor up\n"
      "3b,     3b,            *           # F1: press only\n");
  put("keymap", "edges",
      "0, 1, 2\n"             // key code 0: invalid
      "85, 1, 2\n"            // out of range
      "7f, 1 2 3 4 5 6 7 8 9, *\n"
      "7e, 1 2 3 4 5 6 7 8 9 a, *\n"  // ten values: refused
      "10, 0x1f 00, 2\n"      // a zero byte: refused
      "11, 100, 2\n"          // above 0xff: refused
      "12, , 2\n"             // empty press
      "13, 1\n"               // two fields
      "14 ,\t* ,\t*\r\n"
      "z, 1, 2\n"             // not a digit
      "15, 1, 2 # trailing\n"
      "15, 3, 4\n");          // replaces the line before
  std::string nul = "20, 1, 2\n";
  nul.push_back('\0');
  nul += "21, 3, 4\n";
  put("keymap", "nul", nul);
  put("keymap", "no-newline", "2a, 2a, aa");
}

void receiver() {
  // Two control bytes (device write size, ir_read size), then the device's bytes.
  const bytes a = frame({0x10, 0x90, 0x11, 0xff}), b = frame(bytes(125, 0x22)), e = frame({});
  put("oxir", "frames", cat({{8, 63}, a, b, e}));
  put("oxir", "split", cat({{2, 0}, a, b}));
  put("oxir", "junk", cat({{40, 255}, {0x01, 0x86}, a, {0x86, 126, 0x86}, b}));
  bytes bad = a;
  bad.back() ^= 1;
  put("oxir", "crc", cat({{199, 3}, bad, a, {0x86, 0x03, 0x01}}));
  bytes rc5 = samples(irsim::rc5(0, 12, false));
  put("oxir", "rc5", cat({{100, 200}, frame(bytes(rc5.begin(), rc5.begin() + 20)), frame(bytes(rc5.begin() + 20, rc5.end()))}));
}

void decoders() {
  // Raw buffers: the first byte cuts them into two reads.
  auto raw = [](const std::string &target, const std::string &name, unsigned char cut, const bytes &s) {
    put(target, name, cat({{cut}, s}));
  };
  raw("rc5", "one", 127, samples(irsim::rc5(0, 12, false)));
  raw("rc5", "toggle", 40, cat({samples(irsim::rc5(0, 12, false)), samples(irsim::rc5(0, 13, true)),
                                samples(irsim::rc5(0, 13, true))}));
  raw("rc5", "other-address", 127, samples(irsim::rc5(5, 1, false)));
  raw("rcmm", "keyboard-12", 127, samples(irsim::rcmm(irsim::rcmm12(0, 0, 0x85), 12)));
  raw("rcmm", "remote-24", 60, cat({samples(irsim::rcmm(irsim::rcmm24(0x123, 1, 0, 0x10), 24)),
                                    samples(irsim::rcmm(irsim::rcmm24(0x123, 1, 0, 0x11), 24))}));
  raw("rcmm", "gmode-mouse", 127, samples(irsim::rcmm(irsim::rcmm_gmode(0x0c00, 0x34, false), 32)));
  raw("rcmm", "gmode-keyboard", 127, samples(irsim::rcmm(irsim::rcmm_gmode(0x0b00, 0x57, true), 32)));
  raw("4ppm", "key", 127, samples(irsim::ppm4(irsim::ppm4_key(0x001, 0x1c, 0, true))));
  raw("4ppm", "modifiers", 90, cat({samples(irsim::ppm4(irsim::ppm4_key(0x001, 0x1c, 0x022, true))),
                                    samples(irsim::ppm4(irsim::ppm4_key(0x001, 0x1c, 0, false)))}));
  raw("4ppm", "remote", 127, samples(irsim::ppm4(irsim::ppm4_key(0x021, 0x40, 0, true))));
  raw("4ppm", "mouse", 127, samples(irsim::ppm4(irsim::ppm4_mouse(0x1f1, 1, 0x05, 0xfb))));

  // Key presses to encode (first byte with bit 7 set, then a jitter seed).
  put("rc5", "presses", bytes{0x80, 7, 12, 13, 0x7f, 0});
  put("rcmm", "presses", bytes{0x80, 3, 0x05, 0x85, 0x57, 0xd7});
  put("4ppm", "presses", bytes{0x80, 9, 1, 0x05, 0xfb, 2, 0x80, 0x7f, 0, 0, 0});
}

void frames() {
  // The read size (1 + 16 x the first byte), then the samples the receiver hands over.
  const bytes a = samples(irsim::rc5(0, 12, false)), b = samples(irsim::rcmm(irsim::rcmm12(0, 0, 0x85), 12));
  put("remoted_frames", "frames", cat({{4}, a, b, a}));
  put("remoted_frames", "one-read", cat({{255}, a, b, a, b}));
  put("remoted_frames", "single-samples", cat({{0}, a, b}));
  put("remoted_frames", "leading-idle", cat({{2}, bytes(10, 0xff), a}));
  put("remoted_frames", "idle-only", cat({{1}, bytes(40, 0xff)}));
  bytes no_end;
  for (int i = 0; i < 2100; ++i) no_end.insert(no_end.end(), {0x10, 0x90});  // never two spaces in a row
  put("remoted_frames", "no-frame-end", cat({{255}, no_end, a}));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 1;
  }
  root = argv[1];
  keymaps();
  receiver();
  decoders();
  frames();
  return 0;
}
