// Carousel reception rate: the highest datagram rate at which getfile receives a 100 MB file in
// one carousel turn (no block lost), against a minimal receiver (select, recvfrom, one pwrite of
// the payload at its offset, same socket buffer) measured in the same run. Also the peak memory
// of vbc_getfile for a 1 MB and a 200 MB file.
//
// Runs itself inside a private network namespace (scripts/netns-run.sh): nothing leaves loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "headend.hpp"
#include "mcget.h"
#include "sdp.h"

namespace {

using namespace std::chrono_literals;
constexpr uint32_t kBlocksize = 1036;
const headend::Endpoint kGroup = *headend::Endpoint::parse("239.192.7.1:4701");

std::string make_file(const std::string &path, size_t size) {
  vela::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  std::vector<uint64_t> buf(1 << 17);
  uint64_t x = 88172645463325252ull;
  for (size_t done = 0; done < size;) {
    for (auto &w : buf) x ^= x << 13, x ^= x >> 7, x ^= x << 17, w = x;
    size_t n = std::min(size - done, buf.size() * 8);
    if (write(fd.get(), buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  return path;
}

// The reference: joins the group like open_mcchannel, then select + recvfrom + pwrite per
// datagram, one bit per block, until every block is there or the group is silent for 2 s.
int reference_receive(const std::string &out, uint32_t size) {
  mc_channel ch;
  if (open_mcchannel(&ch, kGroup.address().c_str(), kGroup.port) != 0) return -2;
  vela::unique_fd fd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  const uint32_t payload = kBlocksize - 12, blocks = (size + payload - 1) / payload;
  std::vector<uint8_t> seen(blocks / 8 + 1);
  uint32_t count = 0;
  unsigned char buf[4096];
  int result = -5;
  for (;;) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(ch.socket, &r);
    timeval tv{2, 0};
    if (select(ch.socket + 1, &r, nullptr, nullptr, &tv) <= 0) break;
    ssize_t n = recvfrom(ch.socket, buf, sizeof buf, 0, nullptr, nullptr);
    if (n != kBlocksize) continue;
    uint32_t block;
    std::memcpy(&block, buf + 8, 4);
    block = ntohl(block);
    if (block < 1 || block > blocks || (seen[(block - 1) / 8] & (1u << ((block - 1) % 8)))) continue;
    seen[(block - 1) / 8] |= static_cast<uint8_t>(1u << ((block - 1) % 8));
    const off_t off = static_cast<off_t>(block - 1) * payload;
    const size_t len = block == blocks ? size - static_cast<size_t>(off) : payload;
    if (pwrite(fd.get(), buf + 12, len, off) != static_cast<ssize_t>(len)) break;
    if (++count == blocks) {
      result = 0;
      break;
    }
  }
  close_mcchannel(&ch);
  return result;
}

struct Trial {
  bool lossless;
  double achieved;  // datagrams per second the sender reached
};

// One turn at `rate`; lossless when the receiver has everything before the second turn starts.
Trial trial(const std::shared_ptr<const headend::Object> &object, uint32_t rate,
            const std::function<int()> &receive) {
  std::atomic<bool> done{false};
  int result = 1;
  std::thread receiver([&] {
    result = receive();
    done = true;
  });
  std::this_thread::sleep_for(200ms);  // the receiver has joined
  headend::Sender sender;
  headend::Headend h(sender);
  h.add(headend::Carousel(object, kGroup, 1, 1, kBlocksize), rate);
  std::atomic<bool> stop{false};
  const auto begin = std::chrono::steady_clock::now();
  headend::Limits one;
  one.turns = 1;
  h.run(stop, one);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double achieved = h.carousel(0).datagrams() / secs;
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);  // the MD5 check
  const bool first_turn = done;
  std::thread finish([&] { h.run(done); });  // further turns until the receiver is done
  receiver.join();
  finish.join();
  return {first_turn && result == 0, achieved};
}

struct Search {
  uint32_t best = 0;
  bool open = true;  // still lossless at every rate so far
  bool sender_limited = false;
};

// One rate for one receiver: up to three trials, since one busy moment of the machine loses blocks.
void at_rate(Search &s, const char *who, uint32_t rate, const std::shared_ptr<const headend::Object> &object,
             const std::function<int()> &receive) {
  if (!s.open) return;
  Trial t{false, 0};
  for (int i = 0; i < 3 && !t.lossless; ++i) t = trial(object, rate, receive);
  std::printf("  %-10s rate %7u/s (sender reached %7.0f/s): %s\n", who, rate, t.achieved,
              t.lossless ? "no block lost" : "blocks lost");
  std::fflush(stdout);
  if (!t.lossless) {
    s.open = false;
    return;
  }
  s.best = rate;
  if (t.achieved < 0.9 * rate) s.sender_limited = true, s.open = false;
}

// Peak resident memory of vbc_getfile downloading `size` bytes.
long peak_kb(const std::string &bin, const std::string &dir, size_t size) {
  std::string error;
  auto object = headend::Object::from_file(make_file(dir + "/rss.bin", size), error);
  headend::Description d;
  d.group = kGroup;
  d.session_name = "rss";
  d.carousel_attributes(1, kBlocksize, size, object->md5());
  const std::string sdp = dir + "/rss.out.sdp";
  {
    FILE *f = std::fopen(sdp.c_str(), "w");
    std::fputs(d.text().c_str(), f);
    std::fclose(f);
  }
  headend::Sender sender;
  headend::Headend h(sender);
  h.add(headend::Carousel(object, kGroup, 1, 1, kBlocksize), 100000);
  std::atomic<bool> stop{false};
  std::thread send([&] { h.run(stop); });
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(bin.c_str(), bin.c_str(), sdp.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  stop = true;
  send.join();
  unlink((dir + "/rss.out").c_str());
  unlink((dir + "/rss.bin").c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (!std::getenv("VELA_BENCH_NETNS")) {
    setenv("VELA_BENCH_NETNS", "1", 1);
    std::vector<char *> args = {const_cast<char *>(VELA_SOURCE_DIR "/scripts/netns-run.sh")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("carousel_bench: netns-run.sh");
    return 1;
  }
  char tmpl[] = "/tmp/vela-carousel-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::string error;
  auto object = headend::Object::from_file(make_file(dir + "/object.bin", 100u << 20), error);
  if (!object) return 1;

  headend::Description d;
  d.group = kGroup;
  d.session_name = "bench";
  d.carousel_attributes(1, kBlocksize, object->bytes().size(), object->md5());
  sdp_packet *sdp = sdp_read_packet(d.text().c_str());
  const std::string out = dir + "/received";

  std::printf("100 MB file, %u-byte datagrams, one carousel turn per trial\n", kBlocksize);
  // Rising rates, both receivers at each rate, so that both see the same state of the machine.
  Search ref, ours;
  for (double rate = 40000; rate < 2e6 && (ref.open || ours.open); rate *= 1.12) {
    const auto r = static_cast<uint32_t>(rate);
    at_rate(ref, "reference", r, object,
            [&] { return reference_receive(out, static_cast<uint32_t>(object->bytes().size())); });
    at_rate(ours, "getfile", r, object, [&] { return getfile(sdp, out.c_str(), "X-velaboot-software"); });
  }
  sdp_free_pkt(sdp);
  object.reset();
  unlink((dir + "/object.bin").c_str());
  unlink(out.c_str());

  std::printf("highest rate without loss: getfile %u/s, reference %u/s%s\n", ours.best, ref.best,
              ref.sender_limited || ours.sender_limited ? " (the sender was the limit)" : "");
  if (ref.best > 0) std::printf("receive rate ratio %.2f (target >= 0.90)\n", double(ours.best) / ref.best);

  const std::string bin = std::string(VELA_BIN_DIR) + "/vbc_getfile";
  const long small = peak_kb(bin, dir, 1u << 20), large = peak_kb(bin, dir, 200u << 20);
  std::printf("vbc_getfile peak RSS: 1 MB file %ld KB, 200 MB file %ld KB, ratio %.2f (target <= 1.10)\n", small,
              large, small > 0 ? double(large) / small : 0.0);
  rmdir(dir.c_str());
  return 0;
}
