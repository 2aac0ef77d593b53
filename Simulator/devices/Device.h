// What every device on the simulated board is: a register file plus the side
// effects of its writes, in the manner of a device emulator. The board routes
// a cycle to a device by its offset within the range the device claims and
// records every access under the device's name and the register's. Also the
// little-endian byte helpers and the per-address name cache the devices share.
#ifndef TARVIK_SIM_DEVICES_DEVICE_H_
#define TARVIK_SIM_DEVICES_DEVICE_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Trace.h"

namespace tarvik::sim {

// The board a device sits on, as far as a device needs it: what breaks one
// of the board's invariants, what is worth telling, and the trace entry the
// next access will be.
class DeviceHost {
 public:
  virtual void breach(const std::string& kind, const std::string& detail) = 0;
  virtual void event(const std::string& kind, const std::string& detail) = 0;
  [[nodiscard]] virtual std::uint64_t next_seq() const = 0;

 protected:
  ~DeviceHost() = default;
};

class Device {
 public:
  explicit Device(const Name& name) : name_(name) {}
  virtual ~Device() = default;
  [[nodiscard]] const Name& name() const { return name_; }
  // `reg` receives the name of the register that took the access.
  virtual std::uint32_t read(std::uint32_t offset, unsigned width, Name& reg) = 0;
  virtual void write(std::uint32_t offset, unsigned width, std::uint32_t value, Name& reg) = 0;

 private:
  Name name_;
};

// Names that depend on the register's address, made on first use and kept
// in `cache` (each caller keeps one per thread).
template <typename Make>
Name cached_name(std::unordered_map<std::uint32_t, Name>& cache, std::uint32_t key, Make make) {
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, Name(make())).first;
  return it->second;
}

template <typename Bytes>
std::uint32_t load_le(const Bytes& bytes, std::uint32_t offset, unsigned width) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

template <typename Bytes>
void store_le(Bytes& bytes, std::uint32_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width / 8; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_DEVICES_DEVICE_H_
