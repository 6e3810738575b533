#ifndef DC_TEXT_TEXT_ESCAPE_H_
#define DC_TEXT_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

namespace dc_text {

// Appends text made safe for one line, so every reader sees one record or
// log line as one line and the output stays valid UTF-8: backslash becomes
// "\\", LF "\n", CR "\r", and every byte of the following "\xHH"
// (upper-case hex): the other bytes below 0x20, 0x7F, the C1 controls
// U+0080 to U+009F (U+0085 among them), the line breaks U+2028 and U+2029,
// and each ill-formed part of the UTF-8 (see
// Utf8UnitAt: a sequence cut short has each of its bytes escaped, and the
// byte that cut it is read afresh). Other UTF-8 stays as it is. Record
// lines and every console line that echoes outside text use this rule.
void AppendEscaped(std::string& out, std::string_view text);

// The same, as a string of its own (for log and error lines).
std::string EscapeRecordText(std::string_view text);

}  // namespace dc_text

#endif  // DC_TEXT_TEXT_ESCAPE_H_
