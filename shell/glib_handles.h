// Owning handles for GLib-family objects, so no code path leaks or
// double-frees a reference.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace qz {

// A strong reference to a GObject (or any type with g_object_ref/unref).
template <typename T>
class GRefPtr {
 public:
  GRefPtr() = default;
  // Takes over a reference that the caller already owns (transfer full).
  static GRefPtr Adopt(T* ptr) { return GRefPtr(ptr); }
  // Adds a reference of its own (transfer none).
  static GRefPtr Ref(T* ptr) { return GRefPtr(ptr ? static_cast<T*>(g_object_ref(ptr)) : nullptr); }

  GRefPtr(const GRefPtr& other) : ptr_(other.ptr_ ? static_cast<T*>(g_object_ref(other.ptr_)) : nullptr) {}
  GRefPtr(GRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRefPtr& operator=(GRefPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GRefPtr() {
    if (ptr_) g_object_unref(ptr_);
  }

  T* get() const { return ptr_; }
  T* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  explicit GRefPtr(T* ptr) : ptr_(ptr) {}
  T* ptr_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* ptr) const { g_free(ptr); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GVariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// g_malloc'd memory such as strings returned with transfer full.
template <typename T>
using GUniquePtr = std::unique_ptr<T, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using GUriPtr = std::unique_ptr<GUri, GUriDeleter>;

// Receives a GError out-parameter: `Fn(..., error.out())`.
class GErrorOut {
 public:
  GError** out() { return &error_; }
  GErrorPtr take() { return GErrorPtr(std::exchange(error_, nullptr)); }
  ~GErrorOut() {
    if (error_) g_error_free(error_);
  }
  explicit operator bool() const { return error_ != nullptr; }
  const char* message() const { return error_ ? error_->message : ""; }

 private:
  GError* error_ = nullptr;
};

}  // namespace qz
