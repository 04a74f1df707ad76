// A device's memory: a binary image file mapped shared, so every process of the machine sees one
// memory.
#include "hwsim/hwsim.hpp"
#include "vela/io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>


namespace hwsim {

// Tells once per process and file that an image of the wrong size was refused.
static void report_wrong_size(const std::string &path, off_t have, size_t want) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard g(mu);
  if (!told.insert(path + "/" + std::to_string(want)).second) return;
  std::string msg = "hwsim: " + path + " holds " + std::to_string(have) + " bytes, expected " +
                    std::to_string(want) + ": the memory is refused and the file left as it is\n";
  (void)!::write(2, msg.data(), msg.size());
}

Image::Image(const std::string &path, size_t size, uint8_t fill, Resize resize) : size_(size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  if (static_cast<size_t>(st.st_size) != size && st.st_size != 0 && resize == kKeep) {
    report_wrong_size(path, st.st_size, size);
    ::close(fd);
    return;
  }
  if (static_cast<size_t>(st.st_size) != size) {
    // A new memory (or one of another size, after a change of chip): all `fill`.
    std::string blank(size, static_cast<char>(fill));
    if (::ftruncate(fd, 0) != 0 || !vela::io::write_full(fd, blank.data(), blank.size())) {
      ::close(fd);
      return;
    }
  }
  void *p = size ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
  ::close(fd);
  if (p != MAP_FAILED) data_ = static_cast<uint8_t *>(p);
}

Image::~Image() {
  if (data_) ::munmap(data_, size_);
}

Image::Image(Image &&o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

Image &Image::operator=(Image &&o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

}  // namespace hwsim
