// paramtool: prints or changes one parameter of the box's factory parameter area. The main
// area is on "/dev/mtd2", the backup ("system default") area on "/dev/mtd3"; both are NOR flash
// partitions reached through the MTD character devices, or regular image files when areas are
// prepared on a PC.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "paramarea.hpp"
#include "vela/clock.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "velapath.h"

using namespace paramtool;

namespace {

constexpr const char *main_device = "/dev/mtd2";
constexpr const char *backup_device = "/dev/mtd3";
// Serialises paramtool runs. A file of its own rather than the devices: on an image file prepared
// on a PC a write replaces the file (a lock on the old one would not hold the next run off), and
// the lock must not depend on what kind of device serves the area.
constexpr const char *lock_file = "/var/run/paramtool.lock";
constexpr int write_attempts = 10;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void usage(const char *prog) {
  std::fprintf(stderr, "usage: %s [-r param [-v value]] [-w param -v value] [-i]\n", prog);
  std::fputs(
      "where param and value are:\n"
      "  serial     <serial>\n"
      "  mac        nn:nn:nn:nn:nn:nn\n"
      "  dhcpvendor <vendor id string>\n"
      "  system     PAL, NTSC, ...\n"
      "  video      composite, RGB, SVIDEO, RF[,chan|freq[,type]]...\n"
      "  audio      DTS, AC3, stereo, mono, ...\n"
      "  vga        [tv][b|w][c][xresXyres[Xfreq]]\n"
      "  system2    PAL, NTSC, ...\n"
      "  video2     composite, RGB, SVIDEO, RF[,chan|freq[,type]]...\n"
      "  audio2     DTS, AC3, stereo, mono, ...\n"
      "  vga2       [tv][b|w][c][xresXyres[Xfreq]]\n"
      "  ip         static IP address for NET interface\n"
      "  mask       netmask for NET interface\n"
      "  server     boot server\n"
      "  gateway    gateway\n"
      "  dns        DNS server\n"
      "  file       <file-path-name> (used with both -r and -w)\n"
      "  hwrev      nnnnnnnnnnnnnnnn\n"
      "  pppoe      true/false\n"
      "  staticip   true/false\n"
      "-m writes the main area alone and leaves the system default area untouched\n"
      "  (for a box whose system default partition is unusable; not with -update-default)\n",
      stderr);
}

// Reads the first PARAM_AREA_SIZE bytes of `path`. Returns an empty string or the error text.
std::string read_area(const std::string &path, Area &area) {
  vela::unique_fd fd(::open(path.c_str(), O_RDONLY));
  if (!fd)
    return format("Unable to open (r) parameter device area \"%s\": %s", path.c_str(),
                  std::strerror(errno));
  const ssize_t got = vela::io::read_upto(fd.get(), area.data(), area.size());
  if (got < 0)
    return format("Error reading parameter device area \"%s\": %s", path.c_str(),
                  std::strerror(errno));
  if (static_cast<size_t>(got) < area.size())
    return format("Error reading parameter device area \"%s\": %s", path.c_str(),
                  format("it holds only %zd of %zu bytes", got, area.size()).c_str());
  return {};
}

// The geometry of an MTD partition; false (errno set) when `fd` is not one.
bool mtd_geometry(int fd, mtd_info_user &info) { return ::ioctl(fd, MEMGETINFO, &info) == 0; }

bool is_mtd(const std::string &path) {
  vela::unique_fd fd(::open(path.c_str(), O_RDONLY));
  mtd_info_user info{};
  return fd && mtd_geometry(fd.get(), info);
}

// A regular image file needs no erase: the new contents (the area, then whatever followed it in
// the old file) go to a new file beside it that then replaces the old one, so a crash leaves
// either the old or the new file whole.
std::string replace_image_file(const std::string &path, const Area &image) {
  auto fail = [&](const char *what) {
    return format("Error writing parameter device area \"%s\": %s: %s", path.c_str(), what,
                  std::strerror(errno));
  };
  std::vector<char> real(PATH_MAX);
  if (!::realpath(path.c_str(), real.data())) return fail("cannot resolve the path");
  std::string target = real.data();
  vela::unique_fd old(::open(target.c_str(), O_RDONLY));
  struct stat st {};
  if (!old || ::fstat(old.get(), &st) != 0) return fail("cannot read the old image");
  std::string tmpl = target + ".XXXXXX";
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  vela::unique_fd out(::mkstemp(tmp.data()));
  if (!out) return fail("cannot create the new image");
  std::string tmp_path = tmp.data();
  auto fail_tmp = [&](const char *what) {
    int e = errno;
    ::unlink(tmp_path.c_str());
    errno = e;
    return fail(what);
  };
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail_tmp("cannot set the mode");
  if (!vela::io::write_full(out.get(), image.data(), image.size())) return fail_tmp("cannot write");
  std::vector<unsigned char> tail(65536);
  for (off_t at = static_cast<off_t>(image.size());;) {
    const ssize_t n = vela::io::retry([&] { return ::pread(old.get(), tail.data(), tail.size(), at); });
    if (n < 0) return fail_tmp("cannot read the old image");
    if (n == 0) break;
    if (!vela::io::write_full(out.get(), tail.data(), static_cast<size_t>(n))) return fail_tmp("cannot write");
    at += n;
  }
  if (::fsync(out.get()) != 0) return fail_tmp("cannot sync");
  if (::close(out.release()) != 0) return fail_tmp("cannot close");
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) return fail_tmp("cannot replace the image");
  return {};
}

