#include "outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exports.hpp"
#include "vela/io.hpp"
#include "velapath.h"

namespace remoted {

namespace {
constexpr int kRecordSize = 4;  // key events and mouse packets alike
}

int open_outputs(daemon &d) {
  for (auto &o : d.out) {
    o.path = vela::path(o.box_path);
    if (::mkfifo(o.path.c_str(), 0666) != 0 && errno != EEXIST) {
      RD_ERROR("Error creating FiFo: %s!", std::strerror(errno));
      close_outputs(d);
      return -1;
    }
    // Write-only and non-blocking: a FIFO nobody reads takes no records (ENXIO until a reader
    // opens it), so nothing piles up for a reader that comes later.
    o.fd.reset(::open(o.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!o.fd && errno != ENXIO) {
      RD_ERROR("Error opening FiFo: %s!", std::strerror(errno));
      close_outputs(d);
      return -1;
    }
  }
  return 0;
}

void close_outputs(daemon &d) {
  for (auto &o : d.out) o.fd.reset();
}

void write_record(daemon &d, int device, const unsigned char *data, int length) {
  // Each FIFO carries 4-byte records (key events, mouse packets) and its reader counts on that
  // framing: a record of another length (a decoder's raw record for an address listed on the
  // wrong device) would shift every record after it, so it is never written.
  if (device < 1 || device > 3 || length != kRecordSize) {
    RD_INFO("record for device %d of length %d not written", device, length);
    return;
  }
  output &o = d.out[static_cast<size_t>(device - 1)];
  if (!o.fd) {
    if (o.path.empty()) o.path = vela::path(o.box_path);
    o.fd.reset(::open(o.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  if (!o.fd) {
    ++d.dropped;
    RD_DEBUG(2, "no reader on %s, record dropped", o.box_path);
    return;
  }
  const ssize_t n =
      vela::io::retry([&] { return ::write(o.fd.get(), data, static_cast<size_t>(length)); });
  if (n == length) return;
  ++d.dropped;
  if (n < 0 && errno == EAGAIN) {
    RD_DEBUG(2, "reader of %s is slow, record dropped", o.box_path);
  } else {
    RD_DEBUG(2, "%s: reader gone, record dropped", o.box_path);
    o.fd.reset();
  }
}

}  // namespace remoted
