/*
 * Binds the emulator's and the disassembler's functions at run time, each set in the constructor
 * of a static local to its accessor, so one library can fail without affecting the other.
 */
#include "EmulatorLibraries.h"

#include "LazyLibrary.h"

namespace tarvik::sim {
namespace {

struct LoadedUnicorn {
  LazyLibrary library{"libunicorn.so.2"};
  UnicornApi api{};
  bool ok = false;
  std::string error;

  LoadedUnicorn() {
    // The chain stops at the first bind that fails: the pointers after it stay null from api{},
    // and no later bind can touch error.
    ok = library.bind(api.open, "uc_open", error) && library.bind(api.close, "uc_close", error) &&
         library.bind(api.strerror, "uc_strerror", error) &&
         library.bind(api.ctl, "uc_ctl", error) && library.bind(api.mem_map, "uc_mem_map", error) &&
         library.bind(api.mmio_map, "uc_mmio_map", error) &&
         library.bind(api.mem_protect, "uc_mem_protect", error) &&
         library.bind(api.mem_read, "uc_mem_read", error) &&
         library.bind(api.mem_write, "uc_mem_write", error) &&
         library.bind(api.reg_read, "uc_reg_read", error) &&
         library.bind(api.reg_write, "uc_reg_write", error) &&
         library.bind(api.hook_add, "uc_hook_add", error) &&
         library.bind(api.emu_start, "uc_emu_start", error) &&
         library.bind(api.emu_stop, "uc_emu_stop", error);
  }
};

struct LoadedCapstone {
  LazyLibrary library{"libcapstone.so.4"};
  CapstoneApi api{};
  bool ok = false;
  std::string error;

  LoadedCapstone() {
    ok = library.bind(api.open, "cs_open", error) && library.bind(api.close, "cs_close", error) &&
         library.bind(api.disasm, "cs_disasm", error) && library.bind(api.free, "cs_free", error);
  }
};

}  // namespace

const UnicornApi* unicorn_api(std::string& error) {
  // Constructed once, even with concurrent first calls; a failure is kept too, so later calls
  // return null with the same text and never retry.
  static const LoadedUnicorn loaded;
  if (!loaded.ok) error = loaded.error;
  return loaded.ok ? &loaded.api : nullptr;
}

const CapstoneApi* capstone_api(std::string& error) {
  static const LoadedCapstone loaded;
  if (!loaded.ok) error = loaded.error;
  // The table is part of the static, so callers must not free it.
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace tarvik::sim
