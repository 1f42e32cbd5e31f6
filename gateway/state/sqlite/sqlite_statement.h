// One prepared SQLite statement for the stores of this folder.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace qz::gateway {

// Statements are finalized when they go out of scope, also on early returns.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, const std::optional<std::int64_t>& v) {
    if (v) {
      sqlite3_bind_int64(stmt_, i, *v);
    } else {
      sqlite3_bind_null(stmt_, i);
    }
  }
  std::optional<std::int64_t> optional_int_at(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
  }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Without a copy: `v` must outlive the step, and the bindings must be
  // cleared before it goes.
  void bind_unowned(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  // Runs a statement without results; the error is the connection's.
  Result<void> run(sqlite3* db) {
    if (stmt_ == nullptr) return Fail(ErrorKind::unavailable, sqlite3_errmsg(db));
    const int rc = sqlite3_step(stmt_);
    Result<void> out;
    if (rc != SQLITE_DONE) out = Fail(ErrorKind::unavailable, sqlite3_errmsg(db));
    sqlite3_reset(stmt_);
    return out;
  }
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::int64_t int_at(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string text_at(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string{};
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace qz::gateway
