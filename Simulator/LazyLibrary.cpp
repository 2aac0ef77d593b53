#include "LazyLibrary.h"

#include <dlfcn.h>

namespace tarvik::sim {

bool LazyLibrary::open(std::string& error) {
  if (!tried_) {
    tried_ = true;
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      error_ = std::string("cannot load ") + soname_ + ": " + (why != nullptr ? why : "unknown");
    }
  }
  if (handle_ == nullptr) error = error_;
  return handle_ != nullptr;
}

void* LazyLibrary::symbol(const char* name, std::string& error) {
  if (!open(error)) return nullptr;
  void* address = dlsym(handle_, name);
  if (address == nullptr) error = std::string(soname_) + " has no " + name;
  return address;
}

}  // namespace tarvik::sim
