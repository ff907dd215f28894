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

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

class Inner : public DHModel<Inner> {
 public:
  Json roomName;
  Json feedId;
  static const DHFields& declaredFields() {
    static const DHFields fields =
        DHFieldTable<Inner>().field("roomName", &Inner::roomName).field("feedId", &Inner::feedId);
    return fields;
  }
};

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
  std::vector<std::string> undefinedKeys;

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
  EXPECT_EQ(s->name, 7);
  EXPECT_EQ(*DHJsonUtil::formatModelToString(*s),
            R"({"big":3,"flag":true,"frame":[0.0,0.0,0.0,0.0],"name":7,"small":5})");
}

}  // namespace
