// Runs the shipped IA32 image on an emulated 32-bit CPU against the board.
//
// The image lies at its flash address. Run in place from flash it is read
// and execute only, as before memory exists, and its stores there go nowhere
// and are recorded; run from RAM it is writable from power-on; moved at
// memory, it becomes writable, with the flash contents, before the first
// callback, as when the PEI Foundation moves it to permanent memory (its
// address stays: the module's bus cycles do not depend on it).
// A RAM region stands in for the pre-memory stack and holds the IDT, the word
// below it with the services pointer, and the services table, whose entries
// point at `hlt` slots in a trap page. Port I/O, the memory-mapped chipset
// ranges and the CPU instructions that the board models (pushfd, cli, sti,
// sidt) all reach the same board, in the order the guest issues them.
//
// One engine serves every boot of an executor: the image, the RAM and the
// chipset ranges are mapped and the hooks installed once, so translated code
// is kept from boot to boot. Each boot starts from the same machine: the RAM
// and, when it was writable, the image are written back to their power-on bytes,
// and every register the calls depend on is set before each call.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>

#include "EmulatorLibraries.h"
#include "Executor.h"
#include "ImageLoader.h"

namespace tarvik::sim {
namespace {

constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kEfiUnsupported = 0x80000003u;
constexpr std::uint16_t kIdtLimit = 0x7FF;
constexpr std::uint32_t kFileHandle = 0x1000;
constexpr std::uint32_t kEflagsIf = 0x200;
constexpr std::uint32_t kEflagsReserved = 0x2;

// Stand-in for the pre-memory stack (cache as RAM on a real board).
constexpr std::uint32_t kRamBase = 0x00F00000;
constexpr std::uint32_t kRamSize = 0x10000;
constexpr std::uint32_t kServicesTable = kRamBase + 0x000;
constexpr std::uint32_t kDecoyTable = kRamBase + 0x200;
constexpr std::uint32_t kServicesPointer = kRamBase + 0x400;  // the EFI_PEI_SERVICES**
constexpr std::uint32_t kDecoyPointer = kRamBase + 0x404;
constexpr std::uint32_t kIdtBase = kRamBase + 0x1000;  // services pointer at kIdtBase - 4
constexpr std::uint32_t kStackTop = kRamBase + kRamSize - 0x10;
// The stack may grow down to the IDT's end.
constexpr std::uint32_t kStackFloor = kIdtBase + kIdtLimit + 1;
constexpr std::uint32_t kTableEntries = 0x200 / 4;  // header words included

// Trap page: every slot holds hlt, and the code hook turns a call into it
// into a call of the board's PEI Foundation model.
constexpr std::uint32_t kTrapPage = 0x00E00000;
constexpr std::uint32_t kTrapNotifyPpi = kTrapPage + 0x00;
constexpr std::uint32_t kTrapGetBootMode = kTrapPage + 0x10;
constexpr std::uint32_t kTrapDecoyNotifyPpi = kTrapPage + 0x20;
constexpr std::uint32_t kTrapDecoyGetBootMode = kTrapPage + 0x30;
constexpr std::uint32_t kTrapOtherService = kTrapPage + 0x400;  // + table offset
constexpr std::uint32_t kTrapDecoyOther = kTrapPage + 0x800;    // + table offset
constexpr std::uint32_t kReturnSentinel = kTrapPage + 0xFF0;
constexpr std::uint32_t kNotifyPpiOffset = 0x24;
constexpr std::uint32_t kGetBootModeOffset = 0x28;

struct MmioWindow {
  std::uint32_t base;
  std::uint32_t size;
};
// The chipset ranges the module reaches with plain loads and stores: PCI
// Express configuration, the private configuration space, the LPC memory
// window. Anything else outside the image and the RAM is unmapped: touching
// it stops the run.
constexpr std::array<MmioWindow, 3> kMmio = {{
    {0xE0000000u, 0x10000000u},
    {0xFD000000u, 0x01000000u},
    {0xFEFF0000u, 0x00010000u},
}};

// Callee-saved registers of the 32-bit C convention, with the values the
// caller leaves in them.
constexpr std::array<std::pair<int, std::uint32_t>, 4> kCalleeSaved = {{
    {UC_X86_REG_EBX, 0xB0B0B0B0u},
    {UC_X86_REG_ESI, 0x51515151u},
    {UC_X86_REG_EDI, 0xD1D1D1D1u},
    {UC_X86_REG_EBP, 0xBEBEBEBEu},
}};
constexpr std::array<const char*, 4> kCalleeSavedNames = {"EBX", "ESI", "EDI", "EBP"};

// The registers a boot may find as the previous one left them: each boot
// starts with the values a fresh engine has.
constexpr std::array<int, 10> kBootRegisters = {
    UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,    UC_X86_REG_ESI,
    UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EFLAGS, UC_X86_REG_EIP};

std::string hex8(std::uint32_t value) { return hex(value, 8); }

std::uint32_t round_up(std::uint32_t value, std::uint32_t to) { return (value + to - 1) / to * to; }

bool overlaps(std::uint64_t a, std::uint64_t a_size, std::uint64_t b, std::uint64_t b_size) {
  return a < b + b_size && b < a + a_size;
}

class ImageExecutor;

// The engine and the per-boot state its hooks reach.
class Run {
 public:
  explicit Run(const ImageExecutor& executor);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Puts the machine in its power-on state for a boot on `board`; false when
  // the engine cannot be made ready (the fault is reported).
  bool begin(Board& board, BootResult& result, RunsFrom where);
  // The image becomes writable from here on, with the bytes it has.
  bool make_image_writable();
  // Ends the boot; an engine that faulted is not used again.
  void end();

