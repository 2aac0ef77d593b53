// The host build's platform: every primitive goes to a simulated board.
//
// Host-only C++. The simulator implements HostPlatform and installs it before
// it calls into the module; the module itself only sees the C primitives.
#ifndef TARVIK_HOST_PLATFORM_H_
#define TARVIK_HOST_PLATFORM_H_

#include <cstdint>

namespace tarvik::host {

class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  virtual std::uint32_t io_read(std::uint16_t port, unsigned width) = 0;
  virtual void io_write(std::uint16_t port, unsigned width,
                        std::uint32_t value) = 0;
  virtual std::uint32_t mem_read(std::uint32_t address, unsigned width) = 0;
  virtual void mem_write(std::uint32_t address, unsigned width,
                         std::uint32_t value) = 0;
  virtual std::uint32_t read_eflags() = 0;
  virtual void disable_interrupts() = 0;
  virtual void enable_interrupts() = 0;
  virtual void read_idtr(std::uint16_t &limit, std::uintptr_t &base) = 0;
};

// Installs the platform that the primitives use; nullptr removes it.
void set_host_platform(HostPlatform *platform);

}  // namespace tarvik::host

#endif  // TARVIK_HOST_PLATFORM_H_
