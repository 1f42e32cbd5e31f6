// Parsing JSON from outside (client bodies, upstream answers, config files)
// with its nesting bounded while the value is built: a deeply nested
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

// Builds the value while counting open arrays and objects, stopping at the
// first one past the limit: one pass over the text instead of a scan and
// then a parse.
template <typename J>
class BoundedDom {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedDom(J& root, std::size_t max_depth)
      : dom_(root, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return dom_.number_float(value, text); }
  bool string(string_t& value) { return dom_.string(value); }
  bool binary(binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return open() && dom_.start_object(size); }
  bool key(string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return open() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    syntax_error_ = true;
    return dom_.parse_error(position, token, error);
  }

  bool too_deep() const { return too_deep_; }
  bool failed() const { return too_deep_ || syntax_error_ || dom_.is_errored(); }

 private:
  bool open() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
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
  J value;
  detail::BoundedDom<J> builder(value, max_depth);
  const bool parsed = J::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (builder.too_deep()) return Fail(ErrorKind::invalid, json_too_deep_message(max_depth));
  if (!parsed || builder.failed()) return Fail(ErrorKind::invalid, "not valid JSON");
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
