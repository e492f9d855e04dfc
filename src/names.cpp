#include "names.hpp"

namespace names {

PyObject* table[count];

namespace {

struct Text {
    const char* text;
    bool interned;
};

constexpr Text texts[count] = {
#define DETECT_NAME_TEXT(id, text, interned) {text, interned},
    DETECT_NAME_TABLE(DETECT_NAME_TEXT)
#undef DETECT_NAME_TEXT
};

PyObject* make(const Text& t) noexcept {
    PyObject* name = t.interned ? PyUnicode_InternFromString(t.text) : PyUnicode_FromString(t.text);
    // The hash is computed now so that no later lookup has to.
    if (name && PyObject_Hash(name) == -1) Py_CLEAR(name);
    return name;
}

}  // namespace

bool build() noexcept {
    for (int id = 0; id < count; ++id) {
        if (table[id]) continue;
        table[id] = make(texts[id]);
        if (!table[id]) return false;
    }
    return true;
}

}  // namespace names
