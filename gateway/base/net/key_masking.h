// Upstream answers echo what they were sent, keys included: whole, in
// another casing, cut into pieces or half-masked by the upstream itself.
// Every such trace is replaced before the text is cut, logged, shown or
// stored, so no leading piece of a key survives a later cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::gateway {

// The shortest run of a key's characters that counts as a trace of it.
inline constexpr std::size_t kKeyTraceLength = 8;

// text with every trace of key replaced by replacement:
//   - any run of kKeyTraceLength or more characters that appears in the key,
//     compared without regard to ASCII case;
//   - any word that shows pieces of the key around a mask ("sk-ab****wxyz",
//     "sk-ab...wxyz", bullets), compared the same way.
// Keys shorter than kKeyTraceLength are left alone: they would match
// ordinary words and are no secret worth it.
std::string mask_key_traces(std::string text, std::string_view key, std::string_view replacement);

// A set key as shown: bullets only, no piece of it; "" for none.
std::string mask_key(std::string_view key);

// text with every trace of key replaced by its mask: for upstream answers
// and errors before they are logged, shown or stored.
std::string without_key(std::string text, std::string_view key);

}  // namespace qz::gateway
