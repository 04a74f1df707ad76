// The I2C device interface over a simulated bus: requests checked as the kernel checks them, SMBus
// transfers emulated with I2C messages as the kernel does for an adapter without SMBus hardware.
#include "models/i2c_dev.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace hwsim::i2c {
namespace {

constexpr size_t kMaxMessage = 8192;  // the interface's limit for read(), write() and I2C_RDWR

unsigned target(Open &o) { return o.as<Target>()->addr; }

// One SMBus request made of messages, as the kernel's emulation on an I2C adapter builds it.
int smbus(Bus &bus, unsigned addr, uint8_t read_write, uint8_t command, uint32_t size, i2c_smbus_data *data) {
  // For a quick request the direction itself is the single bit sent, so it is used below as the
  // message's read flag and not only to choose the message layout.
  const bool read = read_write == I2C_SMBUS_READ;
  // The largest outgoing message is a block write: command, count and up to 32 data bytes, 34
  // bytes in all, which fits this buffer.
  uint8_t out[I2C_SMBUS_BLOCK_MAX + 3] = {command};
  uint8_t in[I2C_SMBUS_BLOCK_MAX + 1] = {};
  Message msgs[2];
  size_t count = 0;
  // Every case below adds at most two messages, the most that msgs can hold; count tracks how many
  // were filled.
  auto write_msg = [&](size_t len) { msgs[count++] = Message{addr, false, {out, len}}; };
  auto read_msg = [&](size_t len) { msgs[count++] = Message{addr, true, {in, len}}; };
  switch (size) {
    case I2C_SMBUS_QUICK:
      msgs[count++] = Message{addr, read, {}};
      break;
    case I2C_SMBUS_BYTE:
      if (read)
        read_msg(1);
      else
        write_msg(1);
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (read) {
        write_msg(1);
        read_msg(1);
      } else {
        out[1] = data->byte;
        write_msg(2);
      }
      break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
      if (read && size == I2C_SMBUS_WORD_DATA) {
        write_msg(1);
        read_msg(2);
      } else {
        // The word goes out low byte first: 0x1234 is sent as 0x34 and then 0x12.
        out[1] = static_cast<uint8_t>(data->word & 0xff);
        out[2] = static_cast<uint8_t>(data->word >> 8);
        write_msg(3);
        if (size == I2C_SMBUS_PROC_CALL) read_msg(2);
      }
      break;
    case I2C_SMBUS_BLOCK_DATA:
      // A block read would need the chip to supply the length, which the messages here cannot
      // express.
      if (read) return -EOPNOTSUPP;  // the length comes from the chip: the adapter cannot
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      // The count byte itself is sent after the command: with block[0] = 3 this copies 4 bytes,
      // and the message is 5 bytes long.
      std::copy_n(data->block, data->block[0] + 1, out + 1);
      write_msg(size_t(data->block[0]) + 2);
      break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
      if (data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      if (read) {
        write_msg(1);
        // The caller's block[0] sets how many bytes to read; the count byte is kept, and the data
        // lands in block[1] onward.
        read_msg(data->block[0]);
      } else {
        std::copy_n(data->block + 1, data->block[0], out + 1);
        write_msg(size_t(data->block[0]) + 1);
      }
      break;
    default:  // I2C_SMBUS_BLOCK_PROC_CALL
      return -EOPNOTSUPP;
  }
  int r = bus.transfer({msgs, count});
  // Only reads and process calls have an answer to unpack; writes end here with the bus's 0 or
  // error.
  if (r < 0 || !(read || size == I2C_SMBUS_PROC_CALL)) return r;
  switch (size) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
      data->byte = in[0];
      break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
      // The word is rebuilt low byte first: in[0] = 0x34 and in[1] = 0x12 give 0x1234.
      data->word = static_cast<uint16_t>(in[0] | (in[1] << 8));
      break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
      std::copy_n(in, data->block[0], data->block + 1);
      break;
  }
  return 0;
}

int smbus_request(Bus &bus, Open &o, IoctlArg arg) {
  i2c_smbus_ioctl_data req{};
  if (!arg.get(req)) return -EFAULT;
  switch (req.size) {
    case I2C_SMBUS_QUICK:
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
      break;
    default:
      return -EINVAL;
  }
  if (req.read_write != I2C_SMBUS_READ && req.read_write != I2C_SMBUS_WRITE) return -EINVAL;
  // Quick and write-byte carry no data: the command byte (or the direction) is all.
  if (req.size == I2C_SMBUS_QUICK || (req.size == I2C_SMBUS_BYTE && req.read_write == I2C_SMBUS_WRITE))
    return smbus(bus, target(o), req.read_write, req.command, req.size, nullptr);
  if (!req.data) return -EINVAL;
  // Block sizes copy the whole block array; byte and word sizes copy only their field, so a
  // smaller user buffer is never overrun.
  size_t datasize = sizeof req.data->block;
  if (req.size == I2C_SMBUS_BYTE || req.size == I2C_SMBUS_BYTE_DATA)
    datasize = sizeof req.data->byte;
  else if (req.size == I2C_SMBUS_WORD_DATA || req.size == I2C_SMBUS_PROC_CALL)
    datasize = sizeof req.data->word;
  i2c_smbus_data data{};
  // An I2C block read also needs data copied in, because block[0] carries the requested length;
  // process calls send a word and receive one back.
  if (req.read_write == I2C_SMBUS_WRITE || req.size == I2C_SMBUS_PROC_CALL ||
      req.size == I2C_SMBUS_BLOCK_PROC_CALL || req.size == I2C_SMBUS_I2C_BLOCK_DATA)
    std::memcpy(&data, req.data, datasize);
  uint32_t size = req.size;
  if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
    // The old form of the I2C block request: a read is always 32 bytes long.
    size = I2C_SMBUS_I2C_BLOCK_DATA;
    // An old-style write keeps the caller's own length byte.
    if (req.read_write == I2C_SMBUS_READ) data.block[0] = I2C_SMBUS_BLOCK_MAX;
  }
  int r = smbus(bus, target(o), req.read_write, req.command, size, &data);
  if (r == 0 && (req.read_write == I2C_SMBUS_READ || req.size == I2C_SMBUS_PROC_CALL))
    std::memcpy(req.data, &data, datasize);
  return r;
}

