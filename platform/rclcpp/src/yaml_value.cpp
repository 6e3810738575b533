/*
 * Turns YAML text into a ParameterValue: parse_yaml_value loads it with yaml-cpp and passes the
 * root node, with the same text, to yaml_node_to_parameter_value. Scalars go through typed_scalar,
 * which tries bool, then integer, then double, and falls back to string. Quoted scalars always
 * stay strings. A sequence must hold only scalars of one type and becomes a typed array. Maps,
 * nested sequences, mixed types, a missing value and unparsable YAML all raise YamlValueError. For
 * a null node, the source text at the node's byte position is read back to tell which null
 * spelling was written.
 */
#include "rclcpp/detail/yaml_value.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "yaml_node_value.hpp"

namespace rclcpp {
namespace detail {

namespace {

// Works byte by byte; each char is cast to unsigned char first because std::tolower on a negative
// value is undefined.
std::string lower(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Base 0 lets the prefix pick the radix: "0x1A" gives 26, "010" gives 8 and "12" gives 12.
// Overflow (ERANGE), no digits, or trailing text such as "1.5" or "12abc" makes it fail, so the
// caller tries other types.
bool whole_strtoll(const std::string& text, int64_t& value) {
  if (text.empty()) {
    return false;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on error, so a stale value from earlier would look like an overflow
  // here.
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 0);
  if (errno != 0 || end == begin || *end != '\0') {
    return false;
  }
  value = static_cast<int64_t>(parsed);
  return true;
}

// Only these exact spellings match. "+.inf" and "-.inf" carry a sign, and ".nan" has no signed
// form. Mixed spellings such as ".Nan" fall through.
bool special_double(const std::string& text, double& value) {
  static const char* const kNan[] = {".nan", ".NaN", ".NAN"};
  static const char* const kInf[] = {".inf", ".Inf", ".INF"};
  for (const char* form : kNan) {
    if (text == form) {
      value = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  for (const char* form : kInf) {
    const std::string f(form);
    if (text == f || text == "+" + f) {
      value = std::numeric_limits<double>::infinity();
      return true;
    }
    if (text == "-" + f) {
      value = -std::numeric_limits<double>::infinity();
      return true;
    }
  }
  return false;
}

// std::strtod also takes forms such as "1e3", "inf" and "nan", so these become doubles too.
// Overflow such as "1e400" sets ERANGE, and the text then stays a string.
bool whole_strtod(const std::string& text, double& value) {
  if (text.empty()) {
    return false;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(begin, &end);
  if (errno != 0 || end == begin || *end != '\0') {
    return false;
  }
  value = parsed;
  return true;
}

// Used to stop "nullx" or "Null_1" counting as a null spelling.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// yaml-cpp makes one null node of "~", "null", "Null", "NULL" and of a missing
// value; the text at the node's position tells which it was.
std::string null_source_text(const YAML::Node& node, const std::string& source_text) {
  // A position that is negative or past the end yields "", which typed_scalar rejects with "no
  // value".
  const int pos = node.Mark().pos;
  if (pos < 0 || static_cast<size_t>(pos) >= source_text.size()) {
    return "";
  }
  static const char* const kForms[] = {"~", "null", "Null", "NULL"};
  for (const char* form : kForms) {
    const std::string f(form);
    if (source_text.compare(static_cast<size_t>(pos), f.size(), f) == 0) {
      const size_t after = static_cast<size_t>(pos) + f.size();
      // "null," or "null" at the very end match; "nullable" does not, since 'a' is a word char.
      if (after >= source_text.size() || !is_word_char(source_text[after])) {
        return f;
      }
    }
  }
  return "";
}

// A written null keeps its spelling and is typed as unquoted text. "~" or "null" fails the bool,
// integer and double tests and becomes the string "~" or "null". Only an empty value throws.
ParameterValue scalar_node_value(const YAML::Node& node, const std::string& source_text) {
  if (node.IsNull()) {
    return typed_scalar(null_source_text(node, source_text), false);
  }
  // yaml-cpp tags quoted (and block) scalars "!"; plain ones "?" or their
  // explicit tag, which rcl ignores.
  return typed_scalar(node.Scalar(), node.Tag() == "!");
}

}  // namespace

// The order matters. Bools come first, so "on" or "Y" never stay strings. Integers come before
// doubles, so "0x10" is the integer 16. "1.5" fails strtoll at the '.' and then strtod gives 1.5.
// Anything else is kept as the string. A quoted "" is a valid empty string.
ParameterValue typed_scalar(const std::string& text, bool quoted) {
  if (quoted) {
    return ParameterValue(text);
  }
  if (text.empty()) {
    throw YamlValueError("no value");
  }
  // Case is folded only for the bool words, so "TRUE" and "Yes" match. The number tests read the
  // original text.
  const std::string folded = lower(text);
  if (folded == "y" || folded == "yes" || folded == "true" || folded == "on") {
    return ParameterValue(true);
  }
  if (folded == "n" || folded == "no" || folded == "false" || folded == "off") {
    return ParameterValue(false);
  }
  int64_t integer = 0;
  if (whole_strtoll(text, integer)) {
    return ParameterValue(integer);
  }
  double real = 0.0;
  if (special_double(text, real) || whole_strtod(text, real)) {
    return ParameterValue(real);
  }
  return ParameterValue(text);
}

ParameterValue yaml_node_to_parameter_value(const YAML::Node& node,
                                            const std::string& source_text) {
  if (node.IsMap()) {
    throw YamlValueError("a map is not a parameter value");
  }
  // Any non-sequence here is a scalar or null; maps were rejected just above.
  if (!node.IsSequence()) {
    return scalar_node_value(node, source_text);
  }
  if (node.size() == 0) {
    // rcl cannot type an empty sequence: the parameter gets no value.
    return ParameterValue();
  }
  // Elements are typed one by one, and the whole sequence is checked for a common type afterwards.
  std::vector<ParameterValue> elements;
  elements.reserve(node.size());
  for (const YAML::Node& element : node) {
    if (element.IsMap() || element.IsSequence()) {
      throw YamlValueError("sequences may hold only scalars, not nested sequences or maps");
    }
    try {
      elements.push_back(scalar_node_value(element, source_text));
    } catch (const YamlValueError& e) {
      // The failing element was not pushed, so size() + 1 is its 1-based number: an error on the
      // third element reads "element 3 of the sequence: ...".
      throw YamlValueError("element " + std::to_string(elements.size() + 1) +
                           " of the sequence: " + e.what());
    }
  }
  // front() is valid because empty sequences returned above. Types must match exactly, with no
  // promotion: [1, 2.5] throws because element 2 is a double and the first is an integer.
  const ParameterType type = elements.front().get_type();
  for (size_t i = 1; i < elements.size(); ++i) {
    if (elements[i].get_type() != type) {
      throw YamlValueError("Sequence should be of same type: element " + std::to_string(i + 1) +
                           " is " + to_string(elements[i].get_type()) + ", the first is " +
                           to_string(type));
    }
  }
  switch (type) {
    case PARAMETER_BOOL: {
      std::vector<bool> values;
      for (const auto& e : elements) {
        values.push_back(e.get<bool>());
      }
      return ParameterValue(std::move(values));
    }
    case PARAMETER_INTEGER: {
      std::vector<int64_t> values;
      for (const auto& e : elements) {
        values.push_back(e.get<int64_t>());
      }
      return ParameterValue(std::move(values));
    }
    case PARAMETER_DOUBLE: {
      std::vector<double> values;
      for (const auto& e : elements) {
        values.push_back(e.get<double>());
      }
      return ParameterValue(std::move(values));
    }
    // typed_scalar returns only bool, integer, double or string, so this branch gathers strings.
    default: {
      std::vector<std::string> values;
      for (const auto& e : elements) {
        values.push_back(e.get<std::string>());
      }
      return ParameterValue(std::move(values));
    }
  }
}

// The same text becomes source_text, so node marks index into it when null spellings are
// recovered.
ParameterValue parse_yaml_value(const std::string& yaml_text) {
  YAML::Node node;
  try {
    node = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    throw YamlValueError("not valid YAML: " + e.msg);
  }
  return yaml_node_to_parameter_value(node, yaml_text);
}

}  // namespace detail
}  // namespace rclcpp
