// dspbus loaded into the kernel layer against the simulated DM642: load checks, the flow
// devices' ioctls and their faults, the mailbox, DSP loading, and the interrupt demultiplexer.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>

#include "dspbus.h"
#include "kernel_fixture.hpp"

namespace {

using vela::test::kernel_log;
using vela::test::kernel_symbol;
using vela::test::log_count;
namespace sim = dm642sim;

// Flow 1's region begins right after flow 0's, which is kFlowRegionSize bytes long; the mapping
// test at the end checks that /dev/video1 lands here.
constexpr uint32_t kFlowStart1 = sim::kSdramBase + sim::kFlowRegion + sim::kFlowRegionSize;

// Every test in this fixture starts on a quiet board with dspbus already loaded, and KernelTest's
// TearDown unloads it again.
class Dspbus : public vela::test::KernelTest {
 protected:
  void SetUp() override {
    board();
    ASSERT_EQ(insmod("dspbus"), 0) << kernel_log();
  }
  // Each call opens the device, issues the command and closes it again, so no file is left open.
  // An open file would make rmmod refuse the module, as shown at 159.
  int ioctl(const char *dev, unsigned cmd, unsigned long arg) {
    khost_file *f = open_dev(dev);
    int r = khost_ioctl(f, cmd, arg);
    khost_close(f);
    return r;
  }
  // The level is passed by address and read through that pointer during the call, so a local
  // variable is enough.
  int set_debug(int level) { return ioctl("/dev/video0", DSPBUS_IOCSETDEBUGLEVEL, ulong(&level)); }
  static unsigned long ulong(const void *p) { return reinterpret_cast<unsigned long>(p); }
};

// This fixture has no SetUp, so each test chooses its board settings before it tries to load.
class DspbusLoad : public vela::test::KernelTest {};

TEST_F(DspbusLoad, RefusesAnUninitialisedWindowAndImagesOtherThanMajorFour) {
  sim::Settings s = quiet();
  s.initialised = false;
  board(s);
  EXPECT_EQ(insmod("dspbus"), -12);
  EXPECT_EQ(log_count(" >> DSPBUS: ERROR: DSP not initialized, init_state=0x0\n"), 1) << kernel_log();
  EXPECT_EQ(log_count("device file"), 0);
  // The failed insmod added nothing to loaded_, so only the board is stopped before it is started
  // again with other settings.
  sim::stop();

  s.initialised = true;
  s.major = 5;
  s.minor = 1;
  board(s);
  EXPECT_EQ(insmod("dspbus"), -12);
  EXPECT_EQ(log_count(" >> DSPBUS: ERROR: Incompatible DSP image, version=5.001, expected=4.xxx\n"), 1)
      << kernel_log();
  int err = 0;
  // A refused load leaves no device file behind.
  EXPECT_EQ(khost_open("/dev/video0", &err), nullptr);
}

TEST_F(DspbusLoad, LoadsRegistersFourDevicesAndUnloads) {
  board();
  ASSERT_EQ(insmod("dspbus"), 0);
  std::string log = kernel_log();
  const char *order[] = {" >> DSPBUS: Initializing...", "using DSP base address 0x200",
                         "Using DSP image version 4.002", "device file video0 created",
                         "device file video1 created", "device file audio0 created",
                         "device file audio1 created", " >> DSPBUS: Init completed!"};
  // Each line is searched for from where the previous one was found, so a line that appears
  // earlier than its predecessor fails the check.
  size_t at = 0;
  for (const char *line : order) {
    size_t p = log.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << log;
    at = p;
  }
  // Loading writes the page register exactly once, with the same base that the log reports.
  EXPECT_EQ(sim::page_writes(), std::vector<uint32_t>{0x200});

  // In use, it stays; once closed, it goes and takes its devices with it.
  int err = 0;
  khost_file *f = khost_open("/dev/audio1", &err);
  ASSERT_NE(f, nullptr);
  // While /dev/audio1 is open, rmmod refuses; after the close it succeeds.
  EXPECT_EQ(khost_rmmod("dspbus"), -16);
  khost_close(f);
  EXPECT_EQ(khost_rmmod("dspbus"), 0);
  // The module is already gone, so TearDown must not try to remove it a second time.
  loaded_.clear();
  EXPECT_EQ(log_count("device file audio1 removed"), 1);
  EXPECT_EQ(log_count(" >> DSPBUS: Shutdown completed!"), 1);
  EXPECT_EQ(khost_open("/dev/video0", &err), nullptr);
  EXPECT_EQ(err, -19);
  // No interrupt reaches the unloaded module.
  sim::raise_irq(0, 0x7);
}

TEST_F(Dspbus, MemorySizeAndFixedPointersOfAFlowRegion) {
  int size = 0;
  // The size is written through the pointer argument.
  EXPECT_EQ(ioctl("/dev/video1", DSPBUS_IOCGETMEMSIZE, ulong(&size)), 0);
  EXPECT_EQ(size, int(sim::kFlowRegionSize));  // end - start + 72

  // FIXPOINTERS takes the address of a variable that holds the record's address. The caller
  // supplies base, and the driver fills in the others: with base 0x7000000, second = base + size/2
  // and end = base + size - 72.
  dspbus_fixpointers p{0x7000000, 0, 0};
  unsigned long where = ulong(&p);
  EXPECT_EQ(ioctl("/dev/video1", DSPBUS_IOCFIXPOINTERS, ulong(&where)), 0);
  EXPECT_EQ(p.base, 0x7000000ul);
  EXPECT_EQ(p.second, 0x7000000ul + sim::kFlowRegionSize / 2);
  EXPECT_EQ(p.end, 0x7000000ul + sim::kFlowRegionSize - 72);

  dspbus_version v{};
  where = ulong(&v);
  // GETVERSION uses the same double indirection and reports 4.2, the image version that was logged
  // at load.
  EXPECT_EQ(ioctl("/dev/audio0", DSPBUS_IOCGETVERSION, ulong(&where)), 0);
  EXPECT_EQ(v.major, 4ul);
  EXPECT_EQ(v.minor, 2ul);
}

TEST_F(Dspbus, FlowCommandGoesToTheFlowsBlockAndMapsEachStatus) {
  struct Case {
    uint32_t status;
    int result;
  } cases[] = {{0, 0}, {1, -14}, {2, -54}, {3, -12}, {9, 0}};
  for (const Case &c : cases) {
    sim::set_reply(3, c.status);
    dspbus_command cmd{{0x41, 1, 2, 3, 4}};
    unsigned long where = ulong(&cmd);
    EXPECT_EQ(ioctl("/dev/audio1", DSPBUS_IOCFLOWCOMMAND, ulong(&where)), c.result) << c.status;
  }
  // All five commands are recorded, including those answered with an error status.
  auto done = sim::commands();
  ASSERT_EQ(done.size(), 5u);
  for (auto &c : done) {
    EXPECT_EQ(c.block, 3);  // audio channel 1
    EXPECT_EQ(std::vector<uint32_t>(c.words, c.words + 5), (std::vector<uint32_t>{0x41, 1, 2, 3, 4}));
  }
}

TEST_F(Dspbus, ACommandNeverAcknowledgedTimesOut) {
  // The false leaves block 0's command unacknowledged, so the ioctl times out and no finished
  // command is recorded.
  sim::set_reply(0, 0, false);
  dspbus_command cmd{{1, 0, 0, 0, 0}};
  unsigned long where = ulong(&cmd);
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCFLOWCOMMAND, ulong(&where)), -145);
  EXPECT_TRUE(sim::commands().empty());
}

