// Models over declared field tables: building, merging, the key-value form.
#include <gtest/gtest.h>

#include "core/signalling/ClientConfig.h"
#include "core/util/DHJsonUtil.h"
#include "core/util/DHObject.h"

namespace {

using tavelin::DHFields;
using tavelin::DHFieldTable;
using tavelin::DHJsonUtil;
using tavelin::DHModel;
using tavelin::Json;

// Has no field table of its own, which is why Sample describes it with a getter and a setter.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Its fields are Json, so they can hold any type a server sends, and a null one counts as absent.
// It does not override the hook for unknown keys, so it also shows the default handling.
class Inner : public DHModel<Inner> {
 public:
  Json roomName;
  Json feedId;
  static const DHFields& declaredFields() {
    // A local static is built once, on the first call, and then shared by all instances, so the
    // table must not depend on a particular object.
    static const DHFields fields =
        DHFieldTable<Inner>().field("roomName", &Inner::roomName).field("feedId", &Inner::feedId);
    return fields;
  }
};

// Mixes JSON, scalar, nested, list and custom fields in one model. The scalar defaults true, 5 and
// 3 are all non-zero, so a test can tell a field that was left alone from one that was set to
// zero.
class Sample : public DHModel<Sample> {
 public:
  Json name;
  Json other;
  bool flag = true;
  int32_t small = 5;
  int64_t big = 3;
  Json info;  // key-value map
  std::shared_ptr<Inner> inner;
  std::optional<std::vector<std::shared_ptr<Inner>>> list;
  Rect frame;
  // Not in the field table, so it never shows up in the key-value form.
  std::vector<std::string> undefinedKeys;

  // Called for keys without a declared field. It notes the key and drops the value.
  void setValue(const Json&, std::string_view key) override { undefinedKeys.emplace_back(key); }

  static const DHFields& declaredFields() {
    static const DHFields fields =
        DHFieldTable<Sample>()
            .field("name", &Sample::name)
            .field("other", &Sample::other)
            .field("flag", &Sample::flag)
            .field("small", &Sample::small)
            .field("big", &Sample::big)
            .field("info", &Sample::info)
            .field("inner", &Sample::inner)
            .field("list", &Sample::list)
            .field(
                "frame",
                [](const Sample& s) {
                  return Json{s.frame.x, s.frame.y, s.frame.width, s.frame.height};
                },
                [](Sample& s, const Json& v) {
                  // Anything but an array of four leaves the frame as it is. The four elements
                  // must be numbers, because get<double>() throws on other types.
                  if (v.is_array() && v.size() == 4) {
                    s.frame = {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(),
                               v[3].get<double>()};
                  }
                });
    return fields;
  }
};

TEST(ModelTest, FieldsListInDeclarationOrder) {
  Sample s;
  std::vector<std::string> names;
  for (const auto& f : s.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "other", "flag", "small", "big", "info",
                                             "inner", "list", "frame"}));
  // The base class declares no fields, so its list is empty.
  EXPECT_TRUE(tavelin::DHObject().fields().empty());
}

TEST(ModelTest, InitIgnoresUnknownKeysThroughTheHook) {
  auto s = Sample::initWithDictionary(Json{{"name", "n"}, {"nope", 1}});
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->undefinedKeys, std::vector<std::string>{"nope"});
  EXPECT_EQ(s->small, 5);
}

TEST(ModelTest, StringFieldHoldsANumberAndWritesIt) {
  auto s = Sample::initWithDictionary(Json{{"name", 7}});
  // The field keeps the JSON type it was given, so 7 is written back without quotes.
  EXPECT_EQ(s->name, 7);
  // Keys come out in alphabetical order, not in declaration order, because nlohmann::json sorts
  // them. The four absent fields are missing, while the frame is written even with its default
  // zeros.
  EXPECT_EQ(*DHJsonUtil::formatModelToString(*s),
            R"({"big":3,"flag":true,"frame":[0.0,0.0,0.0,0.0],"name":7,"small":5})");
}

