// avrflash: writes the IR receiver AVR's firmware over SPI when the image's version differs
// from the one in the AVR.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "avrprog.h"

namespace {

constexpr const char *kSpiDevice = "/devices/misc/au1550_spi";
constexpr long kMaxImage = 10240;
constexpr size_t kIdAt = 87;
constexpr char kId[] = "OX AVR RLE";  // with its terminating 0: bytes 87 to 97
constexpr size_t kFormatAt = 129;
constexpr unsigned char kFormat = 2;
constexpr unsigned int kFuses = 0xD5E0;  // high 0xD5, low 0xE0

void usage(const char *prog) {
  std::fprintf(stderr,
               "Usage: %s file \n or    %s -e\nwhere 'file' is the SW binary file produced in AVR "
               "Studio\n -e    Erase flash (only for testing)\n",
               prog, prog);
}

void progress(const char *text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Identification text and format number of an image that starts at program-memory byte 0.
bool is_firmware(const unsigned char *image) {
  return std::memcmp(image + kIdAt, kId, sizeof kId) == 0 && image[kFormatAt] == kFormat;
}

// 1 when the flash holds `image` byte for byte and the fuses are programmed, 0 when not, -1
// when the flash cannot be read.
int is_installed(const unsigned char *image, long size) {
  std::unique_ptr<unsigned char[]> flash(new (std::nothrow) unsigned char[static_cast<size_t>(size)]);
  if (!flash || avr_flash_rd(0, flash.get(), static_cast<int>(size)) != 0) return -1;
  unsigned int fuses = 0;
  avr_fuses_read(&fuses);
  return std::memcmp(flash.get(), image, static_cast<size_t>(size)) == 0 && fuses == kFuses;
}

// The update itself, between avr_init and avr_exit; returns the exit status.
int update(const char *prog, const char *path) {
  if (std::strcmp(path, "-e") == 0) {
    progress("Erasing flash...");
    if (avr_chip_erase() != 0) {
      std::fprintf(stderr, "\nError: no programming permit after the erase\n");
      return 1;
    }
    progress("done\n");
    return 0;
  }
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "rb"), std::fclose);
  if (!f) {
    std::fprintf(stderr, "Can not open file '%s'\n", path);
    usage(prog);
    return 1;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) {
    std::fprintf(stderr, "Error: File read error\n");
    return 1;
  }
  long size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) {
    std::fprintf(stderr, "Error: File read error\n");
    return 1;
  }
  if (size > kMaxImage) {
    std::fprintf(stderr, "Error: File is too large (%ld > 10K)\n", size);
    return 1;
  }
  // Room for the identification and version even when the file is shorter.
  std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[kMaxImage]());
  if (!image) {
    std::fprintf(stderr, "Error: malloc failed\n");
    return 1;
  }
  if (size % 2 != 0) {
    std::fprintf(stderr, "Error: File size %ld is not even!\n", size);
    return 1;
  }
  if (std::fread(image.get(), 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) {
    std::fprintf(stderr, "Error: File read error\n");
    return 1;
  }

  unsigned char flash[132] = {};
  if (avr_flash_rd(86, flash + 86, 43) != 0 || avr_flash_rd(129, flash + 129, 3) != 0) {
    std::fprintf(stderr, "Error: Could not read from flash memory\n");
    return 1;
  }
  if (size < static_cast<long>(kFormatAt + 3) || !is_firmware(image.get())) {
    std::fprintf(stderr, "Error: Input file is not an OX AVR SW file\n");
    return 1;
  }
  unsigned major = image[131], minor = image[130];
  if (is_firmware(flash)) {
    if (flash[131] == major && flash[130] == minor) {
      // An update that broke off (a failed write, a failed verify or fuse step, a kill) can
      // leave the new identification and version in a flash that is not the image: the update
      // is skipped only when the flash holds the image byte for byte and the fuses are set.
      int verified = is_installed(image.get(), size);
      if (verified < 0) {
        std::fprintf(stderr, "Error: Could not read from flash memory\n");
        return 1;
      }
      if (verified) {
        std::printf("File and flash SW versions match (v%u.%u), skipping update.\n", major, minor);
        return 0;
      }
      std::printf("Info: Flash SW v%u.%u is incomplete (will be overwritten)\n", major, minor);
    }
  } else {
    std::printf("Info: Flash is not containing ox AVR SW (will be overwritten)\n");
  }
  // An image the chip cannot hold is refused before its firmware is erased.
  if (size > avr_flash_size()) {
    std::fprintf(stderr, "Error, avr_flash_prg() failed with error code %d\n", -2);
    return 1;
  }

  progress("Erasing flash...");
  if (avr_chip_erase() != 0) {
    std::fprintf(stderr, "\nError: no programming permit after the erase\n");
    return 1;
  }
  progress("done\n");
  std::printf("Updating flash SW  to v%u.%u (%d bytes)...", major, minor, static_cast<int>(size));
  std::fflush(stdout);
  int r = avr_flash_prg(image.get(), static_cast<int>(size / 2), 1);
  if (r != 0) {
    std::fprintf(stderr, "\nError, avr_flash_prg() failed with error code %d\n", r);
    return 1;
  }
  progress("done\n");
  progress("Programming fuse high and low byte...");
  r = avr_fuses_prg(kFuses, 1);
  if (r != 0) {
    std::fprintf(stderr, "Error: avr_fuses_prg() failed with error code %d\n", r);
    return 1;
  }
  progress("done\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Wrong number of arguments!\n");
    usage(argv[0]);
    return 1;
  }
  if (avr_init(kSpiDevice) < 0) {
    std::fprintf(stderr, "Init failed!\n");
    return 1;
  }
  int status = update(argv[0], argv[1]);
  avr_exit();
  return status;
}
