#include "http/router.h"

#include <set>

#include "http/percent_decoding.h"

namespace qz::gateway {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // "/routing/" is the same resource as "/routing".
  if (segments.size() > 1 && segments.back().empty()) segments.pop_back();
  return segments;
}

void Router::add(http::verb method, std::string pattern, Handler handler, RouteAccess access) {
  add_route(method, pattern, std::move(handler), nullptr, access);
}

void Router::add_stream(http::verb method, std::string pattern, StreamHandler handler, RouteAccess access) {
  add_route(method, pattern, nullptr, std::move(handler), access);
}

void Router::add_route(http::verb method, const std::string& pattern, Handler handler, StreamHandler stream_handler,
                       RouteAccess access) {
  Route route{method, split_path(pattern), std::move(handler), std::move(stream_handler), access};
  for (const auto& s : route.segments) {
    if (!(s.size() > 1 && s.front() == '{' && s.back() == '}')) ++route.literal_count;
  }
  routes_.push_back(std::move(route));
}

Router::Match Router::match(Request& request) const {
  const auto raw = split_path(request.path);
  Match result;
  const Route* best = nullptr;
  std::map<std::string, std::string> best_params;
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (route.segments.size() != raw.size()) continue;
    auto is_param = [](const std::string& seg) {
      return seg.size() > 1 && seg.front() == '{' && seg.back() == '}';
    };
    bool ok = true;
    for (std::size_t i = 0; i < raw.size() && ok; ++i) {
      ok = is_param(route.segments[i]) || route.segments[i] == raw[i];
    }
    if (!ok) continue;
    std::map<std::string, std::string> params;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const auto& seg = route.segments[i];
      if (!is_param(seg)) continue;
      auto decoded = percent_decode(raw[i]);
      if (!decoded) {
        result.kind = Match::Kind::bad_path;
        result.error = "The path segment \"" + raw[i] +
                       "\" is not valid percent-encoded UTF-8; encode names with encodeURIComponent.";
        return result;
      }
      params[seg.substr(1, seg.size() - 2)] = std::move(*decoded);
    }
    allowed.insert(std::string(http::to_string(route.method)));
    if (route.method != request.method) continue;
    if (!best || route.literal_count > best->literal_count) {
      best = &route;
      best_params = std::move(params);
    }
  }
  if (best) {
    result.kind = Match::Kind::found;
    result.handler = best->handler ? &best->handler : nullptr;
    result.stream_handler = best->stream_handler ? &best->stream_handler : nullptr;
    result.access = best->access;
    request.params = std::move(best_params);
    return result;
  }
  if (!allowed.empty()) {
    result.kind = Match::Kind::method_not_allowed;
    for (const auto& m : allowed) {
      if (!result.allowed_methods.empty()) result.allowed_methods += ", ";
      result.allowed_methods += m;
    }
  }
  return result;
}

}  // namespace qz::gateway
