// Runs a cleanup when the scope ends, unless dismissed. Several guards in one
// scope run in reverse order of their creation, as destructors do.
//
//   VOID *Buffer = AllocatePool(Size);
//   fwlib::ScopeGuard FreeBuffer([&] { FreePool(Buffer); });
//   ...
//   FreeBuffer.Dismiss();  // hand the buffer over instead
#pragma once

namespace fwlib {

template <class Cleanup>
class ScopeGuard {
 public:
  explicit ScopeGuard(Cleanup Action) : Action_(Action), Active_(true) {}
  ~ScopeGuard() {
    if (Active_) Action_();
  }
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;

  // Keeps the cleanup from running.
  void Dismiss() { Active_ = false; }

 private:
  Cleanup Action_;
  bool Active_;
};

template <class Cleanup>
ScopeGuard(Cleanup) -> ScopeGuard<Cleanup>;

}  // namespace fwlib
