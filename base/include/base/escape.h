// escape.h -- showing text that came from elsewhere without obeying it.
//
// A peer's text (a reply's message, a rendered message, a router's reason)
// may hold bytes that a terminal or a log reader takes as commands: a line
// end that forges a second line, an escape sequence that sets a window title
// or moves the cursor.  Before such text is shown, each of these bytes is
// written as \xHH, a backslash, 'x' and two upper-case hex digits:
//   - every byte below 0x20 (line ends and ESC included) and DEL (0x7F);
//   - the C1 controls U+0080 to U+009F in UTF-8, the pairs C2 80 to C2 9F
//     (U+009B acts as CSI on some terminals): both bytes of the pair.
// Every other byte passes unchanged, other UTF-8 text included.  A backslash
// is not escaped, so a \xHH in the result may be the peer's own text;
// callers that need the rendering to be reversible name it in `alsoEscaped`.
#ifndef BASE_ESCAPE_H
#define BASE_ESCAPE_H

#include <string>
#include <string_view>

namespace base {

// Appends `byte` to `out` as \xHH.
void appendHexEscape(std::string& out, unsigned char byte);

// Appends `text` to `out` with the control bytes above, and each byte listed
// in `alsoEscaped`, written as \xHH.
void appendEscaped(std::string& out, std::string_view text, std::string_view alsoEscaped = {});

// `text` with its control bytes written as \xHH.
std::string escapeControls(std::string_view text);

}  // namespace base

#endif  // BASE_ESCAPE_H