  [[nodiscard]] bool ready() const { return uc_ != nullptr && !failed_; }
  // Calls a cdecl function of the image; empty when the call failed.
  std::optional<std::uint32_t> call(std::uint32_t function,
                                    std::initializer_list<std::uint32_t> args,
                                    const std::string& what);

  std::uint32_t read_guest32(std::uint32_t address) { return read32(address); }

  std::uint64_t instructions = 0;
  std::uint32_t peak_stack = 0;

 private:
  struct MmioUser {
    Run* run;
    std::uint32_t base;
  };
  // The translated block the engine runs now, as the block hook saw it.
  struct Block {
    std::uint32_t start = 0;
    std::uint32_t size = 0;  // 0: no block of this call has run yet
    std::uint64_t instructions_before = 0;
    std::uint64_t call_instructions_before = 0;
  };
  // What the engine said of a translated block: its bytes and instructions.
  struct BlockCount {
    std::uint16_t size = 0;
    std::uint16_t instructions = 0;
  };

  void fail(const std::string& kind, const std::string& detail);
  bool open();
  void close();
  bool map(std::uint32_t address, std::uint32_t size, std::uint32_t perms,
           const std::vector<std::uint8_t>& bytes);
  bool add_hook(uc_hook_type type, void* callback, std::uint64_t begin, std::uint64_t end,
                int instruction = 0);
  bool add_marked_hooks();
  bool count_one_by_one();
  void forget_translations(std::uint64_t end);
  std::uint32_t block_instructions(std::uint32_t start, std::uint32_t size);
  std::vector<std::uint32_t> block_instruction_starts();
  void at_instruction(std::uint32_t eip);
  std::uint32_t faulting_instruction(uc_err err);
  void model(uc_engine* uc, std::size_t at);
  void lower_stack(std::uint32_t esp) { call_low_esp_ = std::min(call_low_esp_, esp); }
  bool restore_memory();
  std::uint32_t read32(std::uint32_t address);
  void write32(std::uint32_t address, std::uint32_t value);
  [[nodiscard]] bool guest_if();
  // EIP as the engine has it. The chipset ranges' hooks make the engine
  // store it before every memory access, so in a memory hook it is the
  // accessing instruction's.
  std::uint32_t guest_eip() {
    std::uint32_t eip = 0;
    api_->reg_read(uc_, UC_X86_REG_EIP, &eip);
    return eip;
  }
  // `at_out`: called from an OUT, which (counted by blocks) no hook marks.
  void check_if_in_sync(bool at_out = false);
  std::uint32_t current_out();
  std::uint32_t service(std::uint32_t slot, std::uint32_t services, std::uint32_t arg,
                        std::uint32_t caller);
  std::uint32_t notify_ppi(std::uint32_t services, std::uint32_t list);
  std::uint32_t get_boot_mode(std::uint32_t services, std::uint32_t mode);

  static void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void on_marked(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void on_stack_write(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                             std::int64_t value, void* user);
  static void on_trap(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static std::uint32_t on_in(uc_engine* uc, std::uint32_t port, int size, void* user);
  static void on_out(uc_engine* uc, std::uint32_t port, int size, std::uint32_t value, void* user);
  static std::uint64_t on_mmio_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void on_mmio_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                            void* user);
  static bool on_mmio_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                             std::int64_t value, void* user);
  static bool on_write_protected(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                                 std::int64_t value, void* user);
  static bool on_invalid(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                         std::int64_t value, void* user);

  const ImageExecutor& executor_;
  const LoadedImage& image_;
  const UnicornApi* api_ = nullptr;
  const CapstoneApi* capstone_ = nullptr;
  Board* board_ = nullptr;
  BootResult* result_ = nullptr;
  uc_engine* uc_ = nullptr;
  bool failed_ = false;
  bool mmio_blocked_ = false;  // the current access is a fault: keep it off the board
  std::uint32_t eip_ = 0;      // the instruction being executed
  std::uint64_t call_instructions_ = 0;
  std::uint32_t call_entry_esp_ = 0;
  std::uint32_t call_low_esp_ = 0;
  // Instructions are counted a translated block at a time; one by one (the
  // code hook over the whole image) only once a call nears its budget, so
  // that it runs out at the very instruction.
  bool one_by_one_ = false;
  bool one_by_one_asked_ = false;
  Block block_;
  unsigned outs_in_block_ = 0;            // OUTs the current block has run
  std::vector<BlockCount> block_counts_;  // by the block's offset in the image
  std::array<MmioUser, kMmio.size()> mmio_users_{};
  std::vector<std::uint8_t> ram_at_power_on_;
  std::array<std::uint32_t, kBootRegisters.size()> registers_at_power_on_{};
  std::vector<std::uint8_t> image_now_;  // scratch for the shadowed image's check
  bool image_writable_ = false;          // the image's protection now
};

class ImageExecutor final : public Executor {
 public:
  explicit ImageExecutor(ImageOptions options) : options_(std::move(options)) {
    loaded_ = load_image_file(options_.path, options_.flash_base, image_, load_error_);
    if (loaded_) check_placement();
  }
  ~ImageExecutor() override;
  ImageExecutor(const ImageExecutor&) = delete;
  ImageExecutor& operator=(const ImageExecutor&) = delete;
  [[nodiscard]] std::string name() const override { return "image"; }
  BootResult boot(Board& board, const BootPlan& plan) override;
  [[nodiscard]] bool can_run_from(RunsFrom) const override { return true; }

  [[nodiscard]] const ImageOptions& options() const { return options_; }
  [[nodiscard]] const LoadedImage& image() const { return image_; }
  [[nodiscard]] std::uint32_t mapped_size() const {
    return round_up(static_cast<std::uint32_t>(image_.bytes.size()), kPage);
  }