TEST_F(Dspbus, EveryUserMemoryFaultIsRefusedWithItsMessage) {
  // A page that can be read but not written, and an address with nothing behind it.
  void *ro = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ro, MAP_FAILED);
  auto *rec = static_cast<unsigned long *>(ro);
  // This word is stored while the page is still writable, so the record read in through to_ro has
  // a defined first word.
  rec[0] = 0x1000;
  // From here on the page can be read but not written, which is what makes the copy_to_user cases
  // fail.
  ASSERT_EQ(mprotect(ro, 4096, PROT_READ), 0);
  // Mapping a page and then unmapping it yields an address with nothing behind it.
  void *gone = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(gone, 4096);
  // These variables hold the bad addresses themselves. Passing their address lets get_user
  // succeed, so the failure moves to the later copy in the same ioctl.
  unsigned long to_gone = ulong(gone), to_ro = ulong(ro);

  struct Case {
    unsigned cmd;
    unsigned long arg;
    const char *message;
  } cases[] = {
      {DSPBUS_IOCGETMEMSIZE, ulong(gone), "DSPBUS_IOCGETMEMSIZE\n"},
      {DSPBUS_IOCGETMEMSIZE, ulong(ro), "DSPBUS_IOCGETMEMSIZE\n"},
      {DSPBUS_IOCNEWFLOWDATA, ulong(gone), "DSPBUS_IOCNEWFLOWDATA\n"},
      {DSPBUS_IOCSETDEBUGLEVEL, ulong(gone), "DSPBUS_IOCSETDEBUGLEVEL\n"},
      {DSPBUS_IOCFIXPOINTERS, ulong(gone), "DSPBUS_IOCFIXPOINTERS (get_user call)"},
      {DSPBUS_IOCFIXPOINTERS, ulong(&to_gone), "DSPBUS_IOCFIXPOINTERS (copy_from_user call)"},
      {DSPBUS_IOCFIXPOINTERS, ulong(&to_ro), "DSPBUS_IOCFIXPOINTERS (copy_to_user call)"},
      {DSPBUS_IOCFLOWCOMMAND, ulong(gone), "DSPBUS_IOCFLOWCOMMAND (get_user call)"},
      {DSPBUS_IOCFLOWCOMMAND, ulong(&to_gone), "DSPBUS_IOCFLOWCOMMAND (copy_from_user call)"},
      {DSPBUS_IOCLOADDSP, ulong(gone), "DSPBUS_IOCLOADDSP (get_user call)"},
      {DSPBUS_IOCLOADDSP, ulong(&to_gone), "DSPBUS_IOCLOADDSP (copy_from_user call)"},
      {DSPBUS_IOCGETVERSION, ulong(gone), "DSPBUS_IOCGETVERSION (get_user call)"},
      {DSPBUS_IOCGETVERSION, ulong(&to_ro), "DSPBUS_IOCGETVERSION (copy_to_user call)"},
  };
  // The log is cleared for each case so that exactly one violation message names that ioctl and
  // the call that failed.
  for (const Case &c : cases) {
    khost_log_clear();
    EXPECT_EQ(ioctl("/dev/video0", c.cmd, c.arg), -14) << c.message;
    EXPECT_EQ(log_count(std::string(" >> DSPBUS: ERROR!! Memory access violation in ") + c.message), 1)
        << kernel_log();
  }
  // A load whose buffer cannot be read writes nothing and says so.
  dspbus_load load{sim::kSdramBase + 0x300000, 16, ulong(gone)};
  // The target SDRAM word stays zero and no command is sent, so a failed copy stops the load
  // before anything is written.
  unsigned long where = ulong(&load);
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCLOADDSP, ulong(&where)), -14);
  EXPECT_EQ(sim::peek32(sim::kSdramBase + 0x300000), 0u);
  EXPECT_TRUE(sim::commands().empty());
  // Only ro is still mapped at this point; gone was unmapped when it was made.
  munmap(ro, 4096);
}

