/*
 * Blank tests in which an absent value, JSON null and "" are blank, while a number, list or object
 * is not, even an empty one.
 */
#include "app/utils/common.h"

namespace Common {

bool isBlank(const apputils::Object& object) {
  if (!object || object->is_null()) return true;
  return object->is_string() && object->get_ref<const std::string&>().empty();
}

bool isBlank(const std::optional<std::string>& text) { return !text || text->empty(); }

bool isBlank(const std::string& text) { return text.empty(); }

bool isBlank(const char* text) { return !text || !*text; }

bool isTrimedBlank(const apputils::Object& object) {
  if (isBlank(object)) return true;
  // isBlank has already answered for the absent value, so the dereference is valid.
  if (!object->is_string()) return false;
  return object->get_ref<const std::string&>().find_first_not_of(" \t\n\r\v\f") ==
         std::string::npos;
}

}  // namespace Common