 private:
  void check_placement() {
    const std::uint64_t base = options_.flash_base;
    const std::uint64_t size = mapped_size();
    bool clash = base % kPage != 0 || base + size > 0x100000000ull ||
                 overlaps(base, size, kRamBase, kRamSize) || overlaps(base, size, kTrapPage, kPage);
    for (const MmioWindow& w : kMmio) clash = clash || overlaps(base, size, w.base, w.size);
    if (clash) {
      loaded_ = false;
      load_error_ = "flash address " + hex8(options_.flash_base) +
                    " is not page aligned or overlaps the board's ranges";
    }
  }

  ImageOptions options_;
  LoadedImage image_;
  bool loaded_ = false;
  std::string load_error_;
  std::unique_ptr<Run> run_;
};

ImageExecutor::~ImageExecutor() = default;

Run::Run(const ImageExecutor& executor) : executor_(executor), image_(executor.image()) {}

Run::~Run() { close(); }

void Run::close() {
  if (uc_ == nullptr) return;
  // Dropping the image's translations first also frees what the engine
  // keeps about stores into a page that holds code (a shadowed image's
  // caches share a page with it), which uc_close alone would leak.
  forget_translations(std::uint64_t{image_.address} + executor_.mapped_size());
  api_->close(uc_);
  uc_ = nullptr;
  one_by_one_ = false;
}

// Drops the image's translated blocks from its start to `end`, and what was
// counted of them.
void Run::forget_translations(std::uint64_t end) {
  api_->ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), std::uint64_t{image_.address}, end);
  std::fill(block_counts_.begin(), block_counts_.end(), BlockCount{});
}

void Run::fail(const std::string& kind, const std::string& detail) {
  failed_ = true;
  result_->faults.push_back(detail);
  board_->report_fault(kind, detail);
  if (uc_ != nullptr) api_->emu_stop(uc_);
}

bool Run::begin(Board& board, BootResult& result, RunsFrom where) {
  board_ = &board;
  result_ = &result;
  failed_ = false;
  mmio_blocked_ = false;
  eip_ = 0;
  instructions = 0;
  peak_stack = 0;
  if (uc_ == nullptr && !open()) {
    close();
    return false;
  }
  if (!restore_memory()) return false;
  const bool writable = where == RunsFrom::Ram;
  if (writable != image_writable_) {
    const std::uint32_t perms = writable ? UC_PROT_ALL : (UC_PROT_READ | UC_PROT_EXEC);
    if (api_->mem_protect(uc_, image_.address, executor_.mapped_size(), perms) != UC_ERR_OK) {
      fail("emulator", "cannot set the image's protection at " + hex8(image_.address));
      return false;
    }
    image_writable_ = writable;
  }
  board.set_idtr(kIdtLimit, kIdtBase);
  return true;
}

bool Run::make_image_writable() {
  if (image_writable_) return true;
  if (api_->mem_protect(uc_, image_.address, executor_.mapped_size(), UC_PROT_ALL) != UC_ERR_OK) {
    fail("emulator", "cannot make the image writable at " + hex8(image_.address));
    return false;
  }
  image_writable_ = true;
  return true;
}

void Run::end() {
  // A fault can leave the engine anywhere (stopped inside a hook, a block
  // half run); the next boot starts from a fresh one, which also counts
  // by blocks again.
  if (failed_ || one_by_one_) close();
  board_ = nullptr;
  result_ = nullptr;
}

bool Run::open() {
  std::string error;
  api_ = unicorn_api(error);
  if (api_ != nullptr) capstone_ = capstone_api(error);
  if (api_ == nullptr || capstone_ == nullptr) {
    api_ = nullptr;
    fail("emulator", error);
    return false;
  }
  if (api_->open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    fail("emulator", "cannot open a 32-bit x86 engine");
    return false;
  }
  for (std::size_t i = 0; i < kBootRegisters.size(); ++i)
    api_->reg_read(uc_, kBootRegisters[i], &registers_at_power_on_[i]);
  const std::uint32_t image_size = executor_.mapped_size();
  // Read and execute only; a boot that runs the module from RAM lifts that.
  if (!map(image_.address, image_size, UC_PROT_READ | UC_PROT_EXEC, image_.bytes)) return false;
  image_writable_ = false;
  if (!map(kTrapPage, kPage, UC_PROT_READ | UC_PROT_EXEC, std::vector<std::uint8_t>(kPage, 0xF4)))
    return false;
  if (!map(kRamBase, kRamSize, UC_PROT_READ | UC_PROT_WRITE, {})) return false;

  // The services table and a decoy with the same layout; every slot the
  // module has no business calling traps as well, so a wrong offset shows.
  for (std::uint32_t i = 6; i < kTableEntries; ++i) {
    write32(kServicesTable + 4 * i, kTrapOtherService + 4 * i);
    write32(kDecoyTable + 4 * i, kTrapDecoyOther + 4 * i);
  }
  write32(kServicesTable + 0, 0x20494550u);  // "PEI SERV"
  write32(kServicesTable + 4, 0x56524553u);
  write32(kServicesTable + kNotifyPpiOffset, kTrapNotifyPpi);
  write32(kServicesTable + kGetBootModeOffset, kTrapGetBootMode);
  write32(kDecoyTable + kNotifyPpiOffset, kTrapDecoyNotifyPpi);
  write32(kDecoyTable + kGetBootModeOffset, kTrapDecoyGetBootMode);
  write32(kServicesPointer, kServicesTable);
  write32(kDecoyPointer, kDecoyTable);
  write32(kIdtBase - 4, kServicesPointer);
  ram_at_power_on_.resize(kRamSize);
  if (api_->mem_read(uc_, kRamBase, ram_at_power_on_.data(), kRamSize) != UC_ERR_OK) {
    fail("emulator", "cannot read back the RAM at " + hex8(kRamBase));
    return false;
  }

  for (std::size_t i = 0; i < kMmio.size(); ++i) {
    mmio_users_[i] = {this, kMmio[i].base};
    if (api_->mmio_map(uc_, kMmio[i].base, kMmio[i].size, on_mmio_read, &mmio_users_[i],
                       on_mmio_write, &mmio_users_[i]) != UC_ERR_OK) {
      fail("emulator", "cannot map MMIO at " + hex8(kMmio[i].base));
      return false;
    }
    if (!add_hook(static_cast<uc_hook_type>(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE),
                  reinterpret_cast<void*>(on_mmio_access), kMmio[i].base,
                  std::uint64_t{kMmio[i].base} + kMmio[i].size - 1))
      return false;
  }

  block_counts_.assign(image_size, BlockCount{});
  one_by_one_ = false;
  const std::uint64_t image_end = std::uint64_t{image_.address} + image_size - 1;
  return add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), image_.address, image_end) &&
         add_marked_hooks() &&
         add_hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_stack_write), kStackFloor,
                  kStackTop - 1) &&
         add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(on_trap), kTrapPage,
                  kTrapPage + kPage - 1) &&
         add_hook(UC_HOOK_INSN, reinterpret_cast<void*>(on_in), 1, 0, UC_X86_INS_IN) &&
         add_hook(UC_HOOK_INSN, reinterpret_cast<void*>(on_out), 1, 0, UC_X86_INS_OUT) &&
         add_hook(UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(on_write_protected),
                  image_.address, image_end) &&
         add_hook(static_cast<uc_hook_type>(UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT |
                                            UC_HOOK_MEM_READ_PROT),
                  reinterpret_cast<void*>(on_invalid), 1, 0);
}

