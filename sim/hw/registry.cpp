// The models of the simulated box, by name, the devices of the standard box ("hwsim init"), and
// the box's machines made with them. The one unit that names the models: the core (machine.cpp)
// is given this catalogue and never reaches up to them.
// Adding a model: its file under models/, one line in kModels (and in kStandardBox when the box
// always has the device), its source in CMakeLists.txt.
#include "hwsim/hwsim.hpp"

#include <cstdlib>

namespace hwsim {

namespace au1550 {
std::unique_ptr<Device> make_gpio(Machine &, const DeviceConfig &);
}
namespace plain_fb {
std::unique_ptr<Device> make(Machine &, const DeviceConfig &);
}
namespace pnx8510 {
std::unique_ptr<Device> make_pnx8510(Machine &, const DeviceConfig &);
}

namespace nor {
std::unique_ptr<Device> make_nor_flash(Machine &, const DeviceConfig &);
}
namespace avr {
std::unique_ptr<Device> make_isp(Machine &, const DeviceConfig &);
std::unique_ptr<Device> make_ir(Machine &, const DeviceConfig &);
}
namespace kernelhost {
std::unique_ptr<Device> make_device(Machine &, const DeviceConfig &);
}

namespace {

const ModelEntry kModels[] = {
    {"au1550_gpio", au1550::make_gpio, "Au1550 GPIO banks 1 and 2 behind /dev/mem, line log"},
    {"plain_fb", plain_fb::make, "framebuffer memory with a configurable geometry, no kernel host"},
    {"nor_flash", nor::make_nor_flash, "NOR flash partition behind an MTD character device"},
    {"pnx8510", pnx8510::make_pnx8510, "PNX8510 video encoder on an I2C bus: four register banks, transfer log"},
    {"avr_isp", avr::make_isp, "the AVR as an SPI in-system-programming target (reset on GPIO 1/15)"},
    {"avr_ir", avr::make_ir, "the AVR as the IR receiver on I2C: rate command, data frames fed from outside"},
    {"kernelhost", kernelhost::make_device, "a kernel module's device, forwarded to the kernel host"},
};

const StandardDevice kStandardBox[] = {
    {"/dev/mem", "au1550_gpio", "gpio", ""},
    {"/dev/fb0", "plain_fb", "fb0", "width=720 height=576 bpp=32"},
    {"/dev/mtd2", "nor_flash", "mtd2", "size=65536 erasesize=8192"},
    {"/dev/mtd3", "nor_flash", "mtd3", "size=65536 erasesize=8192"},
    {"/dev/i2c-0", "pnx8510", "pnx8510", "row=0"},
    {"/devices/misc/au1550_spi", "avr_isp", "avr", "signature=0x1E9307"},
    {"/dev/i2c-1", "avr_ir", "ir", ""},
};

}  // namespace

std::span<const ModelEntry> models() { return kModels; }
std::span<const StandardDevice> standard_box() { return kStandardBox; }
Catalogue box_catalogue() { return {kModels, kStandardBox}; }

std::unique_ptr<Machine> Machine::from_env() {
  const char *d = std::getenv(kStateEnv);
  if (!d || !*d) return nullptr;
  return std::make_unique<Machine>(d);
}

}  // namespace hwsim
