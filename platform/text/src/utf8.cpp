/*
 * Decodes UTF-8 one unit at a time. The lead byte fixes the length and the first payload bits, and
 * a per-lead range for the second byte rejects overlongs, surrogates and code points above
 * U+10FFFF. ReplaceInvalidUtf8 walks the text with Utf8UnitAt and copies each well-formed unit.
 * Each ill-formed part becomes U+FFFD.
 */
#include "dc_text/utf8.h"

namespace dc_text {

Utf8Unit Utf8UnitAt(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true, lead};
  size_t need = 0;
  uint32_t code_point = 0;
  // The second byte's range excludes overlongs (E0, F0), surrogates (ED)
  // and code points past U+10FFFF (F4); later bytes are any continuation.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only encode values below U+0080, which are overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};  // a continuation byte, C0, C1 or F5..FF
  }
  // Each continuation adds six bits. For E2 82 AC: cp = 2, then (2 << 6) | 0x02 = 0x82, then (0x82
  // << 6) | 0x2C = 0x20AC.
  for (size_t length = 1; length < need; ++length) {
    // A sequence cut by the end counts only the bytes present: a trailing E2 82 gives length 2,
    // ill-formed.
    if (pos + length >= text.size()) return {length, false, 0};
    const unsigned char next = byte(pos + length);
    // The byte that breaks the sequence is not counted, so the next call reads it afresh.
    if (next < low || next > high) return {length, false, 0};
    code_point = (code_point << 6) | (next & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return {need, true, code_point};
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Utf8Unit unit = Utf8UnitAt(text, at);
    if (unit.well_formed) {
      out.append(text.substr(at, unit.length));
    } else {
      // The UTF-8 encoding of U+FFFD, written once for each ill-formed part, whatever its length.
      out += "\xEF\xBF\xBD";
    }
    at += unit.length;
  }
  return out;
}

}  // namespace dc_text
