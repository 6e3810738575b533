#ifndef DC_TEXT_UTF8_H_
#define DC_TEXT_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dc_text {

// What starts at one position of a text read as UTF-8 (RFC 3629).
struct Utf8Unit {
  // Bytes taken: the whole sequence when it is well-formed; otherwise the
  // ill-formed part, which is the longest start of a sequence that could
  // still have been well-formed, at least one byte. So a sequence cut
  // short by the end of the text or by a byte that cannot follow is one
  // ill-formed part, and the byte that stopped it starts the next unit.
  size_t length;
  bool well_formed;
  uint32_t code_point;  // only when well_formed
};

// The unit at pos (pos < text.size()). Overlong forms, surrogates
// (U+D800..U+DFFF), code points above U+10FFFF, stray continuation bytes
// and truncated sequences are ill-formed.
Utf8Unit Utf8UnitAt(std::string_view text, size_t pos);

// The text with each ill-formed part replaced by U+FFFD; a well-formed
// text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace dc_text

#endif  // DC_TEXT_UTF8_H_
