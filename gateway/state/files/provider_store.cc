/*
 * Keeps the list of upstream providers: the built-in ones merged with those in a JSON file, then
 * changed by updates and removals. The current list is an immutable snapshot that is replaced
 * whole, so a reader keeps a consistent list while a change is made. A change runs under mutex_ in
 * a fixed order: copy the list, edit the copy, save it to the file, publish it. Listeners are
 * called after the lock is released. The checks on names, URLs, keys and types apply both to the
 * file and to update requests.
 */
#include "state/files/provider_store.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/json/json_fields.h"
#include "base/net/url.h"

namespace qz::gateway {
namespace {

// The values are positional: name, type, base_url, api_key, enabled, built_in. Only the local
// server starts enabled; the two hosted services wait until someone turns them on. load() works on
// a copy of this list and lays the file's entries over it.
const std::vector<ProviderSettings>& built_ins() {
  static const std::vector<ProviderSettings> kBuiltIns = {
      {"ollama", "ollama", "http://localhost:11434", "", true, true},
      {"ollama_cloud", "ollama", "https://ollama.com", "", false, true},
      {"openai", "openai", "https://api.openai.com/v1", "", false, true},
  };
  return kBuiltIns;
}

// "\"ollama\" or \"openai\"": the known types as a choice.
std::string quoted_choices(const std::vector<std::string>& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += i + 1 == types.size() ? " or " : ", ";
    out += "\"" + types[i] + "\"";
  }
  return out;
}

// OpenAI's own service speaks the Responses API; other OpenAI-compatible
// servers mostly do not.
std::string default_responses_api(const ProviderSettings& p) {
  // An empty result means that the setting does not apply to this type. Both the built_in flag and
  // the name must match for "native", so a custom provider of type "openai" gets "translate".
  if (p.type != "openai") return "";
  return p.built_in && p.name == "openai" ? "native" : "translate";
}

constexpr const char* kResponsesApiValues = "\"native\" or \"translate\"";

// Keys go into an Authorization header upstream, so line breaks and other
// control characters would let a key inject headers.
bool is_valid_key(std::string_view key) {
  // An empty key passes, since it stands for having no key.
  if (key.size() > 4096) return false;
  // The bytes are read as unsigned: with a signed char, bytes from 0x80 up would be negative and
  // fail the test below as control characters.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Holds the API key in full, so it is meant for the file alone; public_provider_json() is the form
// with the key masked. built_in is not written, because load() takes that flag from built_ins().
Json stored_json(const ProviderSettings& p) {
  Json out = {{"type", p.type}, {"base_url", p.base_url}, {"enabled", p.enabled}};
  out["api_key"] = p.api_key;
  if (!p.responses_api.empty()) out["responses_api"] = p.responses_api;
  return out;
}

}  // namespace

// The setting as asked, or its default when none was asked; an error text
// when it does not fit the provider.
std::string settle_responses_api(ProviderSettings& p, const std::optional<std::string>& asked) {
  // Nothing asked: a value already set on an "openai" provider is kept, and just an empty one gets
  // the default. A provider that has moved to another type loses the setting here, so p.type must
  // be final before this call. On the error returns below p is left unchanged.
  if (!asked) {
    if (p.type != "openai") {
      p.responses_api.clear();
    } else if (p.responses_api.empty()) {
      p.responses_api = default_responses_api(p);
    }
    return "";
  }
  if (p.type != "openai") return "Field \"responses_api\" applies only to providers of type \"openai\".";
  if (*asked != "native" && *asked != "translate") {
    return "Field \"responses_api\" must be " + std::string(kResponsesApiValues) + ", got \"" + *asked +
           "\".";
  }
  p.responses_api = *asked;
  return "";
}

// A name cannot contain '/', which lets split_qualified_model() cut at the first slash. "auto" is
// refused because there it stands for no provider chosen. The empty check comes first, so front()
// at the end has a character to read.
bool is_valid_provider_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "auto") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.front() != '.' && name.front() != '-';
}

// Turns "openai/some-model" into provider "openai" and model "some-model". Only the first slash
// counts, so "custom/org/model" becomes "custom" and "org/model".
void split_qualified_model(std::string& provider, std::string& model,
                           const std::function<bool(const std::string&)>& is_known_provider) {
  const auto slash = model.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == model.size()) return;
  const std::string prefix = model.substr(0, slash);
  // A prefix that is not a known provider is left as part of the model's own name. A provider
  // chosen explicitly also wins: with "ollama" given, "openai/x" stays whole.
  if (!(provider.empty() || provider == "auto" || provider == prefix) || !is_known_provider(prefix)) return;
  provider = prefix;
  model.erase(0, slash + 1);
}