TEST(ModelTest, KeyValueFormSkipsAbsentAndEmptyStringsOnly) {
  Sample s;
  // Empty text is treated like an absent field, but false and 0 are real values and have to be
  // written.
  s.name = "";
  s.flag = false;
  s.small = 0;
  s.info = Json{{"empty", ""}, {"none", nullptr}};
  Json map = DHJsonUtil::formatModelToDictionary(s);
  EXPECT_FALSE(map.contains("name"));
  EXPECT_FALSE(map.contains("other"));
  EXPECT_FALSE(map.contains("inner"));
  EXPECT_FALSE(map.contains("list"));
  EXPECT_EQ(map["flag"], false);
  EXPECT_EQ(map["small"], 0);
  EXPECT_EQ(map["info"], (Json{{"empty", ""}, {"none", nullptr}}));  // kept inside maps
  EXPECT_EQ(DHJsonUtil::formatModelToDictionary(nullptr), Json::object());
  // The typed null pointer selects the overload for models. A missing model counts as one without
  // fields.
  EXPECT_EQ(DHJsonUtil::formatModelToString(std::shared_ptr<const Sample>()), "{}");
}

TEST(ModelTest, NestedModelsAreNestedObjects) {
  // Inner has no field "x", so that entry is dropped, and the empty feedId is later left out when
  // the model is written. The 5 keeps the list from becoming a vector of models.
  auto s = Sample::initWithDictionary(Json{
      {"inner", {{"roomName", "r"}, {"feedId", ""}, {"x", 1}}},
      {"list", {{{"roomName", "a"}}, 5, {{"feedId", "2"}}}},
  });
  ASSERT_TRUE(s->inner);
  EXPECT_EQ(s->inner->roomName, "r");
  // A list with an element that is no map holds what it was given (its maps as models).
  EXPECT_FALSE(s->list);
  // The typed list is empty here, yet writing the model still gives back its three elements.
  Json map = DHJsonUtil::formatModelToDictionary(s);
  EXPECT_EQ(map["inner"], (Json{{"roomName", "r"}}));
  EXPECT_EQ(map["list"], (Json{{{"roomName", "a"}}, 5, {{"feedId", "2"}}}));
  // This list holds nothing but maps, so it replaces the kept value and the typed vector is filled
  // again.
  s->mergeWithDictionary(Json{{"list", {{{"feedId", "3"}}}}});
  ASSERT_TRUE(s->list);
  ASSERT_EQ(s->list->size(), 1u);
  EXPECT_EQ((*s->list)[0]->feedId, "3");
  EXPECT_EQ(DHJsonUtil::formatModelToDictionary(s)["list"], (Json{{{"feedId", "3"}}}));
  EXPECT_EQ(DHJsonUtil::getObjectInternal(*s->inner), (Json{{"roomName", "r"}}));
}

TEST(ModelTest, NullMakesObjectFieldsAbsentAndLeavesScalars) {
  auto s = Sample::initWithDictionary(Json{{"name", "n"}, {"inner", Json::object()}});
  ASSERT_TRUE(s->inner);
  // JSON and model fields have an absent state that null can select. A bool or an integer has
  // none, so it keeps its current value.
  s->mergeWithDictionary(
      Json{{"name", nullptr}, {"inner", nullptr}, {"flag", nullptr}, {"small", nullptr}});
  EXPECT_TRUE(s->name.is_null());
  EXPECT_FALSE(s->inner);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->small, 5);
}

