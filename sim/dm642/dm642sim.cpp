// The simulated DM642 board and its DSP image (see dm642sim.hpp), and the PCI host driver's
// functions the dspbus module calls.
#include "dm642sim.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "khost.h"
// The host's errno names stay in force here.
#define KHOST_HOST_ERRNO
extern "C" {
#include <khost/dm642pci.h>
}

// Null until start() and again after stop().
drvPciDm642_dev_t *drvPciDm642_dev = nullptr;

namespace dm642sim {
namespace {

// Word 0 of SDRAM: boot writes it only when the settings say the image initialised, and a warm
// reset clears it.
constexpr uint32_t kInitMagic = 0xC0C1C2C3u;
// Never stored in `registers`: reads return the current page, and writes move the window.
constexpr uint32_t kPageReg = 0x01C1FFF8u;
// Writes in this range are also logged in order for emif_writes().
constexpr uint32_t kEmifBase = 0x01800000u, kEmifEnd = 0x01800060u;
// Pages count 4 MB units of DSP address space (addr >> 22), so SDRAM at 0x80000000 is page 0x200.
constexpr uint32_t kHomePage = kSdramBase >> 22;
// Memory file: SDRAM, then the DSP's internal memory (page 0), then one page that stands for
// address space with nothing behind it.
constexpr off_t kInternalOffset = kSdramSize;
// Every page outside SDRAM and page 0 maps onto this single page, so such pages share its
// contents.
constexpr off_t kVoidOffset = kSdramSize + kWindowSize;
// 32 MB of SDRAM plus two 4 MB pages gives 40 MB.
constexpr off_t kFileSize = kSdramSize + 2 * off_t(kWindowSize);

// Words of a command block.
enum { REQ = 0, ACK = 1, CMD = 2, STATUS = 7, NOTIFY = 8, STATE = 11, THRESHOLD = 12 };
// Plane state fields (byte offsets of 16-bit values).
enum { ST_ENABLE = 2, ST_KEY = 6, ST_WIDTH = 8, ST_HEIGHT = 10, ST_DEPTH = 12, ST_X = 14,
       ST_Y = 16, ST_MODE32 = 18 };

// Scripted answer for one block. With acknowledge false, a request stays pending across interrupts
// until set_reply changes it.
struct Reply {
  uint32_t status = 0;
  bool acknowledge = true;
};

struct Board {
  Settings settings;
  int fd = -1;
  uint8_t *mem = nullptr;     // the whole memory file, the DSP's view
  uint8_t *window = nullptr;  // the 4 MB PCI window, the host's view
  drvPciDm642_dev_t dev{};
  std::mutex mutex;  // everything below
  std::condition_variable wake;
  // Host-to-DSP interrupts, including those that only boot the image.
  uint64_t interrupts_seen = 0;
  // Set by boot and cleared by a warm reset; while false, the next host interrupt boots before it
  // serves.
  bool running_dsp = false;
  bool stopping = false;
  // Page the window currently shows; it moves only through dm642pci_writeReg.
  uint32_t page = kHomePage;
  // Last value written per register address; an address never written reads 0.
  std::map<uint32_t, uint32_t> registers;
  // OR masks applied only to dm642pci_writeMem; poke32 bypasses them.
  std::map<uint32_t, uint32_t> stuck;
  Reply replies[kBlocks];
  // Status by framebuffer command code, answered in place of carrying the command out.
  std::map<uint32_t, uint32_t> fb_failures;
  // Last NOTIFY word seen per flow block, with the running total in `notifications`.
  uint32_t last_notify[4] = {};
  uint32_t notifications[4] = {};
  std::vector<Command> commands;
  std::vector<std::pair<uint32_t, uint32_t>> emif;
  std::vector<uint32_t> pages;
  int resets = 0;
  // 0 until command 10 sets a value from 1 to 6.
  int system = 0;
  std::thread timer;
  // The DSP-to-host interrupt line: its handler, called with this lock held so that removing
  // the handler waits for a call in progress.
  std::mutex irq_mutex;
  void (*irq_handler)(void *) = nullptr;
  void *irq_ctx = nullptr;
  // Atomic so that vsyncs() reads it without the board mutex.
  std::atomic<uint64_t> syncs{0};
};

Board *board = nullptr;

// SDRAM has 32 MB / 4 MB = 8 pages, 0x200 to 0x207; for example, page 0x203 maps to file offset 12
// MB.
off_t page_offset(uint32_t page) {
  if (page >= kHomePage && page < kHomePage + kSdramSize / kWindowSize)
    return off_t(page - kHomePage) * kWindowSize;
  if (page == 0) return kInternalOffset;
  return kVoidOffset;
}

// Memory of a DSP address, or null when nothing is behind it.
uint8_t *dsp_ptr(uint32_t addr) {
  // The top 10 bits choose the page and the low 22 bits the byte within it; 0x80001000 gives page
  // 0x200 at offset 0x1000.
  off_t base = page_offset(addr >> 22);
  if (base == kVoidOffset) return nullptr;
  return board->mem + base + (addr & (kWindowSize - 1));
}

volatile uint32_t *block(int b) {
  // Offsets count from SDRAM start: the four 88-byte flow blocks run from 8 to 360, where the
  // 52-byte framebuffer blocks begin (block 5 at 412).
  uint32_t off = b < 4 ? kFlowBlocks + b * kFlowBlockSize : kFbBlocks + (b - 4) * kFbBlockSize;
  return reinterpret_cast<volatile uint32_t *>(board->mem + off);
}

volatile uint16_t *state16(int plane, int byte) {
  return reinterpret_cast<volatile uint16_t *>(board->mem + kPlaneState[plane] + byte);
}

// Flow 1 starts at 0x80000000 + 0x10000 + 0x40000 = 0x80050000.
uint32_t flow_start(int flow) { return kSdramBase + kFlowRegion + flow * kFlowRegionSize; }
uint32_t flow_end(int flow) { return flow_start(flow) + kFlowRegionSize - 72; }

volatile uint32_t *pending_word(int flow) {
  // Lies in the last 72 bytes of the flow's region, so dsp_ptr never returns null here.
  return reinterpret_cast<volatile uint32_t *>(dsp_ptr(flow_end(flow) + 20));
}

// The image's start: header, the flows' regions and the planes' addresses; requests that
// were pending are taken as done.
void boot_locked() {
  uint8_t *m = board->mem;
  for (int f = 0; f < 4; ++f) {
    volatile uint32_t *b = block(f);
    b[15] = flow_start(f);
    b[16] = flow_start(f) + kFlowRegionSize / 2;
    b[21] = flow_end(f);
    // A request left pending is acknowledged without being carried out, and the status word keeps
    // its previous value.
    b[ACK] = b[REQ];
  }
  for (int p = 0; p < 2; ++p) {
    volatile uint32_t *b = block(4 + p);
    b[8] = kSdramBase + kPixels[p];
    b[10] = kSdramBase + kPalette[p];
    b[11] = kPaletteSize;
    b[12] = kSdramBase + kPlaneState[p];
    b[ACK] = b[REQ];
    // Clears every state field, up to ST_MODE32 and its two bytes.
    std::memset(m + kPlaneState[p], 0, 20);
  }
  uint16_t minor = uint16_t(board->settings.minor), major = uint16_t(board->settings.major);
  std::memcpy(m + 4, &minor, 2);
  std::memcpy(m + 6, &major, 2);
  // The barrier orders the header and blocks before the init word, so a reader that sees the magic
  // also sees them.
  __sync_synchronize();
  uint32_t magic = board->settings.initialised ? kInitMagic : 0;
  std::memcpy(m, &magic, 4);
  board->running_dsp = true;
}

uint32_t fb_command(int plane, const uint32_t *w) {
  auto st = [&](int byte) { return state16(plane, byte); };
  switch (w[0]) {
  case 1: {  // define: {8-bit, width, height}
    // The product is taken in 64 bits; 16-bit planes are counted at 4 bytes per pixel. At 720x576
    // that is 1,658,880 bytes, which fits plane 0 (0x1A0000) but not plane 1 (0x140000).
    uint64_t bytes = uint64_t(w[2]) * w[3] * (w[1] ? 1 : 4);
    // Status 3 leaves the plane state as it was.
    if (w[2] == 0 || w[3] == 0 || bytes > kPixelCapacity[plane]) return 3;
    *st(ST_WIDTH) = uint16_t(w[2]);
    *st(ST_HEIGHT) = uint16_t(w[3]);
    *st(ST_DEPTH) = w[1] ? 8 : 16;
    // A new definition always returns position, enable, key and 32-bit mode to 0.
    for (int f : {ST_X, ST_Y, ST_ENABLE, ST_KEY, ST_MODE32}) *st(f) = 0;
    return 0;
  }
  case 3:  // 32-bit mode on or off
    *st(ST_MODE32) = uint16_t(w[1]);
    // An 8-bit plane keeps depth 8 whatever the mode.
    if (*st(ST_DEPTH) != 8) *st(ST_DEPTH) = w[1] ? 32 : 16;
    return 0;
  case 6:
    *st(ST_X) = uint16_t(w[1]);
    *st(ST_Y) = uint16_t(w[2]);
    return 0;
  case 7:
    *st(ST_KEY) = uint16_t(w[1]);
    return 0;
  case 2:
    *st(ST_ENABLE) = uint16_t(w[1]);
    return 0;
  case 10:  // output system: 1 PAL ... 6 HD1024I
    if (w[1] < 1 || w[1] > 6) return 1;
    board->system = int(w[1]);
    return 0;
  // Unknown codes succeed and change nothing.
  default:
    return 0;
  }
}

void count_notifications_locked() {
  for (int b = 0; b < 4; ++b) {
    volatile uint32_t *blk = block(b);
    if (blk[NOTIFY] != board->last_notify[b]) {
      // Unsigned subtraction counts correctly across a wrap: going from 0xFFFFFFFF to 1 adds 2.
      board->notifications[b] += blk[NOTIFY] - board->last_notify[b];
      board->last_notify[b] = blk[NOTIFY];
    }
  }
}

void serve_blocks_locked() {
  count_notifications_locked();
  for (int b = 0; b < kBlocks; ++b) {
    volatile uint32_t *blk = block(b);
    uint32_t req = blk[REQ];
    // A block set not to acknowledge is neither logged nor answered, so its request waits.
    if (req == blk[ACK] || !board->replies[b].acknowledge) continue;
    Command c{b, {}};
    for (int i = 0; i < 5; ++i) c.words[i] = blk[CMD + i];
    board->commands.push_back(c);
    uint32_t status = board->replies[b].status;
    // A nonzero scripted status wins. Flow blocks are answered with 0 and never executed, while
    // framebuffer blocks consult fb_failures and then run the command.
    if (status == 0 && b >= 4) {
      auto fail = board->fb_failures.find(c.words[0]);
      status = fail != board->fb_failures.end() ? fail->second : fb_command(b - 4, c.words);
    }
    blk[STATUS] = status;
    // The status must be visible before ACK, which the host takes as the answer being ready.
    __sync_synchronize();
    blk[ACK] = req;
  }
}

void timer_thread(double hz) {
  auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / hz));
  // Deadlines advance from a fixed start by whole periods (20 ms at 50 Hz), so late wake-ups do
  // not accumulate drift.
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(board->mutex);
  while (!board->stopping) {
    // Returns true only when stopping; a timeout returns false.
    if (board->wake.wait_until(lock, next, [] { return board->stopping; })) break;
    next += period;
    // raise_vsync locks the board mutex itself, and the handler it calls may reach driver
    // functions that lock it as well.
    lock.unlock();
    raise_vsync();
    lock.lock();
  }
}