TEST_F(Dspbus, DebugLevelsGateTheIoctlTraces) {
  int size = 0;
  // At the default level the ioctl runs without printing a trace.
  EXPECT_EQ(ioctl("/dev/video1", DSPBUS_IOCINTRDSP, 0), 0);
  EXPECT_EQ(log_count("ioctl DSPBUS_IOCINTRDSP"), 0);

  // At level 1, INTRDSP is traced with its channel and flow type, but GETMEMSIZE and the "done"
  // line are not.
  EXPECT_EQ(set_debug(1), 0);
  khost_log_clear();
  EXPECT_EQ(ioctl("/dev/video1", DSPBUS_IOCINTRDSP, 0), 0);
  EXPECT_EQ(ioctl("/dev/video1", DSPBUS_IOCGETMEMSIZE, ulong(&size)), 0);
  EXPECT_EQ(log_count(" >> DSPBUS: ioctl DSPBUS_IOCINTRDSP, channel = 1, type = Video Flow\n"), 1);
  EXPECT_EQ(log_count("ioctl DSPBUS_IOCGETMEMSIZE"), 0);
  EXPECT_EQ(log_count("ioctl done!"), 0);

  // At level 3, GETMEMSIZE is traced as well, and each ioctl that succeeds ends with "ioctl
  // done!".
  EXPECT_EQ(set_debug(3), 0);
  khost_log_clear();
  EXPECT_EQ(ioctl("/dev/audio0", DSPBUS_IOCGETMEMSIZE, ulong(&size)), 0);
  EXPECT_EQ(log_count(" >> DSPBUS: ioctl DSPBUS_IOCGETMEMSIZE, channel = 0, type = Audio Flow\n"), 1);
  EXPECT_EQ(log_count(" >> DSPBUS: ioctl done!\n"), 1);

  khost_log_clear();
  // A negative level is refused and logged, and the level stays at 3, which the INTRDSP call at
  // 288 confirms by printing "done".
  EXPECT_EQ(set_debug(-1), -14);
  EXPECT_EQ(log_count("ioctl DSPBUS_IOCSETDEBUGLEVEL, ILLEGAL VALUE!!"), 1);
  // An unknown command number is refused and logged with the device's channel and type.
  EXPECT_EQ(ioctl("/dev/audio1", 0x12345678, 0), -14);
  EXPECT_EQ(log_count(" >> DSPBUS: UNKNOWN IOCTL, channel = 1, type = Audio Flow\n"), 1);
  // Refused ioctls are not done; the refused level left level 3 in force.
  EXPECT_EQ(log_count("ioctl done!"), 0);
  EXPECT_EQ(ioctl("/dev/audio1", DSPBUS_IOCINTRDSP, 0), 0);
  EXPECT_EQ(log_count("ioctl done!"), 1);
}

