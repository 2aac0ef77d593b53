// Loads the IA32 image (PE32 or TE) for the emulated CPU: checks what the
// PEI Foundation would check, lays the sections out at their addresses and
// applies the base relocations for the flash address chosen.
#ifndef TARVIK_SIM_IMAGE_LOADER_H_
#define TARVIK_SIM_IMAGE_LOADER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::sim {

struct ImageSection {
  std::string name;
  std::uint32_t rva = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_offset = 0;  // in the file
  std::uint32_t characteristics = 0;
  [[nodiscard]] bool writable() const { return (characteristics & 0x80000000u) != 0; }
  [[nodiscard]] bool executable() const { return (characteristics & 0x20000000u) != 0; }
};

struct LoadedImage {
  bool te = false;
  std::uint16_t machine = 0;
  std::uint16_t subsystem = 0;
  std::uint32_t link_base = 0;      // ImageBase the fixups were made for
  std::uint16_t stripped_size = 0;  // TE only
  std::uint32_t entry_rva = 0;
  std::vector<ImageSection> sections;
  std::uint32_t import_directory_size = 0;  // PE32 only
  // RVAs of the 32-bit fixups, in the order the relocation blocks list them.
  std::vector<std::uint32_t> fixups;

  // The image as it lies in flash at `address`, relocated for it.
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;

  // Where RVA 0 lands: the image address for a PE32, the address less the
  // stripped headers plus the TE header for a TE image.
  [[nodiscard]] std::uint32_t rva_base() const {
    return te ? address + 40u - stripped_size : address;
  }
  [[nodiscard]] std::uint32_t entry() const { return rva_base() + entry_rva; }
  [[nodiscard]] std::uint32_t to_address(std::uint32_t rva) const { return rva_base() + rva; }
};

// Returns false with `error` set when the file is not an IA32 PE32/TE image
// that this loader can place at `address`.
bool load_image(const std::vector<std::uint8_t>& file, std::uint32_t address, LoadedImage& image,
                std::string& error);
bool load_image_file(const std::string& path, std::uint32_t address, LoadedImage& image,
                     std::string& error);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_IMAGE_LOADER_H_
