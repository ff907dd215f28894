/*
 * Converts in both directions between JSON text and values, and flattens models into values.
 * Parsing sends the library's SAX events through a depth counter into its DOM builder; writing
 * scans the value for numbers JSON lacks and then dumps it. A model is first turned into an object
 * field by field and then takes the same writing path. Both paths turn a std::exception into an
 * absent result. The only state kept between calls is a per-thread parse counter, so no lock is
 * needed.
 */
#include "core/util/DHJsonUtil.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "core/util/DHObject.h"

namespace tavelin {

namespace {

// The library's own DOM builder behind a depth guard: it stops the parse as soon as a
// container opens deeper than the limit, so a deep document costs no more than its prefix.
class DepthLimitedSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  // The builder keeps a reference to root, which must outlive this object. The false turns off the
  // builder's own throwing on parse errors.
  DepthLimitedSax(Json& root, size_t maxDepth) : dom_(root, false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth test comes first and short-circuits: the builder never sees a container that is too
  // deep, and the false result makes the parser stop.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    // Undoes the count made by enter(), so siblings share a level: "[[],[]]" peaks at 2, not 3.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_ || dom_.is_errored(); }

 private:
  bool enter() {
    // Counts before comparing, so with a limit of 256 the 256th level passes and the 257th fails.
    if (++depth_ > maxDepth_) {
      failed_ = true;
      return false;
    }
    return true;
  }

  Dom dom_;
  size_t maxDepth_;
  size_t depth_ = 0;
  bool failed_ = false;
};

// True when some number inside `value` is NaN or infinite, which JSON cannot write. Walks with
// its own stack: values built in code may nest deeper than parsed ones.
bool holdsNonFinite(const Json& value) {
  // Holds pointers into the caller's value, which must not change during the walk.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return true;
    if (v->is_structured()) {
      for (const auto& element : *v) pending.push_back(&element);
    }
  }
  return false;
}

std::optional<std::string> dump(const Json& value, int indent) {
  // Checked up front because the library would write NaN or infinity as null instead of failing.
  if (holdsNonFinite(value)) return std::nullopt;
  try {
    return value.dump(indent);
  } catch (const std::exception&) {
    return std::nullopt;  // a string that is not valid UTF-8
  }
}

// Converting an out-of-range double to an integer is undefined, so the limits are tested first.
// The upper literal rounds to 2^63, the first value that does not fit, hence >=. NaN fails both
// comparisons and needs its own test. -2.9 gives -2, 1e19 the maximum.
int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Leading decimal integer of a text, after optional white space and sign; saturated.
int64_t leadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  // Takes one sign at most: in "--5" the second sign ends the number and the result is 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(s[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits 64 bits, a 6 does not.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || magnitude > kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    // The magnitude 2^63 is valid only as a negative number and cannot be negated after a cast, so
    // it is returned as the minimum directly.
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > kMaxPositive) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(magnitude);
}

}  // namespace

std::optional<std::string> DHJsonUtil::formatDictionaryToString(const Json& value) {
  return dump(value, -1);
}

std::optional<std::string> DHJsonUtil::formatDictionaryToPrettyString(const Json& value) {
  return dump(value, 2);
}

namespace {
thread_local uint64_t tParses = 0;
}  // namespace

uint64_t DHJsonUtil::parsesOnThisThread() { return tParses; }

std::optional<Json> DHJsonUtil::formatStringToDictionary(std::string_view text) {
  // Counted ahead of the checks, so rejected text counts too.
  ++tParses;
  // Only an object or an array may start the document; this also turns away bare scalars
  // before any parsing.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) {
    return std::nullopt;
  }
  try {
    Json root;
    DepthLimitedSax sax(root, kMaxDepth);
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    // On failure root may hold a partly built document, which is dropped here.
    if (!ok || sax.failed()) return std::nullopt;
    return root;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json DHJsonUtil::formatModelToDictionary(const DHObject& model) {
  Json map = Json::object();
  for (const DHField& field : model.fields()) {
    Json value = field.read(model);
    // Only null and the empty string are left out; 0, false and empty containers are kept.
    if (value.is_null()) continue;
    if (value.is_string() && value.get_ref<const std::string&>().empty()) continue;
    map[field.name] = std::move(value);
  }
  return map;
}

// A null pointer gives an empty object, so the string overloads write "{}" for it.
Json DHJsonUtil::formatModelToDictionary(const DHObject* model) {
  return model ? formatModelToDictionary(*model) : Json::object();
}

Json DHJsonUtil::formatModelToDictionary(const std::shared_ptr<const DHObject>& model) {
  return formatModelToDictionary(model.get());
}

std::optional<std::string> DHJsonUtil::formatModelToString(const DHObject& model) {
  return formatDictionaryToString(formatModelToDictionary(model));
}

std::optional<std::string> DHJsonUtil::formatModelToString(const DHObject* model) {
  return formatDictionaryToString(formatModelToDictionary(model));
}

std::optional<std::string> DHJsonUtil::formatModelToString(
    const std::shared_ptr<const DHObject>& model) {
  return formatDictionaryToString(formatModelToDictionary(model.get()));
}

std::optional<std::string> DHJsonUtil::stringValue(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  // Does not go through dump() above: invalid UTF-8 is replaced and NaN becomes the text null, so
  // a non-null value always has a text.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int64_t DHJsonUtil::integerValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    // The parser stores non-negative integers as unsigned, so a plain 7 arrives here. Values above
    // the signed maximum are clamped, as a cast would turn them negative.
    case Json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float:
      return saturate(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return leadingInteger(value.get_ref<const std::string&>());
    default:
      return 0;
  }
}

}  // namespace tavelin
