// ParamList: a statement with parameters bound from files, built by the console's "<%"/"<#"
// suffixes and sent by execute_params (execute.h). Every parameter is a private copy; the list
// owns them all.
#pragma once

#include <cstdint>

namespace vorn::client {

enum ParamKind : int32_t { PARAM_BINARY = 0, PARAM_TEXT = 1 };  // sent as BLOB (34) / CLOB (32)

constexpr int32_t MAX_PARAMS = 100;

struct ParamValue {
  int32_t length;  // >= 1: a zero-length value is stored as one NUL byte
  int32_t kind;    // ParamKind
  char* data;      // owned copy, with one extra NUL after the length bytes
};

struct ParamList {
  char* statement;                 // owned copy of the statement text
  int32_t param_count;             // highest number stored plus one
  ParamValue* params[MAX_PARAMS];  // slot n: parameter n, or null
};

// A new list with a copy of text and no parameters; null when text is null or memory is short.
ParamList* param_list_new(const char* text);

// Stores a copy of length bytes as parameter n and raises param_count to n + 1 when lower.
// A parameter already in slot n is replaced. Refused, storing nothing and returning false: n
// outside 0..99, a kind other than PARAM_BINARY/PARAM_TEXT, a negative length, bytes null with a
// length above 0, or no memory for the copy.
bool param_list_set(ParamList* list, int32_t n, const void* bytes, int64_t length, int32_t kind);

// Releases the text, every stored parameter and the list. Null is ignored.
void param_list_free(ParamList* list);

}  // namespace vorn::client
