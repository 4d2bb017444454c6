// Text that came from outside (port names from the command line or the device directory, file
// paths, strings read from sysfs, a server's or the system's error texts) made safe to show:
// on a terminal an escape sequence could retitle the window, clear the screen or colour
// everything after it; in the log file a line break would split a record so that its second
// half looks like a record of its own; in JSON a byte that is not UTF-8 makes the line invalid.
//
// Readable text stays as it is, Chinese included. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace safe_text {

// For a terminal or the log file: valid UTF-8 printable text unchanged; ESC as \e, LF as \n,
// CR as \r, tab as \t, every other C0 control, DEL and the C1 controls (U+0080..U+009F) as
// the bytes that encode them (\x07, \x7f, \xc2\x9b); each byte that is not part of valid UTF-8
// (a stray continuation byte, an overlong form, a surrogate, a cut-off sequence) as \xNN.
// A backslash stays a backslash: the result is for reading, not for reading back. The result
// is valid UTF-8 without control characters, and Printable(Printable(x)) == Printable(x).
std::string Printable(std::string_view bytes);

// The same, but line feeds stay line feeds: for a message of the program's own that has
// several lines and may hold names from outside.
std::string PrintableLines(std::string_view bytes);

// A JSON string literal, quotes included, that is valid UTF-8 whatever the bytes: valid UTF-8
// text exactly (", \ and the controls escaped: \n \r \t \b \f, others and DEL and the C1
// controls as \u00XX); each byte that is not part of valid UTF-8 as the four characters \xNN
// (written "\\xNN" in the JSON text), as Printable shows it.
std::string JsonString(std::string_view bytes);

// The length of the valid UTF-8 sequence that starts at bytes[at] (1 to 4), or 0 when the
// byte there does not start one.
std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t at);

}  // namespace safe_text