// Writes the image to one area: erase the partition block by block, then program the area.
std::string write_once(const std::string &path, const Area &image) {
  vela::unique_fd fd(::open(path.c_str(), O_WRONLY));
  if (!fd)
    return format("Unable to open (w) parameter device area \"%s\": %s", path.c_str(),
                  std::strerror(errno));
  mtd_info_user info{};
  if (!mtd_geometry(fd.get(), info)) {
    int e = errno;
    struct stat st {};
    if ((e == ENOTTY || e == EINVAL) && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
      return replace_image_file(path, image);
    return format("Unable to erase parameter device area \"%s\": %s", path.c_str(),
                  std::strerror(e));
  }
  // Nothing is erased unless the whole area fits.
  if (info.size < image.size() || info.erasesize == 0)
    return format("Unable to erase parameter device area \"%s\": %s", path.c_str(),
                  format("partition of %u bytes with erase blocks of %u bytes cannot hold %zu",
                         info.size, info.erasesize, image.size())
                      .c_str());
  for (uint32_t at = 0; at < info.size; at += info.erasesize) {
    erase_info_user erase{at, info.erasesize};
    if (::ioctl(fd.get(), MEMERASE, &erase) != 0)
      return format("Unable to erase parameter device area \"%s\": %s", path.c_str(),
                    std::strerror(errno));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || !vela::io::write_full(fd.get(), image.data(), image.size()))
    return format("Error writing parameter device area \"%s\": %s", path.c_str(),
                  std::strerror(errno));
  if (::close(fd.release()) != 0)
    return format("Error writing parameter device area \"%s\": %s", path.c_str(),
                  std::strerror(errno));
  return {};
}

// Writes and reads back up to `write_attempts` times. The whole area must read back as written:
// a write that failed midway must never count as verified, since the other copy may be
// rewritten next. Prints the last error and returns false when every attempt failed.
bool write_area(const std::string &path, const Area &image, const char *verify_error) {
  std::string error;
  static Area back;
  for (int attempt = 0; attempt < write_attempts; ++attempt) {
    if (attempt > 0) vela::clock().sleep_ms(10);
    error = write_once(path, image);
    if (!error.empty()) continue;
    error = read_area(path, back);
    if (!error.empty()) continue;
    if (back == image) return true;
    error = verify_error;
  }
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

// Creates the folders leading to `path` that are missing.
void make_parents(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0755);
}

// Holds the parameter areas for this run: shared for a reader, exclusive for a writer, from
// before the first area is read until the last is written, so that two writers never work from
// the same old contents (one of the changes would be lost) nor erase one area each while the other
// is rewritten (no valid copy left). Released when the process ends, however it ends.
std::string lock_areas(vela::unique_fd &fd, bool exclusive) {
  const std::string path = vela::path(lock_file);
  fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd && errno == ENOENT) {
    make_parents(path);
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  }
  if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return format("Unable to lock parameter areas \"%s\": %s", path.c_str(), std::strerror(errno));
  if (vela::io::retry([&] { return ::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH); }) != 0)
    return format("Unable to lock parameter areas \"%s\": %s", path.c_str(), std::strerror(errno));
  return {};
}