// Power-on registers and bytes for the next boot. The RAM is written back whole. An
// image that was writable is compared first: the module writes only its caches, and
// code that was written to must also be translated again.
bool Run::restore_memory() {
  for (std::size_t i = 0; i < kBootRegisters.size(); ++i)
    api_->reg_write(uc_, kBootRegisters[i], &registers_at_power_on_[i]);
  if (api_->mem_write(uc_, kRamBase, ram_at_power_on_.data(), kRamSize) != UC_ERR_OK) {
    fail("emulator", "cannot restore the RAM at " + hex8(kRamBase));
    return false;
  }
  if (!image_writable_) return true;
  const std::vector<std::uint8_t>& original = image_.bytes;
  image_now_.resize(original.size());
  if (api_->mem_read(uc_, image_.address, image_now_.data(), image_now_.size()) != UC_ERR_OK ||
      api_->mem_write(uc_, image_.address, original.data(), original.size()) != UC_ERR_OK) {
    fail("emulator", "cannot restore the image at " + hex8(image_.address));
    return false;
  }
  for (const ImageSection& s : image_.sections) {
    if (!s.executable()) continue;
    const std::uint32_t from = image_.to_address(s.rva) - image_.address;
    const std::uint32_t to = std::min<std::uint32_t>(from + std::max(s.virtual_size, s.raw_size),
                                                     static_cast<std::uint32_t>(original.size()));
    if (from < to &&
        !std::equal(original.begin() + from, original.begin() + to, image_now_.begin() + from)) {
      forget_translations(std::uint64_t{image_.address} + original.size());
      break;
    }
  }
  return true;
}

bool Run::map(std::uint32_t address, std::uint32_t size, std::uint32_t perms,
              const std::vector<std::uint8_t>& bytes) {
  if (api_->mem_map(uc_, address, size, perms) != UC_ERR_OK ||
      (!bytes.empty() && api_->mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK)) {
    fail("emulator", "cannot map " + hex8(address));
    return false;
  }
  return true;
}

bool Run::add_hook(uc_hook_type type, void* callback, std::uint64_t begin, std::uint64_t end,
                   int instruction) {
  uc_hook handle = 0;
  const uc_err err =
      instruction != 0 ? api_->hook_add(uc_, &handle, type, callback, this, begin, end, instruction)
                       : api_->hook_add(uc_, &handle, type, callback, this, begin, end);
  if (err != UC_ERR_OK) {
    fail("emulator", std::string("cannot add a hook: ") + api_->strerror(err));
    return false;
  }
  return true;
}

// Every image address where an instruction on_marked must see may start.
// A byte that matches inside another instruction costs nothing: the hook
// runs only where an instruction starts. Close matches share a hook.
bool Run::add_marked_hooks() {
  const std::vector<std::uint8_t>& code = image_.bytes;
  std::vector<std::uint32_t> marks;
  for (std::size_t at = 0; at < code.size(); ++at) {
    const std::uint8_t op = code[at];
    const std::uint8_t next = at + 1 < code.size() ? code[at + 1] : 0;
    const std::uint8_t modrm = at + 2 < code.size() ? code[at + 2] : 0;
    const bool marked =
        op == 0x9C || op == 0xFA || op == 0xFB ||
        (op == 0x0F && next == 0x01 && ((modrm >> 3) & 7) == 1 && (modrm >> 6) != 3) ||
        ((op == 0x83 || op == 0x81) && (next == 0xC4 || next == 0xE4 || next == 0xEC));
    if (marked) marks.push_back(static_cast<std::uint32_t>(at));
  }
  constexpr std::uint32_t kShareWithin = 16;
  for (std::size_t i = 0; i < marks.size();) {
    std::size_t j = i;
    while (j + 1 < marks.size() && marks[j + 1] - marks[j] <= kShareWithin) ++j;
    if (!add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(on_marked), image_.address + marks[i],
                  image_.address + marks[j]))
      return false;
    i = j + 1;
  }
  return true;
}

