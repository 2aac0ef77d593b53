// A shared library opened on first use: a run that never needs it does not
// pay the dynamic linker for it, and a machine without it fails only the
// runs that do, with the library's name and the loader's reason.
#ifndef TARVIK_SIM_LAZY_LIBRARY_H_
#define TARVIK_SIM_LAZY_LIBRARY_H_

#include <string>

namespace tarvik::sim {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // True once the library is open; the first call opens it. `error` says
  // why it is not.
  bool open(std::string& error);
  // The address of `name`, or null with `error` set.
  void* symbol(const char* name, std::string& error);

  // Fills each pointer of `table` by name; false with `error` set when one
  // is missing.
  template <typename Function>
  bool bind(Function*& function, const char* name, std::string& error) {
    function = reinterpret_cast<Function*>(symbol(name, error));
    return function != nullptr;
  }

 private:
  const char* soname_;
  void* handle_ = nullptr;
  bool tried_ = false;
  std::string error_;
};

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_LAZY_LIBRARY_H_