int finish_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "Error writing standard output: %s\n", std::strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const char *read_param = nullptr, *write_param = nullptr, *value = nullptr;
  bool update_default = false, ignore_crc = false, main_only = false;
  for (int c; (c = ::getopt(argc, argv, "r:w:v:u:im")) != -1;) {
    switch (c) {
      case 'r': read_param = optarg; break;
      case 'w': write_param = optarg; break;
      case 'v': value = optarg; break;
      case 'u': update_default = std::strcmp(optarg, "pdate-default") == 0; break;
      case 'i': ignore_crc = true; break;
      case 'm': main_only = true; break;
      default: usage(argv[0]); return 1;
    }
  }
  if (!read_param == !write_param) {  // neither, or both at once
    usage(argv[0]);
    return 2;
  }
  if (read_param && !printable_name(read_param)) return 1;
  if (write_param && (!value || (main_only && update_default))) {
    usage(argv[0]);
    return 1;
  }

  const std::string main_path = vela::path(main_device), backup_path = vela::path(backup_device);
  // A writer cannot go on without the lock; a reader can (it changes nothing, and at worst reads
  // the backup while the main area is being rewritten).
  vela::unique_fd lock;
  if (std::string error = lock_areas(lock, write_param != nullptr); !error.empty() && write_param) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  static Area area, original;
  if (std::string error = read_area(main_path, area); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  bool backup_in_use = false;
  if (!ignore_crc && !area_valid(area)) {
    backup_in_use = true;
    std::string error = read_area(backup_path, area);
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    if (!error.empty() || !area_valid(area)) {
      std::fputs("FATAL ERROR! Checksum error in both MAIN and BACKUP parameter areas\n"
                 "  System is unusable, MAC address and serial number can not be trusted\n"
                 "  (to ignore the checksum test, use the -i switch)\n",
                 stderr);
      return 2;
    }
  }

  if (read_param) {
    int status = 0;
    if (::strcasecmp(read_param, "file") == 0 && value)
      status = extract_file(area, value, stderr);
    else
      print_param(area, read_param, stdout, stderr);
    if (int out = finish_output(); out != 0) status = out;
    if (backup_in_use)
      std::fputs("Warning: CRC error in main parameter area, system default area used\n", stderr);
    return status;
  }

  original = area;
  if (int rc = update_param(area.data(), write_param, value); rc != 0) {
    if (rc == 1) usage(argv[0]);
    return rc;
  }
  if (backup_in_use)
    std::fputs("Warning: CRC error in main parameter area, repairing from the system default area\n",
               stderr);
  // While the main partition is erased and programmed, the backup is the box's only copy. When
  // the backup is damaged or unreadable, it first gets the main area's current (valid) contents.
  // -m leaves the backup alone: a box whose backup partition cannot be written any more must
  // still be re-provisioned, at the risk of a power cut during the write.
  if (!main_only && !backup_in_use && area_valid(original) && is_mtd(main_path)) {
    static Area backup;
    if (std::string error = read_area(backup_path, backup); !error.empty() || !area_valid(backup)) {
      if (error.empty())
        std::fputs("Warning: CRC error in system default parameter area, repairing it from the "
                   "main area first\n",
                   stderr);
      else
        std::fprintf(stderr,
                     "Warning: %s; repairing the system default parameter area from the main "
                     "area first\n",
                     error.c_str());
      if (!write_area(backup_path, original,
                      "Error: System default parameter area verify error")) {
        std::fputs("Main parameter area left unchanged: it is the only valid copy\n"
                   "  (to write the main area alone, use the -m switch)\n",
                   stderr);
        return 2;
      }
    }
  }
  if (!write_area(main_path, area, "Error: Main parameter area verify error")) return 2;
  if (update_default) {
    std::fputs("Now updating the system default area...\n", stderr);
    if (!write_area(backup_path, area, "Error: System default parameter area verify error"))
      return 2;
  }
  return 0;
}