// From here on every instruction passes the code hook, as the budget's last
// instructions must; the blocks already translated are dropped, so that
// they are translated again with it.
bool Run::count_one_by_one() {
  const std::uint64_t image_end = std::uint64_t{image_.address} + executor_.mapped_size() - 1;
  if (!add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(on_code), image_.address, image_end))
    return false;
  forget_translations(image_end + 1);
  one_by_one_ = true;
  return true;
}

// The instructions of the block the engine is about to run, as its
// translator counted them.
std::uint32_t Run::block_instructions(std::uint32_t start, std::uint32_t size) {
  BlockCount& known = block_counts_[start - image_.address];
  if (known.instructions != 0 && known.size == size) return known.instructions;
  uc_tb tb{};
  if (api_->ctl(uc_, UC_CTL_READ_WRITE(UC_CTL_TB_REQUEST_CACHE, 2), std::uint64_t{start}, &tb) !=
          UC_ERR_OK ||
      tb.icount == 0 || tb.size != size) {
    fail("emulator", "cannot count the instructions of the block at " + hex8(start));
    return 0;
  }
  known = {tb.size, tb.icount};
  return tb.icount;
}

// Where each instruction of the current block starts, as decoded from its
// bytes; they stop short at a byte that starts no instruction.
std::vector<std::uint32_t> Run::block_instruction_starts() {
  std::vector<std::uint32_t> starts;
  std::vector<std::uint8_t> bytes(block_.size);
  if (api_->mem_read(uc_, block_.start, bytes.data(), bytes.size()) != UC_ERR_OK) return starts;
  csh handle = 0;
  if (capstone_->open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) return starts;
  cs_insn* decoded = nullptr;
  const std::size_t count =
      capstone_->disasm(handle, bytes.data(), bytes.size(), block_.start, 0, &decoded);
  for (std::size_t i = 0; i < count; ++i)
    starts.push_back(static_cast<std::uint32_t>(decoded[i].address));
  if (decoded != nullptr) capstone_->free(decoded, count);
  capstone_->close(&handle);
  return starts;
}

// The run stops at the instruction at `eip`: it names the fault, and (when
// counted by blocks) the instructions of its block after it never ran.
void Run::at_instruction(std::uint32_t eip) {
  eip_ = eip;
  if (one_by_one_ || block_.size == 0 || eip < block_.start || eip - block_.start >= block_.size)
    return;
  const std::vector<std::uint32_t> starts = block_instruction_starts();
  const auto ran = static_cast<std::uint64_t>(std::lower_bound(starts.begin(), starts.end(), eip) -
                                              starts.begin()) +
                   1;
  instructions = block_.instructions_before + ran;
  call_instructions_ = block_.call_instructions_before + ran;
}

// The OUT the current block runs now: its OUTs run in order, one each time
// the OUT hook is called.
std::uint32_t Run::current_out() {
  const std::vector<std::uint32_t> starts = block_instruction_starts();
  unsigned seen = 0;
  for (const std::uint32_t start : starts) {
    std::size_t at = start - image_.address;
    const std::vector<std::uint8_t>& code = image_.bytes;
    while (at < code.size() && code[at] == 0x66) ++at;  // operand size
    if (at >= code.size()) break;
    const std::uint8_t op = code[at];
    if ((op == 0xE6 || op == 0xE7 || op == 0xEE || op == 0xEF) && ++seen == outs_in_block_)
      return start;
  }
  return eip_;
}

// The instruction an error of the engine stopped at. A fault leaves EIP at
// it, an INT after it; counted one by one, it is the last one that started.
std::uint32_t Run::faulting_instruction(uc_err err) {
  if (one_by_one_) return eip_;
  std::uint32_t eip = 0;
  api_->reg_read(uc_, UC_X86_REG_EIP, &eip);
  if (err != UC_ERR_EXCEPTION || block_.size == 0) return eip;
  const std::vector<std::uint32_t> starts = block_instruction_starts();
  const auto at = std::lower_bound(starts.begin(), starts.end(), eip);
  if (at != starts.end() && *at == eip) return eip;
  return at == starts.begin() ? eip : *(at - 1);
}

std::uint32_t Run::read32(std::uint32_t address) {
  std::uint32_t value = 0;
  if (api_->mem_read(uc_, address, &value, 4) != UC_ERR_OK) {
    fail("image-bad-access", "the executor could not read guest memory at " + hex8(address));
  }
  return value;
}

void Run::write32(std::uint32_t address, std::uint32_t value) {
  if (api_->mem_write(uc_, address, &value, 4) != UC_ERR_OK) {
    fail("image-bad-access", "the executor could not write guest memory at " + hex8(address));
  }
}

bool Run::guest_if() {
  std::uint32_t eflags = 0;
  api_->reg_read(uc_, UC_X86_REG_EFLAGS, &eflags);
  return (eflags & kEflagsIf) != 0;
}

// The board's EC model judges every byte by the board's interrupt flag, so
// the guest may change IF only through the instructions the board sees.
void Run::check_if_in_sync(bool at_out) {
  if (guest_if() != board_->interrupt_flag()) {
    at_instruction(at_out && !one_by_one_ ? current_out() : eip_);
    fail("image-interrupt-flag",
         "the interrupt flag changed without cli/sti, seen at " + hex8(eip_));
  }
}