TEST_F(Dspbus, DataNotificationFollowsTheThresholdAndReportsTheFlowState) {
  struct Case {
    uint32_t threshold, state;
    int n;
    uint32_t notified;
    int result;
  } cases[] = {{0, 0, 100, 0, 0}, {10, 0, 9, 0, 0}, {10, 20, 10, 1, 0}, {10, 21, 50, 1, -61},
               {0, 30, 0, 0, -61}};
  for (const Case &c : cases) {
    // Block 2 is the flow that belongs to /dev/audio0.
    sim::set_threshold(2, c.threshold);
    sim::set_flow_state(2, c.state);
    uint32_t before = sim::notifications(2);
    int before_irq = sim::interrupts();
    EXPECT_EQ(ioctl("/dev/audio0", DSPBUS_IOCNEWFLOWDATA, ulong(&c.n)), c.result);
    // Each notification also raises exactly one interrupt on the DSP.
    EXPECT_EQ(sim::interrupts() - before_irq, int(c.notified));
    EXPECT_EQ(sim::notifications(2) - before, c.notified) << c.threshold << " " << c.n;
  }
}

TEST_F(Dspbus, LoadCrossesPagesReadsBackAndGoesOnAfterAVerifyError) {
  // Level 1 is needed for the loading and page-switch traces checked below.
  ASSERT_EQ(set_debug(1), 0);
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = 0xA0000000u + i;
  // The load starts 16 bytes before the end of the first window page, so words 0 to 3 go through
  // page 0x200 and words 4 to 7 through page 0x201.
  const uint32_t at = sim::kSdramBase + sim::kWindowSize - 16;  // 4 words, then the next page
  // Word 1 reads back with 0x100 set, so verification fails on that word only, yet the load still
  // returns 0.
  sim::set_stuck_bits(at + 4, 0x100);
  dspbus_load load{at, sizeof words, ulong(words)};
  unsigned long where = ulong(&load);
  khost_log_clear();
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCLOADDSP, ulong(&where)), 0);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(sim::peek32(at + 4 * i), words[i] | (i == 1 ? 0x100u : 0u)) << i;
  // The writes are the base set at module load, the base for the first part, the next page, and a
  // restore to the base afterwards.
  EXPECT_EQ(sim::page_writes(), (std::vector<uint32_t>{0x200, 0x200, 0x201, 0x200}));
  // The logged size 0x20 is the 8 words, which is 32 bytes.
  EXPECT_EQ(log_count(" >> DSPBUS:  >> Loading to dsp 0x803ffff0, size 0x00000020\n"), 1) << kernel_log();
  EXPECT_EQ(log_count(" >> DSPBUS:  >> >> >> set basepage = 0x201, base = 0x80400000\n"), 1);
  EXPECT_EQ(log_count(" >> DSPBUS: Verify error! Wrote 0xa0000001, read back 0xa0000101\n"), 1);

  // Code for the DSP's internal memory goes through page 0.
  uint32_t code[2] = {0x11111111, 0x22222222};
  // An address below the SDRAM base goes through page 0, and the register is left at 0x200
  // afterwards.
  dspbus_load internal{0x100, sizeof code, ulong(code)};
  where = ulong(&internal);
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCLOADDSP, ulong(&where)), 0);
  EXPECT_EQ(sim::peek32(0x104), 0x22222222u);
  EXPECT_EQ(sim::page_writes().back(), 0x200u);
}

