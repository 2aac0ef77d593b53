// Runs the host build of the module against the board.
//
// The services table and the IDT are real host memory: the module finds the
// services pointer in the pointer-sized word below the IDT base, exactly as
// it does on IA32, and calls through real function pointers that land here.
#include <array>
#include <cstring>

#include "BoardPlatform.h"
#include "Executor.h"
#include "Library/PchSupportLib.h"
#include "TarvikPeim/TarvikPeim.h"

namespace tarvik::sim {
namespace {

constexpr std::uint16_t kIdtLimit = 0x7FF;

class NativeExecutor;
NativeExecutor* g_running = nullptr;

class NativeExecutor final : public Executor {
 public:
  [[nodiscard]] std::string name() const override { return "native"; }
  BootResult boot(Board& board, const BootPlan& plan) override;
  // The host build's data keeps every store, as a copy in RAM does.
  [[nodiscard]] bool can_run_from(RunsFrom where) const override { return where == RunsFrom::Ram; }

  static EFI_STATUS EFIAPI notify_ppi(CONST EFI_PEI_SERVICES** services,
                                      CONST EFI_PEI_NOTIFY_DESCRIPTOR* list);
  static EFI_STATUS EFIAPI get_boot_mode(CONST EFI_PEI_SERVICES** services, EFI_BOOT_MODE* mode);
  static EFI_STATUS EFIAPI decoy_notify_ppi(CONST EFI_PEI_SERVICES**,
                                            CONST EFI_PEI_NOTIFY_DESCRIPTOR*);
  static EFI_STATUS EFIAPI decoy_get_boot_mode(CONST EFI_PEI_SERVICES**, EFI_BOOT_MODE*);
  void decoy_called();

  Board* board_ = nullptr;
  const EFI_PEI_SERVICES** services_ = nullptr;
};

EFI_STATUS EFIAPI NativeExecutor::notify_ppi(CONST EFI_PEI_SERVICES** services,
                                             CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  Board& board = *g_running->board_;
  if (services != g_running->services_) {
    board.report_fault("pei-wrong-services", "NotifyPpi called with a stale services pointer");
  }
  std::vector<Board::NotifyDescriptorView> views;
  for (unsigned i = 0; i < 16 && list != nullptr; ++i) {
    const EFI_PEI_NOTIFY_DESCRIPTOR& d = list[i];
    Board::NotifyDescriptorView view;
    view.flags = static_cast<std::uint32_t>(d.Flags);
    if (d.Guid != nullptr) std::memcpy(view.guid.data(), d.Guid, 16);
    view.notify = reinterpret_cast<std::uintptr_t>(d.Notify);
    view.address = reinterpret_cast<std::uintptr_t>(&d);
    views.push_back(view);
    if ((d.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  return board.pei_notify_ppi(views);
}

EFI_STATUS EFIAPI NativeExecutor::get_boot_mode(CONST EFI_PEI_SERVICES** services,
                                                EFI_BOOT_MODE* mode) {
  Board& board = *g_running->board_;
  if (services != g_running->services_) {
    board.report_fault("pei-wrong-services", "GetBootMode called with a stale services pointer");
  }
  std::uint32_t value = 0;
  const std::uint32_t status = board.pei_get_boot_mode(value);
  if (status == 0) *mode = value;
  return status;
}

// The decoy table's services: a call here means the module used the entry
// point's argument instead of the pointer below the IDT.
void NativeExecutor::decoy_called() {
  board_->report_fault("pei-wrong-services",
                       "a service was called through the entry point's argument");
}

EFI_STATUS EFIAPI NativeExecutor::decoy_notify_ppi(CONST EFI_PEI_SERVICES**,
                                                   CONST EFI_PEI_NOTIFY_DESCRIPTOR*) {
  g_running->decoy_called();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI NativeExecutor::decoy_get_boot_mode(CONST EFI_PEI_SERVICES**, EFI_BOOT_MODE*) {
  g_running->decoy_called();
  return EFI_UNSUPPORTED;
}

BootResult NativeExecutor::boot(Board& board, const BootPlan& plan) {
  BootResult result;
  if (plan.runs_from && !can_run_from(*plan.runs_from)) {
    const std::string why = "the host build keeps its stores, so it runs as from RAM only, not " +
                            std::string(to_string(*plan.runs_from));
    result.faults.push_back(why);
    board.report_fault("runs-from", why);
    return result;
  }
  board_ = &board;
  g_running = this;
  BoardPlatform platform(board);
  host::set_host_platform(&platform);
  reset_host_module_caches();

  EFI_PEI_SERVICES table{};
  table.Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  table.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table.NotifyPpi = notify_ppi;
  table.GetBootMode = get_boot_mode;
  const EFI_PEI_SERVICES* table_ptr = &table;
  services_ = &table_ptr;

  EFI_PEI_SERVICES decoy{};
  decoy.NotifyPpi = decoy_notify_ppi;
  decoy.GetBootMode = decoy_get_boot_mode;
  const EFI_PEI_SERVICES* decoy_ptr = &decoy;

  // The word below the IDT holds the services pointer.
  std::array<std::uintptr_t, 1 + (kIdtLimit + 1) / sizeof(std::uintptr_t)> idt{};
  idt[0] = reinterpret_cast<std::uintptr_t>(services_);
  board.set_idtr(kIdtLimit, reinterpret_cast<std::uintptr_t>(&idt[1]));

  const EFI_PEI_SERVICES** entry_services = plan.entry_services_differ ? &decoy_ptr : services_;
  dispatch_boot(
      board, plan, result,
      [&]() -> std::optional<std::uint32_t> {
        return TarvikPeimEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1000), entry_services);
      },
      [&](const NotifyRegistration& r) -> std::optional<std::uint32_t> {
        // As the PEI Foundation does, take the callback from the descriptor
        // the module registered, at the moment of the call.
        // A notify function takes the services pointer without const.
        auto* descriptor = reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(r.descriptor);
        return descriptor->Notify(const_cast<EFI_PEI_SERVICES**>(services_), descriptor, nullptr);
      });

  host::set_host_platform(nullptr);
  g_running = nullptr;
  board_ = nullptr;
  return result;
}

}  // namespace

void reset_host_module_caches() {
  mPchSeries = PchSeriesUnknown;
  mPchGeneration = PchGenerationUnknown;
  mAcpiBase = 0;
}

std::unique_ptr<Executor> make_native_executor() { return std::make_unique<NativeExecutor>(); }

}  // namespace tarvik::sim
