/*
 * Compares the display form of store addresses with exact expected texts, then checks which
 * schemes are accepted and what the refusals say.
 */
#include "state/postgresql/store_url.h"

#include <gtest/gtest.h>

namespace qz::gateway {
namespace {

TEST(StoreUrl, RedactedFormHoldsNoUserNorPassword) {
  // The third password holds both '/' and '@', so only a cut at the last '@' leaves db/arvex. The
  // last address has no URL scheme and is replaced as a whole.
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgresql://gw@db.example:5432/arvex", "postgresql://db.example:5432/arvex"},
      {"postgresql://gw:s3cr3t@db:5432/arvex", "postgresql://db:5432/arvex"},
      {"postgres://gw:pa/ss@word@db/arvex", "postgres://db/arvex"},
      {"postgresql://db/arvex?sslmode=require&password=s3cr3t", "postgresql://db/arvex?sslmode=require"},
      {"postgresql://db/arvex?password=s3cr3t", "postgresql://db/arvex"},
      {"postgresql:///arvex?host=/run/postgresql", "postgresql:///arvex?host=/run/postgresql"},
      {"host=db password=s3cr3t", "(a store address that is not a postgresql:// URL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_store_url(c.url), c.shown) << c.url;
}

TEST(StoreUrl, OnlyPostgresqlUrlsAreTaken) {
  EXPECT_TRUE(check_store_url("postgresql://gw@db/arvex", "--store"));
  EXPECT_TRUE(check_store_url("postgres://db/arvex", "--store"));
  auto empty = check_store_url("", "--store");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "--store must not be empty");
  // This call passes another source name than the ones above, which shows that the message repeats
  // the caller's `what`.
  auto other = check_store_url("mysql://db/arvex", "QZ_ARVEX_STORE");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("QZ_ARVEX_STORE must be a postgresql:// URL"), std::string::npos);
}

}  // namespace
}  // namespace qz::gateway
