/*
 * Sets up the shared PostgreSQL store: it writes a key file, migrates the schema, or copies a data
 * directory's JSON configuration and SQLite history into an empty store. run_store_command()
 * parses the arguments first; new-key then finishes without a store, while migrate and import
 * share the steps of checking the URL, connecting and migrating. Import goes on to check the key
 * and the emptiness of the store, loads the file stores, and writes everything in one transaction,
 * with import_history() copying the rows in batches. Usage errors return 2, other failures 1 and
 * success 0.
 */
#include "app/store_command.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/gateway_service.h"
#include "providers/provider.h"
#include "state/files/api_settings_store.h"
#include "state/postgresql/pg_history.h"
#include "state/postgresql/schema.h"
#include "state/postgresql/shared_catalog.h"
#include "state/postgresql/store_url.h"

namespace qz::gateway {
namespace {

const char* kStoreUsage =
    "Usage: qz_arvex_gateway store new-key FILE\n"
    "       qz_arvex_gateway store migrate [--store URL]\n"
    "       qz_arvex_gateway store import --data-dir DIR [--store URL] --store-key-file FILE\n"
    "URL is postgresql://USER@HOST:PORT/DB (or QZ_ARVEX_STORE); the password comes from\n"
    "PGPASSWORD, PGPASSFILE or the URL. Import needs an empty store.\n";

// Reads the history of a data directory, oldest first, in batches.
Result<std::int64_t> import_history(const std::filesystem::path& db_file, PgConnection& conn) {
  // A data directory without a history file counts as zero rows, not as a failure.
  std::error_code ec;
  if (!std::filesystem::exists(db_file, ec)) return 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so it is closed here too; closing a
    // null handle does nothing.
    sqlite3_close(db);
    return Fail(ErrorKind::unavailable, "cannot open the history " + db_file.string());
  }
  sqlite3_stmt* q = nullptr;
  // A history from before entries named their client surface has no such
  // column: its rows go without one.
  const char* kColumns =
      "SELECT timestamp, provider, model, route_rule, latency_ms, success, prompt, response, error, "
      "prompt_tokens, completion_tokens, access_key";
  // Preparing the statement doubles as the schema test: SQLite rejects a query that names an
  // unknown column.
  const bool has_surface =
      sqlite3_prepare_v2(db, (std::string(kColumns) + ", surface FROM history ORDER BY id").c_str(), -1, &q,
                         nullptr) == SQLITE_OK;
  if (!has_surface) {
    sqlite3_finalize(q);
    q = nullptr;
    // If this fails as well, q stays null, the loop below is skipped and read_ok reports the
    // failure.
    sqlite3_prepare_v2(db, (std::string(kColumns) + " FROM history ORDER BY id").c_str(), -1, &q, nullptr);
  }
  // SQL NULL comes back as a null pointer and becomes "". The text is copied because SQLite's
  // pointer does not survive the next step.
  auto text = [&](int c) {
    const auto* t = sqlite3_column_text(q, c);
    return std::string(t ? reinterpret_cast<const char*>(t) : "");
  };
  // Keeps NULL apart from 0, as sqlite3_column_int64 alone would turn a missing token count into
  // zero.
  auto optional_int = [&](int c) -> std::optional<std::int64_t> {
    if (sqlite3_column_type(q, c) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(q, c);
  };
  std::vector<HistoryEntry> batch;
  std::int64_t copied = 0;
  Result<void> written = Ok();
  // A failed batch clears written, which stops the reading before another row is fetched.
  while (q && written && sqlite3_step(q) == SQLITE_ROW) {
    HistoryEntry e;
    e.timestamp = text(0);
    e.provider = text(1);
    e.model = text(2);
    e.route_rule = text(3);
    e.latency_ms = sqlite3_column_int64(q, 4);
    e.success = sqlite3_column_int64(q, 5) != 0;
    e.prompt = text(6);
    e.response = text(7);
    e.error = text(8);
    e.prompt_tokens = optional_int(9);
    e.completion_tokens = optional_int(10);
    e.access_key = text(11);
    // Column 12 exists only in the first query.
    e.surface = has_surface ? text(12) : "";
    batch.push_back(std::move(e));
    // Flushing full batches bounds the memory used. With a batch size of N, 2N+1 rows make two
    // flushes here and leave one row for the flush after the loop.
    if (batch.size() == kHistoryBatchRows) {
      written = insert_history_batch(conn, batch, "import");
      copied += static_cast<std::int64_t>(batch.size());
      batch.clear();
    }
  }
  if (written && !batch.empty()) {
    written = insert_history_batch(conn, batch, "import");
    copied += static_cast<std::int64_t>(batch.size());
  }
  // Noted before q is finalized. The statement must go before the connection, because
  // sqlite3_close refuses to close while a statement is still open.
  const bool read_ok = q != nullptr;
  sqlite3_finalize(q);
  sqlite3_close(db);
  if (!read_ok) return Fail(ErrorKind::invalid, "the history " + db_file.string() + " cannot be read");
  if (!written) return Fail(written.error());
  return copied;
}

// Returns the whole file without its trailing line ends, so "abc\r\n" gives "abc"; a file that
// cannot be opened gives "".
std::string read_secret_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

int run_store_command(const std::vector<std::string>& args, const std::string& home,
                      const std::string& xdg_data_home, const std::string& store_env, std::ostream& out,
                      std::ostream& err) {
  auto usage_error = [&](const std::string& message) {
    err << "qz_arvex_gateway store: " << message << "\n" << kStoreUsage;
    return 2;
  };
  auto fail = [&](const Error& error) {
    err << "qz_arvex_gateway store: " << error.message << "\n";
    return 1;
  };
  if (args.empty()) return usage_error("name a command: new-key, migrate or import");
  const std::string& command = args[0];
  std::vector<std::string> positional;
  std::optional<std::string> store, key_file, data_dir;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--store=a=b" means the option --store with the value
    // "a=b". Arguments without leading dashes stay whole, even with '=' in them.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--help") {
      out << kStoreUsage;
      return 0;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    // Checked before a value is taken, so an unknown option is named in the error instead of
    // swallowing the next argument.
    if (arg != "--store" && arg != "--store-key-file" && arg != "--data-dir") {
      return usage_error("unknown option '" + arg + "' for '" + command + "'");
    }
    if (!value) {
      if (i + 1 >= args.size()) return usage_error("option '" + arg + "' needs a value");
      value = args[++i];
    }
    (arg == "--store" ? store : arg == "--store-key-file" ? key_file : data_dir) = *value;
  }

