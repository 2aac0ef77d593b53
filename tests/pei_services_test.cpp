// The services are found through the IDT on every call, never cached.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "Boot.h"
#include "Library/PchSupportLib.h"
#include "Library/PlatformAccessLib.h"
#include "TarvikPeim/TarvikPeim.h"
#include "TraceExpect.h"

namespace tarvik::test {
namespace {

using sim::Board;
using sim::BoardConfig;
using sim::CmosContents;

// A services table whose two services record how they were called.
struct FakeServices {
  EFI_PEI_SERVICES table{};
  const EFI_PEI_SERVICES* pointer = &table;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_BOOT_MODE mode = BOOT_ON_S3_RESUME;
  std::vector<const void*> calls;  // the second argument of each call
  std::vector<const EFI_PEI_SERVICES**> services_args;
};

FakeServices* g_fake = nullptr;

EFI_STATUS EFIAPI fake_notify(const EFI_PEI_SERVICES** services,
                              const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  g_fake->services_args.push_back(services);
  g_fake->calls.push_back(list);
  return g_fake->status;
}

EFI_STATUS EFIAPI fake_boot_mode(const EFI_PEI_SERVICES** services, EFI_BOOT_MODE* mode) {
  g_fake->services_args.push_back(services);
  g_fake->calls.push_back(mode);
  // Written whatever the status, so that only the caller decides whether
  // the mode counts.
  *mode = g_fake->mode;
  return g_fake->status;
}

class PeiServicesAccess : public ::testing::Test {
 protected:
  PeiServicesAccess() {
    for (auto& f : fakes_) {
      f.table.NotifyPpi = fake_notify;
      f.table.GetBootMode = fake_boot_mode;
    }
    point_idt_at(fakes_[0]);
  }
  ~PeiServicesAccess() override { g_fake = nullptr; }

  // The word below the IDT base holds the services pointer; the limit is
  // deliberately odd, since nothing may test it.
  void point_idt_at(FakeServices& fake) {
    g_fake = &fake;
    idt_[0] = reinterpret_cast<std::uintptr_t>(&fake.pointer);
    board_.set_idtr(0x0001, reinterpret_cast<std::uintptr_t>(&idt_[1]));
  }

  std::array<std::uintptr_t, 8> idt_{};
  std::array<FakeServices, 2> fakes_;
  Board board_{BoardConfig::h_pch(), CmosContents::blank()};
  OnBoard on_{board_};
};

TEST_F(PeiServicesAccess, PointerIsTheWordBelowTheIdt) {
  EXPECT_EQ(GetPeiServices(), &fakes_[0].pointer);
}

TEST_F(PeiServicesAccess, BootModeIsTheSlotAt0x28) {
  EFI_BOOT_MODE mode = 0;
  fakes_[0].mode = 0x12345678;
  EXPECT_EQ(PeiGetBootMode(&mode), EFI_SUCCESS);
  EXPECT_EQ(mode, 0x12345678u) << "the service's mode, as it wrote it";
  ASSERT_EQ(fakes_[0].calls.size(), 1u);
  EXPECT_EQ(fakes_[0].calls[0], &mode);
  EXPECT_EQ(fakes_[0].services_args[0], &fakes_[0].pointer);
}

TEST_F(PeiServicesAccess, ErrorStatusesPassUnchanged) {
  for (EFI_STATUS status : {EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_INVALID_PARAMETER}) {
    fakes_[0].status = status;
    EFI_BOOT_MODE mode = 0;
    EXPECT_EQ(PeiGetBootMode(&mode), status);
    EXPECT_EQ(PeiNotifyPpi(nullptr), status);
  }
}

// The callback reads the boot mode only when the service succeeds: a
// service that writes BOOT_ON_S3_RESUME and fails arms no pad.
TEST_F(PeiServicesAccess, CallbackTrustsTheModeOnlyOnSuccess) {
  for (EFI_STATUS status : {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_INVALID_PARAMETER}) {
    fakes_[0].status = status;
    fakes_[0].calls.clear();
    CmosWrite(0xF1, 0x01);  // the request is pending
    // The EC's ports answer, so the EC RAM write does not wait its bound.
    ASSERT_EQ(LpcSetGenericIoWindow(0x240, 0x20), EFI_SUCCESS);
    const std::size_t from = board_.trace().size();
    EXPECT_EQ(MemoryInstalledCallback(nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fakes_[0].calls.size(), 1u) << "one boot-mode query";
    std::size_t gpio = 0;
    for (const auto& a : bus_accesses(board_.trace(), from))
      gpio += a.space == sim::Space::Mem && (a.address & 0xFFFC0000u) == 0xFDAC0000u;
    EXPECT_EQ(gpio, status == EFI_SUCCESS ? 4u : 0u) << std::hex << status;
  }
}

TEST_F(PeiServicesAccess, NotifyIsTheSlotAt0x24) {
  const EFI_PEI_NOTIFY_DESCRIPTOR list{};
  EXPECT_EQ(PeiNotifyPpi(&list), EFI_SUCCESS);
  ASSERT_EQ(fakes_[0].calls.size(), 1u);
  EXPECT_EQ(fakes_[0].calls[0], &list);
}

TEST_F(PeiServicesAccess, EachCallReadsTheIdtAgain) {
  EFI_BOOT_MODE mode = 0;
  PeiGetBootMode(&mode);
  point_idt_at(fakes_[1]);  // the Foundation moved the IDT between calls
  PeiGetBootMode(&mode);
  EXPECT_EQ(fakes_[0].calls.size(), 1u);
  EXPECT_EQ(fakes_[1].calls.size(), 1u);
  std::size_t sidt = 0;
  for (const auto& a : board_.trace()) sidt += a.reg == "sidt";
  EXPECT_EQ(sidt, 2u);
}

}  // namespace
}  // namespace tarvik::test
