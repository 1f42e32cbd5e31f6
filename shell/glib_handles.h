// Owning handles for GLib-family objects (GLib, GIO, GTK, WebKit), so no
// code path leaks or double-frees a reference.
//
//   GRefPtr<T>        a counted reference; copying adds one
//   GUniquePtr<T>     sole ownership of a value that is freed, not counted
//   GUniqueOutPtr<T>  receives such a value from an out-parameter
//
// The function that refs, unrefs or frees is chosen by the type, never at
// the call, so nothing is released with the wrong function (a GError with
// g_free, a boxed type with g_object_unref). GUniquePtr compiles only for
// the types listed with a deleter.
#pragma once

#include <glib-object.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace qz {

// How a reference-counted type is referenced and released. The general case
// is a GObject (or anything derived from it); counted boxed types are listed
// below. A boxed type used without its entry here would be treated as a
// GObject, so every counted boxed type the program holds must have one.
template <typename T>
struct GRefTraits {
  static T* Ref(T* ptr) { return static_cast<T*>(g_object_ref(ptr)); }
  static void Unref(T* ptr) { g_object_unref(ptr); }
};

#define QZ_GREF_TRAITS(Type, ref, unref)              \
  template <>                                         \
  struct GRefTraits<Type> {                           \
    static Type* Ref(Type* ptr) { return ref(ptr); }  \
    static void Unref(Type* ptr) { unref(ptr); }      \
  }

QZ_GREF_TRAITS(GBytes, g_bytes_ref, g_bytes_unref);
QZ_GREF_TRAITS(GVariant, g_variant_ref, g_variant_unref);
QZ_GREF_TRAITS(GUri, g_uri_ref, g_uri_unref);
QZ_GREF_TRAITS(GMainContext, g_main_context_ref, g_main_context_unref);
QZ_GREF_TRAITS(GMainLoop, g_main_loop_ref, g_main_loop_unref);
QZ_GREF_TRAITS(GSource, g_source_ref, g_source_unref);
QZ_GREF_TRAITS(GDBusNodeInfo, g_dbus_node_info_ref, g_dbus_node_info_unref);
QZ_GREF_TRAITS(SoupMessageHeaders, soup_message_headers_ref, soup_message_headers_unref);
QZ_GREF_TRAITS(WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref);
QZ_GREF_TRAITS(WebKitApplicationInfo, webkit_application_info_ref, webkit_application_info_unref);

#undef QZ_GREF_TRAITS

// A counted reference.
template <typename T>
class GRefPtr {
 public:
  GRefPtr() = default;
  GRefPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  // Takes over a reference that the caller already owns (transfer full).
  static GRefPtr Adopt(T* ptr) { return GRefPtr(ptr); }
  // Adds a reference of its own (transfer none).
  static GRefPtr Ref(T* ptr) { return GRefPtr(ptr ? GRefTraits<T>::Ref(ptr) : nullptr); }

  GRefPtr(const GRefPtr& other) : ptr_(other.ptr_ ? GRefTraits<T>::Ref(other.ptr_) : nullptr) {}
  GRefPtr(GRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRefPtr& operator=(GRefPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~GRefPtr() {
    if (ptr_) GRefTraits<T>::Unref(ptr_);
  }

  T* get() const { return ptr_; }
  // Hands the reference to the caller, e.g. to an API that takes it over.
  [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

  // A GDestroyNotify that drops a reference released to GLib.
  static void DestroyNotify(gpointer ptr) { GRefTraits<T>::Unref(static_cast<T*>(ptr)); }

 private:
  explicit GRefPtr(T* ptr) : ptr_(ptr) {}
  T* ptr_ = nullptr;
};

// How a solely owned value is freed. Only the types listed have a deleter;
// any other type does not compile.
template <typename T>
struct GUniqueDeleter;

template <>
struct GUniqueDeleter<char> {  // g_malloc'd text such as gchar* (transfer full)
  void operator()(char* text) const { g_free(text); }
};
template <>
struct GUniqueDeleter<GError> {
  void operator()(GError* error) const { g_error_free(error); }
};
template <>
struct GUniqueDeleter<GVariantIter> {  // from g_variant_iter_new
  void operator()(GVariantIter* iter) const { g_variant_iter_free(iter); }
};

template <typename T>
using GUniquePtr = std::unique_ptr<T, GUniqueDeleter<T>>;

// Receives a solely owned value from an out-parameter: `Fn(..., error.out())`.
template <typename T>
class GUniqueOutPtr {
 public:
  GUniqueOutPtr() = default;
  GUniqueOutPtr(const GUniqueOutPtr&) = delete;
  GUniqueOutPtr& operator=(const GUniqueOutPtr&) = delete;
  ~GUniqueOutPtr() { reset(); }

  // Frees any earlier value, so the pointer can be handed out again.
  T** out() {
    reset();
    return &ptr_;
  }
  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  GUniquePtr<T> release() { return GUniquePtr<T>(std::exchange(ptr_, nullptr)); }

  // The error's text, or "" when none was set.
  const char* message() const
    requires std::is_same_v<T, GError>
  {
    return ptr_ ? ptr_->message : "";
  }

 private:
  void reset() {
    if (ptr_) GUniqueDeleter<T>()(std::exchange(ptr_, nullptr));
  }
  T* ptr_ = nullptr;
};

}  // namespace qz
