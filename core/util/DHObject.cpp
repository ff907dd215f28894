/*
 * Turns loosely typed JSON into model fields and back by walking the field table a model supplies
 * through fields(). Merging goes from the map's entries to the fields, through setValueForKey;
 * fillFromDictionary goes from the declared fields to the map and can read other keys or rebuild
 * array elements. Both end in a field's assign function, which for scalars calls assignScalar
 * here. What model and model-array fields cannot hold as models is kept in heldValues_ by the
 * table's functions.
 */
#include "core/util/DHObject.h"

#include <cmath>
#include <limits>

namespace tavelin {

namespace {

// A string that is a decimal number as a whole ("12", "-3", "4.5", with surrounding white
// space): its integer part, saturated at the 64-bit range. Absent for anything else.
std::optional<int64_t> decimalText(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digitsStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digitsStart) return std::nullopt;
  size_t integerEnd = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i != s.size()) return std::nullopt;
  // Only the sign and the integer digits are passed on, so "-4.5" goes in as "-4", cut toward
  // zero; ".5" was turned away above for having no leading digit.
  return DHJsonUtil::integerValue(Json(std::string(s.substr(0, integerEnd))));
}

// The value a number (or boolean, or decimal text) gives an integer field of type I.
template <class I>
std::optional<I> integerFor(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      // Keeps the low bits instead of saturating: 4294967297 put into an int32_t field gives 1.
      return static_cast<I>(value.get<int64_t>());  // narrowed to the field's width
    case Json::value_t::number_unsigned:
      return static_cast<I>(value.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isnan(d)) return std::nullopt;
      // Converting an out-of-range double to an integer is undefined, so both ends are clamped
      // before the cast. For int64_t the maximum rounds up to 2^63 as a double, which >= catches
      // and > would let through.
      if (d >= static_cast<double>(std::numeric_limits<I>::max())) {
        return std::numeric_limits<I>::max();
      }
      if (d <= static_cast<double>(std::numeric_limits<I>::min())) {
        return std::numeric_limits<I>::min();
      }
      return static_cast<I>(d);
    }
    case Json::value_t::boolean:
      return static_cast<I>(value.get<bool>() ? 1 : 0);
    case Json::value_t::string:
      if (auto v = decimalText(value.get_ref<const std::string&>())) return static_cast<I>(*v);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

namespace detail {

void assignScalar(bool& field, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      field = value.get<bool>();
      return;
    case Json::value_t::number_integer:
      field = value.get<int64_t>() != 0;
      return;
    case Json::value_t::number_unsigned:
      field = value.get<uint64_t>() != 0;
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // A fraction counts here, so the number 0.5 gives true, while the text "0.5" is cut to its
      // integer part 0 by decimalText and gives false.
      if (!std::isnan(d)) field = d != 0;
      return;
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (s == "true") {
        field = true;
      } else if (s == "false") {
        field = false;
      } else if (auto v = decimalText(s)) {
        field = *v != 0;
      }
      return;
    }
    default:
      return;
  }
}

void assignScalar(int32_t& field, const Json& value) {
  if (auto v = integerFor<int32_t>(value)) field = *v;
}

void assignScalar(int64_t& field, const Json& value) {
  if (auto v = integerFor<int64_t>(value)) field = *v;
}

Json modelForm(const DHObject* model) { return DHJsonUtil::formatModelToDictionary(model); }

}  // namespace detail

const DHFields& DHObject::fields() const {
  static const DHFields none;
  return none;
}

const DHField* DHObject::fieldNamed(std::string_view key) const {
  for (const DHField& field : fields()) {
    if (field.name == key) return &field;
  }
  return nullptr;
}

void DHObject::setValueForKey(std::string_view key, const Json& value) {
  if (const DHField* field = fieldNamed(key)) {
    field->assign(*this, value);
  } else {
    setValue(value, key);
  }
}

std::optional<Json> DHObject::valueForKey(std::string_view key) const {
  if (const DHField* field = fieldNamed(key)) return field->read(*this);
  return std::nullopt;
}

void DHObject::setValue(const Json&, std::string_view) {}

DHObject& DHObject::mergeWithDictionary(const Json& value) {
  if (!value.is_object()) return *this;
  // Follows the map's own key order, not declaration order. A null entry is assigned too, which
  // clears an object-typed field.
  for (const auto& [key, entry] : value.items()) setValueForKey(key, entry);
  return *this;
}

DHObject& DHObject::mergeWithDictionary(const DHObject* model) {
  if (!model) return *this;
  return mergeWithDictionary(DHJsonUtil::formatModelToDictionary(*model));
}

const Json* DHObject::heldValue(const std::string& field) const {
  auto it = heldValues_.find(field);
  return it == heldValues_.end() ? nullptr : &it->second;
}

void DHObject::setHeldValue(const std::string& field, std::optional<Json> value) {
  if (value) {
    heldValues_[field] = std::move(*value);
  } else {
    heldValues_.erase(field);
  }
}

std::string DHObject::description() const {
  Json map = DHJsonUtil::formatModelToDictionary(*this);
  // By default dump throws on invalid UTF-8; with replace, such bytes come out as U+FFFD, so a log
  // line does not fail on them.
  return map.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void DHObject::fillFromDictionary(DHObject& target, const Json& map,
                                  const DHContainerMap* container) {
  if (!map.is_object()) return;
  for (const DHField& field : target.fields()) {
    const DHContainerMap::mapped_type* entry = nullptr;
    if (container) {
      auto it = container->find(field.name);
      if (it != container->end()) entry = &it->second;
    }
    const std::string* key = &field.name;
    if (entry) {
      // A string entry redirects the lookup; a DHModelClass entry leaves the key as the field's
      // own name.
      if (const auto* other = std::get_if<std::string>(entry)) key = other;
    }
    auto found = map.find(*key);
    // A missing key keeps the field's current value, whereas a key present with null still reaches
    // assign.
    if (found == map.end()) continue;
    const Json& value = *found;
    // Model-array fields build their elements in their own assign, so this conversion is for
    // object-typed fields alone. With [{"x":1}, 5] the map is built into a model and written back
    // in key-value form, while 5 stays as it is.
    if (entry && value.is_array() && field.kind == DHFieldKind::Object) {
      if (const auto* type = std::get_if<DHModelClass>(entry); type && type->make) {
        Json converted = Json::array();
        for (const Json& element : value) {
          converted.push_back(element.is_object()
                                  ? DHJsonUtil::formatModelToDictionary(type->make(element).get())
                                  : element);
        }
        field.assign(target, converted);
        continue;
      }
    }
    field.assign(target, value);
  }
}

}  // namespace tavelin
