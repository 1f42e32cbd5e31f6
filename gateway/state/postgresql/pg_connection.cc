/*
 * Wraps libpq so that statements take their values as text parameters and their results are read
 * back from text. PgParams builds the values, exec() sends them with one statement and gives the
 * raw result to a PgResult, whose readers convert single fields. Failures come back as Result
 * errors, whose kind tells a store that is away from a statement that failed.
 */
#include "state/postgresql/pg_connection.h"

#include <libpq-fe.h>

#include <charconv>

#include "state/postgresql/store_url.h"

namespace qz::gateway {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string server_message(pg_conn* conn) {
  std::string message = PQerrorMessage(conn);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

}  // namespace

PgParams& PgParams::add(std::string value) {
  values_.emplace_back(std::move(value));
  return *this;
}
PgParams& PgParams::add(std::int64_t value) { return add(std::to_string(value)); }
PgParams& PgParams::add(bool value) { return add(std::string(value ? "true" : "false")); }
PgParams& PgParams::add(std::optional<std::int64_t> value) { return value ? add(*value) : add_null(); }
PgParams& PgParams::add_null() {
  values_.emplace_back(std::nullopt);
  return *this;
}
// Builds an array literal: the items a"b and c become {"a\"b","c"}, and no items become {}.
// Quoting every item keeps commas, braces, empty strings and the word NULL as plain text.
PgParams& PgParams::add_text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += "\"";
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return add(out + "}");
}
PgParams& PgParams::add_bytes(std::string_view bytes) {
  std::string text = "\\x";
  text.reserve(2 + bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not give a negative index into kHex; 0xAB becomes
  // "ab".
  for (unsigned char c : bytes) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return add(std::move(text));
}

// Copies of a PgResult share the libpq result, and the last one to go clears it.
PgResult::PgResult(pg_result* result) : result_(result, PQclear) {}

int PgResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }
bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
// A SQL NULL reads as an empty string here; is_null() tells the two apart.
std::string PgResult::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}
// Gives 0 for NULL or text that is not a number; use optional_int64() where NULL matters.
std::int64_t PgResult::int64(int row, int column) const {
  std::int64_t v = 0;
  const char* p = PQgetvalue(result_.get(), row, column);
  std::from_chars(p, p + PQgetlength(result_.get(), row, column), v);
  return v;
}
std::optional<std::int64_t> PgResult::optional_int64(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return int64(row, column);
}
bool PgResult::boolean(int row, int column) const { return text(row, column) == "t"; }
// Undoes the hex form: "\x4869" gives 4*16+8 = 72 and 6*16+9 = 105, "Hi". Text without the \x
// prefix gives no bytes.
std::string PgResult::bytes(int row, int column) const {
  const std::string hex = text(row, column);
  std::string out;
  if (hex.rfind("\\x", 0) != 0) return out;
  out.reserve((hex.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
  }
  return out;
}
// PQcmdTuples gives an empty string for commands that have no row count, which leaves 0.
std::int64_t PgResult::affected() const {
  const char* n = PQcmdTuples(result_.get());
  std::int64_t v = 0;
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& url) {
  // Defaults first: what the URL itself says overrides them. A bounded
  // connect time keeps a store thread from hanging on an unreachable host.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", "qz_arvex_gateway", url.c_str(), nullptr};
  // The final 1 lets libpq expand dbname as a whole connection string instead of taking it as a
  // database name.
  pg_conn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return Fail(ErrorKind::internal, "out of memory connecting to the store");
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied before PQfinish, which a failed connection needs too and which frees the message.
    std::string message = server_message(conn);
    PQfinish(conn);
    return Fail(ErrorKind::unavailable,
                "cannot connect to the store at " + redacted_store_url(url) + ": " + message);
  }
  // Notices (a table that exists already, say) are ours to ignore.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::~PgConnection() { PQfinish(conn_); }

// Parameter types are left to the server to infer, so ambiguous ones need a cast in the SQL. The
// last argument, 0, asks for text results, which the PgResult readers depend on.
Result<PgResult> PgConnection::exec(std::string_view sql, const PgParams& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // These pointers refer to strings owned by params, which must stay unchanged until the call
  // returns; nullptr stands for NULL.
  for (const auto& v : params.values()) values.push_back(v ? v->c_str() : nullptr);
  const std::string text(sql);
  pg_result* raw = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                nullptr, nullptr, 0);
  const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PgResult(raw);
  std::string message = raw ? PQresultErrorMessage(raw) : "";
  const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  if (raw) PQclear(raw);
  if (message.empty()) message = server_message(conn_);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // A lost connection is the store being away; anything else is ours.
  const std::string_view code = state ? state : "";
  // SQLSTATE class 08 is a connection failure and 57P covers server shutdowns, such as 57P01. A
  // unique violation, 23505, on a healthy connection is internal.
  const bool away = !healthy() || code.empty() || code.starts_with("08") || code.starts_with("57P");
  return Fail(away ? ErrorKind::unavailable : ErrorKind::internal, "the store failed: " + message);
}

bool PgConnection::healthy() const { return PQstatus(conn_) == CONNECTION_OK; }
// Also true in a transaction that has failed but is not yet rolled back.
bool PgConnection::in_transaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }
int PgConnection::socket() const { return PQsocket(conn_); }

}  // namespace qz::gateway
