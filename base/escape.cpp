// escape.cpp -- see base/escape.h.
#include "base/escape.h"

namespace base {
namespace {

constexpr unsigned char kC1Lead = 0xC2;

bool isC1Trail(unsigned char byte) { return byte >= 0x80 && byte <= 0x9F; }

}  // namespace

void appendHexEscape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

void appendEscaped(std::string& out, std::string_view text, std::string_view alsoEscaped) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == kC1Lead && i + 1 < text.size() &&
            isC1Trail(static_cast<unsigned char>(text[i + 1]))) {
            appendHexEscape(out, byte);
            appendHexEscape(out, static_cast<unsigned char>(text[++i]));
        } else if (byte < 0x20 || byte == 0x7F ||
                   alsoEscaped.find(static_cast<char>(byte)) != std::string_view::npos) {
            appendHexEscape(out, byte);
        } else {
            out += static_cast<char>(byte);
        }
    }
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

}  // namespace base
