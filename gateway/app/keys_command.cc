#include "app/keys_command.h"

#include <charconv>
#include <filesystem>

#include "app/gateway_service.h"
#include "state/files/access_keys.h"

namespace qz::gateway {
namespace {

const char* kKeysUsage =
    "Usage: qz_arvex_gateway keys create NAME [--rpm N] [--tpd N] [--max-streams N]\n"
    "                                         [--models a,b] [--providers a,b] [--expires DATE]\n"
    "                                         [--admin]\n"
    "       qz_arvex_gateway keys list\n"
    "       qz_arvex_gateway keys revoke NAME\n"
    "All take --data-dir DIR. The key is shown once, when it is made.\n"
    "An --admin key also reaches the management calls (settings, providers, routing,\n"
    "history, logs, keys) from other machines; other keys only chat.\n";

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

std::string limit_text(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

}  // namespace

int run_keys_command(const std::vector<std::string>& args, const std::string& home,
                     const std::string& xdg_data_home, std::ostream& out, std::ostream& err) {
  auto usage_error = [&](const std::string& message) {
    err << "qz_arvex_gateway keys: " << message << "\n" << kKeysUsage;
    return 2;
  };
  if (args.empty()) return usage_error("name a command: create, list or revoke");
  const std::string& command = args[0];
  std::vector<std::string> positional, data_dir_args;
  Json fields = Json::object();
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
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
    if (command == "create" && arg == "--admin") {
      if (value) return usage_error("--admin takes no value");
      fields["admin"] = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return usage_error("option '" + arg + "' needs a value");
      value = args[++i];
    }
    if (arg == "--data-dir") {
      data_dir_args = {"--data-dir", *value};
    } else if (command == "create" && (arg == "--rpm" || arg == "--tpd" || arg == "--max-streams")) {
      long long n = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (value->empty() || ec != std::errc() || end != value->data() + value->size() || n < 1) {
        return usage_error(arg + " needs a whole number from 1");
      }
      fields[arg == "--rpm" ? "rpm" : arg == "--tpd" ? "tpd" : "max_streams"] = n;
    } else if (command == "create" && (arg == "--models" || arg == "--providers")) {
      fields[arg == "--models" ? "allowed_models" : "allowed_providers"] = split_commas(*value);
    } else if (command == "create" && arg == "--expires") {
      fields["expires_at"] = *value;
    } else {
      return usage_error("unknown option '" + arg + "' for '" + command + "'");
    }
  }
  auto parsed = parse_command_line(data_dir_args, home, xdg_data_home);
  if (!parsed.options) {
    err << parsed.output;
    return parsed.exit_code ? parsed.exit_code : 2;
  }
  const auto configs = parsed.options->data_dir / "configs";
  std::error_code ec;
  std::filesystem::create_directories(configs, ec);
  std::filesystem::permissions(parsed.options->data_dir, std::filesystem::perms::owner_all, ec);
  std::filesystem::permissions(configs, std::filesystem::perms::owner_all, ec);
  AccessKeyStore store(configs);
  auto fail = [&](const Error& error) {
    err << "qz_arvex_gateway keys: " << error.message << "\n";
    return 1;
  };
  if (auto loaded = store.load(); !loaded) return fail(loaded.error());

  if (command == "create") {
    if (positional.size() != 1) return usage_error("create needs exactly one NAME");
    fields["name"] = positional[0];
    auto created = store.create(fields);
    if (!created) return fail(created.error());
    out << "Access key \"" << created->key.name << "\" made. It is shown only now; keep it somewhere safe:\n"
        << created->secret << "\n";
    return 0;
  }
  if (command == "list") {
    if (!positional.empty()) return usage_error("list takes no NAME");
    const auto keys = store.list();
    if (keys.empty()) {
      out << "No access keys. Make one with: qz_arvex_gateway keys create NAME\n";
      return 0;
    }
    out << "NAME\tPREFIX\tENABLED\tADMIN\tEXPIRES\tRPM\tTPD\tSTREAMS\tLAST USED\n";
    for (const auto& k : keys) {
      out << k.name << "\t" << k.prefix << "\t" << (k.enabled ? "yes" : "no") << "\t"
          << (k.admin ? "yes" : "no") << "\t" << k.expires_at.value_or("-") << "\t" << limit_text(k.rpm)
          << "\t" << limit_text(k.tpd) << "\t" << limit_text(k.max_streams) << "\t"
          << k.last_used_at.value_or("never") << "\n";
    }
    return 0;
  }
  if (command == "revoke") {
    if (positional.size() != 1) return usage_error("revoke needs exactly one NAME");
    if (auto revoked = store.revoke(positional[0]); !revoked) return fail(revoked.error());
    out << "Access key \"" << positional[0] << "\" revoked.\n";
    return 0;
  }
  return usage_error("unknown command '" + command + "'");
}

}  // namespace qz::gateway