// The view for clients: the key appears only through mask_key(), and has_api_key says whether
// there is one.
Json public_provider_json(const ProviderSettings& p) {
  Json out = {{"type", p.type},
              {"enabled", p.enabled},
              {"base_url", p.base_url},
              {"api_key", mask_key(p.api_key)},
              {"has_api_key", !p.api_key.empty()},
              {"built_in", p.built_in}};
  if (!p.responses_api.empty()) out["responses_api"] = p.responses_api;
  return out;
}

ProviderStore::ProviderStore(std::filesystem::path file, std::vector<std::string> types)
    : file_(std::move(file)), types_(std::move(types)) {}

bool ProviderStore::is_valid_type(const std::string& type) const {
  return std::find(types_.begin(), types_.end(), type) != types_.end();
}

// Builds the whole list in a local vector and publishes it at the end, so one bad entry fails the
// load and leaves the current list as it was. Listeners are not called.
Result<void> ProviderStore::load() {
  std::vector<ProviderSettings> providers = built_ins();
  const char* expected = "{\"providers\": {\"name\": {\"type\", \"base_url\", \"api_key\", \"enabled\"}}}";
  auto root = read_json_config(file_, expected);
  if (!root) return Fail(root.error());
  if (root->contains("providers") && !root->at("providers").is_object()) {
    return Fail(ErrorKind::invalid,
                file_.string() + " is not valid: expected " + expected + ". Fix or remove the file.");
  }
  {
    const Json entries = root->value("providers", Json::object());
    for (const auto& item : entries.items()) {
      // Named references, not a structured binding: lambdas below use them,
      // which clang 14 (the fuzzing compiler) does not allow for bindings.
      const std::string& name = item.key();
      const Json& entry = item.value();
      auto bad = [&](const std::string& what) -> Result<void> {
        return Fail(ErrorKind::invalid, file_.string() + ": provider \"" + name + "\" " + what);
      };
      if (!entry.is_object()) return bad("must be an object");
      auto it = std::find_if(providers.begin(), providers.end(),
                             [&](const ProviderSettings& p) { return p.name == name; });
      ProviderSettings p;
      // For a known name the entry is laid over the existing settings, so fields it leaves out
      // keep the built-in values. The edits go to the copy p, since the type check below still
      // needs the original through it.
      if (it != providers.end()) {
        p = *it;
      } else {
        if (!is_valid_provider_name(name)) {
          return bad("has an invalid name: use letters, digits, '_', '-' or '.', not \"auto\"");
        }
        p.name = name;
      }
      FieldReader fields(entry);
      // The second argument is true just for a name not yet in the list, which has no type or
      // base_url to fall back on.
      if (auto type = fields.string("type", it == providers.end())) p.type = *type;
      if (auto url = fields.string("base_url", it == providers.end())) p.base_url = *url;
      if (auto key = fields.string("api_key")) p.api_key = *key;
      if (auto enabled = fields.boolean("enabled")) p.enabled = *enabled;
      auto responses_api = fields.string("responses_api");
      if (!fields.ok()) return bad(fields.error());
      if (!is_valid_type(p.type)) return bad("has type \"" + p.type + "\": use " + quoted_choices(types_));
      if (auto problem = settle_responses_api(p, responses_api); !problem.empty()) return bad(problem);
      // p.built_in can be true only when p was copied from *it, so it is not the end iterator when
      // it->type is read.
      if (p.built_in && p.type != it->type) return bad("is built in; its type cannot change");
      // Tested before is_base_url(), whose message repeats the URL: a password in it must not end
      // up in an error text.
      if (has_user_info(p.base_url))
        return bad("has a user name or password in base_url; put a key in api_key");
      if (!is_base_url(p.base_url))
        return bad("has base_url \"" + p.base_url + "\", which is not an http or https URL");
      if (!is_valid_key(p.api_key)) return bad("has an api_key with control characters");
      p.base_url = normalize_base_url(p.base_url);
      if (it != providers.end()) {
        *it = p;
      } else {
        providers.push_back(p);
      }
    }
  }
  // Built-ins the file does not mention get their defaults too.
  for (auto& p : providers) settle_responses_api(p, std::nullopt);
  // Saving at load writes the merged list back, so the file afterwards also names the built-ins
  // and has normalized URLs and defaults filled in. If the save fails, the list is not published.
  std::lock_guard lock(mutex_);
  if (auto saved = save_locked(providers); !saved) return saved;
  providers_.store(std::make_shared<const std::vector<ProviderSettings>>(std::move(providers)));
  return Ok();
}

