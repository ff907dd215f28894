// DHObject: the base of every model of the kit, and DHModel<T>, the base a model derives from.
//
// A model declares its fields once, in order, in a static table. Everything else (building
// from a key-value map, merging, the key-value form, the description) is generic code over that
// table. Unknown keys are ignored; values that do not fit a field leave it unchanged; nothing
// throws.
//
// Field kinds and the member types that hold them:
//   bool, int32_t, int64_t         scalars, plain members with their defaults
//   Json                           string, key-value map or array ("object-typed"): holds any
//                                  JSON value unchecked, JSON null meaning absent, so a field
//                                  meant for a string may hold the number 7 and is then
//                                  written as 7
//   std::shared_ptr<M>             a nested model M (absent = nullptr); a map assigned to it is
//                                  built into an M, other values leave it unchanged
//   std::optional<std::vector<std::shared_ptr<M>>>
//                                  an array of models M; map elements are built into Ms,
//                                  elements that are not maps are dropped
//   custom                         any other member (a rectangle): a pair of functions that
//                                  write it as JSON and read it back
//
// Declaring a model (header):
//
//   class Point : public tavelin::DHModel<Point> {
//    public:
//     tavelin::Json name;             // string, absent by default
//     int32_t x = 0;
//     int64_t y = 0;
//     bool visible = true;
//     std::shared_ptr<Point> next;    // nested model
//     static const tavelin::DHFields& declaredFields();
//   };
//
// and its table (source file), in declaration order:
//
//   const tavelin::DHFields& Point::declaredFields() {
//     static const tavelin::DHFields fields = tavelin::DHFieldTable<Point>()
//         .field("name", &Point::name)
//         .field("x", &Point::x)
//         .field("y", &Point::y)
//         .field("visible", &Point::visible)
//         .field("next", &Point::next);
//     return fields;
//   }
//
// Using it:
//   auto p = Point::initWithDictionary(Json{{"x", 3}, {"other", 1}});  // "other" ignored
//   p->mergeWithDictionary(Json{{"name", "a"}});
//   std::string text = p->description();          // {"name":"a","visible":true,"x":3,"y":0}
//
// Models derive directly from DHModel<T>; the field table of T lists T's fields only.
// A model object is used by one thread at a time; the static tables are safe from any thread.
// Models are shared by std::shared_ptr where the kit passes them on (settings are shared, not
// copied).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/DHJsonUtil.h"
#include "platform/Export.h"

namespace tavelin {

enum class DHFieldKind { Bool, Int32, Int64, Object, Model, ModelArray, Custom };

// One declared field: its name (also its JSON key), its kind and type-erased accessors. The
// accessors take the model the table belongs to.
struct DHKIT_EXPORT DHField {
  std::string name;
  DHFieldKind kind;
  // The field's value in key-value form: a scalar as a JSON boolean or number, an object-typed
  // field as held, a nested model as its key-value form; JSON null when absent.
  std::function<Json(const DHObject&)> read;
  // Assigns a value by the model rules (JSON null makes an object-typed field absent and
  // leaves a scalar unchanged; see DHObject::setValueForKey).
  std::function<void(DHObject&, const Json&)> assign;
};

using DHFields = std::vector<DHField>;

// The element type named by modelContainerPropertyGenericClass().
struct DHKIT_EXPORT DHModelClass {
  std::function<std::shared_ptr<DHObject>(const Json&)> make;
  template <class M>
  static DHModelClass of() {
    return {
        [](const Json& map) -> std::shared_ptr<DHObject> { return M::modelWithDictionary(map); }};
  }
};
// Field name -> the map key the field is read from (a string) or the model type of the
// elements of an array field.
using DHContainerMap = std::map<std::string, std::variant<std::string, DHModelClass>>;

namespace detail {
// The scalar assignment rules: a number (a boolean counts as 0 or 1) converted to the field's
// width, a string holding a decimal number likewise ("true"/"false" too for booleans); any
// other value leaves the field unchanged.
DHKIT_EXPORT void assignScalar(bool& field, const Json& value);
DHKIT_EXPORT void assignScalar(int32_t& field, const Json& value);
DHKIT_EXPORT void assignScalar(int64_t& field, const Json& value);
DHKIT_EXPORT Json modelForm(const DHObject* model);

template <class T>
struct IsSharedModel : std::false_type {};
template <class M>
struct IsSharedModel<std::shared_ptr<M>> : std::is_base_of<DHObject, M> {};
template <class T>
struct IsModelArray : std::false_type {};
template <class M>
struct IsModelArray<std::optional<std::vector<std::shared_ptr<M>>>> : std::is_base_of<DHObject, M> {
};
}  // namespace detail

class DHKIT_EXPORT DHObject {
 public:
  virtual ~DHObject() = default;

