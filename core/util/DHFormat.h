// Type-safe printf-style formatting for log lines, so a line in the code reads like the line
// it writes: "%@" renders any value's description, "%d", "%ld", "%lld", "%zd", "%u", "%lu",
// "%zu", "%x", "%f" (with optional flags, width and precision), "%s" and "%%". Widths and
// precisions above kMaxFieldWidth count as kMaxFieldWidth; a floating-point value given to an
// integer conversion is saturated (NaN gives 0).
//
// Descriptions ("%@"): strings as they are, booleans as 1 or 0, numbers as decimal text, JSON
// values as their compact text (a JSON string as its contents), objects with a description()
// member through it, pointers and optionals through what they point at or "(null)".
// A conversion with no argument left renders as nothing; surplus arguments are ignored.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/Export.h"

namespace tavelin {

struct DHKIT_EXPORT FormatArg {
  enum class Kind { Int, UInt, Double, Text } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;
  // A Text argument that refers to the caller's own characters instead of holding a copy in
  // `text`; only for arguments that outlive the formatting (format() and the logger).
  std::string_view borrowed = {};
  bool isBorrowed = false;

  std::string_view textView() const { return isBorrowed ? borrowed : std::string_view(text); }
};

inline constexpr int kMaxFieldWidth = 100;

DHKIT_EXPORT std::string formatArgs(std::string_view format, std::span<const FormatArg> args);
// The same, appended to `out` (which keeps what it held).
DHKIT_EXPORT void formatArgsInto(std::string& out, std::string_view format,
                                 std::span<const FormatArg> args);
// What formatArgs adds to the format's own length at most for text arguments and about for
// the others: enough to reserve once.
DHKIT_EXPORT size_t formattedSizeHint(std::string_view format, std::span<const FormatArg> args);

template <typename T>
concept HasDescription = requires(const T& t) {
  { t.description() } -> std::convertible_to<std::string>;
};

template <typename T>
std::string describe(const T& value);

namespace detail {

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// `d` as an integer of type I: saturated at I's limits, NaN as 0 (a plain conversion of a value
// out of range is undefined behaviour).
template <typename I>
I saturatingCast(double d) {
  if (!(d == d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // The largest 64-bit values are not doubles: compare with 2^64 (or 2^63), which is one.
  if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(d);
}

template <typename T>
FormatArg toArg(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return FormatArg{FormatArg::Kind::Int, value ? 1 : 0, value ? 1u : 0u, value ? 1.0 : 0.0, {}};
  } else if constexpr (std::is_enum_v<D>) {
    auto v = static_cast<int64_t>(value);
    return FormatArg{FormatArg::Kind::Int, v, static_cast<uint64_t>(v), static_cast<double>(v), {}};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return FormatArg{FormatArg::Kind::Int,
                     static_cast<int64_t>(value),
                     static_cast<uint64_t>(value),
                     static_cast<double>(value),
                     {}};
  } else if constexpr (std::is_integral_v<D>) {
    return FormatArg{FormatArg::Kind::UInt,
                     static_cast<int64_t>(value),
                     static_cast<uint64_t>(value),
                     static_cast<double>(value),
                     {}};
  } else if constexpr (std::is_floating_point_v<D>) {
    const double d = static_cast<double>(value);
    return FormatArg{
        FormatArg::Kind::Double, saturatingCast<int64_t>(d), saturatingCast<uint64_t>(d), d, {}};
  } else {
    return FormatArg{FormatArg::Kind::Text, 0, 0, 0, describe(value)};
  }
}

// The argument for formatting while `value` is alive: text that is already there (a string, a
// string view, a C string, a JSON string) is referred to, not copied; anything else is
// described as toArg does.
template <typename T>
FormatArg viewArg(const T& value) {
  using D = std::remove_cvref_t<T>;
  auto borrow = [](std::string_view text) {
    FormatArg arg{FormatArg::Kind::Text, 0, 0, 0, {}};
    arg.borrowed = text;
    arg.isBorrowed = true;
    return arg;
  };
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return borrow(value);
  } else if constexpr (std::is_array_v<D> && std::is_convertible_v<const D&, std::string_view>) {
    return borrow(std::string_view(value));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return value ? borrow(std::string_view(value)) : toArg(value);
  } else if constexpr (std::is_same_v<D, nlohmann::json>) {
    return value.is_string() ? borrow(value.template get_ref<const std::string&>()) : toArg(value);
  } else if constexpr (IsOptional<D>::value) {
    return value ? viewArg(*value) : toArg(value);
  } else {
    return toArg(value);
  }
}

}  // namespace detail

template <typename T>
std::string describe(const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    // Before the text case: nullptr converts to std::string_view, which would read through it.
    return "(null)";
  } else if constexpr (std::is_array_v<D> || (std::is_convertible_v<const D&, std::string_view> &&
                                              !std::is_pointer_v<D>)) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return value ? std::string(value) : std::string("(null)");
  } else if constexpr (std::is_same_v<D, nlohmann::json>) {
    if (value.is_string()) return value.template get<std::string>();
    if (value.is_null()) return "(null)";
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (HasDescription<D>) {
    return value.description();
  } else if constexpr (detail::IsSmartPtr<D>::value || std::is_pointer_v<D>) {
    return value ? describe(*value) : std::string("(null)");
  } else if constexpr (detail::IsOptional<D>::value) {
    return value ? describe(*value) : std::string("(null)");
  } else if constexpr (std::is_arithmetic_v<D> || std::is_enum_v<D>) {
    FormatArg arg = detail::toArg(value);
    FormatArg args[] = {arg};
    return formatArgs(
        std::is_floating_point_v<D> ? "%g" : (arg.kind == FormatArg::Kind::UInt ? "%u" : "%d"),
        args);
  } else {
    static_assert(sizeof(D) == 0, "describe(): no description for this type");
  }
}

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatArgs(fmt, {});
  } else {
    const FormatArg list[] = {detail::viewArg(args)...};
    return formatArgs(fmt, list);
  }
}

}  // namespace tavelin
