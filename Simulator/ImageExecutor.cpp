// Placeholder until the emulated-CPU executor lands.
#include "Executor.h"

namespace tarvik::sim {
namespace {
class PendingImageExecutor final : public Executor {
 public:
  [[nodiscard]] std::string name() const override { return "image"; }
  BootResult boot(Board&, const BootPlan&) override {
    BootResult result;
    result.faults.push_back("the image executor is not built yet");
    return result;
  }
};
}  // namespace

std::unique_ptr<Executor> make_image_executor(const ImageOptions&) {
  return std::make_unique<PendingImageExecutor>();
}
}  // namespace tarvik::sim