void call_irq() {
  // Uses irq_mutex, not the board mutex, so the handler can call driver functions that take the
  // board mutex.
  std::lock_guard lock(board->irq_mutex);
  if (!board->irq_handler) return;
  khost_irq_enter();
  board->irq_handler(board->irq_ctx);
  khost_irq_exit();
}

Board &need() {
  if (!board) throw std::logic_error("dm642sim: the board is not started");
  return *board;
}

}  // namespace

void start(const Settings &settings) {
  if (board) throw std::logic_error("dm642sim: started twice");
  auto *b = new Board;
  b->settings = settings;
  b->fd = memfd_create("dm642-memory", MFD_CLOEXEC);
  if (b->fd < 0 || ftruncate(b->fd, kFileSize) != 0) throw std::runtime_error("dm642sim: memfd");
  void *mem = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd, 0);
  void *win = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, b->fd,
                   page_offset(kHomePage));
  if (mem == MAP_FAILED || win == MAP_FAILED) throw std::runtime_error("dm642sim: mmap");
  b->mem = static_cast<uint8_t *>(mem);
  b->window = static_cast<uint8_t *>(win);
  b->dev.pciBaseMem = kPciBase;
  b->dev.virtMem = b->window;
  b->dev.memSize = kWindowSize;
  // Set before booting, because boot and the block helpers go through the global.
  board = b;
  {
    std::lock_guard lock(b->mutex);
    boot_locked();
  }
  khost_phys_add(kPciBase, kWindowSize, b->fd, 0);
  drvPciDm642_dev = &b->dev;
  // With a rate of 0, syncs come only from raise_vsync().
  if (settings.vsync_hz > 0) b->timer = std::thread(timer_thread, settings.vsync_hz);
}