  // The fields this model's own type declares, in declaration order. DHObject has none.
  virtual const DHFields& fields() const;

  // Assigns every entry of a key-value map onto this model (a value that is not a map assigns
  // nothing). Returns this model.
  DHObject& mergeWithDictionary(const Json& value);
  // Assigns the key-value form of another model (so only its set, non-empty fields); an
  // absent model changes nothing. Returns this model.
  DHObject& mergeWithDictionary(const DHObject* model);
  DHObject& mergeWithDictionary(const std::shared_ptr<const DHObject>& model) {
    return mergeWithDictionary(model.get());
  }

  // Writes a field by name by the assignment rules; a name that is no field goes to
  // setValue(value, forUndefinedKey).
  void setValueForKey(std::string_view key, const Json& value);
  // Reads a field by name in key-value form (JSON null when absent); absent when no field has
  // that name.
  std::optional<Json> valueForKey(std::string_view key) const;
  // The declared field of that name, or nullptr.
  const DHField* fieldNamed(std::string_view key) const;

  // Called for a key that names no field. Ignores it.
  virtual void setValue(const Json& value, std::string_view forUndefinedKey);

  // The key-value form as compact JSON text, for log lines.
  virtual std::string description() const;

  // Assigns the fields of `target` from `map` in declaration order, as modelWithDictionary
  // does, honouring the container map when there is one.
  static void fillFromDictionary(DHObject& target, const Json& map,
                                 const DHContainerMap* container);

  // What a model or model-array field holds when it was given a value that is not a map (an
  // array with elements that are not maps): object-typed fields hold whatever they are given.
  // Absent (nullptr) while the field holds models only. Used by the field table.
  const Json* heldValue(const std::string& field) const;
  void setHeldValue(const std::string& field, std::optional<Json> value);

 private:
  std::map<std::string, Json, std::less<>> heldValues_;
};

// The base of a model type T: wires T's table into DHObject and gives T its class-level
// builders.
template <class T>
class DHKIT_EXPORT DHModel : public DHObject {
 public:
  const DHFields& fields() const override { return T::declaredFields(); }

  // A T with its defaults, then every entry of the map assigned (unknown keys ignored). An
  // absent map (null, or anything but an object) assigns nothing.
  static std::shared_ptr<T> initWithDictionary(const Json& map) {
    auto model = std::make_shared<T>();
    model->mergeWithDictionary(map);
    return model;
  }

