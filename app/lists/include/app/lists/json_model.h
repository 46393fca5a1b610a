// The JSON model base: what the models rely on when they are filled from a dictionary. A value of
// the declared kind is taken; a number becomes text and a text that reads wholly as a number
// becomes a number; anything else leaves the field empty, so one odd value in an answer never
// costs the whole row. Required fields are the page models' business (models.h).
#pragma once

#include <optional>
#include <string>

#include "app/utils/object.h"

class JSONModel {
 public:
  virtual ~JSONModel() = default;

  // The member `key` of `dict` as text: a text as it is, an integer or a real as its decimal text.
  static std::optional<std::string> text(const apputils::Json& dict, const char* key);
  // As a number: a number as it is (true and false as 1 and 0), a text that reads wholly as a
  // finite number.
  static std::optional<double> number(const apputils::Json& dict, const char* key);
  // As a whole number, for the paging values: a number or a text without fraction within range.
  static std::optional<int64_t> integer(const apputils::Json& dict, const char* key);
  // A member that is an object.
  static const apputils::Json* object(const apputils::Json& dict, const char* key);
  // A member that is an array.
  static const apputils::Json* array(const apputils::Json& dict, const char* key);
};