TEST_F(Dspbus, InitResetsTheDspAndProgramsTheEmif) {
  // INITDSP performs one warm reset and then writes twelve EMIF registers in exactly this order
  // and with these values, logging each one by name.
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCINITDSP, 0), 0);
  EXPECT_EQ(sim::warm_resets(), 1);
  std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0x01800000, 0x00000020}, {0x01800008, 0xFFFFFFD3}, {0x01800004, 0},
      {0x01800010, 0},          {0x01800014, 0},          {0x0180001C, 0x00000928},
      {0x01800020, 0x0005052D}, {0x01800048, 0},          {0x01800044, 0},
      {0x01800050, 0x00000002}, {0x01800054, 0x00000073}, {0x01800018, 0x47228000}};
  EXPECT_EQ(sim::emif_writes(), expected);
  EXPECT_EQ(log_count("DM642PCI_EMIF_CESEC1\t17\t0x00000000\n"), 1) << kernel_log();
  EXPECT_EQ(log_count("DM642PCI_EMIF_SDCTL\t06\t0x47228000\n"), 1);
  // A second warm reset leaves the DSP stopped.
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCWARMRESET, 0), 0);
  EXPECT_EQ(sim::warm_resets(), 2);
  EXPECT_FALSE(sim::dsp_running());
}

// A plain function is used because the exported setter takes an int (*)(void).
int fb_init_calls = 0;
int count_fb_init() { return ++fb_init_calls; }

TEST_F(Dspbus, StartInterruptsTheDspAndCallsTheFramebufferInit) {
  // dlsym can find dspbus's exports because the modules are loaded into this process.
  auto set_callback = kernel_symbol<void (*)(int (*)(void))>("dspbusFbInitCallback");
  ASSERT_NE(set_callback, nullptr);
  // The warm reset stops the DSP first, so the start below begins from the stopped state.
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCWARMRESET, 0), 0);
  fb_init_calls = 0;
  set_callback(count_fb_init);
  int irqs = sim::interrupts();
  khost_log_clear();
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCSTARTDSP, 0), 0);
  EXPECT_EQ(fb_init_calls, 1);
  // Starting raises one interrupt on the DSP.
  EXPECT_EQ(sim::interrupts(), irqs + 1);
  EXPECT_TRUE(sim::dsp_running());
  std::string log = kernel_log();
  // The log order shows that the callback runs only after the DSP has been started.
  EXPECT_LT(log.find(" >> DSPBUS: DSP START!!"), log.find(" >> DSPBUS: Calling fbInit")) << log;
  // With the callback cleared, a start still succeeds and calls nothing.
  set_callback(nullptr);
  EXPECT_EQ(ioctl("/dev/video0", DSPBUS_IOCSTARTDSP, 0), 0);
  EXPECT_EQ(fb_init_calls, 1);
}

// One entry is recorded per handler call, holding the registered argument, the shared memory
// pointer and the flow number.
struct IsrCall {
  void *arg;
  void *shmem;
  int flow;
};
std::vector<IsrCall> isr_calls;
void record_isr(void *arg, void *shmem, int flow) { isr_calls.push_back({arg, shmem, flow}); }

