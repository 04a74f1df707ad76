// The HTTP request of the unicast fallback: libcurl's easy interface, no shell and no outside
// program. Only a complete 2xx answer counts; anything else removes the partial file.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "vbc_http.hpp"
#include "vela/owner.hpp"

namespace vela::vbc {

namespace {

struct Sink {
  CURL *curl;
  FILE *file;
  std::size_t written = 0;
  std::size_t limit;
  bool too_big = false;
  bool write_error = false;
};

std::size_t on_data(char *data, std::size_t size, std::size_t count, void *user) {
  auto *sink = static_cast<Sink *>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;  // an error page is read and dropped
  if (sink->written + n > sink->limit) {
    sink->too_big = true;
    return 0;  // ends the transfer
  }
  if (n > 0 && std::fwrite(data, 1, n, sink->file) != n) {
    sink->write_error = true;
    return 0;
  }
  sink->written += n;
  return n;
}

void curl_release(CURL *c) { curl_easy_cleanup(c); }
using unique_curl = vela::owner<CURL *, curl_release, nullptr>;

}  // namespace

int http_fetch(const std::string &url, const std::string &path, std::size_t max_bytes,
               long timeout_s, std::string &error) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  unique_curl curl(curl_easy_init());
  if (!curl) {
    error = "HTTP client could not be set up";
    return -1;
  }
  vela::unique_file out(std::fopen(path.c_str(), "wb"));
  if (!out) {
    error = "cannot create " + path;
    return -1;
  }
  // Accept one byte more than allowed so that an over-long entry is seen and refused by size.
  Sink sink{curl.get(), out.get(), 0, max_bytes + 1};
  char curl_error[CURL_ERROR_SIZE] = "";
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const bool closed = std::fclose(out.release()) == 0;
  if (rc != CURLE_OK) {
    if (sink.too_big) error = "answer larger than " + std::to_string(max_bytes) + " bytes";
    else if (sink.write_error) error = "cannot write " + path;
    else error = curl_error[0] ? curl_error : curl_easy_strerror(rc);
  } else if (status < 200 || status > 299) {
    error = "HTTP status " + std::to_string(status);
  } else if (!closed) {
    error = "cannot write " + path;
  } else {
    return 0;
  }
  // A too-big answer is left for the size check of the caller to report; all other failures
  // leave no file behind.
  if (!sink.too_big || status < 200 || status > 299) unlink(path.c_str());
  return sink.too_big && status >= 200 && status <= 299 ? 0 : -1;
}

}  // namespace vela::vbc