int rdwr(Bus &bus, IoctlArg arg) {
  i2c_rdwr_ioctl_data req{};
  if (!arg.get(req) || !req.msgs) return -EFAULT;
  // The limits are 1 to I2C_RDWR_IOCTL_MAX_MSGS messages; one outside them fails before any
  // message is examined.
  if (req.nmsgs == 0 || req.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;
  std::vector<Message> msgs(req.nmsgs);
  for (size_t i = 0; i < req.nmsgs; ++i) {
    const i2c_msg &m = req.msgs[i];
    if (m.len > kMaxMessage) return -EINVAL;
    if (m.len && !m.buf) return -EFAULT;
    // A receive length cannot be emulated here, so such messages are refused.
    if (m.flags & I2C_M_RECV_LEN) return -EOPNOTSUPP;
    // Ten-bit or over-range addresses are rejected, matching the 0 answer to I2C_TENBIT.
    if ((m.flags & I2C_M_TEN) || m.addr > 0x7f) return -EINVAL;
    // The chips work on the program's buffers directly, as copies in and out would.
    msgs[i] = Message{m.addr, (m.flags & I2C_M_RD) != 0, {m.buf, m.len}};
  }
  int r = bus.transfer(msgs);
  // On success the number of messages is returned, not 0.
  return r < 0 ? r : static_cast<int>(req.nmsgs);
}

}  // namespace

// PEC is masked out because the emulation never adds the error-check byte.
unsigned long functionality() { return I2C_FUNC_I2C | (I2C_FUNC_SMBUS_EMUL & ~I2C_FUNC_SMBUS_PEC); }

int ioctl(Bus &bus, Open &o, unsigned long request, IoctlArg arg) {
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
      // Both forms set the same address here; the force variant gets no different treatment.
      if (arg.value() < 0 || arg.value() > 0x7f) return -EINVAL;
      o.as<Target>()->addr = static_cast<unsigned>(arg.value());
      return 0;
    case I2C_TENBIT:
      return arg.value() ? -EINVAL : 0;
    case I2C_PEC:
      return arg.value() ? -EOPNOTSUPP : 0;
    case I2C_RETRIES:
      return 0;
    case I2C_TIMEOUT:
      // The raw argument is checked and the value is not stored, so no timeout ever takes effect.
      return arg.raw > INT_MAX ? -EINVAL : 0;
    case I2C_FUNCS:
      return arg.put(functionality()) ? 0 : -EFAULT;
    case I2C_RDWR:
      return rdwr(bus, arg);
    case I2C_SMBUS:
      return smbus_request(bus, o, arg);
    default:
      return -ENOTTY;
  }
}

ssize_t read(Bus &bus, Open &o, void *buf, size_t n) {
  // Longer reads are cut to 8192 bytes, and the shortened length is what the caller gets back.
  n = std::min(n, kMaxMessage);
  Message m{target(o), true, {static_cast<uint8_t *>(buf), n}};
  int r = bus.transfer({&m, 1});
  return r < 0 ? r : static_cast<ssize_t>(n);
}

ssize_t write(Bus &bus, Open &o, const void *buf, size_t n) {
  if (n > kMaxMessage) n = kMaxMessage;
  // The caller's buffer is const while a message needs writable bytes, so the data is copied
  // first.
  std::vector<uint8_t> copy(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + n);
  Message m{target(o), false, copy};
  int r = bus.transfer({&m, 1});
  return r < 0 ? r : static_cast<ssize_t>(n);
}

}  // namespace hwsim::i2c
