// The simulated DM642 behind the PCI host driver's functions (dm642pci.h): DSP memory in a
// memory file (SDRAM at DSP address 0x80000000, 4 MB of it seen through the PCI window chosen
// by the page register), the shared window's header and command blocks, a DSP that
// executes mailbox commands when interrupted, the EMIF registers, and the vertical-sync interrupt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dm642sim {

struct Settings {
  bool initialised = true;  // the DSP image has written its init word
  int major = 4;            // DSP image version
  int minor = 2;
  double vsync_hz = 50;     // 0: syncs only on request (raise_vsync)
};

// Layout the simulated DSP image uses (offsets from SDRAM start, DSP address 0x80000000).
constexpr uint32_t kSdramBase = 0x80000000u;
constexpr uint32_t kSdramSize = 32u << 20;
constexpr uint32_t kWindowSize = 4u << 20;
constexpr unsigned long kPciBase = 0x40000000ul;
constexpr uint32_t kFlowBlocks = 8, kFlowBlockSize = 88;
constexpr uint32_t kFbBlocks = 360, kFbBlockSize = 52;
constexpr uint32_t kPlaneState[2] = {0x1000, 0x1040};
constexpr uint32_t kFlowRegion = 0x10000, kFlowRegionSize = 0x40000;
constexpr uint32_t kPalette[2] = {0x110000, 0x110400};
constexpr uint32_t kPaletteSize = 1024;
constexpr uint32_t kPixels[2] = {0x120000, 0x2C0000};
constexpr uint32_t kPixelCapacity[2] = {0x1A0000, 0x140000};

// Command blocks: 0-3 the flows (video0, video1, audio0, audio1), 4-5 the framebuffer planes.
constexpr int kBlocks = 6;

struct Command {
  int block;
  uint32_t words[5];  // code and four parameters
};

// Starts the board (the PCI driver's `drvPciDm642_dev` points at it) and its threads.
void start(const Settings &settings = {});
// Stops the threads and removes the board.
void stop();
bool running();

// How the DSP answers commands on `block`: the status it writes (0 success, 1, 2, 3), and
// whether it acknowledges at all.
void set_reply(int block, uint32_t status, bool acknowledge = true);
// Status the DSP answers for every framebuffer command with this code (0: carried out).
void fail_fb_command(uint32_t code, uint32_t status);
// A flow's state word and notification threshold, as the DSP reports them.
void set_flow_state(int flow, uint32_t state);
void set_threshold(int flow, uint32_t threshold);
// Version the image writes on its next start (and now, when the DSP runs).
void set_version(int major, int minor);
// Bits that read as 1 at `dspaddr` whatever is written there (a faulty memory cell).
void set_stuck_bits(uint32_t dspaddr, uint32_t mask);

// What happened: commands executed (in order), EMIF register writes (address, value), page
// register writes, warm resets, host-to-DSP interrupts, data notifications per flow.
std::vector<Command> commands();
void clear_commands();
// Forgets the commands, EMIF writes and page register writes seen so far.
void clear_history();
std::vector<std::pair<uint32_t, uint32_t>> emif_writes();
std::vector<uint32_t> page_writes();
int warm_resets();
int interrupts();
uint32_t notifications(int flow);
bool dsp_running();
int output_system();

// Raises the vertical-sync interrupt: advances field 0 of flow 0's interrupt-pending word.
void raise_vsync();
// Sets flow `flow`'s interrupt-pending word and raises the DSP-to-host interrupt.
void raise_irq(int flow, uint32_t pending);
// Syncs raised so far.
uint64_t vsyncs();

// DSP memory, by DSP address of SDRAM.
uint32_t peek32(uint32_t dspaddr);
uint16_t peek16(uint32_t dspaddr);
void poke32(uint32_t dspaddr, uint32_t value);
// The memory file behind the board (SDRAM from offset 0), for mapping by other processes.
int memory_fd();

}  // namespace dm642sim