std::optional<std::uint32_t> Run::call(std::uint32_t function,
                                       std::initializer_list<std::uint32_t> args,
                                       const std::string& what) {
  if (!ready()) return std::nullopt;
  std::uint32_t esp = kStackTop;
  for (auto it = std::rbegin(args); it != std::rend(args); ++it) {
    esp -= 4;
    write32(esp, *it);
  }
  esp -= 4;
  write32(esp, kReturnSentinel);
  const std::uint32_t eflags = kEflagsReserved | (board_->interrupt_flag() ? kEflagsIf : 0);
  const uc_x86_mmr idtr = {0, kIdtBase, kIdtLimit, 0};
  api_->reg_write(uc_, UC_X86_REG_ESP, &esp);
  api_->reg_write(uc_, UC_X86_REG_EFLAGS, &eflags);
  api_->reg_write(uc_, UC_X86_REG_IDTR, &idtr);
  for (const auto& [reg, value] : kCalleeSaved) api_->reg_write(uc_, reg, &value);

  call_instructions_ = 0;
  call_entry_esp_ = esp;
  call_low_esp_ = esp;
  eip_ = function;
  block_ = {};
  uc_err err = api_->emu_start(uc_, function, kReturnSentinel, 0, 0);
  std::uint32_t eip = 0;
  // The block hook stopped the engine before a block that would run past
  // the budget: on from there, one instruction at a time.
  while (one_by_one_asked_ && !failed_ && err == UC_ERR_OK) {
    one_by_one_asked_ = false;
    api_->reg_read(uc_, UC_X86_REG_EIP, &eip);
    if (!count_one_by_one()) break;
    err = api_->emu_start(uc_, eip, kReturnSentinel, 0, 0);
  }
  one_by_one_asked_ = false;
  if (err != UC_ERR_OK && !failed_) at_instruction(faulting_instruction(err));
  peak_stack = std::max(peak_stack, call_entry_esp_ - call_low_esp_);
  if (failed_) return std::nullopt;

  std::uint32_t esp_after = 0;
  std::uint32_t eax = 0;
  api_->reg_read(uc_, UC_X86_REG_EIP, &eip);
  api_->reg_read(uc_, UC_X86_REG_ESP, &esp_after);
  api_->reg_read(uc_, UC_X86_REG_EAX, &eax);
  if (err != UC_ERR_OK) {
    fail("image-crash", what + ": " + api_->strerror(err) + " at " + hex8(eip_));
    return std::nullopt;
  }
  if (eip != kReturnSentinel) {
    fail("image-crash", what + " stopped at " + hex8(eip) + " without returning");
    return std::nullopt;
  }
  // cdecl: the callee pops only the return address.
  if (esp_after != esp + 4) {
    fail("image-calling-convention", what + " returned with ESP moved by " +
                                         std::to_string(std::int64_t{esp_after} - esp - 4) +
                                         " bytes: not the 32-bit C convention");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kCalleeSaved.size(); ++i) {
    std::uint32_t value = 0;
    api_->reg_read(uc_, kCalleeSaved[i].first, &value);
    if (value != kCalleeSaved[i].second) {
      fail("image-calling-convention", what + " did not preserve " + kCalleeSavedNames[i]);
      return std::nullopt;
    }
  }
  return eax;
}

void Run::on_code(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  Run& run = *static_cast<Run*>(user);
  run.eip_ = static_cast<std::uint32_t>(address);
  run.mmio_blocked_ = false;
  if (run.failed_) {
    run.api_->emu_stop(uc);
    return;
  }
  if (++run.call_instructions_ > run.executor_.options().instruction_budget) {
    run.fail("image-runaway", "instruction budget of " +
                                  std::to_string(run.executor_.options().instruction_budget) +
                                  " exhausted; last instruction at " + hex8(run.eip_));
    return;
  }
  ++run.instructions;
  std::uint32_t esp = 0;
  run.api_->reg_read(uc, UC_X86_REG_ESP, &esp);
  run.lower_stack(esp);
  run.model(uc, run.eip_ - run.image_.address);
}

// The instructions the board models. The compiler emits them without
// prefixes, so the first opcode byte decides.
void Run::model(uc_engine* uc, std::size_t at) {
  const std::vector<std::uint8_t>& code = image_.bytes;
  if (at >= code.size()) return;
  switch (code[at]) {
    case 0x9C:  // pushfd
      check_if_in_sync();
      board_->read_eflags();
      break;
    case 0xFA:  // cli
      board_->disable_interrupts();
      break;
    case 0xFB:  // sti
      board_->enable_interrupts();
      break;
    case 0x0F:  // sidt is 0F 01 /1 with a memory operand
      if (at + 2 < code.size() && code[at + 1] == 0x01 && ((code[at + 2] >> 3) & 7) == 1 &&
          (code[at + 2] >> 6) != 3) {
        const auto [limit, base] = board_->read_idtr();
        const uc_x86_mmr idtr = {0, base, limit, 0};
        api_->reg_write(uc, UC_X86_REG_IDTR, &idtr);
      }
      break;
    default:
      break;
  }
}

// Counts a translated block as it starts and notes where the stack is.
void Run::on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
  Run& run = *static_cast<Run*>(user);
  if (run.one_by_one_) return;
  if (run.failed_) {
    run.api_->emu_stop(uc);
    return;
  }
  const auto start = static_cast<std::uint32_t>(address);
  const std::uint32_t count = run.block_instructions(start, size);
  if (run.failed_) return;
  if (run.call_instructions_ + count > run.executor_.options().instruction_budget) {
    // Stopped here, the block has not run.
    run.one_by_one_asked_ = true;
    run.api_->emu_stop(uc);
    return;
  }
  run.block_ = {start, size, run.instructions, run.call_instructions_};
  run.outs_in_block_ = 0;
  run.instructions += count;
  run.call_instructions_ += count;
  run.mmio_blocked_ = false;
  std::uint32_t esp = 0;
  run.api_->reg_read(uc, UC_X86_REG_ESP, &esp);
  run.lower_stack(esp);
}