void stop() {
  if (!board) return;
  {
    std::lock_guard lock(board->mutex);
    // Set under the mutex so the timer's predicate cannot miss it between its check and its wait.
    board->stopping = true;
  }
  board->wake.notify_all();
  // The thread is joined before unmapping, since a vsync writes board memory.
  if (board->timer.joinable()) board->timer.join();
  drvPciDm642_dev = nullptr;
  khost_phys_remove(kPciBase);
  munmap(board->window, kWindowSize);
  munmap(board->mem, kFileSize);
  close(board->fd);
  delete board;
  board = nullptr;
}

bool running() { return board != nullptr; }

void set_reply(int block, uint32_t status, bool acknowledge) {
  std::lock_guard lock(need().mutex);
  board->replies[block] = Reply{status, acknowledge};
}

void fail_fb_command(uint32_t code, uint32_t status) {
  std::lock_guard lock(need().mutex);
  if (status == 0)
    board->fb_failures.erase(code);  // carried out again, not merely answered "done"
  else
    board->fb_failures[code] = status;
}

void set_flow_state(int flow, uint32_t state) {
  std::lock_guard lock(need().mutex);
  block(flow)[STATE] = state;
}

void set_threshold(int flow, uint32_t threshold) {
  std::lock_guard lock(need().mutex);
  block(flow)[THRESHOLD] = threshold;
}

