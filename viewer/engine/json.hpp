#pragma once
// The engine's JSON writer and parser.
#include "engine/variant.hpp"

namespace godot {

class ZMB_ENGINE_API JSON {
public:
    // Writes a value as JSON text.
    // - indent: empty writes no whitespace at all; otherwise each nested
    //   element goes on a line of its own, indented by one copy per level.
    // - sort_keys: object keys in code-point order (keys that are not
    //   strings are written, and sorted, as their text form).
    // - FLOAT: at most 15 significant digits, or with full_precision the
    //   shortest text that reads back exactly; ".0" is appended when the text
    //   has no '.' and no exponent (3.0 is "3.0"); NaN and infinities are null.
    // - STRING: escapes '"', '\\', \b, \f, \n, \r, \t and \u00XX for the other
    //   characters below U+0020; everything else as UTF-8.
    // - Arrays and packed arrays are arrays; other types are written as their
    //   text form in a string.
    // Nesting deeper than 512 levels (a container that contains itself) is an
    // engine error and is written as null.
    static String stringify(const Variant& value, const String& indent = "", bool sort_keys = true,
                            bool full_precision = false);

    // Parses RFC 8259 JSON. Numbers come back as FLOAT, objects as
    // Dictionaries with STRING keys in text order (a repeated key: the later
    // value wins), \u escapes decoded with their surrogate pairs. Anything
    // else gives NIL: empty input, trailing text, a raw control character or
    // an unpaired surrogate in a string, a number beyond the double range,
    // and nesting deeper than 512 levels (so hostile text cannot exhaust the stack).
    static Variant parse_string(const String& text);

private:
    class Writer;  // reads values in place
    class Parser;  // builds containers in place
};

}  // namespace godot
