// One libpq connection and the results of its statements. Every statement
// goes with bound parameters (PQexecParams), never with values pasted into
// its text. A connection belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct pg_conn;
struct pg_result;

namespace qz::gateway {

// The values bound to a statement's $1, $2, ..., in text form (NULL as
// nullopt), which is how libpq takes them.
class PgParams {
 public:
  PgParams& add(std::string value);
  PgParams& add(std::string_view value) { return add(std::string(value)); }
  PgParams& add(const char* value) { return add(std::string(value)); }
  PgParams& add(std::int64_t value);
  PgParams& add(int value) { return add(static_cast<std::int64_t>(value)); }
  PgParams& add(bool value);
  PgParams& add(std::optional<std::int64_t> value);
  PgParams& add_null();
  PgParams& add_text(const std::optional<std::string>& value) { return value ? add(*value) : add_null(); }
  // A text[] parameter, each element quoted and escaped in the literal.
  PgParams& add_text_array(const std::vector<std::string>& items);
  // Raw bytes for a bytea parameter, sent in its hex text form.
  PgParams& add_bytes(std::string_view bytes);

  std::size_t size() const { return values_.size(); }
  const std::vector<std::optional<std::string>>& values() const { return values_; }

 private:
  std::vector<std::optional<std::string>> values_;
};

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result);

  int rows() const;
  bool is_null(int row, int column) const;
  std::string text(int row, int column) const;
  std::int64_t int64(int row, int column) const;
  std::optional<std::int64_t> optional_int64(int row, int column) const;
  bool boolean(int row, int column) const;
  // A bytea column's bytes (the result must be in text form).
  std::string bytes(int row, int column) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  std::int64_t affected() const;

 private:
  std::shared_ptr<pg_result> result_;
};

class PgConnection {
 public:
  // url: a libpq connection URI or keyword string; the password comes from
  // it or from libpq's usual places (PGPASSWORD, PGPASSFILE).
  static Result<std::unique_ptr<PgConnection>> connect(const std::string& url);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement. The error's message is the server's, which names
  // neither the password nor the bound values.
  Result<PgResult> exec(std::string_view sql, const PgParams& params = {});
  // The statements `body` runs, in one transaction; rolled back when the
  // body fails. Inside a transaction already, the body joins it.
  template <typename Body>
  auto transaction(Body body) -> decltype(body(*this)) {
    if (in_transaction()) return body(*this);
    if (auto begun = exec("BEGIN"); !begun) return Fail(begun.error());
    auto result = body(*this);
    if (!result) {
      (void)exec("ROLLBACK");
      return result;
    }
    if (auto committed = exec("COMMIT"); !committed) return Fail(committed.error());
    return result;
  }

  // False once the server has gone; the pool then makes a new connection.
  bool healthy() const;
  bool in_transaction() const;
  int socket() const;
  pg_conn* raw() { return conn_; }

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_;
};

}  // namespace qz::gateway