// An instruction found in the image as it was loaded: one the board models,
// or one that moves ESP without a store.
// Hooks may cover a few instructions around one, which are let through.
void Run::on_marked(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  Run& run = *static_cast<Run*>(user);
  if (run.one_by_one_) return;  // on_code sees every instruction
  run.eip_ = static_cast<std::uint32_t>(address);
  if (run.failed_) {
    run.api_->emu_stop(uc);
    return;
  }
  std::uint32_t esp = 0;
  run.api_->reg_read(uc, UC_X86_REG_ESP, &esp);
  run.lower_stack(esp);
  const std::size_t at = run.eip_ - run.image_.address;
  run.model(uc, at);
  if (run.failed_) return;
  // add, and, sub esp with an 8-bit (83) or 32-bit (81) immediate: the
  // stack this instruction leaves, before any store shows it.
  const std::vector<std::uint8_t>& code = run.image_.bytes;
  if (at + 2 >= code.size() || (code[at] != 0x83 && code[at] != 0x81)) return;
  std::uint32_t imm = 0;
  if (code[at] == 0x83) {
    imm = static_cast<std::uint32_t>(
        static_cast<std::int32_t>(static_cast<std::int8_t>(code[at + 2])));
  } else {
    if (at + 5 >= code.size()) return;
    for (int i = 0; i < 4; ++i) imm |= std::uint32_t{code[at + 2 + i]} << (8 * i);
  }
  switch (code[at + 1]) {
    case 0xC4:
      run.lower_stack(esp + imm);
      break;
    case 0xE4:
      run.lower_stack(esp & imm);
      break;
    case 0xEC:
      run.lower_stack(esp - imm);
      break;
    default:
      break;
  }
}

// A store into the stack: as deep as the stack has grown (a push or a call
// stores at the new ESP).
void Run::on_stack_write(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t,
                         void* user) {
  Run& run = *static_cast<Run*>(user);
  if (!run.one_by_one_) run.lower_stack(static_cast<std::uint32_t>(address));
}

void Run::on_trap(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
  Run& run = *static_cast<Run*>(user);
  const auto slot = static_cast<std::uint32_t>(address);
  if (slot == kReturnSentinel || run.failed_) return;
  std::uint32_t esp = 0;
  run.api_->reg_read(uc, UC_X86_REG_ESP, &esp);
  run.call_low_esp_ = std::min(run.call_low_esp_, esp);
  const std::uint32_t return_address = run.read32(esp);
  const std::uint32_t services = run.read32(esp + 4);
  const std::uint32_t arg = run.read32(esp + 8);
  const std::uint32_t status = run.service(slot, services, arg, return_address);
  if (run.failed_) return;
  esp += 4;
  run.api_->reg_write(uc, UC_X86_REG_EAX, &status);
  run.api_->reg_write(uc, UC_X86_REG_ESP, &esp);
  run.api_->reg_write(uc, UC_X86_REG_EIP, &return_address);
}

std::uint32_t Run::service(std::uint32_t slot, std::uint32_t services, std::uint32_t arg,
                           std::uint32_t caller) {
  switch (slot) {
    case kTrapNotifyPpi:
      return notify_ppi(services, arg);
    case kTrapGetBootMode:
      return get_boot_mode(services, arg);
    case kTrapDecoyNotifyPpi:
    case kTrapDecoyGetBootMode:
      // The module used the entry point's argument instead of the pointer
      // below the IDT.
      board_->report_fault("pei-wrong-services",
                           "a service was called through the entry point's argument");
      return kEfiUnsupported;
    default:
      break;
  }
  if (slot < kTrapOtherService) {
    fail("image-crash", "the module jumped to " + hex8(slot) + ", inside no service");
    return 0;
  }
  const bool decoy = slot >= kTrapDecoyOther;
  const std::uint32_t offset = slot - (decoy ? kTrapDecoyOther : kTrapOtherService);
  fail("image-bad-service", "the module called the PEI service at table offset " + hex8(offset) +
                                (decoy ? " of the entry point's argument" : "") +
                                ", returning to " + hex8(caller));
  return 0;
}

std::uint32_t Run::notify_ppi(std::uint32_t services, std::uint32_t list) {
  if (services != kServicesPointer) {
    board_->report_fault("pei-wrong-services", "NotifyPpi called with a stale services pointer");
  }
  std::vector<Board::NotifyDescriptorView> views;
  for (unsigned i = 0; i < 16 && list != 0 && !failed_; ++i) {
    const std::uint32_t at = list + 12 * i;
    Board::NotifyDescriptorView view;
    view.flags = read32(at);
    const std::uint32_t guid = read32(at + 4);
    view.notify = read32(at + 8);
    view.address = at;
    if (guid != 0 && api_->mem_read(uc_, guid, view.guid.data(), 16) != UC_ERR_OK) {
      fail("image-bad-access",
           "NotifyPpi: the descriptor's GUID pointer " + hex8(guid) + " points at nothing");
    }
    views.push_back(view);
    if ((view.flags & 0x80000000u) != 0) break;
  }
  if (failed_) return 0;
  return board_->pei_notify_ppi(views);
}

std::uint32_t Run::get_boot_mode(std::uint32_t services, std::uint32_t mode) {
  if (services != kServicesPointer) {
    board_->report_fault("pei-wrong-services", "GetBootMode called with a stale services pointer");
  }
  std::uint32_t value = 0;
  const std::uint32_t status = board_->pei_get_boot_mode(value);
  if (status == 0) write32(mode, value);
  return status;
}

