// The image executor itself: what it catches in an image that misbehaves,
// the flash store discarding, and loading the shipped image at any address.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "ImageCompare.h"
#include "ImageLoader.h"
#include "Scenarios.h"

namespace tarvik::test {
namespace {

constexpr std::uint32_t kFlash = 0xFFF80000u;
constexpr std::uint32_t kCodeRva = 0x200;

void put16(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  f[at] = static_cast<std::uint8_t>(v);
  f[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
  put16(f, at, v);
  put16(f, at + 2, v >> 16);
}

// A minimal PE32 for i386 linked at the flash address, with `code` as its
// one section and its entry point. It needs no relocation there.
std::vector<std::uint8_t> tiny_pe32(const std::vector<std::uint8_t>& code,
                                    std::uint16_t machine = 0x014C) {
  std::vector<std::uint8_t> f(0x400, 0);
  f[0] = 'M';
  f[1] = 'Z';
  put32(f, 0x3C, 0x40);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  put16(f, 0x44, machine);
  put16(f, 0x46, 1);       // sections
  put16(f, 0x54, 0xE0);    // optional header size
  put16(f, 0x56, 0x0102);  // executable, 32-bit
  const std::size_t opt = 0x58;
  put16(f, opt, 0x10B);
  put32(f, opt + 16, kCodeRva);
  put32(f, opt + 28, kFlash);
  put32(f, opt + 32, 0x20);
  put32(f, opt + 36, 0x20);
  put32(f, opt + 56, 0x400);
  put32(f, opt + 60, 0x200);
  put16(f, opt + 68, 11);  // EFI boot service driver
  put32(f, opt + 92, 16);
  const std::size_t sec = opt + 0xE0;
  std::memcpy(&f[sec], ".text", 5);
  put32(f, sec + 8, 0x200);
  put32(f, sec + 12, kCodeRva);
  put32(f, sec + 16, 0x200);
  put32(f, sec + 20, 0x200);
  put32(f, sec + 36, 0x60000020u);
  std::copy(code.begin(), code.end(), f.begin() + kCodeRva);
  return f;
}

std::string write_temp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tarvik_" + std::to_string(::getpid()) + "_" + name);
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return path.string();
}

struct Misbehaviour {
  const char* name;
  std::vector<std::uint8_t> code;
  bool interrupts_on;
  const char* fault;  // part of the executor's fault message
  std::uint32_t at;   // the instruction the message must name, 0: none
  // Counted up to and with the one that faulted (none after it, though
  // the engine may have run its block on), or up to the budget.
  std::uint64_t instructions;
};

const Misbehaviour kMisbehaviours[] = {
    {"Runaway",
     {0x90, 0xEB, 0xFE},
     true,
     "instruction budget of 1000 exhausted",
     kFlash + 0x201,
     1000},
    {"UnalignedMmioRead",
     {0x90, 0xA1, 0x01, 0x00, 0x00, 0xFD, 0xC3},
     true,
     "read of 4 bytes at 0xFD000001 is unaligned or split",
     kFlash + 0x201,
     2},
    {"UnalignedMmioWrite",
     {0x66, 0xA3, 0x03, 0x80, 0x0F, 0xE0, 0xC3},
     true,
     "write of 2 bytes at 0xE00F8003 is unaligned or split",
     kFlash + 0x200,
     1},
    {"StoreToNothing",
     {0xC7, 0x05, 0x00, 0x00, 0x00, 0x10, 0x01, 0, 0, 0, 0xC3},
     true,
     "write of 4 bytes at 0x10000000 outside",
     kFlash + 0x200,
     1},
    {"CalleePopsArguments", {0x31, 0xC0, 0xC2, 0x08, 0x00}, true, "ESP moved by 8 bytes", 0, 2},
    {"ClobbersEbx", {0x31, 0xDB, 0x31, 0xC0, 0xC3}, true, "did not preserve EBX", 0, 3},
    // pushfd; pop eax; or eax, IF; push eax; popfd; out 0xED, al
    {"SetsIfBehindBoard",
     {0x9C, 0x58, 0x0D, 0x00, 0x02, 0x00, 0x00, 0x50, 0x9D, 0xE6, 0xED, 0xC3},
     false,
     "interrupt flag changed without cli/sti",
     kFlash + 0x209,
     6},
    // sidt [esp-8]; mov eax,[esp-6]; mov eax,[eax-4]; mov eax,[eax]; call [eax+0x18]
    {"UnexpectedService",
     {0x0F, 0x01, 0x4C, 0x24, 0xF8, 0x8B, 0x44, 0x24, 0xFA, 0x8B, 0x40, 0xFC, 0x8B, 0x00, 0xFF,
      0x50, 0x18, 0xC3},
     true,
     "PEI service at table offset 0x00000018, returning to 0xFFF80211",
     kFlash + 0x211,
     5},
    // nop; int3; nop; ret: the trap leaves EIP after it
    {"Breakpoint", {0x90, 0xCC, 0x90, 0xC3}, true, "UC_ERR_EXCEPTION", kFlash + 0x201, 2},
    // xor ecx, ecx; div ecx; nop; ret
    {"DivideByZero",
     {0x31, 0xC9, 0xF7, 0xF1, 0x90, 0xC3},
     true,
     "UC_ERR_EXCEPTION",
     kFlash + 0x202,
     2},
    // nop; ud2; ret
    {"InvalidInstruction",
     {0x90, 0x0F, 0x0B, 0xC3},
     true,
     "UC_ERR_INSN_INVALID",
     kFlash + 0x201,
     2},
    // nop; mov eax, 0x10000000; jmp eax
    {"JumpToNothing",
     {0x90, 0xB8, 0x00, 0x00, 0x00, 0x10, 0xFF, 0xE0},
     true,
     "instruction fetch of",
     kFlash + 0x206,
     3},
    // nop; nop; mov [0xE00F8003], ax: faults in the middle of its block
    {"MmioFaultMidBlock",
     {0x90, 0x90, 0x66, 0xA3, 0x03, 0x80, 0x0F, 0xE0, 0x90, 0x90, 0xC3},
     true,
     "write of 2 bytes at 0xE00F8003 is unaligned or split",
     kFlash + 0x202,
     3},
};

class ImageMisbehaviour : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(ImageMisbehaviour, IsAFault) {
  const Misbehaviour& m = GetParam();
  sim::ImageOptions options;
  options.path = write_temp(m.name, tiny_pe32(m.code));
  options.instruction_budget = 1000;
  sim::BoardConfig config;
  config.interrupts_enabled = m.interrupts_on;
  sim::Board board(config, sim::CmosContents::blank());
  const sim::BootResult result = sim::make_image_executor(options)->boot(board, {});
  std::filesystem::remove(options.path);