TEST(ModelTest, NestedModelFieldsHoldWhateverTheyAreGiven) {
  auto s = Sample::initWithDictionary(Json{{"inner", {{"roomName", "r"}}}});
  s->mergeWithDictionary(Json{{"inner", "text"}, {"list", 3}});
  // After a value of the wrong type the typed members look absent. What was given shows just
  // through the key-value form and valueForKey, so code that reads the member alone cannot tell
  // the two states apart.
  EXPECT_FALSE(s->inner);
  EXPECT_FALSE(s->list);
  Json map = DHJsonUtil::formatModelToDictionary(s);
  EXPECT_EQ(map["inner"], "text");
  EXPECT_EQ(map["list"], 3);
  EXPECT_EQ(s->valueForKey("inner"), Json("text"));
  // A map makes it a model again; null makes it absent.
  s->mergeWithDictionary(Json{{"inner", {{"feedId", "9"}}}, {"list", nullptr}});
  ASSERT_TRUE(s->inner);
  EXPECT_EQ(DHJsonUtil::formatModelToDictionary(s)["inner"], (Json{{"feedId", "9"}}));
  EXPECT_FALSE(DHJsonUtil::formatModelToDictionary(s).contains("list"));
}

// What one JSON value should leave in a bool, a 32-bit and a 64-bit field.
struct ScalarCase {
  Json value;
  bool flag;
  int32_t small;
  int64_t big;
};

TEST(ModelTest, ScalarAssignment) {
  // Defaults are flag true, small 5, big 3; a value that does not convert leaves them.
  const ScalarCase cases[] = {
      {Json(0), false, 0, 0},
      {Json(2), true, 2, 2},
      {Json(true), true, 1, 1},
      {Json(false), false, 0, 0},
      {Json(4294967295u), true, -1, 4294967295},
      {Json(-4294967297LL), true, -1, -4294967297},
      {Json(7.9), true, 7, 7},
      {Json(0.25), true, 0, 0},
      {Json(1e30), true, INT32_MAX, INT64_MAX},
      {Json("12"), true, 12, 12},
      {Json(" -4.5 "), true, -4, -4},
      {Json("0"), false, 0, 0},
      {Json("false"), false, 5, 3},
      {Json("true"), true, 5, 3},
      {Json("12abc"), true, 5, 3},
      {Json(""), true, 5, 3},
      {Json::array({1}), true, 5, 3},
      {Json::object(), true, 5, 3},
  };
  for (const ScalarCase& c : cases) {
    auto s =
        Sample::initWithDictionary(Json{{"flag", c.value}, {"small", c.value}, {"big", c.value}});
    EXPECT_EQ(s->flag, c.flag) << c.value;
    EXPECT_EQ(s->small, c.small) << c.value;
    EXPECT_EQ(s->big, c.big) << c.value;
  }
}

TEST(ModelTest, MergingAModelOverridesOnlyItsSetFields) {
  auto target = Inner::initWithDictionary(Json{{"roomName", "old"}, {"feedId", "9"}});
  // feedId stays null in the source, so the merge must not wipe the target's "9".
  Inner source;
  source.roomName = "new";
  target->mergeWithDictionary(&source);
  EXPECT_EQ(target->roomName, "new");
  EXPECT_EQ(target->feedId, "9");
  // The cast picks the overload for objects, since a bare nullptr converts to Json as well. A null
  // model, JSON null and an array all leave the target unchanged.
  target->mergeWithDictionary(static_cast<const tavelin::DHObject*>(nullptr));
  target->mergeWithDictionary(Json());
  target->mergeWithDictionary(Json::array({1}));
  EXPECT_EQ(target->description(), R"({"feedId":"9","roomName":"new"})");
}

TEST(ModelTest, ReadAndWriteByName) {
  Sample s;
  s.setValueForKey("small", 9);
  // Writing by name sends an undeclared key to the same hook as building from a map does.
  s.setValueForKey("nope", 1);
  EXPECT_EQ(s.small, 9);
  EXPECT_EQ(s.undefinedKeys, std::vector<std::string>{"nope"});
  EXPECT_EQ(s.valueForKey("small"), Json(9));
  // A declared field that is absent reads as JSON null, while an undeclared name gives no value at
  // all. Callers can thus tell the two apart.
  EXPECT_EQ(s.valueForKey("name"), Json());
  EXPECT_EQ(s.valueForKey("nope"), std::nullopt);
  ASSERT_NE(s.fieldNamed("inner"), nullptr);
  EXPECT_EQ(s.fieldNamed("inner")->kind, tavelin::DHFieldKind::Model);
}