std::uint32_t Run::on_in(uc_engine*, std::uint32_t port, int size, void* user) {
  Run& run = *static_cast<Run*>(user);
  if (run.failed_) return 0;
  return run.board_->io_read(static_cast<std::uint16_t>(port), static_cast<unsigned>(size) * 8);
}

void Run::on_out(uc_engine*, std::uint32_t port, int size, std::uint32_t value, void* user) {
  Run& run = *static_cast<Run*>(user);
  if (run.failed_) return;
  ++run.outs_in_block_;
  run.check_if_in_sync(true);
  run.board_->io_write(static_cast<std::uint16_t>(port), static_cast<unsigned>(size) * 8, value);
}

// Sees every access to a chipset range with the width the instruction used,
// before the engine splits it: an access the hardware would not take as one
// cycle is a fault of the image.
bool Run::on_mmio_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                         std::int64_t, void* user) {
  Run& run = *static_cast<Run*>(user);
  if (run.failed_) return true;
  const bool width_ok = size == 1 || size == 2 || size == 4;
  if (!width_ok || address % static_cast<std::uint64_t>(size) != 0) {
    run.mmio_blocked_ = true;
    run.at_instruction(run.guest_eip());
    run.fail("image-bad-mmio",
             std::string(type == UC_MEM_READ ? "read" : "write") + " of " + std::to_string(size) +
                 " bytes at " + hex8(static_cast<std::uint32_t>(address)) +
                 " is unaligned or split, by the instruction at " + hex8(run.eip_));
  }
  return true;
}

std::uint64_t Run::on_mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  const MmioUser& m = *static_cast<MmioUser*>(user);
  if (m.run->mmio_blocked_ || m.run->failed_) return 0;
  return m.run->board_->mem_read(m.base + static_cast<std::uint32_t>(offset), size * 8);
}

void Run::on_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                        void* user) {
  const MmioUser& m = *static_cast<MmioUser*>(user);
  if (m.run->mmio_blocked_ || m.run->failed_) return;
  m.run->board_->mem_write(m.base + static_cast<std::uint32_t>(offset), size * 8,
                           static_cast<std::uint32_t>(value));
}

// Flash takes no stores: the cycle completes and the data is lost.
bool Run::on_write_protected(uc_engine*, uc_mem_type, std::uint64_t address, int size,
                             std::int64_t value, void* user) {
  Run& run = *static_cast<Run*>(user);
  if (run.failed_) return true;
  const unsigned width = static_cast<unsigned>(size) * 8;
  const std::uint64_t mask = width >= 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
  run.result_->discarded_stores.push_back({static_cast<std::uint32_t>(address),
                                           static_cast<std::uint32_t>(value & mask), width,
                                           run.guest_eip()});
  return true;
}

bool Run::on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                     void* user) {
  Run& run = *static_cast<Run*>(user);
  if (run.failed_) return false;
  const char* what = "access";
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
    case UC_MEM_READ_PROT:
      what = "read";
      break;
    case UC_MEM_WRITE_UNMAPPED:
    case UC_MEM_WRITE_PROT:
      what = "write";
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      what = "instruction fetch";
      break;
    default:
      break;
  }
  if (!run.one_by_one_) {
    // A fetch fails before its block runs: the instruction that went there
    // ended the block before.
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    if (!fetch) {
      run.at_instruction(run.guest_eip());
    } else if (run.block_.size != 0) {
      const std::vector<std::uint32_t> starts = run.block_instruction_starts();
      if (!starts.empty()) run.at_instruction(starts.back());
    }
  }
  run.fail("image-bad-access", std::string(what) + " of " + std::to_string(size) + " bytes at " +
                                   hex8(static_cast<std::uint32_t>(address)) +
                                   " outside the image, RAM and chipset ranges, by the "
                                   "instruction at " +
                                   hex8(run.eip_));
  return false;
}

BootResult ImageExecutor::boot(Board& board, const BootPlan& plan) {
  BootResult result;
  if (!loaded_) {
    result.faults.push_back(load_error_);
    board.report_fault("image-load", load_error_);
    return result;
  }
  if (!run_) run_ = std::make_unique<Run>(*this);
  Run& run = *run_;
  const RunsFrom where =
      plan.runs_from.value_or(options_.writable ? RunsFrom::Ram : RunsFrom::Flash);
  if (run.begin(board, result, where)) {
    const std::uint32_t entry_services =
        plan.entry_services_differ ? kDecoyPointer : kServicesPointer;
    dispatch_boot(
        board, plan, result,
        [&] {
          return run.call(image_.entry(), {kFileHandle, entry_services}, "the entry point");
        },
        [&](const NotifyRegistration& r) -> std::optional<std::uint32_t> {
          // As the PEI Foundation does, take the callback from the descriptor
          // the module registered, in guest memory, at the moment of the call.
          if (where == RunsFrom::Moved && !run.make_image_writable()) return std::nullopt;
          const auto descriptor = static_cast<std::uint32_t>(r.descriptor);
          const std::uint32_t notify = run.read_guest32(descriptor + 8);
          if (!run.ready()) return std::nullopt;
          return run.call(notify, {kServicesPointer, descriptor, 0},
                          "the memory-installed callback at " + hex8(notify));
        });
  }
  result.instructions = run.instructions;
  result.peak_stack = run.peak_stack;
  run.end();
  return result;
}

}  // namespace

std::unique_ptr<Executor> make_image_executor(const ImageOptions& options) {
  return std::make_unique<ImageExecutor>(options);
}

}  // namespace tarvik::sim