  ASSERT_EQ(result.faults.size(), 1u);
  EXPECT_NE(result.faults[0].find(m.fault), std::string::npos) << result.faults[0];
  EXPECT_EQ(result.instructions, m.instructions);
  if (m.at != 0) {
    char at[16];
    std::snprintf(at, sizeof at, "0x%08X", m.at);
    EXPECT_NE(result.faults[0].find(at), std::string::npos) << result.faults[0];
  }
  EXPECT_FALSE(result.entry_status.has_value()) << "a failed call has no status";
  EXPECT_FALSE(board.breaches().empty()) << "the board lists the fault too";
  for (const sim::Access& a : board.trace()) {
    EXPECT_NE(a.space, sim::Space::Mem) << "a faulting MMIO access never reaches the board";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ImageMisbehaviour, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageLoad, RefusesWhatIsNotAnIa32EfiImage) {
  struct Case {
    std::vector<std::uint8_t> file;
    const char* error;
  };
  std::vector<std::uint8_t> riscv = tiny_pe32({0xC3}, 0x5032);
  std::vector<std::uint8_t> app = tiny_pe32({0xC3});
  put16(app, 0x58 + 68, 2);  // a Windows GUI program
  std::vector<std::uint8_t> entry_outside = tiny_pe32({0xC3});
  put32(entry_outside, 0x58 + 16, 0x100);
  std::vector<std::uint8_t> elsewhere = tiny_pe32({0xC3});
  put32(elsewhere, 0x58 + 28, 0x00400000);  // linked elsewhere, and nothing to relocate
  const Case cases[] = {{riscv, "not i386"},
                        {elsewhere, "no base relocations"},
                        {app, "not an EFI subsystem"},
                        {entry_outside, "not in an executable section"},
                        {{'E', 'L', 'F', 0}, "neither a PE32"}};
  for (const Case& c : cases) {
    sim::LoadedImage image;
    std::string error;
    EXPECT_FALSE(sim::load_image(c.file, kFlash, image, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }

  sim::ImageOptions missing;
  missing.path = "/nonexistent/TarvikPeim.efi";
  sim::Board board(sim::BoardConfig{}, sim::CmosContents::blank());
  const sim::BootResult result = sim::make_image_executor(missing)->boot(board, {});
  ASSERT_EQ(result.faults.size(), 1u);
  EXPECT_NE(result.faults[0].find("cannot open"), std::string::npos);
  EXPECT_TRUE(board.trace().empty());
}

// Flash throws stores away; a shadowed image keeps them. Either way the
// executor tells which instruction stored what, and counts the instructions
// and the stack that the report shows.
TEST(ImageFlash, DiscardsAndRecordsStoresOnlyWhenInPlace) {
  // mov dword [kFlash + 0x300], 42; push eax; push eax; pop eax; pop eax;
  // xor eax, eax; ret
  const std::vector<std::uint8_t> code = {0xC7, 0x05, 0x00, 0x03, 0xF8, 0xFF, 0x2A, 0,   0,
                                          0,    0x50, 0x50, 0x58, 0x58, 0x31, 0xC0, 0xC3};
  const std::string path = write_temp("store", tiny_pe32(code));
  for (const bool writable : {false, true}) {
    sim::ImageOptions options;
    options.path = path;
    options.writable = writable;
    sim::Board board(sim::BoardConfig{}, sim::CmosContents::blank());
    const sim::BootResult result = sim::make_image_executor(options)->boot(board, {});
    EXPECT_TRUE(result.ok()) << (result.faults.empty() ? "" : result.faults[0]);
    EXPECT_EQ(result.entry_status, 0u);
    EXPECT_EQ(result.instructions, 7u);
    EXPECT_EQ(result.peak_stack, 8u) << "two pushes below the return address";
    if (writable) {
      EXPECT_TRUE(result.discarded_stores.empty());
    } else {
      ASSERT_EQ(result.discarded_stores.size(), 1u);
      const auto& store = result.discarded_stores[0];
      EXPECT_EQ(store.address, kFlash + 0x300);
      EXPECT_EQ(store.value, 42u);
      EXPECT_EQ(store.width, 32u);
      EXPECT_EQ(store.eip, kFlash + kCodeRva);
    }
  }
  std::filesystem::remove(path);
}

// The peak stack is the deepest ESP of any instruction, however the stack
// got there: room taken with sub and never stored to, or a call's return
// address and the callee's pushes.
TEST(ImageStack, PeakIsTheDeepestEspOfTheCall) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> code;
    std::uint32_t peak;
  };
  const Case cases[] = {
      // sub esp, 0x20; add esp, 0x20; xor eax, eax; ret
      {"room never stored to", {0x83, 0xEC, 0x20, 0x83, 0xC4, 0x20, 0x31, 0xC0, 0xC3}, 0x20},
      // sub esp, 0x100 (imm32); add esp, 0x100; xor eax, eax; ret
      {"room of a 32-bit sub",
       {0x81, 0xEC, 0x00, 0x01, 0x00, 0x00, 0x81, 0xC4, 0x00, 0x01, 0x00, 0x00, 0x31, 0xC0, 0xC3},
       0x100},
      // call f; xor eax, eax; ret; f: push eax; pop eax; ret
      {"a call and its push",
       {0xE8, 0x03, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xC3, 0x50, 0x58, 0xC3},
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ImageOptions options;
    options.path = write_temp("stack", tiny_pe32(c.code));
    sim::Board board(sim::BoardConfig{}, sim::CmosContents::blank());
    const sim::BootResult result = sim::make_image_executor(options)->boot(board, {});
    std::filesystem::remove(options.path);
    EXPECT_TRUE(result.ok()) << (result.faults.empty() ? "" : result.faults[0]);
    EXPECT_EQ(result.peak_stack, c.peak);
  }
}

std::vector<std::pair<const Scenario*, std::string>> every_scenario_on_both_images() {
  std::vector<std::pair<const Scenario*, std::string>> runs;
  for (const Scenario& s : whole_boot_scenarios()) {
    runs.emplace_back(&s, image_path());
    runs.emplace_back(&s, te_image_path());
  }
  return runs;
}

// Every absolute pointer the image uses carries a base relocation: loaded at
// two flash addresses, the image does exactly the same to the board. (It is
// linked at 0, where nothing is mapped, so a pointer left unrelocated faults.)
TEST(ImageRebase, TwoFlashAddressesGiveTheSameTrace) {
  for (const auto& [run, path] : every_scenario_on_both_images()) {
    const Scenario& scenario = *run;
    SCOPED_TRACE(scenario.name + " " + path);
    sim::Trace traces[2];
    std::uint64_t notify[2] = {0, 0};
    std::uint32_t rva_base[2] = {0, 0};
    const std::uint32_t bases[2] = {0xFFF80000u, 0x7FF00000u};
    for (int i = 0; i < 2; ++i) {
      sim::ImageOptions options;
      options.path = path;
      options.flash_base = bases[i];
      rva_base[i] = image_rva_base(options);
      sim::Board board(scenario.config, scenario.cmos);
      const sim::BootResult result = sim::make_image_executor(options)->boot(board, scenario.plan);
      ASSERT_TRUE(result.ok()) << result.faults.front();
      ASSERT_TRUE(only_cache_stores(result, options));
      traces[i] = board.trace();
      if (!board.registrations().empty()) notify[i] = board.registrations()[0].notify;
    }
    EXPECT_TRUE(same_trace(traces[0], traces[1]));
    const auto callback = image_symbol_rva("_MemoryInstalledCallback");
    ASSERT_TRUE(callback.has_value());
    if (notify[0] != 0) {
      EXPECT_EQ(notify[0], rva_base[0] + *callback) << "the descriptor points at the callback";
      EXPECT_EQ(notify[1], rva_base[1] + *callback);
    }
  }
}

// What the build's own check of the image does not see.
TEST(ImageChecks, EntryDataAndFixupsAreWhatTheMapSays) {
  const std::vector<std::uint8_t> file = read_file(image_path());
  ASSERT_FALSE(file.empty()) << image_path() << " was not built";
  sim::LoadedImage linked;  // at its link address: no fixup applied
  std::string error;
  ASSERT_TRUE(sim::load_image(file, 0, linked, error)) << error;
  ASSERT_EQ(linked.link_base, 0u) << "the image is linked at 0, where nothing is mapped";

  const auto entry = image_symbol_rva("_TarvikPeimEntry");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(linked.entry_rva, *entry);

  // The writable bytes are the three caches and nothing else.
  std::vector<bool> cache_byte(linked.bytes.size(), false);
  for (const CacheField& c : image_caches(0)) {
    for (unsigned b = 0; b < c.bytes; ++b) cache_byte.at(c.address + b) = true;
  }
  for (const sim::ImageSection& s : linked.sections) {
    if (!s.writable()) continue;
    for (std::uint32_t at = s.rva; at < s.rva + s.virtual_size; ++at)
      EXPECT_TRUE(cache_byte[at]) << s.name << " byte at RVA 0x" << std::hex << at
                                  << " is writable but not a cache";
  }

  // Every fixup sits on a pointer into the image, and the notify
  // descriptor's two pointers both have one.
  for (const std::uint32_t rva : linked.fixups) {
    std::uint32_t target = 0;
    std::memcpy(&target, &linked.bytes.at(rva), 4);
    EXPECT_LT(target, linked.bytes.size()) << "fixup at RVA 0x" << std::hex << rva;
  }
  const auto descriptor = image_symbol_rva("_mMemoryInstalledNotify");
  ASSERT_TRUE(descriptor.has_value());
  for (const std::uint32_t field : {4u, 8u}) {
    EXPECT_NE(std::find(linked.fixups.begin(), linked.fixups.end(), *descriptor + field),
              linked.fixups.end())
        << "descriptor field at +" << field << " has no base relocation";
  }
}

// The TE image, placed so that its RVA 0 lands where the PE32's does, is the
// same code and data with the same fixups; its entry point follows the TE
// header: image address + 40 + AddressOfEntryPoint - StrippedSize.
TEST(ImageChecks, TeImageIsThePe32WithoutItsHeaders) {
  const std::vector<std::uint8_t> te_file = read_file(te_image_path());
  ASSERT_FALSE(te_file.empty()) << te_image_path() << " was not built";
  sim::LoadedImage te;
  std::string error;
  ASSERT_TRUE(sim::load_image(te_file, kFlash, te, error)) << error;
  ASSERT_TRUE(te.te);
  std::uint32_t te_entry_field = 0;
  std::memcpy(&te_entry_field, &te_file[8], 4);
  EXPECT_EQ(te.entry(), kFlash + 40 + te_entry_field - te.stripped_size);

  sim::LoadedImage pe;
  ASSERT_TRUE(sim::load_image(read_file(image_path()), te.rva_base(), pe, error)) << error;
  EXPECT_EQ(te.entry(), pe.entry());
  EXPECT_EQ(te.fixups, pe.fixups);
  ASSERT_EQ(te.sections.size(), pe.sections.size());
  const std::int64_t bias = std::int64_t{40} - te.stripped_size;
  for (std::size_t i = 0; i < pe.sections.size(); ++i) {
    const sim::ImageSection& s = pe.sections[i];
    SCOPED_TRACE(s.name);
    ASSERT_LE(s.rva + bias + s.virtual_size, te.bytes.size());
    EXPECT_TRUE(std::equal(pe.bytes.begin() + s.rva, pe.bytes.begin() + s.rva + s.virtual_size,
                           te.bytes.begin() + (s.rva + bias)));
  }
}

}  // namespace
}  // namespace tarvik::test
