// Fuzz target: a metadata line and its source name to the JSON document, in
// a result buffer of a size the input chooses (built once per flavour).
// Input: two bytes of buffer size, the source name, a NUL, the line.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "meta_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t capacity = 1 + ((static_cast<size_t>(data[0]) << 8 | data[1]) % 20000);
    std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    const size_t nul = rest.find('\0');
    const std::string source = nul == std::string::npos ? std::string() : rest.substr(0, nul);
    const std::string line = nul == std::string::npos ? rest : rest.substr(nul + 1);
    const char *line_text = line.c_str();  // stops at a further NUL, as callers' texts do

    std::unique_ptr<char[]> result(new char[capacity]);
    std::memset(result.get(), '#', capacity);
    const int r = json_serialize_n(source.c_str(), line_text, result.get(), capacity);
    if (r == 1) {
        const size_t len = strnlen(result.get(), capacity);
        if (len == capacity)
            __builtin_trap();  // unterminated
        json_error_t error;
        json_t *doc = json_loads(result.get(), 0, &error);
        if (!doc)
            __builtin_trap();  // a document that is not JSON
        json_decref(doc);
    } else if (r == 0) {
        if (result[0] != '\0')
            __builtin_trap();  // a refused document leaves the buffer empty
    } else if (r != -1) {
        __builtin_trap();
    }

    // Every item through the field readers too.
    meta_timestamp_t ts = META_TIMESTAMP_INITIAL;
    int32_t process_time = 0;
    parse_time(line_text, &ts, &process_time);
    OBJ obj;
    std::memset(&obj, 0, sizeof obj);
    parse_obj(line_text, &obj);
    if (strnlen(obj.META_OBJ_CLASS, sizeof obj.META_OBJ_CLASS) == sizeof obj.META_OBJ_CLASS)
        __builtin_trap();
    return 0;
}
