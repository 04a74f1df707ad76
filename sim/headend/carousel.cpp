// Head-end simulator: carousels with injected faults, and the schedule that sends them.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <thread>

#include "headend.hpp"

namespace headend {

namespace {
// Stores the value big-endian in four bytes; memcpy also allows an unaligned destination.
void put32(uint8_t *p, uint32_t v) {
  uint32_t be = htonl(v);
  std::memcpy(p, &be, 4);
}
}  // namespace

Carousel::Carousel(std::shared_ptr<const Object> object, Endpoint to, uint32_t version, uint32_t index,
                   uint32_t blocksize, Faults faults)
    : object_(std::move(object)), to_(to), version_(version), index_(index), blocksize_(blocksize),
      faults_(faults), rng_(faults.seed), buf_(blocksize + 8) {
  // Each datagram carries a 12-byte header, so a block holds blocksize - 12 object bytes; a
  // blocksize of 12 or less takes 1 to avoid dividing by zero. Example: blocksize 1036 gives 1024,
  // and a 3000-byte object needs (3000 + 1023) / 1024 = 3 blocks. An empty object gives 0 blocks,
  // and step then emits nothing.
  const size_t payload = blocksize_ > 12 ? blocksize_ - 12 : 1;
  blocks_ = static_cast<uint32_t>((object_->bytes().size() + payload - 1) / payload);
  new_turn();
}

void Carousel::new_turn() {
  order_.resize(blocks_);
  // Block numbers are 1-based: 1..blocks_.
  std::iota(order_.begin(), order_.end(), 1u);
  // A full shuffle takes precedence over reorder. With 10 blocks and reorder 4, the windows 1-4,
  // 5-8 and 9-10 are each shuffled in place; reorder 0 or 1 keeps the order.
  if (faults_.shuffle) {
    std::shuffle(order_.begin(), order_.end(), rng_);
  } else if (faults_.reorder > 1) {
    for (size_t i = 0; i < order_.size(); i += faults_.reorder)
      std::shuffle(order_.begin() + static_cast<long>(i),
                   order_.begin() + static_cast<long>(std::min(order_.size(), i + faults_.reorder)), rng_);
  }
  pos_ = 0;
}

// One datagram in buf_: the header, then the block's bytes (zeros past the end of the object).
void Carousel::fill(uint32_t block, uint32_t index, size_t size) {
  // Header: version, index and block number, each big-endian. The version is read at each fill, so
  // a bump from new_version_after shows in later datagrams.
  put32(&buf_[0], version_);
  put32(&buf_[4], index);
  put32(&buf_[8], block);
  const size_t payload = blocksize_ - 12;
  const auto bytes = object_->bytes();
  const size_t offset = static_cast<size_t>(block - 1) * payload;
  size_t n = 0;
  if (offset < bytes.size()) {
    // The copy is bounded by the payload, the bytes left in the object and the room after the
    // header. Example: block 3 of 3000 bytes at payload 1024 starts at 2048 and copies 952.
    n = std::min({payload, bytes.size() - offset, size > 12 ? size - 12 : 0});
    std::memcpy(&buf_[12], bytes.data() + offset, n);
  }
  // Also clears bytes left from the previous fill.
  std::fill(buf_.begin() + 12 + static_cast<long>(n), buf_.end(), 0);  // past the end of the object
}

void Carousel::step(const std::function<void(std::span<const uint8_t>)> &emit) {
  if (blocks_ == 0) return;
  // Each enabled fault draws one random number per step, so enabling a fault changes the later
  // draws for the same seed.
  std::uniform_real_distribution<double> u(0, 1);
  auto out = [&](size_t size) {
    emit(std::span<const uint8_t>(buf_.data(), size));
    // Counts every datagram emitted, including foreign, short and duplicate ones. The version goes
    // up once, when the count reaches new_version_after; 0 never matches.
    if (++datagrams_ == faults_.new_version_after) ++version_;
  };
  const uint32_t block = order_[pos_];
  if (faults_.foreign > 0 && u(rng_) < faults_.foreign) {
    fill(block, index_ + 1, blocksize_);
    out(blocksize_);
  }
  if (faults_.wrong_size > 0 && u(rng_) < faults_.wrong_size) {
    fill(block, index_, blocksize_);
    out(blocksize_ - 1);
  }
  // A lost block still advances the position, so that block is missing for the rest of the turn.
  if (!(faults_.loss > 0 && u(rng_) < faults_.loss)) {
    fill(block, index_, blocksize_);
    out(blocksize_);
    if (faults_.duplicate > 0 && u(rng_) < faults_.duplicate) out(blocksize_);
  }
  if (++pos_ == order_.size()) {
    ++turns_;
    new_turn();
  }
}

void Headend::announce(Endpoint sap, std::vector<uint8_t> packet, std::chrono::milliseconds interval) {
  announcements_.push_back({sap, std::move(packet), interval, clock::now()});
}

void Headend::add(Carousel carousel, uint32_t rate, std::chrono::milliseconds gap) {
  carousels_.push_back({std::move(carousel), rate, gap, clock::now(), 0, 0});
}

void Headend::run(const std::atomic<bool> &stop, Limits limits) {
  const auto begin = clock::now();
  for (auto &p : carousels_) p.start = begin, p.sent = 0;
  // Caps the steps per carousel per pass, so announcements and other carousels are not starved.
  constexpr uint64_t kBatch = 64;  // steps per carousel between two looks at the clock
  while (!stop.load(std::memory_order_relaxed)) {
    const auto now = clock::now();
    if (limits.duration.count() && now - begin >= limits.duration) return;
    // Waking at least every 50 ms keeps the stop flag checked.
    auto next = now + std::chrono::milliseconds(50);
    for (auto &a : announcements_) {
      if (now >= a.next) {
        sender_.send(a.to, a.packet);
        a.next = now + a.interval;
      }
      next = std::min(next, a.next);
    }
    // Only a turn limit can finish the run; all_done stays true only if every carousel was skipped
    // as finished.
    bool all_done = limits.turns > 0;
    for (auto &p : carousels_) {
      if (limits.turns && p.c.turns() >= limits.turns) continue;
      all_done = false;
      if (now < p.start) {
        next = std::min(next, p.start);
        continue;
      }
      uint64_t due = kBatch;
      if (p.rate) {
        const double elapsed = std::chrono::duration<double>(now - p.start).count();
        // Steps owed since start. Example: rate 1000 after 0.0125 s gives 12; with 5 sent, 7 are
        // due. With none due, the wake-up is the time of the next step: start + (sent + 1) / rate.
        const auto target = static_cast<uint64_t>(elapsed * p.rate);
        due = target > p.sent ? std::min<uint64_t>(target - p.sent, kBatch) : 0;
        if (due == 0)
          next = std::min(next, p.start + std::chrono::duration_cast<clock::duration>(
                                              std::chrono::duration<double>((p.sent + 1.0) / p.rate)));
      }
      batch_.clear();
      spans_.clear();
      ends_.clear();
      // Only end offsets are recorded; spans are built after the loop because insert may
      // reallocate batch_.
      auto collect = [&](std::span<const uint8_t> d) {
        batch_.insert(batch_.end(), d.begin(), d.end());
        ends_.push_back(batch_.size());
      };
      for (uint64_t i = 0; i < due; ++i) {
        const uint64_t turns = p.c.turns();
        p.c.step(collect);
        ++p.sent;
        // A completed turn with a gap ends the batch and restarts pacing when the gap is over.
        if (p.c.turns() != turns && p.gap.count()) {
          p.start = clock::now() + p.gap;  // pacing starts afresh after the pause
          p.sent = 0;
          break;
        }
        if (limits.turns && p.c.turns() >= limits.turns) break;
      }
      for (size_t i = 0, from = 0; i < ends_.size(); from = ends_[i++])
        spans_.emplace_back(batch_.data() + from, ends_[i] - from);
      if (!spans_.empty()) sender_.send_batch(p.c.to(), spans_);
      // Sent something: the next pass comes without sleeping.
      if (due) next = now;
    }
    if (all_done) return;
    // Datagrams due within a millisecond go out together: the sender sleeps between bursts
    // instead of spinning from one datagram to the next.
    const auto wait = next - clock::now();
    if (wait > clock::duration::zero())
      std::this_thread::sleep_for(std::max<clock::duration>(wait, std::chrono::milliseconds(1)));
  }
}

}  // namespace headend
