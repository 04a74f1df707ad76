// The unicast fallback's HTTP request, a unit of libvbc of its own: a small HTTP/1.0 GET client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vela::vbc {

// UNICAST transfer: GET `url` (http://HOST[:PORT]/PATH, HOST an address or a name) into `path`;
// 0 for a complete 2xx answer, else -1 with the reason in `error` and no file at `path`. An answer
// longer than `max_bytes` is cut after one byte more and kept (0, `error` says so), for the
// caller to refuse by its size. `timeout_s` bounds the whole request on the clock seam.
int http_fetch(const std::string &url, const std::string &path, std::size_t max_bytes,
               long timeout_s, std::string &error);

// The answer half of http_fetch, read from the connected descriptor `fd` (blocking or not) until
// `deadline_ms` on vela::clock()'s monotonic time; the same results and the same files.
int http_read_answer(int fd, const std::string &path, std::size_t max_bytes, int64_t deadline_ms,
                     std::string &error);

}  // namespace vela::vbc
