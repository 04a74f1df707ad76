// File decryption for the boot client: streams the file through the platform's AES block
// decryptor in large pieces, holding back the stolen pair at the end.
#include "cbc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "aes.h"
#include "staged_file.hpp"
#include "vela/cbc_cts.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"

namespace {

constexpr std::size_t chunk_blocks = 4096;  // 64 KiB per read and write



}  // namespace

extern "C" int cbcdecode(const char *in_path, const char *out_path, const unsigned char *key,
                         int key_length) {
  if (!in_path || !out_path || !key) return -1;
  vela::unique_fd in(::open(in_path, O_RDONLY | O_CLOEXEC));
  if (!in) return -1;
  // The plain text appears under `out_path` only once it is whole; a failure leaves the previous
  // file of that name as it was.
  vela::vbc::staged_file staged(out_path);
  if (!staged.open()) return -1;
  const int out = staged.fd();

  aes_context ctx;
  if (aes_dec_key(key, key_length, &ctx) != 0) return -1;
  auto dec = [&ctx](const std::uint8_t *i, std::uint8_t *o) { aes_dec_blk(i, o, &ctx); };

  const off_t end = ::lseek(in.get(), 0, SEEK_END);
  if (end < 0 || ::lseek(in.get(), 0, SEEK_SET) != 0) return -1;
  const auto l = vela::cts::plan(static_cast<std::size_t>(end));
  if (!l.valid) return -1;

  if (l.short_form) {
    std::array<std::uint8_t, 2 * vela::cts::block> buf, plain;
    if (!vela::io::read_full(in.get(), buf.data(), static_cast<std::size_t>(end))) return -1;
    vela::cts::decrypt_short(dec, buf.data(), static_cast<std::size_t>(end), plain.data());
    return vela::io::write_full(out, plain.data(), l.plain) && staged.commit() ? 0 : -1;
  }

  vela::cts::block_t prev;
  if (!vela::io::read_full(in.get(), prev.data(), prev.size())) return -1;
  std::vector<std::uint8_t> buf(chunk_blocks * vela::cts::block);
  for (std::size_t left = l.blocks; left > 0;) {
    const std::size_t n = left < chunk_blocks ? left : chunk_blocks;
    const std::size_t bytes = n * vela::cts::block;
    if (!vela::io::read_full(in.get(), buf.data(), bytes)) return -1;
    vela::cts::decrypt_blocks(dec, buf.data(), n, buf.data(), prev);
    if (!vela::io::write_full(out, buf.data(), bytes)) return -1;
    left -= n;
  }
  if (l.tail) {
    if (!vela::io::read_full(in.get(), buf.data(), l.tail)) return -1;
    vela::cts::decrypt_stolen(dec, buf.data(), l.tail, buf.data(), prev);
    if (!vela::io::write_full(out, buf.data(), l.tail)) return -1;
  }
  // The input must end where its size said: a file that grew meanwhile was not read whole.
  std::uint8_t extra;
  if (::read(in.get(), &extra, 1) != 0) return -1;
  return staged.commit() ? 0 : -1;
}
