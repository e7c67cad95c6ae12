// callback_names.h: names of the function pointers that appear in trace lines.
//
// The double prints a callback or handler that the module hands over by looking its address up
// here (SetCommDataCallback OnCommData, CreateTimerEvent 1 3000 1 OnTick, RegisterHandler 2 35
// ToolAtomHandler). Whoever drives the module fills the table: the Linux runner from the entry
// points and t7::ModuleCallbacks(); a host that loads the module file can only add the exported
// entry points, since the module's own callbacks are private to it. For that case the double
// falls back on what the operation itself says (see HostDouble::CallbackName).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace t7::testhost {

// CALLBACK_POOL_SIZE: the plain functions that can stand for a script's cb: names (see
// HostDouble::NamedCallback), so the most different names one script may use.
inline constexpr std::size_t CALLBACK_POOL_SIZE = 256;

// FunctionAddress: a plain function pointer as a number, to compare and look up.
template <class F>
std::uintptr_t FunctionAddress(F function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

class CallbackNames {
 public:
  template <class F>
  void Add(F function, const std::string& name) {
    if (function != nullptr) names_[FunctionAddress(function)] = name;
  }
  // Find: the name given to address, or null.
  const std::string* Find(std::uintptr_t address) const {
    const auto it = names_.find(address);
    return it == names_.end() ? nullptr : &it->second;
  }
  void Clear() { names_.clear(); }

 private:
  std::map<std::uintptr_t, std::string> names_;
};

}  // namespace t7::testhost
