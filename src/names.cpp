#include <cstring>

#include "names.hpp"
#include "cold_refcounts.hpp"

namespace names {

PyObject* table[count];

namespace {

// Every text in table order, each ending in its NUL, in one string: no
// pointer per name to relocate at load time.
constexpr char texts[] =
#define DETECT_NAME(id, text, interned) text "\0"
    DETECT_EVERY_NAME
#undef DETECT_NAME
    ;

constexpr bool interned[count] = {
#define DETECT_NAME(id, text, interned) interned,
    DETECT_EVERY_NAME
#undef DETECT_NAME
};

PyObject* make(const char* text, bool intern) noexcept {
    PyObject* name = intern ? PyUnicode_InternFromString(text) : PyUnicode_FromString(text);
    // The hash is computed now so that no later lookup has to.
    if (name && PyObject_Hash(name) == -1) Py_CLEAR(name);
    return name;
}

}  // namespace

bool build() noexcept {
    const char* text = texts;
    for (int id = 0; id < count; text += std::strlen(text) + 1, ++id) {
        if (table[id]) continue;
        table[id] = make(text, interned[id]);
        if (!table[id]) return false;
    }
    return true;
}

}  // namespace names
