/*
 * Turns a message body into one line of text by walking the fields of its scheme::Table, printing
 * each integer field as a signed number and each text field escaped up to its NUL. Request tables
 * stop at their name. copyTerminated then hands such a line to a fixed C buffer and reports
 * whether it had to be cut.
 */
#include "dump.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/escape.h"

namespace qova::dump {
namespace {

// Sizes 1, 2 and 4 are read sign-extended, and every other size is read as 8 bytes, all in host
// byte order; memcpy copes with fields at unaligned offsets.
std::int64_t readInteger(const unsigned char* p, std::size_t size) {
    switch (size) {
        case 1:
            return static_cast<std::int8_t>(p[0]);
        case 2: {
            std::int16_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case 4: {
            std::int32_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        default: {
            std::int64_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
    }
}

// Up to the NUL or the end of the field.  A backslash is escaped too, so
// that the rendering reads back without doubt.
void appendText(const unsigned char* p, std::size_t size, std::string& out) {
    const auto* text = reinterpret_cast<const char*>(p);
    base::appendEscaped(out, std::string_view(text, strnlen(text, size)), "\\");
}

}  // namespace

bool renderBody(const scheme::Table& table, const void* body, std::size_t size, std::string& out) {
    out = table.name;
    if (table.isRequest()) return true;
    // The size is checked before any field is read, so every field must lie within body_size. A
    // table with body_size 0 accepts a null body.
    if (size < table.body_size || (table.body_size > 0 && body == nullptr)) return false;
    const auto* bytes = static_cast<const unsigned char*>(body);
    for (const scheme::Field& f : table.fields) {
        out += ' ';
        out += f.name;
        out += '=';
        const unsigned char* p = bytes + f.offset;
        if (f.kind == scheme::FieldKind::Integer)
            out += std::to_string(readInteger(p, f.size));
        else
            appendText(p, f.size, out);
    }
    return true;
}

bool copyTerminated(const std::string& text, char* buffer, std::size_t* size) {
    // With no room even for the NUL, nothing is written, and only an empty text counts as copied
    // whole.
    if (*size == 0) return text.empty();
    // Keeps one byte for the NUL: a 5-byte text into a 4-byte buffer copies 3 bytes, sets *size to
    // 3 and returns false.
    const std::size_t n = text.size() < *size ? text.size() : *size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    *size = n;
    return n == text.size();
}

}  // namespace qova::dump