TEST_F(Dspbus, InterruptCallsTheHandlerOfEachChangedField) {
  auto reg = kernel_symbol<int (*)(int, dspbusIsr, void *)>("dspbusRegisterVsyncIsr");
  auto unreg = kernel_symbol<void (*)(int)>("dspbusUnregisterVsyncIsr");
  auto virt = kernel_symbol<unsigned long (*)(void)>("dspbusPciDm642VirtMem");
  ASSERT_TRUE(reg && unreg && virt);
  isr_calls.clear();
  int a = 0, b = 0;
  // Registering returns 0 on success and -1 when the flow already has a handler, and flow 2 is
  // refused with -2.
  EXPECT_EQ(reg(0, record_isr, &a), 0);
  EXPECT_EQ(reg(0, record_isr, &b), -1);
  EXPECT_EQ(reg(2, record_isr, &b), -2);
  EXPECT_EQ(reg(1, record_isr, &b), 0);

  sim::raise_irq(0, 0x1);    // field 0 of flow 0 changed
  sim::raise_irq(0, 0x1);    // nothing changed
  sim::raise_irq(0, 0x31);   // only fields 1 and 2, which have no handler
  sim::raise_irq(1, 0x5);    // flow 1
  sim::raise_irq(2, 0xF);    // flow 2 has none
  // Only the interrupts at 395 and 398 reach a handler.
  ASSERT_EQ(isr_calls.size(), 2u);
  EXPECT_EQ(isr_calls[0].arg, &a);
  EXPECT_EQ(isr_calls[0].flow, 0);
  // The handler receives the same shared-memory address that dspbusPciDm642VirtMem returns.
  EXPECT_EQ(reinterpret_cast<unsigned long>(isr_calls[0].shmem), virt());
  EXPECT_EQ(isr_calls[1].arg, &b);
  EXPECT_EQ(isr_calls[1].flow, 1);

  unreg(0);
  unreg(1);
  sim::raise_irq(0, 0x2);
  // After both handlers are unregistered, an interrupt calls nothing, and flow 0 can be registered
  // again.
  EXPECT_EQ(isr_calls.size(), 2u);
  EXPECT_EQ(reg(0, record_isr, &a), 0);
  unreg(0);
}

// Written from the interrupt thread and read from the test thread, hence atomic.
std::atomic<int> slow_state{0};  // 1 running, 2 done
void slow_isr(void *, void *, int) {
  slow_state = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  slow_state = 2;
}

TEST_F(Dspbus, UnregisteringWaitsForAHandlerInProgress) {
  auto reg = kernel_symbol<int (*)(int, dspbusIsr, void *)>("dspbusRegisterVsyncIsr");
  auto unreg = kernel_symbol<void (*)(int)>("dspbusUnregisterVsyncIsr");
  ASSERT_EQ(reg(0, slow_isr, nullptr), 0);
  slow_state = 0;
  // The handler runs inside raise_vsync, so it needs its own thread to leave the test thread free
  // to unregister while the handler is running.
  std::thread irq([] { sim::raise_vsync(); });
  while (slow_state == 0) std::this_thread::yield();
  // The test reaches this point while slow_isr is sleeping, so slow_state being 2 afterwards shows
  // that unregistering blocked until the handler returned.
  unreg(0);
  // Once unregistered, the handler's module may go: the call has ended.
  EXPECT_EQ(slow_state.load(), 2);
  irq.join();
}

TEST_F(Dspbus, MapsTheFlowRegionUncachedIntoTheCaller) {
  khost_file *f = open_dev("/dev/video1");
  int err = 0;
  // Page offset 1 maps the region from its second page, so p[3] is byte 4096 + 12 of flow 1's
  // region.
  auto *p = static_cast<uint32_t *>(khost_mmap_local(f, 8192, PROT_READ | PROT_WRITE, 1, &err));
  ASSERT_NE(p, nullptr) << err;
  p[3] = 0xFEEDBEEF;
  EXPECT_EQ(sim::peek32(kFlowStart1 + 4096 + 12), 0xFEEDBEEFu);
  munmap(p, 8192);
  // Beyond the PCI window there is nothing to map.
  EXPECT_EQ(khost_mmap_local(f, 8192, PROT_READ, sim::kWindowSize / 4096, &err), nullptr);
  EXPECT_EQ(err, -11);
  EXPECT_EQ(log_count(" >> DSPBUS: Failed remap_page_range"), 1);
  khost_close(f);
}

}  // namespace
