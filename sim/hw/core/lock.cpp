// The machine's lock: one flock on the state folder's "lock" file, held recursively by a process's
// threads, and the state generation that tells a model when its cached state may be stale.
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

namespace {
std::atomic<uint64_t> g_generation{1};
std::atomic<int> g_lock_depth{0};
}  // namespace

namespace detail {
uint64_t state_generation() { return g_lock_depth.load() > 0 ? g_generation.load() : 0; }
void state_changed() { g_generation.fetch_add(1); }
}  // namespace detail

namespace {
struct LockTable {
  std::recursive_mutex mu;
  struct Entry {
    int fd = -1;
    pid_t pid = 0;
    int depth = 0;
  };
  std::map<std::string, Entry> held;
};
LockTable &locks() {
  static LockTable *t = new LockTable;  // never destroyed: used until the process ends
  return *t;
}
}  // namespace

Lock::Lock(const Machine &m) : dir_(m.dir()) {
  auto &t = locks();
  t.mu.lock();
  auto &e = t.held[dir_];
  if (e.pid != ::getpid()) {
    // A forked child must not share its parent's lock (flock belongs to the open file).
    if (e.fd >= 0 && e.depth == 0) ::close(e.fd);
    e.fd = -1;
    e.depth = 0;
    e.pid = ::getpid();
  }
  g_lock_depth.fetch_add(1);
  if (e.depth++ == 0) {
    g_generation.fetch_add(1);  // others may have changed the state since we last held it
    if (e.fd < 0) e.fd = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (e.fd < 0) {
      // Other programs cannot be kept out: say so (once), the call goes on unlocked.
      static std::set<std::string> told;
      if (told.insert(dir_).second) {
        std::string msg = "hwsim: cannot take the machine's lock " + dir_ + "/lock: " +
                          std::strerror(errno) + "\n";
        (void)!::write(2, msg.data(), msg.size());
      }
    }
    if (e.fd >= 0)
      vela::io::retry([&] { return ::flock(e.fd, LOCK_EX); });
  }
}

Lock::~Lock() {
  auto &t = locks();
  auto &e = t.held[dir_];
  if (--e.depth == 0 && e.fd >= 0) ::flock(e.fd, LOCK_UN);
  g_lock_depth.fetch_sub(1);
  t.mu.unlock();
}

}  // namespace hwsim