  // Handled before the URL checks, as writing a key file needs no store.
  if (command == "new-key") {
    if (positional.size() != 1) return usage_error("new-key needs exactly one FILE");
    if (auto written = StoreKey::write_new_file(positional[0]); !written) return fail(written.error());
    out << "Store key written to " << positional[0]
        << " (mode 0600). Give every gateway of the store this same file with --store-key-file.\n";
    return 0;
  }
  if (command != "migrate" && command != "import") return usage_error("unknown command '" + command + "'");
  if (!positional.empty()) return usage_error(command + " takes no positional argument");
  // Names where the URL came from, so that an error points at the right setting.
  const std::string what = store ? "--store" : "QZ_ARVEX_STORE";
  const std::string url = store ? *store : store_env;
  if (url.empty()) return usage_error("name the store with --store URL or QZ_ARVEX_STORE");
  if (auto checked = check_store_url(url, what); !checked) return usage_error(checked.error().message);

  // Import's own arguments and key file are dealt with before connecting, so a mistake in them
  // leaves the store untouched.
  std::optional<StoreKey> key;
  std::optional<GatewayOptions> source;
  if (command == "import") {
    if (!key_file) return usage_error("import needs --store-key-file FILE");
    if (!data_dir) return usage_error("import needs --data-dir DIR");
    // Goes through the gateway's own parser, so the directory is interpreted as it would be for a
    // running gateway.
    auto parsed = parse_command_line({"--data-dir", *data_dir}, home, xdg_data_home);
    if (!parsed.options) return usage_error(parsed.output);
    source = *parsed.options;
    auto read = StoreKey::read_file(*key_file);
    if (!read) return fail(read.error());
    key = *read;
  }
  auto conn = PgConnection::connect(url);
  if (!conn) return fail(conn.error());
  // Import migrates too, so the checks and inserts below work on the current schema.
  auto migrated = migrate_schema(**conn);
  if (!migrated) return fail(migrated.error());
  if (command == "migrate") {
    if (migrated->from == migrated->to) {
      out << "The store at " << redacted_store_url(url) << " is at schema version " << migrated->to
          << " already.\n";
    } else {
      out << "The store at " << redacted_store_url(url) << " migrated from schema version " << migrated->from
          << " to " << migrated->to << ".\n";
    }
    return 0;
  }

