#pragma once
// Owning pointers for GLib-family values, so no code pairs a create with a hand-written
// unref or free. Locals may also use g_autoptr/g_autofree; members and returns use these.
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace glib {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
struct VariantUnref {
  void operator()(GVariant* variant) const {
    if (variant) g_variant_unref(variant);
  }
};
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const {
    if (bytes) g_bytes_unref(bytes);
  }
};

// A GObject (or anything unreffed with g_object_unref), e.g. glib::Object<GDBusConnection>.
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;
using Chars = std::unique_ptr<gchar, Free>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Strv = std::unique_ptr<gchar*, StrvFree>;
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

// Fills a GError** out-parameter and owns what it receives:
//   glib::ErrorSlot error;  call(..., error.out());  if (error) log(error->message);
class ErrorSlot {
 public:
  GError** out() {
    owned_.reset();
    raw_ = nullptr;
    return &raw_;
  }
  explicit operator bool() { return get() != nullptr; }
  GError* get() {
    if (raw_) owned_.reset(std::exchange(raw_, nullptr));
    return owned_.get();
  }
  GError* operator->() { return get(); }

 private:
  GError* raw_ = nullptr;
  Error owned_;
};

}  // namespace glib
