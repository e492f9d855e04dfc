#include "python.hpp"
#include <frameobject.h>

#include <cstring>

#include "config.hpp"
#include "python_compat.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "cold_refcounts.hpp"

namespace traceback {

namespace {

// One code object per line and function name, for the life of the process:
// entries of one line share their code object, so the cache is what the
// module must keep, not an optimisation. It stays sorted for the binary
// search and grows by cache_growth entries at a time.
struct Entry {
    int line;
    const char* function;
    PyCodeObject* code;
};

struct CodeCache {
    Entry* entries;
    int size;
    int capacity;
};

constexpr int cache_growth = 64;

CodeCache cache;

int compare(const Entry& entry, int line, const char* function) noexcept {
    if (entry.line != line) return entry.line < line ? -1 : 1;
    return std::strcmp(entry.function, function);
}

// The index of (line, function) in the sorted cache, or where it belongs.
int position(int line, const char* function, bool& found) noexcept {
    int low = 0, high = cache.size;
    while (low < high) {
        int middle = low + (high - low) / 2;
        int order = compare(cache.entries[middle], line, function);
        if (order == 0) {
            found = true;
            return middle;
        }
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    found = false;
    return low;
}

bool make_room() noexcept {
    if (cache.size < cache.capacity) return true;
    int capacity = cache.capacity + cache_growth;
    void* grown = PyMem_Realloc(cache.entries, sizeof(Entry) * static_cast<size_t>(capacity));
    if (!grown) return false;
    cache.entries = static_cast<Entry*>(grown);
    cache.capacity = capacity;
    return true;
}

// Keeps `code` in the cache when there is room; without room it serves
// this once, uncached.
void insert(int index, int line, const char* function, PyCodeObject* code) noexcept {
    if (!make_room()) return;
    std::memmove(cache.entries + index + 1, cache.entries + index,
                 sizeof(Entry) * static_cast<size_t>(cache.size - index));
    Py_INCREF(code);
    cache.entries[index] = Entry{line, function, code};
    ++cache.size;
}

// A new reference to the code object for (line, function), or null with
// the failure's exception set. Called with no exception pending.
PyCodeObject* code_for(int line, const char* function) noexcept {
    bool found;
    int index = position(line, function, found);
    if (found) {
        Py_INCREF(cache.entries[index].code);
        return cache.entries[index].code;
    }
    // The line comes from the code object's first line: a frame that has
    // run no instruction reports exactly that.
    PyCodeObject* code = PyCode_NewEmpty(config::source_file, function, line);
    if (code) insert(index, line, function, code);
    return code;
}

}  // namespace

void add(const char* function, int line) noexcept {
    // The pending exception is set aside while the entry is made: making a
    // frame looks __builtins__ up in the globals, a lookup that takes a
    // pending exception for its own failure and may run Python code.
    compat::SetAsideException pending;
    PyCodeObject* code = code_for(line, function);
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, state::globals, nullptr) : nullptr;
    Py_XDECREF(code);
    if (!frame) {
        pending.drop();
        return;
    }
    pending.put_back();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace traceback
