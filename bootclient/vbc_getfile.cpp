// vbc_getfile: downloads the file described by each SDP file named on the command line. The
// output file is the SDP file's name without its four-character extension (".sdp").
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "mcget.h"
#include "sdp.h"
#include "sdpparser.hpp"
#include "staged_file.hpp"
#include "trace.h"
#include "vela/io.hpp"
#include "vela/owner.hpp"

using namespace vela::vbc;

namespace {

constexpr const char kVersion[] = "0.2.0a";
constexpr off_t kMaxSdp = 1024;

// 0 when the file was fetched; the exit status otherwise.
int fetch(const char *path) {
  struct stat st;
  if (stat(path, &st) < 0) {  // the file the path leads to, a symbolic link included
    trace_printf_pre("lstat() failed\n");
    return 1;
  }
  if (st.st_size > kMaxSdp) {
    trace_printf_pre("SDP file '%s' is too big\n", path);
    return 1;
  }
  std::string output(path);
  if (output.size() <= 4) {
    trace_printf_pre("SDP file name '%s' is too short\n", path);
    return 1;
  }
  output.resize(output.size() - 4);

  trace_printf_pre("[vbc_getfile] Opening '%s'... ", path);
  vela::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    trace_printf_pre("Failed!\n");
    return 1;
  }
  trace_printf_pre("OK\n");
  trace_printf_pre("[vbc_getfile] Retrieving SDP data from disk... ");
  std::array<char, kMaxSdp + 1> text{};  // a 1024-byte file still leaves its terminator
  if (vela::io::read_upto(fd.get(), text.data(), kMaxSdp) < 0) {
    trace_printf_pre("Failed!\n");
    return 1;
  }
  fd.reset();
  trace_printf_pre("Done\n");
  trace_printf_pre("[vbc_getfile] Converting buffer to SDP... ");
  // The file is one that the boot client wrote: read back exactly what was announced.
  sdp_packet *sdp = read_sdp_file(text.data());
  if (!sdp) {
    trace_printf_pre("Failed! (not a valid SDP)\n");
    return 1;
  }
  trace_printf_pre("OK\n");
  sdp_print_pkt(sdp);
  trace_printf_pre("[vbc_getfile] Downloading file... ");
  int r = getfile(sdp, output.c_str(), "X-velaboot-software");
  sdp_free_pkt(sdp);
  if (r != 0) {
    trace_printf("vbc_getfile:%s: Failed to download file\n", "main");
    return 1;
  }
  trace_printf_pre("Done\n");
  return 0;
}

// A download ended by a signal leaves no partial file behind: the handler removes the temporary
// file of the download in progress, then lets the signal end the program as it would have.
void on_terminate(int sig) {
  remove_staged_files();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void remove_partial_files_on_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored by whoever started the program (nohup, a background job) stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

int main(int argc, char **argv) {
  remove_partial_files_on_signals();
  trace_init(argc, argv);
  trace_install_master_module("vbc_getfile", 2, nullptr);
  libvbc_trace_init();
  // Trace specifications ("+module:level") are options, not SDP files.
  int files = 0;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '+') ++files;
  if (files == 0) {
    trace_printf_pre("VBC multicast file retrieval utility v%s\nUsage: vbc_getfile [file] | [files...]\n", kVersion);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '+') continue;
    if (int status = fetch(argv[i])) return status;
  }
  trace_printf_pre("[vbc_getfile] All done!\n\n");
  return 0;
}
