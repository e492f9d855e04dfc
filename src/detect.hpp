// The methods of Detect: what binding, the code objects and the class
// namespace need to know of each, and the method table, all made from the
// rows of method_table.hpp.
#pragma once

#include "python.hpp"

#include "binding.hpp"
#include "method_table.hpp"
#include "names.hpp"

#pragma GCC visibility push(hidden)

namespace detect {

// In the order the class namespace receives them.
enum Id : unsigned char {
#define DETECT_METHOD_ID(id, name, def_line, params, variadic) id,
    DETECT_METHOD_TABLE(DETECT_METHOD_ID)
#undef DETECT_METHOD_ID
    count
};

// Small fields and no pointer: the table is constant data that the loader
// does not relocate.
struct Method {
    binding::Signature signature;
    unsigned char def_line;  // binding failures; the body is the line below
    names::Id qualname;
};

extern const Method methods[count];
extern PyMethodDef method_table[count + 1];

}  // namespace detect

#pragma GCC visibility pop
