// Text for a terminal of a given width: how many columns a UTF-8 text takes, lines wrapped at
// word boundaries, and a live line put together from parts that are shortened or left out, in
// a fixed order, until the line fits (a live line must never wrap: it is redrawn in place).
#pragma once

#include <string>
#include <vector>

namespace cli {

// The columns `text` (UTF-8) takes on a terminal: two for an East Asian wide character, none
// for a combining mark, one for any other character (a byte that is not UTF-8 counts one).
int DisplayWidth(const std::string& text);

// `text` cut into lines of at most `columns` columns, at blanks, between two characters of
// which one is wide (Chinese text breaks anywhere, but a line never starts with a comma, a full
// stop or a closing bracket, nor ends with an opening one) or after a '/', never inside a word
// unless the word alone is wider than a line. Lines after the first start with `indent`. A line feed
// in `text` starts a new line. Empty lines are kept.
std::vector<std::string> WrapText(const std::string& text, int columns, const std::string& indent = "  ");

// One part of a live line: its forms, the fullest first; an empty form leaves the part out. The
// last form is as short as the part gets.
struct LinePart {
    std::vector<std::string> forms;
};

// The parts joined by two blanks, each in its first form; while the line is wider than
// `columns`, the next of `steps` (indexes into `parts`) moves that part to its next form. What
// stays is whole: when every step has been taken and the line is still too wide, words are
// left off at its end.
std::string FitParts(const std::vector<LinePart>& parts, const std::vector<int>& steps, int columns);

}  // namespace cli