TEST(ModelTest, CustomFieldRoundTrips) {
  auto s = Sample::initWithDictionary(Json{{"frame", {1.0, 2.0, 3.0, 4.0}}});
  EXPECT_EQ(s->frame.width, 3.0);
  // The getter's array of four is exactly what the setter accepts, so the written form can build
  // an equal frame.
  auto copy = Sample::initWithDictionary(DHJsonUtil::formatModelToDictionary(s));
  EXPECT_EQ(copy->frame.height, 4.0);
}

TEST(ModelTest, DescriptionIsCompactJsonAndNeverThrows) {
  Inner in;
  in.roomName = "\xff";  // not UTF-8: replaced in the description
  EXPECT_EQ(in.description(), "{\"roomName\":\"\xEF\xBF\xBD\"}");
  // The description is meant for reading and replaces the bad byte, while the JSON writer gives no
  // value for the same model.
  EXPECT_EQ(DHJsonUtil::formatModelToString(in), std::nullopt);
}

// The generic builder, with a container hook.
class Holder : public DHModel<Holder> {
 public:
  std::shared_ptr<Inner> inner;
  Json map;
  Json items;
  Json renamed;
  std::vector<std::string> undefinedKeys;
  void setValue(const Json&, std::string_view key) override { undefinedKeys.emplace_back(key); }
  // A class in this map turns the elements of an array into models of that class. A string names
  // the key to read instead, so `renamed` takes its value from "other".
  static tavelin::DHContainerMap modelContainerPropertyGenericClass() {
    return {{"items", tavelin::DHModelClass::of<Inner>()}, {"renamed", std::string("other")}};
  }
  static const DHFields& declaredFields() {
    static const DHFields fields = DHFieldTable<Holder>()
                                       .field("inner", &Holder::inner)
                                       .field("map", &Holder::map)
                                       .field("items", &Holder::items)
                                       .field("renamed", &Holder::renamed);
    return fields;
  }
};

TEST(ModelTest, ModelWithDictionary) {
  // `map` has no class in the hook, so it stays a plain map although it has a roomName. In "items"
  // the map becomes an Inner and loses "junk", while "plain" is kept as it is.
  auto h = Holder::modelWithDictionary(Json{
      {"inner", {{"roomName", "r"}}},
      {"map", {{"roomName", "stays a map"}, {"z", 1}}},
      {"items", {{{"roomName", "a"}, {"junk", 1}}, "plain"}},
      {"renamed", "ignored"},
      {"other", "taken"},
      {"unknown", 1},
  });
  ASSERT_TRUE(h->inner);
  EXPECT_EQ(h->inner->roomName, "r");
  EXPECT_EQ(h->map, (Json{{"roomName", "stays a map"}, {"z", 1}}));
  EXPECT_EQ(h->items, (Json{{{"roomName", "a"}}, "plain"}));
  // The key "renamed" is in the input too, but the mapping to "other" wins.
  EXPECT_EQ(h->renamed, "taken");
  // This builder passes over unknown keys silently, whereas initWithDictionary reports them to the
  // hook.
  EXPECT_TRUE(h->undefinedKeys.empty());
  // Input that is no map still gives a model, with its fields at their defaults, and not a null
  // pointer.
  EXPECT_FALSE(Holder::modelWithDictionary(Json("x"))->inner);
  // Without the hook, the same map goes straight into the fields.
  EXPECT_EQ(Holder::initWithDictionary(Json{{"renamed", "r"}})->renamed, "r");
  // Sample has no container hook. The class of a nested model is known from its declared field
  // type.
  EXPECT_EQ(Sample::modelWithDictionary(Json{{"inner", {{"feedId", "1"}}}})->inner->feedId, "1");
}

}  // namespace
