/*
 * Carries out the keys command: create, list or revoke, on the key files of a data directory or on
 * a shared store. Arguments are first gathered into a name, the store options and a JSON object of
 * key fields, and nothing is opened until they have passed. With --store the work goes to
 * run_on_store; otherwise the gateway's own parser finds the data directory and the key file is
 * used directly. The exit status is 0 for success or help, 1 when the work fails and, for a
 * command line refused here, 2.
 */
#include "app/keys_command.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "app/gateway_service.h"
#include "state/files/access_keys.h"
#include "state/postgresql/pg_key_store.h"
#include "state/postgresql/shared_store.h"
#include "state/postgresql/store_url.h"

namespace qz::gateway {
namespace {

const char* kKeysUsage =
    "Usage: qz_arvex_gateway keys create NAME [--rpm N] [--tpd N] [--max-streams N]\n"
    "                                         [--models a,b] [--providers a,b] [--expires DATE]\n"
    "                                         [--admin]\n"
    "       qz_arvex_gateway keys list\n"
    "       qz_arvex_gateway keys revoke NAME\n"
    "All take --data-dir DIR, or --store URL and --store-key-file FILE to work on\n"
    "a shared store. The key is shown once, when it is made.\n"
    "An --admin key also reaches the management calls (settings, providers, routing,\n"
    "history, logs, keys) from other machines; other keys only chat.\n";

// Empty pieces are dropped: in "a,,b" the commas at 1 and 2 give "a" and nothing, then the end at
// 4 gives "b", and start becomes 5, past the size, which ends the loop. An empty text gives an
// empty list.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A limit that is not set shows as "-", so it cannot be read as a limit of zero.
std::string limit_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// Makes the folders of `dir` that are missing, each for its owner only.
Result<void> make_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  // The recursion ends at the first folder that exists, or at the empty parent of a relative path.
  // Folders that exist return here, before the permissions call, and so keep their mode.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return Ok();
  if (auto parent = make_private_directories(dir.parent_path()); !parent) return parent;
  // False without an error means the folder appeared after the check above, which is no failure.
  if (!std::filesystem::create_directory(dir, ec) && ec) {
    return Fail(ErrorKind::unavailable, "cannot make " + dir.string() + ": " + ec.message());
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return Ok();
}

// Tab-separated, one key a line. Only the prefix is shown, never the secret.
void print_keys(const std::vector<AccessKey>& keys, std::ostream& out) {
  if (keys.empty()) {
    out << "No access keys. Make one with: qz_arvex_gateway keys create NAME\n";
    return;
  }
  out << "NAME\tPREFIX\tENABLED\tADMIN\tEXPIRES\tRPM\tTPD\tSTREAMS\tLAST USED\n";
  for (const auto& k : keys) {
    out << k.name << "\t" << k.prefix << "\t" << (k.enabled ? "yes" : "no") << "\t"
        << (k.admin ? "yes" : "no") << "\t" << k.expires_at.value_or("-") << "\t" << limit_text(k.rpm) << "\t"
        << limit_text(k.tpd) << "\t" << limit_text(k.max_streams) << "\t" << k.last_used_at.value_or("never")
        << "\n";
  }
}

// The same commands on a shared store: every gateway of it sees the
// change within a second.
int run_on_store(const std::string& url, const std::string& key_file, const std::string& command,
                 const std::vector<std::string>& positional, const Json& fields, std::ostream& out,
                 std::ostream& err) {
  auto fail = [&](const Error& error) {
    err << "qz_arvex_gateway keys: " << error.message << "\n";
    return 1;
  };
  // The key made here is thrown away; the call only checks the fields, so a bad request fails
  // before the store is contacted.
  if (command == "create") {
    if (auto key = new_key_from(fields); !key) return fail(key.error());
  }
  SharedStore::Options options;
  options.url = url;
  options.key_file = key_file;
  options.threads = 1;
  auto opened = SharedStore::open(options);
  if (!opened) return fail(opened.error());
  // A reference into `opened`, which is declared before the key store and therefore destroyed
  // after it.
  SharedStore& shared = **opened;
  PgKeyStore store(shared);
  // Loads the keys before any of the three commands uses them. The lambda turns reload's result
  // into the Result<bool> that try_run is asked for here.
  auto loaded = shared.try_run<bool>([&store](PgConnection& conn) -> Result<bool> {
    if (auto r = store.reload(conn); !r) return Fail(r.error());
    return true;
  });
  if (!loaded) return fail(loaded.error());
  if (command == "list") {
    print_keys(store.list(), out);
    return 0;
  }
  if (command == "revoke") {
    if (auto revoked = store.revoke(positional[0]); !revoked) return fail(revoked.error());
    out << "Access key \"" << positional[0] << "\" revoked.\n";
    return 0;
  }
  // Only create is left: the caller has already refused other commands, and has put the name into
  // fields.
  auto created = store.create(fields);
  if (!created) return fail(created.error());
  out << "Access key \"" << created->key.name << "\" made. It is shown only now; keep it somewhere safe:\n"
      << created->secret << "\n";
  return 0;
}

}  // namespace

// Results go to `out`, errors to `err`. home and xdg_data_home matter only when neither --store
// nor --data-dir says where the keys are.
int run_keys_command(const std::vector<std::string>& args, const std::string& home,
                     const std::string& xdg_data_home, std::ostream& out, std::ostream& err) {
  auto usage_error = [&](const std::string& message) {
    err << "qz_arvex_gateway keys: " << message << "\n" << kKeysUsage;
    return 2;
  };
  if (args.empty()) return usage_error("name a command: create, list or revoke");
  const std::string& command = args[0];
  // Everything is checked before anything is touched: a mistyped command
  // or a request for help leaves the data directory as it was.
  if (command == "--help" || command == "-h" || command == "help") {
    out << kKeysUsage;
    return 0;
  }
  if (command != "create" && command != "list" && command != "revoke") {
    return usage_error("unknown command '" + command + "'");
  }
  std::vector<std::string> positional, data_dir_args;
  std::optional<std::string> store_url, store_key_file;
  Json fields = Json::object();
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
    // Only arguments starting with "--" are split, and at the first "=": "--models=a=b" gives the
    // value "a=b", while a NAME such as "a=b" stays whole.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--help") {
      out << kKeysUsage;
      return 0;
    }
    // Must come before the step that takes a value, or "--admin bob" would swallow the NAME.
    if (command == "create" && arg == "--admin") {
      if (value) return usage_error("--admin takes no value");
      fields["admin"] = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return usage_error("option '" + arg + "' needs a value");
      // Moves i past the value so the loop does not take it for a NAME. The value may itself start
      // with a dash: "--rpm -5" gets as far as the number check and is refused there.
      value = args[++i];
    }
    if (arg == "--data-dir") {
      // Replaces an earlier value, so the last --data-dir wins. It is kept as arguments because
      // parse_command_line reads it below.
      data_dir_args = {"--data-dir", *value};
    } else if (arg == "--store") {
      if (auto checked = check_store_url(*value, "--store"); !checked)
        return usage_error(checked.error().message);
      store_url = *value;
    } else if (arg == "--store-key-file") {
      if (value->empty()) return usage_error("--store-key-file needs a file");
      store_key_file = *value;
    } else if (command == "create" && (arg == "--rpm" || arg == "--tpd" || arg == "--max-streams")) {
      long long n = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      // The whole text must be used up: "80x" parses as 80 but stops at the x, so `end` falls
      // short and it is refused. A number too large for long long sets ec.
      if (value->empty() || ec != std::errc() || end != value->data() + value->size() || n < 1) {
        return usage_error(arg + " needs a whole number from 1");
      }
      fields[arg == "--rpm" ? "rpm" : arg == "--tpd" ? "tpd" : "max_streams"] = n;
    } else if (command == "create" && (arg == "--models" || arg == "--providers")) {
      fields[arg == "--models" ? "allowed_models" : "allowed_providers"] = split_commas(*value);
    } else if (command == "create" && arg == "--expires") {
      fields["expires_at"] = *value;
    } else {
      // The create-only options also end here when given to list or revoke.
      return usage_error("unknown option '" + arg + "' for '" + command + "'");
    }
  }
  const std::size_t names = command == "list" ? 0 : 1;
  if (positional.size() != names) {
    return usage_error(command + (names ? " needs exactly one NAME" : " takes no NAME"));
  }
  // A store takes precedence: a --data-dir given beside it is not used.
  if (store_url) {
    if (!store_key_file) return usage_error("--store needs --store-key-file FILE");
    if (command == "create") fields["name"] = positional[0];
    return run_on_store(*store_url, *store_key_file, command, positional, fields, out, err);
  }
  // Using the gateway's own parser keeps the default directory the same for both; with no
  // --data-dir it comes from xdg_data_home or home.
  auto parsed = parse_command_line(data_dir_args, home, xdg_data_home);
  if (!parsed.options) {
    err << parsed.output;
    // Without options there is nothing to work on, so an exit code of 0 is turned into 2.
    return parsed.exit_code ? parsed.exit_code : 2;
  }
  const auto configs = parsed.options->data_dir / "configs";
  AccessKeyStore store(configs);
  auto fail = [&](const Error& error) {
    err << "qz_arvex_gateway keys: " << error.message << "\n";
    return 1;
  };

  if (command == "list") {
    // Reads the keys file only: listing makes no secret and no folder.
    auto keys = store.read_saved_keys();
    if (!keys) return fail(keys.error());
    if (keys->empty()) {
      out << "No access keys. Make one with: qz_arvex_gateway keys create NAME\n";
      return 0;
    }
    out << "NAME\tPREFIX\tENABLED\tADMIN\tEXPIRES\tRPM\tTPD\tSTREAMS\tLAST USED\n";
    for (const auto& k : *keys) {
      out << k.name << "\t" << k.prefix << "\t" << (k.enabled ? "yes" : "no") << "\t"
          << (k.admin ? "yes" : "no") << "\t" << k.expires_at.value_or("-") << "\t" << limit_text(k.rpm)
          << "\t" << limit_text(k.tpd) << "\t" << limit_text(k.max_streams) << "\t"
          << k.last_used_at.value_or("never") << "\n";
    }
    return 0;
  }
  if (command == "revoke") {
    // Nothing to revoke where no key was ever made.
    auto keys = store.read_saved_keys();
    if (!keys) return fail(keys.error());
    // Looked up in the saved keys first, so an unknown name ends with status 1 before load() is
    // called.
    if (std::none_of(keys->begin(), keys->end(),
                     [&](const AccessKey& k) { return k.name == positional[0]; })) {
      return fail({ErrorKind::not_found, "No access key is named \"" + positional[0] + "\"."});
    }
    if (auto loaded = store.load(); !loaded) return fail(loaded.error());
    if (auto revoked = store.revoke(positional[0]); !revoked) return fail(revoked.error());
    out << "Access key \"" << positional[0] << "\" revoked.\n";
    return 0;
  }

  fields["name"] = positional[0];
  // Only checks the fields; create() below makes the real key. Done before the folders are made,
  // so a refused request leaves none behind.
  if (auto key = new_key_from(fields); !key) return fail(key.error());
  // create: the folders it needs are made private; ones that exist keep
  // the mode their owner gave them.
  if (auto made = make_private_directories(configs); !made) return fail(made.error());
  if (auto loaded = store.load(); !loaded) return fail(loaded.error());
  auto created = store.create(fields);
  if (!created) return fail(created.error());
  // The secret is printed here and nowhere else in the data directory path; list shows only the
  // prefix.
  out << "Access key \"" << created->key.name << "\" made. It is shown only now; keep it somewhere safe:\n"
      << created->secret << "\n";
  return 0;
}

}  // namespace qz::gateway
