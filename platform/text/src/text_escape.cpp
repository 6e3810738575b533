/*
 * Makes text safe for one line. AppendEscaped handles each ASCII byte itself and hands every byte
 * from 0x80 up to Utf8UnitAt, which says how many bytes form the next unit and whether they are
 * well-formed. Those units are copied or hex-escaped whole. EscapeRecordText runs the same loop
 * into a fresh string.
 */
#include "dc_text/text_escape.h"

#include "dc_text/utf8.h"

namespace dc_text {

namespace {

// Each byte becomes four chars, e.g. ESC (0x1B) becomes "\x1B".
void AppendHex(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const char hex[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    out.append(hex, sizeof hex);
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      if (b == '\\') {
        out += "\\\\";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        AppendHex(out, text.substr(at, 1));
      } else {
        out += text[at];
      }
      ++at;
      continue;
    }
    // unit.length is at least 1, so the loop always moves forward. An ill-formed part is escaped
    // as a whole, and the byte that cut it starts the next pass.
    const Utf8Unit unit = Utf8UnitAt(text, at);
    // Terminals act on C1 controls (CSI, OSC, ...) as on ESC sequences, and
    // readers that split on Unicode line breaks would see a second line.
    const bool control =
        unit.well_formed && ((unit.code_point >= 0x80 && unit.code_point <= 0x9F) ||
                             unit.code_point == 0x2028 || unit.code_point == 0x2029);
    if (unit.well_formed && !control) {
      out.append(text.substr(at, unit.length));
    } else {
      AppendHex(out, text.substr(at, unit.length));
    }
    at += unit.length;
  }
}

std::string EscapeRecordText(std::string_view text) {
  std::string out;
  // The output is never shorter than the input, so this saves the early regrowths.
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace dc_text
