#include "glib_handles.h"

#include <gtest/gtest.h>

#include <utility>

namespace qz {
namespace {

// An error domain whose errors count their own release. Only g_error_free
// runs the clear function; g_free would skip it and free the wrong address,
// since the private data sits in front of the GError.
struct QzTestErrorPrivate {
  int unused;
};
int g_cleared_errors = 0;
void qz_test_error_private_init(QzTestErrorPrivate*) {}
void qz_test_error_private_copy(const QzTestErrorPrivate*, QzTestErrorPrivate*) {}
void qz_test_error_private_clear(QzTestErrorPrivate*) { ++g_cleared_errors; }
GQuark qz_test_error_quark();
G_DEFINE_EXTENDED_ERROR(QzTestError, qz_test_error)

// Set by the destroy notification of the value under test.
struct Freed {
  bool value = false;
  static void Notify(gpointer self) { static_cast<Freed*>(self)->value = true; }
};

template <typename T>
concept HasUniqueDeleter = requires {
  sizeof(GUniqueDeleter<T>);
};
static_assert(HasUniqueDeleter<char> && HasUniqueDeleter<GError> && HasUniqueDeleter<GVariantIter>);
// Counted types are never solely owned: a GUniquePtr of one does not compile.
static_assert(!HasUniqueDeleter<GBytes> && !HasUniqueDeleter<GObject> && !HasUniqueDeleter<GVariant>);

TEST(GRefPtrTest, GObjectReferencesFollowTheHandles) {
  bool finalized = false;
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_weak_ref(
      object, [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  {
    auto owner = GRefPtr<GObject>::Adopt(object);
    EXPECT_EQ(object->ref_count, 1u);
    {
      GRefPtr<GObject> copy = owner;
      auto extra = GRefPtr<GObject>::Ref(object);
      EXPECT_EQ(object->ref_count, 3u);
      GRefPtr<GObject> moved = std::move(copy);
      EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): the moved-from handle must be empty
      EXPECT_EQ(moved.get(), object);
      EXPECT_EQ(object->ref_count, 3u);
    }
    EXPECT_EQ(object->ref_count, 1u);
    EXPECT_FALSE(finalized);
  }
  EXPECT_TRUE(finalized);
}

TEST(GRefPtrTest, AssignmentDropsTheOldReferenceAndReleaseHandsItOver) {
  bool first_finalized = false, second_finalized = false;
  const auto watch = [](bool* flag) {
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(
        object, [](gpointer f, GObject*) { *static_cast<bool*>(f) = true; }, flag);
    return GRefPtr<GObject>::Adopt(object);
  };
  GRefPtr<GObject> first = watch(&first_finalized);
  GRefPtr<GObject> second = watch(&second_finalized);
  first = second;
  EXPECT_TRUE(first_finalized);
  EXPECT_EQ(second.get()->ref_count, 2u);
  first = nullptr;
  EXPECT_EQ(second.get()->ref_count, 1u);

  // A reference released to GLib is dropped by the type's destroy notify.
  auto holder = GRefPtr<GObject>::Adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
  g_object_set_data_full(holder.get(), "held", second.release(), &GRefPtr<GObject>::DestroyNotify);
  EXPECT_FALSE(second);
  EXPECT_FALSE(second_finalized);
  holder = nullptr;
  EXPECT_TRUE(second_finalized);
}

TEST(GRefPtrTest, BoxedTypesUseTheirOwnReferenceFunctions) {
  static const char kData[] = "abc";

  Freed bytes_freed;
  auto bytes = GRefPtr<GBytes>::Adopt(g_bytes_new_with_free_func(kData, 3, &Freed::Notify, &bytes_freed));
  {
    GRefPtr<GBytes> copy = bytes;
    bytes = nullptr;
    EXPECT_FALSE(bytes_freed.value);
  }
  EXPECT_TRUE(bytes_freed.value);

  // The iterator holds its own reference to the value it walks.
  Freed variant_freed;
  auto variant = GRefPtr<GVariant>::Adopt(g_variant_ref_sink(
      g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, kData, 4, TRUE, &Freed::Notify, &variant_freed)));
  GUniquePtr<GVariantIter> iter(g_variant_iter_new(variant.get()));
  EXPECT_EQ(g_variant_iter_n_children(iter.get()), 4u);
  variant = nullptr;
  EXPECT_FALSE(variant_freed.value);
  iter.reset();
  EXPECT_TRUE(variant_freed.value);

  auto info = GRefPtr<GDBusNodeInfo>::Adopt(g_dbus_node_info_new_for_xml("<node/>", nullptr));
  ASSERT_TRUE(info);
  {
    // The copy is what the test is about: it must take a reference.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    GRefPtr<GDBusNodeInfo> copy = info;
    EXPECT_EQ(copy.get()->ref_count, 2);
  }
  EXPECT_EQ(info.get()->ref_count, 1);
}

TEST(GRefPtrTest, MainLoopHoldsItsContextWhichHoldsItsSources) {
  const auto idle = [](Freed* freed) {
    auto source = GRefPtr<GSource>::Adopt(g_idle_source_new());
    g_source_set_callback(
        source.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, freed, &Freed::Notify);
    return source;
  };
  Freed unattached;
  idle(&unattached);
  EXPECT_TRUE(unattached.value);

  Freed attached;
  auto context = GRefPtr<GMainContext>::Adopt(g_main_context_new());
  g_source_attach(idle(&attached).get(), context.get());
  auto loop = GRefPtr<GMainLoop>::Adopt(g_main_loop_new(context.get(), FALSE));
  context = nullptr;
  EXPECT_FALSE(attached.value);
  loop = nullptr;  // the last reference to the context: its sources go with it
  EXPECT_TRUE(attached.value);
}

TEST(GUniquePtrTest, ErrorsAreFreedWithTheErrorFunction) {
  g_cleared_errors = 0;
  { GUniquePtr<GError> error(g_error_new_literal(qz_test_error_quark(), 1, "alone")); }
  EXPECT_EQ(g_cleared_errors, 1);
  {
    GUniqueOutPtr<GError> error;
    EXPECT_STREQ(error.message(), "");
    g_set_error_literal(error.out(), qz_test_error_quark(), 2, "first");
    EXPECT_STREQ(error.message(), "first");
    // Handing the pointer out again frees the earlier error.
    g_set_error_literal(error.out(), qz_test_error_quark(), 3, "second");
    EXPECT_EQ(g_cleared_errors, 2);
    GUniquePtr<GError> taken = error.release();
    EXPECT_FALSE(error);
    EXPECT_EQ(taken->code, 3);
  }
  EXPECT_EQ(g_cleared_errors, 3);
}

}  // namespace
}  // namespace qz
