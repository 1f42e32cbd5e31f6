// The shared store's tables, versioned. Migrations run in order, each in a
// transaction with the version it reaches, and only while holding a
// session advisory lock, so gateways starting together migrate once. A
// store whose version is newer than this gateway knows is refused: its
// tables may mean what this build does not.
#pragma once

#include "common/result.h"
#include "state/postgresql/pg_connection.h"

namespace qz::gateway {

// The version this build migrates to.
int known_schema_version();

struct Migrated {
  int from = 0;  // 0: an empty database
  int to = 0;
};

// Brings the schema up to known_schema_version(); a conflict error when
// the store is newer than that.
Result<Migrated> migrate_schema(PgConnection& conn);

// The version the store is at (0 when it has none), without changing it.
Result<int> schema_version(PgConnection& conn);

}  // namespace qz::gateway