void set_version(int major, int minor) {
  std::lock_guard lock(need().mutex);
  board->settings.major = major;
  board->settings.minor = minor;
  // Otherwise the value only takes effect on the next boot.
  if (board->running_dsp) {
    uint16_t lo = uint16_t(minor), hi = uint16_t(major);
    std::memcpy(board->mem + 4, &lo, 2);
    std::memcpy(board->mem + 6, &hi, 2);
  }
}

void set_stuck_bits(uint32_t dspaddr, uint32_t mask) {
  std::lock_guard lock(need().mutex);
  board->stuck[dspaddr] = mask;
}

std::vector<Command> commands() {
  std::lock_guard lock(need().mutex);
  return board->commands;
}

void clear_commands() {
  std::lock_guard lock(need().mutex);
  board->commands.clear();
}

// Leaves resets, interrupts and notification counts untouched.
void clear_history() {
  std::lock_guard lock(need().mutex);
  board->commands.clear();
  board->emif.clear();
  board->pages.clear();
}

std::vector<std::pair<uint32_t, uint32_t>> emif_writes() {
  std::lock_guard lock(need().mutex);
  return board->emif;
}

std::vector<uint32_t> page_writes() {
  std::lock_guard lock(need().mutex);
  return board->pages;
}

int warm_resets() {
  std::lock_guard lock(need().mutex);
  return board->resets;
}

int interrupts() {
  std::lock_guard lock(need().mutex);
  return int(board->interrupts_seen);
}

uint32_t notifications(int flow) {
  std::lock_guard lock(need().mutex);
  // Counts first, so NOTIFY changes made since the last interrupt are included.
  count_notifications_locked();
  return board->notifications[flow];
}

bool dsp_running() {
  std::lock_guard lock(need().mutex);
  return board->running_dsp;
}

int output_system() {
  std::lock_guard lock(need().mutex);
  return board->system;
}