  // The generic builder: a T with its defaults, then each declared field, in order, read from
  // the map (nested maps built into nested models). A type may offer
  //   static tavelin::DHContainerMap modelContainerPropertyGenericClass();
  // to read a field from another key or to build the map elements of an array field into
  // models (an object-typed field then holds their key-value forms).
  static std::shared_ptr<T> modelWithDictionary(const Json& map) {
    auto model = std::make_shared<T>();
    if constexpr (requires { T::modelContainerPropertyGenericClass(); }) {
      const DHContainerMap container = T::modelContainerPropertyGenericClass();
      fillFromDictionary(*model, map, &container);
    } else {
      fillFromDictionary(*model, map, nullptr);
    }
    return model;
  }
};

// Builds the field table of model type T, one call per field in declaration order. The member
// type selects the kind (see the top of this file).
template <class T>
class DHKIT_EXPORT DHFieldTable {
 public:
  template <class V>
  DHFieldTable& field(std::string name, V T::*member) {
    if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int32_t> ||
                  std::is_same_v<V, int64_t>) {
      constexpr DHFieldKind kind = std::is_same_v<V, bool>      ? DHFieldKind::Bool
                                   : std::is_same_v<V, int32_t> ? DHFieldKind::Int32
                                                                : DHFieldKind::Int64;
      fields_.push_back(
          DHField{std::move(name), kind,
                  [member](const DHObject& o) { return Json(static_cast<const T&>(o).*member); },
                  [member](DHObject& o, const Json& v) {
                    detail::assignScalar(static_cast<T&>(o).*member, v);
                  }});
    } else if constexpr (std::is_same_v<V, Json>) {
      fields_.push_back(
          DHField{std::move(name), DHFieldKind::Object,
                  [member](const DHObject& o) { return static_cast<const T&>(o).*member; },
                  [member](DHObject& o, const Json& v) { static_cast<T&>(o).*member = v; }});
    } else if constexpr (detail::IsSharedModel<V>::value) {
      using M = typename V::element_type;
      fields_.push_back(DHField{name, DHFieldKind::Model,
                                [member, name](const DHObject& o) {
                                  const auto& m = static_cast<const T&>(o).*member;
                                  if (m) return detail::modelForm(m.get());
                                  const Json* held = o.heldValue(name);
                                  return held ? *held : Json();
                                },
                                [member, name](DHObject& o, const Json& v) {
                                  auto& m = static_cast<T&>(o).*member;
                                  if (v.is_object()) {
                                    m = M::modelWithDictionary(v);
                                    o.setHeldValue(name, std::nullopt);
                                  } else {
                                    m.reset();
                                    o.setHeldValue(
                                        name, v.is_null() ? std::nullopt : std::optional<Json>(v));
                                  }
                                }});
    } else if constexpr (detail::IsModelArray<V>::value) {
      using M = typename V::value_type::value_type::element_type;
      fields_.push_back(DHField{
          name, DHFieldKind::ModelArray,
          [member, name](const DHObject& o) {
            const auto& list = static_cast<const T&>(o).*member;
            if (!list) {
              const Json* held = o.heldValue(name);
              return held ? *held : Json();
            }
            Json out = Json::array();
            for (const auto& m : *list) out.push_back(detail::modelForm(m.get()));
            return out;
          },
          [member, name](DHObject& o, const Json& v) {
            auto& list = static_cast<T&>(o).*member;
            bool onlyMaps = v.is_array();
            for (const auto& e : v) onlyMaps = onlyMaps && e.is_object();
            if (onlyMaps) {
              std::vector<std::shared_ptr<M>> built;
              for (const auto& e : v) built.push_back(M::modelWithDictionary(e));
              list = std::move(built);
              o.setHeldValue(name, std::nullopt);
              return;
            }
            list.reset();
            if (v.is_null()) {
              o.setHeldValue(name, std::nullopt);
            } else if (v.is_array()) {
              // Maps become models (in key-value form); the rest stays.
              Json mixed = Json::array();
              for (const auto& e : v) {
                mixed.push_back(e.is_object() ? detail::modelForm(M::modelWithDictionary(e).get())
                                              : e);
              }
              o.setHeldValue(name, std::move(mixed));
            } else {
              o.setHeldValue(name, v);
            }
          }});
    } else {
      static_assert(sizeof(V) == 0, "unsupported field type: use field(name, write, read)");
    }
    return *this;
  }

  // A field of any other type: `write` gives its JSON form (null when absent), `read` assigns
  // a JSON value to it (called with JSON null too).
  DHFieldTable& field(std::string name, std::function<Json(const T&)> write,
                      std::function<void(T&, const Json&)> read) {
    fields_.push_back(DHField{
        std::move(name), DHFieldKind::Custom,
        [write = std::move(write)](const DHObject& o) { return write(static_cast<const T&>(o)); },
        [read = std::move(read)](DHObject& o, const Json& v) { read(static_cast<T&>(o), v); }});
    return *this;
  }

  operator DHFields() const { return fields_; }

 private:
  DHFields fields_;
};

}  // namespace tavelin
