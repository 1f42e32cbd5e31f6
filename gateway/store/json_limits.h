// Parsing JSON from outside (client bodies, upstream answers, config files)
// with its nesting bounded before any value is built: a deeply nested
// document would otherwise be copied, dumped and destroyed recursively and
// overflow the stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qz::gateway {

// Deeper documents are refused; no request or upstream answer needs more.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The message of a refusal for depth, shown in 400 answers and logs.
std::string json_too_deep_message(std::size_t max_depth = kMaxJsonDepth);

namespace detail {

// Counts open arrays and objects and stops the scan at the first one past
// the limit; builds nothing.
template <typename J>
class DepthCheck : public nlohmann::json_sax<J> {
 public:
  using Base = nlohmann::json_sax<J>;
  explicit DepthCheck(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(typename Base::number_integer_t) override { return true; }
  bool number_unsigned(typename Base::number_unsigned_t) override { return true; }
  bool number_float(typename Base::number_float_t, const typename Base::string_t&) override { return true; }
  bool string(typename Base::string_t&) override { return true; }
  bool binary(typename Base::binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(typename Base::string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntax_error_ = true;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool syntax_error() const { return syntax_error_; }

 private:
  bool open() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  bool syntax_error_ = false;
};

}  // namespace detail

// The value of text, or ErrorKind::invalid: "too deep" (json_too_deep_message)
// or "not JSON". J is nlohmann::json or nlohmann::ordered_json.
template <typename J>
Result<J> parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  detail::DepthCheck<J> check(max_depth);
  const bool scanned = J::sax_parse(text, &check, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (check.too_deep()) return Fail(ErrorKind::invalid, json_too_deep_message(max_depth));
  if (!scanned || check.syntax_error()) return Fail(ErrorKind::invalid, "not valid JSON");
  J value = J::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(ErrorKind::invalid, "not valid JSON");
  return value;
}

// The same for code that only needs "a value or nothing": a discarded
// value (is_discarded()) when the text is not JSON or nested too deep.
template <typename J>
J parse_json_or_discarded(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  auto parsed = parse_json_bounded<J>(text, max_depth);
  if (!parsed) return J(nlohmann::json::value_t::discarded);
  return std::move(*parsed);
}

}  // namespace qz::gateway