void raise_vsync() {
  {
    std::lock_guard lock(need().mutex);
    // Adds 1 to the low four bits modulo 16 and keeps the rest: 0x1F becomes 0x10.
    volatile uint32_t *w = pending_word(0);
    *w = (*w & ~0xFu) | ((*w + 1) & 0xFu);
  }
  board->syncs++;
  // Called after the board mutex is released.
  call_irq();
}

void raise_irq(int flow, uint32_t pending) {
  {
    std::lock_guard lock(need().mutex);
    *pending_word(flow) = pending;
  }
  call_irq();
}

uint64_t vsyncs() { return need().syncs.load(); }

uint32_t peek32(uint32_t dspaddr) {
  std::lock_guard lock(need().mutex);
  uint8_t *p = dsp_ptr(dspaddr);
  uint32_t v = 0;
  // Addresses with nothing behind them read 0; page 0 reaches internal memory.
  if (p) std::memcpy(&v, p, 4);
  return v;
}

uint16_t peek16(uint32_t dspaddr) {
  std::lock_guard lock(need().mutex);
  uint8_t *p = dsp_ptr(dspaddr);
  uint16_t v = 0;
  if (p) std::memcpy(&v, p, 2);
  return v;
}

void poke32(uint32_t dspaddr, uint32_t value) {
  std::lock_guard lock(need().mutex);
  // Ignores addresses with nothing behind them, and applies no stuck bits.
  if (uint8_t *p = dsp_ptr(dspaddr)) std::memcpy(p, &value, 4);
}

int memory_fd() { return need().fd; }

}  // namespace dm642sim

// ---- the PCI host driver's functions

using namespace dm642sim;

extern "C" {

u32 dm642pci_readReg(drvPciDm642_dev_t *, u32 addr) {
  std::lock_guard lock(need().mutex);
  if (addr == kPageReg) return board->page;
  auto it = board->registers.find(addr);
  return it == board->registers.end() ? 0 : it->second;
}

void dm642pci_writeReg(drvPciDm642_dev_t *, u32 addr, u32 value) {
  std::lock_guard lock(need().mutex);
  if (addr == kPageReg) {
    // Every write is logged, including one that repeats the current page.
    board->pages.push_back(value);
    if (value != board->page) {
      // The window now shows another 4 MB of DSP address space, at the same host address.
      mmap(board->window, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, board->fd,
           page_offset(value));
      board->page = value;
    }
    return;
  }
  if (addr >= kEmifBase && addr < kEmifEnd) board->emif.emplace_back(addr, value);
  board->registers[addr] = value;
}

void dm642pci_writeMem(drvPciDm642_dev_t *, u32 offset, u32 value) {
  std::lock_guard lock(need().mutex);
  // The last accepted offset is 0x3FFFFC, which keeps all four bytes inside the window.
  if (offset > kWindowSize - 4) return;
  // Page 0x200 << 22 gives 0x80000000, the SDRAM address that stuck bits are keyed by.
  uint32_t dspaddr = (board->page << 22) + offset;
  if (auto it = board->stuck.find(dspaddr); it != board->stuck.end()) value |= it->second;
  std::memcpy(board->window + offset, &value, 4);
}

void dm642pci_warmReset(drvPciDm642_dev_t *) {
  std::lock_guard lock(need().mutex);
  board->resets++;
  board->running_dsp = false;
  uint32_t zero = 0;
  // Memory other than the init word is kept; the next host interrupt boots the image again.
  std::memcpy(board->mem, &zero, 4);
}

// The DSP answers its interrupt at once: a halted DSP starts its image, a running one carries
// out the commands waiting in its blocks (the DM642 does so in microseconds; the host's
// scheduler must not decide whether a mailbox wait times out).
void dm642pci_sendHostToDspInterrupt(drvPciDm642_dev_t *) {
  std::lock_guard lock(need().mutex);
  board->interrupts_seen++;
  // Booting acknowledges every pending request first, so an interrupt that starts the DSP carries
  // out none of the waiting commands.
  if (!board->running_dsp) boot_locked();
  serve_blocks_locked();
}

int dm642pci_registerIrqHandler(drvPciDm642_dev_t *, void (*handler)(void *), void *ctx) {
  std::lock_guard lock(need().irq_mutex);
  // Replaces any earlier handler; a null handler silences the interrupt line.
  board->irq_handler = handler;
  board->irq_ctx = ctx;
  return 0;
}

}  // extern "C"
