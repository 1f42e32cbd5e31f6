#include "http/router.h"

#include <map>
#include <set>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "base/net/percent_decoding.h"

namespace qz::gateway {

namespace {

// The segments of a path as views into it; most paths have a few.
using Segments = boost::container::small_vector<std::string_view, 8>;

Segments path_segments(std::string_view path) {
  Segments segments;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // "/routing/" is the same resource as "/routing".
  if (segments.size() > 1 && segments.back().empty()) segments.pop_back();
  return segments;
}

bool is_param(const std::string& segment) {
  return segment.size() > 1 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::vector<std::string> split_path(std::string_view path) {
  const auto views = path_segments(path);
  return {views.begin(), views.end()};
}

void Router::add(http::verb method, std::string pattern, Handler handler, RouteAccess access) {
  add_route(method, pattern, std::move(handler), nullptr, access);
}

void Router::add_stream(http::verb method, std::string pattern, StreamHandler handler, RouteAccess access) {
  add_route(method, pattern, nullptr, std::move(handler), access);
}

void Router::add_route(http::verb method, const std::string& pattern, Handler handler,
                       StreamHandler stream_handler, RouteAccess access) {
  Route route{method, split_path(pattern), std::move(handler), std::move(stream_handler), access};
  for (const auto& s : route.segments) {
    if (!(s.size() > 1 && s.front() == '{' && s.back() == '}')) ++route.literal_count;
  }
  routes_.push_back(std::move(route));
}

Router::Match Router::match(Request& request) const {
  const auto raw = path_segments(request.path);
  Match result;
  const Route* best = nullptr;
  std::map<std::string, std::string> best_params;
  // The methods of the routes whose pattern fits, for a 405; few.
  boost::container::small_vector<http::verb, 8> fitting;
  for (const auto& route : routes_) {
    if (route.segments.size() != raw.size()) continue;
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
        result.error = "The path segment \"" + std::string(raw[i]) +
                       "\" is not valid percent-encoded UTF-8; encode names with encodeURIComponent.";
        return result;
      }
      params[seg.substr(1, seg.size() - 2)] = std::move(*decoded);
    }
    fitting.push_back(route.method);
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
  if (!fitting.empty()) {
    result.kind = Match::Kind::method_not_allowed;
    // Listed by name, each once.
    std::set<std::string_view> allowed;
    for (const auto method : fitting) allowed.insert(static_cast<std::string_view>(http::to_string(method)));
    for (const auto m : allowed) {
      if (!result.allowed_methods.empty()) result.allowed_methods += ", ";
      result.allowed_methods += m;
    }
  }
  return result;
}

}  // namespace qz::gateway
