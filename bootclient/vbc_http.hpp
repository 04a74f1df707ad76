// The unicast fallback's HTTP request (libcurl), a unit of libvbc of its own.
#pragma once

#include <cstddef>
#include <string>

namespace vela::vbc {

// UNICAST transfer: GET `url` into `path`; 0 only for a complete 2xx answer of at most
// `max_bytes` bytes, else -1 with the reason in `error`. `timeout_s` bounds the whole request.
int http_fetch(const std::string &url, const std::string &path, std::size_t max_bytes,
               long timeout_s, std::string &error);

}  // namespace vela::vbc
