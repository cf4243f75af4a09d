// GObjectPtr<T>: owns one reference to a GObject. No bare g_object_unref
// outside this class.
#pragma once

#include <glib-object.h>

#include <utility>

namespace tq::shell {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static GObjectPtr adopt(T* p) {
    GObjectPtr g;
    g.p_ = p;
    return g;
  }
  // Adds a reference of our own (a "transfer none" value).
  static GObjectPtr ref(T* p) {
    GObjectPtr g;
    if (p) g.p_ = static_cast<T*>(g_object_ref(p));
    return g;
  }
  GObjectPtr(const GObjectPtr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GObjectPtr() { reset(); }
  void reset() {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace tq::shell
