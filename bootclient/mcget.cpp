// Carousel downloads: rebuild a file from the carousel's blocks in any order, writing each block
// at its offset as it arrives (carousel_file.cpp). Memory stays one datagram plus one bit per
// block, whatever the file size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mcget.h"

#include "carousel_fields.hpp"
#include "carousel_file.hpp"
#include "mc_receive.hpp"
#include "staged_file.hpp"
#include "vbc_trace.h"
#include "vela/clock.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "vela_md5.h"
#include "vela/hex.hpp"

using namespace vela::vbc;

namespace {

constexpr int kRetries = 3;            // receive failures one download may have
constexpr int kDiscardCheck = 50;      // datagrams without new data between two clock reads
constexpr int kSilenceSeconds = 300;   // longest time without a new block

// Receives blocks until the file is complete; the channel and the file are the caller's.
int receive(mc_channel &ch, const char *group, const CarouselFields &c, CarouselFile &file) {
  int budget = kRetries, discard = kDiscardCheck;
  // The silence is measured on the monotonic clock: setting the box's calendar clock (which
  // happens at boot) neither ends a download nor keeps it alive. Only a block not written yet
  // breaks it: foreign datagrams and repeats of blocks already written both leave it running,
  // or a carousel that no longer sends the missing blocks would hold the download for ever.
  int64_t last_new = vela::clock().monotonic_ms();
  for (;;) {
    if (int r = receive_retrying(ch, group, c.port, budget, "getfile", true); r != 0) return r;
    const int taken = file.take({ch.buffer, static_cast<size_t>(ch.length)});
    if (taken == CarouselFile::COMPLETE) return VBC_OK;
    if (taken < 0) return taken;
    if (taken == CarouselFile::NEW) {
      last_new = vela::clock().monotonic_ms();
    } else if (--discard == 0) {
      if (vela::clock().monotonic_ms() - last_new > int64_t{kSilenceSeconds} * 1000) {
        if (dbg(3))
          trace_printf("libvbc:%s: *** NO USEFUL DATA FOR MORE THAN %d SECONDS - DISCONNECTING\n", "getfile",
                       kSilenceSeconds);
        return VBC_ERR_SILENCE;
      }
      discard = kDiscardCheck;
    }
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

namespace vela::vbc {
// Here, in the library, so that a program's handler reaches the table that the library's
// downloads fill.
void remove_staged_files() noexcept { staged_registry::unlink_all(); }
}  // namespace vela::vbc

extern "C" {

int getfile(sdp_packet *sdp, const char *filename, const char *name) {
  // A description without media lines has no port: that is reported below, not asserted.
  VBC_ASSERT(sdp != nullptr && filename != nullptr && name != nullptr,
             "sdp != ((void *)0) && filename != ((void *)0) && name != ((void *)0)");
  static const FieldWording wording{"getfile", true,
                                         "Trouble running strtoul() on version number - aborting",
                                         "Failed to locate port number in SDP", true};
  CarouselFields c;
  if (int r = read_carousel_fields(sdp, name, wording, c)) return r;

  const char *group = c.group;
  mc_channel ch;
  if (open_mcchannel(&ch, group, c.port) != 0) {
    if (dbg(3)) trace_printf("libvbc:%s: Failed to open socket\n", "getfile");
    return VBC_ERR_CHANNEL;
  }
  // The blocks go to a temporary file beside `filename`, which takes its place only once it is
  // complete and its MD5 sum is right: a failed download leaves the previous file untouched.
  staged_file out(filename);
  if (!out.open()) {
    if (dbg(3)) std::fprintf(stderr, "Error opening file '%s' - aborting\n", filename);
    close_mcchannel(&ch);
    return VBC_ERR_FILE;
  }
  int result;
  {
    CarouselFile file(c, out.fd());
    if (!file.ok()) {
      if (dbg(3)) trace_printf("libvbc:%s: malloc() failed\n", "getfile");
      result = VBC_ERR_REFUSED;
    } else {
      result = receive(ch, group, c, file);
    }
  }
  close_mcchannel(&ch);
  if (result != VBC_OK) return result;

  if (dbg(3)) trace_printf_pre(" >> Download complete\n >> Checking MD5... ");
  if (chkmd5(out.temp_path().c_str(), c.md5) != 0) {
    if (dbg(3)) trace_printf_pre("Failed!\n");
    out.discard();
    return VBC_ERR_MD5;
  }
  if (dbg(3)) trace_printf_pre("OK\n");
  if (!out.commit()) {
    if (dbg(3))
      trace_printf("libvbc:%s: Failed to put '%s' in place: %s\n", "getfile", filename, std::strerror(errno));
    return VBC_ERR_FILE;
  }
  return VBC_OK;
}

int chkmd5(const char *filename, char *md5) {
  VBC_ASSERT(filename != nullptr && md5 != nullptr, "filename != ((void *)0) && md5 != ((void *)0)");
  size_t len = 0;
  for (; md5[len]; ++len)
    if (md5[len] >= 'A' && md5[len] <= 'Z') md5[len] = static_cast<char>(md5[len] - 'A' + 'a');
  if (len != 2 * MD5_DIGEST_LENGTH) return -1;
  for (size_t i = 0; i < len; ++i)
    if (!is_hex(md5[i])) return -1;

  vela::unique_fd fd(open(filename, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  unsigned char buf[64 * 1024];
  for (;;) {
    const ssize_t n = vela::io::retry([&] { return read(fd.get(), buf, sizeof buf); });
    if (n < 0) return -1;
    if (n == 0) break;
    MD5_Update(&ctx, buf, static_cast<size_t>(n));
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &ctx);
  using vela::hex::kLower;
  for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i)
    if (md5[2 * i] != kLower[digest[i] >> 4] || md5[2 * i + 1] != kLower[digest[i] & 15]) return 1;
  return 0;
}

}  // extern "C"
