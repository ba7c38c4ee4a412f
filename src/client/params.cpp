// ParamList (params.h): private copies of the statement and of every parameter, released as one.
#include <cstdlib>
#include <cstring>

#include "client/params.h"

namespace vorn::client {

ParamList* param_list_new(const char* text) {
  if (text == nullptr) return nullptr;
  auto* list = static_cast<ParamList*>(std::calloc(1, sizeof(ParamList)));
  if (list == nullptr) return nullptr;
  size_t n = std::strlen(text);
  list->statement = static_cast<char*>(std::malloc(n + 1));
  if (list->statement == nullptr) {
    std::free(list);
    return nullptr;
  }
  std::memcpy(list->statement, text, n + 1);
  return list;
}

namespace {

void free_value(ParamValue* v) {
  if (v == nullptr) return;
  std::free(v->data);
  std::free(v);
}

}  // namespace

bool param_list_set(ParamList* list, int32_t n, const void* bytes, int64_t length, int32_t kind) {
  if (list == nullptr || n < 0 || n >= MAX_PARAMS) return false;
  if (kind != PARAM_BINARY && kind != PARAM_TEXT) return false;
  // The wire carries an int32 length; one more byte is kept for the NUL.
  if (length < 0 || length > INT32_MAX - 1 || (length > 0 && bytes == nullptr)) return false;
  auto* v = static_cast<ParamValue*>(std::malloc(sizeof(ParamValue)));
  if (v == nullptr) return false;
  // An empty file still has to be sent as a value: it becomes one NUL byte.
  size_t stored = length == 0 ? 1 : static_cast<size_t>(length);
  v->data = static_cast<char*>(std::malloc(stored + 1));
  if (v->data == nullptr) {
    std::free(v);
    return false;
  }
  if (length == 0)
    v->data[0] = '\0';
  else
    std::memcpy(v->data, bytes, stored);
  v->data[stored] = '\0';
  v->length = static_cast<int32_t>(stored);
  v->kind = kind;
  free_value(list->params[n]);
  list->params[n] = v;
  if (list->param_count < n + 1) list->param_count = n + 1;
  return true;
}

void param_list_free(ParamList* list) {
  if (list == nullptr) return;
  for (ParamValue* v : list->params) free_value(v);
  std::free(list->statement);
  std::free(list);
}

}  // namespace vorn::client