// The caller holds mutex_, which keeps two writers off the file. It takes the new list as an
// argument because it runs before that list is published.
Result<void> ProviderStore::save_locked(const std::vector<ProviderSettings>& providers) {
  Json root = {{"providers", Json::object()}};
  for (const auto& p : providers) root["providers"][p.name] = stored_json(p);
  return write_file_atomically(file_, root.dump(2) + "\n", 0600);
}

std::optional<ProviderSettings> ProviderCatalog::get(const std::string& name) const {
  // Held for the loop: a loop over what a temporary owns would outlive it.
  const auto snapshot = shared_list();
  for (const auto& p : *snapshot) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

bool ProviderCatalog::contains(const std::string& name) const {
  // Asked for every chat's model name: no copy of the provider to answer.
  const auto providers = shared_list();
  return std::any_of(providers->begin(), providers->end(),
                     [&](const ProviderSettings& p) { return p.name == name; });
}

// A callback runs after each successful update or removal, on the thread that made the change. An
// update that changed nothing also triggers it.
void ProviderStore::on_change(std::function<void(const ProviderSettings&)> callback) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(callback));
}

// Edits providers in place and may fail halfway, for instance after a new entry was appended. The
// caller must therefore pass a copy and drop it on failure, as ProviderStore::update() does.
Result<ProviderCatalog::Updated> apply_provider_update(std::vector<ProviderSettings>& providers,
                                                       const std::vector<std::string>& types,
                                                       const std::string& name, const Json& body) {
  ProviderCatalog::Updated result;
  auto fail = [](ErrorKind kind, std::string message) -> Result<ProviderCatalog::Updated> {
    return Fail(kind, std::move(message));
  };
  auto is_valid_type = [&types](const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  FieldReader fields(body);
  auto type = fields.string("type");
  auto enabled = fields.boolean("enabled");
  auto base_url = fields.string("base_url");
  auto api_key = fields.string("api_key");
  auto clear_key = fields.boolean("clear_key");
  // Only a new provider: an add form must not change one that exists.
  auto create_only = fields.boolean("create");
  auto responses_api = fields.string("responses_api");
  if (!fields.ok()) return fail(ErrorKind::invalid, fields.error());

  auto it = std::find_if(providers.begin(), providers.end(),
                         [&](const ProviderSettings& p) { return p.name == name; });
  std::vector<std::string> changes;
  if (it != providers.end() && create_only.value_or(false)) {
    return fail(ErrorKind::conflict,
                "Provider \"" + name + "\" exists already; change it with a save without \"create\".");
  }
  // For a new provider, type, name and base_url are checked for presence or form here; the shared
  // code below then validates their values and fills them in.
  if (it == providers.end()) {
    if (!type) {
      return fail(ErrorKind::not_found,
                  "Unknown provider \"" + name +
                      "\". To add a custom provider, send \"type\": " + quoted_choices(types) +
                      " "
                      "(any OpenAI-compatible server) together with a \"base_url\".");
    }
    if (!is_valid_provider_name(name)) {
      return fail(ErrorKind::invalid,
                  "Provider name \"" + name +
                      "\" is not allowed: use 1 to 64 letters, digits, '_', '-' or '.', and not \"auto\".");
    }
    // Anthropic's API has one public home.
    if (!base_url && type && *type == "anthropic") base_url = "https://api.anthropic.com/v1";
    if (!base_url) {
      return fail(ErrorKind::invalid,
                  "Field \"base_url\" is required for a new provider: an http or https URL.");
    }
    providers.push_back(ProviderSettings{name, "", "", "", enabled.value_or(true), false});
    // push_back may move the elements, which makes the old iterator invalid; the reference p is
    // taken after this for the same reason.
    it = std::prev(providers.end());
    changes.push_back("created");
  }
  ProviderSettings& p = *it;
  if (type) {
    if (!is_valid_type(*type)) {
      return fail(ErrorKind::invalid,
                  "Field \"type\" must be " + quoted_choices(types) + ", got \"" + *type + "\".");
    }
    // Sending a built-in's own type again is accepted, so a client may send back the full
    // settings.
    if (p.built_in && *type != p.type) {
      return fail(ErrorKind::invalid, "Provider \"" + name + "\" is built in with type \"" + p.type +
                                          "\"; its type cannot change.");
    }
    if (p.type != *type) changes.push_back("type=" + *type);
    p.type = *type;
  }
  if (enabled && *enabled != p.enabled) {
    p.enabled = *enabled;
    changes.push_back(std::string("enabled=") + (p.enabled ? "true" : "false"));
  }
  if (base_url) {
    // Comes before the URL check, which quotes the value in its error, so that a password is not
    // echoed.
    if (has_user_info(*base_url)) {
      return fail(ErrorKind::invalid,
                  "Field \"base_url\" must not hold a user name or password; put the key in \"api_key\".");
    }
    if (!is_base_url(*base_url)) {
      return fail(ErrorKind::invalid,
                  "Field \"base_url\" must be an http or https URL such as http://localhost:11434, got \"" +
                      *base_url + "\".");
    }
    auto normalized = normalize_base_url(*base_url);
    if (normalized != p.base_url) changes.push_back("base_url=" + normalized);
    p.base_url = normalized;
  }
  // An empty key keeps the stored one (the panel never sends it back);
  // null or clear_key removes it.
  if (fields.is_null("api_key") || clear_key.value_or(false)) {
    if (!p.api_key.empty()) changes.push_back("api_key cleared");
    p.api_key.clear();
  } else if (api_key && !api_key->empty()) {
    if (!is_valid_key(*api_key)) {
      return fail(
          ErrorKind::invalid,
          "Field \"api_key\" must be at most 4096 characters without line breaks or control characters.");
    }
    changes.push_back(p.api_key.empty() ? "api_key set" : "api_key replaced");
    p.api_key = *api_key;
  }
  // Remembered because the value can change without being asked for, through a new type or a
  // default. A setting that was cleared is not listed in the summary.
  const std::string responses_api_before = p.responses_api;
  if (auto problem = settle_responses_api(p, responses_api); !problem.empty()) {
    return fail(ErrorKind::invalid, problem);
  }
  if (p.responses_api != responses_api_before && !p.responses_api.empty()) {
    changes.push_back("responses_api=" + p.responses_api);
  }
  result.provider = p;
  for (const auto& c : changes) result.change_summary += (result.change_summary.empty() ? "" : ", ") + c;
  if (result.change_summary.empty()) result.change_summary = "no changes";
  return result;
}

// The built-ins as declared; settle_responses_api() has not been run on them.
const std::vector<ProviderSettings>& default_providers() { return built_ins(); }

Result<ProviderCatalog::Updated> ProviderStore::update(const std::string& name, const Json& body) {
  std::vector<std::function<void(const ProviderSettings&)>> listeners;
  Updated result;
  {
    std::lock_guard lock(mutex_);
    // A copy of the snapshot, since readers may still hold the published one. An error return
    // below discards the copy.
    auto providers = *providers_.load();
    auto applied = apply_provider_update(providers, types_, name, body);
    if (!applied) return Fail(applied.error());
    // Saved before it is published: when the write fails, memory and file both keep the old
    // settings.
    if (auto saved = save_locked(providers); !saved) {
      return Fail(ErrorKind::internal, "Could not save provider settings (" + saved.error().message +
                                           "); check that the data directory is writable.");
    }
    result = std::move(*applied);
    providers_.store(std::make_shared<const std::vector<ProviderSettings>>(std::move(providers)));
    // Copied under the lock and called after it. A listener may then call back into the store,
    // which would deadlock while mutex_ is held; one that it registers takes effect from the next
    // change.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(result.provider);
  return result;
}

Result<ProviderSettings> ProviderStore::remove(const std::string& name) {
  ProviderSettings removed;
  std::vector<std::function<void(const ProviderSettings&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    auto providers = *providers_.load();
    auto it = std::find_if(providers.begin(), providers.end(),
                           [&](const ProviderSettings& p) { return p.name == name; });
    if (it == providers.end()) {
      return Fail(ErrorKind::not_found, "Unknown provider \"" + name + "\"; GET /providers lists them.");
    }
    // A built-in that was erased would come back at the next load(), which starts from
    // built_ins().
    if (it->built_in) {
      return Fail(ErrorKind::conflict,
                  "Provider \"" + name + "\" is built in and cannot be deleted; disable it instead.");
    }
    // Copied before erase() makes the iterator invalid; the listeners and the caller need the
    // settings.
    removed = *it;
    providers.erase(it);
    if (auto saved = save_locked(providers); !saved) {
      return Fail(ErrorKind::internal, "Could not save provider settings (" + saved.error().message +
                                           "); check that the data directory is writable.");
    }
    providers_.store(std::make_shared<const std::vector<ProviderSettings>>(std::move(providers)));
    listeners = listeners_;
  }
  // The argument holds the settings as they were before the removal, and nothing in it says that
  // the provider is gone. The new list is already published at this point.
  for (const auto& listener : listeners) listener(removed);
  return removed;
}

}  // namespace qz::gateway
