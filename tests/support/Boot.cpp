/*
 * Resets the caches before installing the platform, and uninstalls it on destruction.
 */
#include "Boot.h"

namespace tarvik::test {

OnBoard::OnBoard(sim::Board& board) : platform_(board) {
  sim::reset_host_module_caches();
  host::set_host_platform(&platform_);
}

OnBoard::~OnBoard() { host::set_host_platform(nullptr); }

}  // namespace tarvik::test
