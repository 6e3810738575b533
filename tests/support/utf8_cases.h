// Texts that are not valid UTF-8, or that readers may split into lines,
// with what each of the two rules makes of them. Shared by the tests of
// both rules so that they agree on every case.
#ifndef TESTS_SUPPORT_UTF8_CASES_H_
#define TESTS_SUPPORT_UTF8_CASES_H_

#include <string>
#include <vector>

namespace test_support {

struct Utf8Case {
  const char* name;
  std::string text;
  // Record and log lines (EscapeRecordText): every byte of an ill-formed
  // part, of the C1 controls and of the line breaks U+2028 and U+2029, as
  // "\xHH".
  std::string escaped;
  // Uploads (ReplaceInvalidUtf8): one U+FFFD per ill-formed part, the
  // longest start of a sequence that could still have been well-formed,
  // else one byte; line breaks stay.
  std::string replaced;
};

inline const std::vector<Utf8Case>& Utf8Cases() {
  static const std::vector<Utf8Case> cases = {
      {"empty", "", "", ""},
      {"U+2028 before a forged line", "lost\u20282026-12-13_21-50-03 fault_id : 9",
       "lost\\xE2\\x80\\xA82026-12-13_21-50-03 fault_id : 9",
       "lost\u20282026-12-13_21-50-03 fault_id : 9"},
      {"U+2029", "p\u2029q", "p\\xE2\\x80\\xA9q", "p\u2029q"},
      {"U+0085", "p\u0085q", "p\\xC2\\x85q", "p\u0085q"},
      {"C1 controls CSI, OSC, ST, IND, RI", "\u009B2J\u009D0;t\u009C\u0084\u008D",
       "\\xC2\\x9B2J\\xC2\\x9D0;t\\xC2\\x9C\\xC2\\x84\\xC2\\x8D",
       "\u009B2J\u009D0;t\u009C\u0084\u008D"},
      {"the first and last C1 control", "\u0080|\u009F", "\\xC2\\x80|\\xC2\\x9F", "\u0080|\u009F"},
      {"their neighbours", "~\u00A0\u2027\u202A", "~\u00A0\u2027\u202A", "~\u00A0\u2027\u202A"},
      {"other UTF-8 up to U+10FFFF", "\u00e9\u6e29\U0001F600\U0010FFFF\uFFFD",
       "\u00e9\u6e29\U0001F600\U0010FFFF\uFFFD", "\u00e9\u6e29\U0001F600\U0010FFFF\uFFFD"},
      {"Latin-1", "caf\xE9", "caf\\xE9", "caf\uFFFD"},
      {"stray continuation bytes", "\x80z\xBF", "\\x80z\\xBF", "\uFFFDz\uFFFD"},
      {"bytes never in UTF-8", "\xC0\xC1\xF5\xFF", "\\xC0\\xC1\\xF5\\xFF",
       "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong", "\xC0\xAF|\xE0\x80\xAF|\xF0\x80\x80\xAF",
       "\\xC0\\xAF|\\xE0\\x80\\xAF|\\xF0\\x80\\x80\\xAF",
       "\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80|\xED\xBF\xBF", "\\xED\\xA0\\x80|\\xED\\xBF\\xBF",
       "\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut short by the end", "z\xF0\x9F\x98", "z\\xF0\\x9F\\x98", "z\uFFFD"},
      {"cut short by ASCII", "\xE6\xB8x", "\\xE6\\xB8x", "\uFFFDx"},
      {"cut short by a new sequence", "\xF0\x9F\x98\u00e9", "\\xF0\\x9F\\x98\u00e9",
       "\uFFFD\u00e9"},
      {"cut short by a line break", "\xE2\n", "\\xE2\\n", "\uFFFD\n"},
  };
  return cases;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_UTF8_CASES_H_
