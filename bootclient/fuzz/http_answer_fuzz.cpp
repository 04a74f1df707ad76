// The unicast request's answer, as a server might send it, on arbitrary bytes: read from one end
// of a socket pair whose other end has sent the input and closed. Whatever the bytes, an answer
// is taken only when it is 2xx, and then the file holds exactly the bytes after the header's
// empty line (at most one past the 228-byte limit); a refused answer leaves no file, and no
// temporary file is ever left behind.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "scratch.hpp"
#include "vbc_http.hpp"
#include "vela/clock.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"

namespace {

// Where the body starts: just past the first empty line (CRLF or bare LF), or npos.
std::size_t body_start(std::string_view a) {
  const std::size_t lf = a.find("\n\n"), crlf = a.find("\n\r\n");
  if (lf == a.npos && crlf == a.npos) return a.npos;
  if (crlf == a.npos || (lf != a.npos && lf < crlf)) return lf + 2;
  return crlf + 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;  // within a socket pair's buffer, so one write sends it all
  const std::string_view answer(reinterpret_cast<const char *>(data), size);
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  vela::unique_fd server(sv[0]), client(sv[1]);
  FUZZ_CHECK(vela::io::send_full(server.get(), answer.data(), answer.size()));
  server.reset();

  const std::string dir = vela::fuzz::scratch_dir();
  const std::string path = dir + "/entry.tmp";
  std::string error;
  const int rc = vela::vbc::http_read_answer(client.get(), path, 228,
                                             vela::clock().monotonic_ms() + 60000, error);
  FUZZ_CHECK(rc == 0 || rc == -1);
  FUZZ_CHECK(vela::fuzz::scratch_listing().size() == (rc == 0 ? 1u : 0u));
  if (rc == 0) {
    FUZZ_CHECK(answer.substr(0, 7) == "HTTP/1." && answer.size() > 9 && answer[9] == '2');
    const std::size_t start = body_start(answer);
    FUZZ_CHECK(start != answer.npos);
    const std::string file = vela::fuzz::read_scratch("entry.tmp");
    FUZZ_CHECK(file.size() <= 229);
    FUZZ_CHECK(answer.substr(start, file.size()) == file);
    ::unlink(path.c_str());
  }
  return 0;
}
