// The CPU emulator and the disassembler the image executor runs on, loaded
// the first time an image boots: every other run of the tools (the host
// build, check, --version) starts without them. Each table holds the
// functions this executor calls, by the libraries' own names.
#ifndef TARVIK_SIM_EMULATOR_LIBRARIES_H_
#define TARVIK_SIM_EMULATOR_LIBRARIES_H_

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <string>

namespace tarvik::sim {

struct UnicornApi {
  decltype(&::uc_open) open;
  decltype(&::uc_close) close;
  decltype(&::uc_strerror) strerror;
  decltype(&::uc_ctl) ctl;
  decltype(&::uc_mem_map) mem_map;
  decltype(&::uc_mmio_map) mmio_map;
  decltype(&::uc_mem_protect) mem_protect;
  decltype(&::uc_mem_read) mem_read;
  decltype(&::uc_mem_write) mem_write;
  decltype(&::uc_reg_read) reg_read;
  decltype(&::uc_reg_write) reg_write;
  decltype(&::uc_hook_add) hook_add;
  decltype(&::uc_emu_start) emu_start;
  decltype(&::uc_emu_stop) emu_stop;
};

struct CapstoneApi {
  decltype(&::cs_open) open;
  decltype(&::cs_close) close;
  decltype(&::cs_disasm) disasm;
  decltype(&::cs_free) free;
};

// Loaded on the first call and kept; null with `error` set (the library's
// file name and the loader's reason) when it cannot be.
const UnicornApi* unicorn_api(std::string& error);
const CapstoneApi* capstone_api(std::string& error);

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_EMULATOR_LIBRARIES_H_