  PgConnection& c = **conn;
  if (auto checked = check_store_key(c, *key, *key_file); !checked) return fail(checked.error());
  auto empty = store_is_empty(c);
  if (!empty) return fail(empty.error());
  // The outer result says whether the question could be answered, the inner bool is the answer.
  if (!*empty) {
    return fail({ErrorKind::conflict, "the store at " + redacted_store_url(url) +
                                          " holds data already; import copies a data directory into an empty "
                                          "store only"});
  }
  const auto dir = source->data_dir;
  const auto configs = dir / "configs";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail({ErrorKind::not_found, "the data directory " + dir.string() + " does not exist"});
  }
  ProviderStore providers(configs / "providers.json", provider_types());
  RoutingRulesStore rules(configs / "routing.json");
  ApiSettingsStore settings(configs / "api_settings.json");
  AccessKeyStore access_keys(configs);
  // All four loads run, in this order, before the loop looks at the first result; the first
  // failure in the list is the one reported.
  for (const auto& loaded : {providers.load(), rules.load(), settings.load(), access_keys.load()}) {
    if (!loaded) return fail(loaded.error());
  }
  // One transaction: a failed import leaves the store empty, ready to try
  // again.
  std::int64_t history_rows = 0;
  // Every write goes through t, and an error returned from any step ends the import.
  auto imported = c.transaction([&](PgConnection& t) -> Result<void> {
    std::int64_t position = 0;
    for (const auto& p : providers.list()) {
      // Providers are numbered from 0 in list order: three of them get positions 0, 1 and 2.
      if (auto put = put_provider(t, *key, p, position++); !put) return put;
    }
    for (const auto& r : rules.list()) {
      if (auto put = put_rule(t, r); !put) return put;
    }
    if (auto put = put_shared_settings(t, api_settings_json(settings.get())); !put) return put;
    const auto secret = read_secret_file(configs / "access_key_secret");
    // The secret is optional: a missing or empty file leaves the store without one.
    if (!secret.empty()) {
      if (auto put = put_access_key_secret(t, *key, secret); !put) return put;
    }
    for (const auto& k : access_keys.list()) {
      if (auto put = put_access_key(t, k); !put) return put;
    }
    auto history = import_history(dir / "history.db", t);
    if (!history) return Fail(history.error());
    // Passed out through the capture, because the transaction's own result carries no value.
    history_rows = *history;
    return Ok();
  });
  if (!imported) return fail(imported.error());
  out << "Imported " << dir.string() << " into " << redacted_store_url(url) << ": " << providers.list().size()
      << " providers, " << rules.size() << " routing rules, the settings, " << access_keys.size()
      << " access keys and " << history_rows << " history entries.\n";
  return 0;
}

}  // namespace qz::gateway
