// The kernel's I2C device interface (i2c-dev) in front of a simulated bus whose adapter makes
// plain I2C transfers, as the box's bus driver does: every request the interface knows is
// answered here and turned into messages for the bus, the SMBus ones as the kernel emulates them
// on such an adapter. A model of the chips on the bus only answers messages (Bus::transfer).
//
//   I2C_SLAVE, I2C_SLAVE_FORCE  the open file's 7-bit target address (above 0x7f: EINVAL)
//   I2C_TENBIT                  0 only (the adapter has no 10-bit addressing: EINVAL)
//   I2C_PEC                     0 only (no packet error checking: EOPNOTSUPP)
//   I2C_RETRIES, I2C_TIMEOUT    accepted (I2C_TIMEOUT above INT_MAX: EINVAL)
//   I2C_FUNCS                   kFunctionality
//   I2C_RDWR                    up to 42 messages of up to 8192 bytes as one combined transfer;
//                               the number of messages on success
//   I2C_SMBUS                   quick, byte, byte data, word data, process call, block write and
//                               I2C block read and write; block read and block process call
//                               need a receive length the adapter cannot do (EOPNOTSUPP); an
//                               unknown size or direction, a null data pointer or a block longer
//                               than 32 bytes: EINVAL
//   read(), write()             one read or write message of at most 8192 bytes
// A transfer nobody acknowledges fails with ENXIO (the bus's answer, from Bus::transfer).
#pragma once

#include <cstdint>
#include <span>

#include "hwsim/hwsim.hpp"

namespace hwsim::i2c {

// What the adapter can do, as I2C_FUNCS reports it: plain I2C and the SMBus transfers the
// kernel emulates with it (without PEC).
unsigned long functionality();

// One message of a transfer: a start (or repeated start), the address, the bytes.
struct Message {
  unsigned addr = 0;  // 7-bit
  bool read = false;
  std::span<uint8_t> data;  // bytes to write, or room for the bytes read
};

// The chips on a bus. transfer() carries out messages separated by repeated starts and ended by
// one stop: 0, or a negative errno value (-ENXIO when an address is not acknowledged).
class Bus {
 public:
  virtual ~Bus() = default;
  virtual int transfer(std::span<Message> msgs) = 0;
};

// The per-open state of the interface: the target address. A model's open() sets it.
struct Target : OpenState {
  unsigned addr = 0;
};

// Serves an i2c-dev request on an open file whose state is a Target (or derived from it);
// ENOTTY for requests the interface does not know (the model may answer its own first).
int ioctl(Bus &bus, Open &o, unsigned long request, IoctlArg arg);
ssize_t read(Bus &bus, Open &o, void *buf, size_t n);
ssize_t write(Bus &bus, Open &o, const void *buf, size_t n);

}  // namespace hwsim::i2c
