#include "bar_text.h"

#include <vector>

namespace window_model {

namespace {

const std::string PART_GAP = "  ";  // between the parts of BarText
const std::string SINGLE_GAP = " ";
const std::string REPEAT_WORD = "重复请求";

std::vector<std::string> SplitOn(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    return pieces;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

void AddWord(std::string& to, const std::string& word) {
    if (!to.empty()) to += " ";
    to += word;
}

std::string Join(const BarTextParts& p, const std::string& gap) {
    std::string phase = p.state;
    if (!p.rate.empty()) AddWord(phase, p.rate);
    if (!p.timeLeft.empty()) AddWord(phase, p.timeLeft);
    std::string text;
    for (const std::string* part : {&p.percent, &p.blocks, static_cast<const std::string*>(&phase), &p.repeat}) {
        if (part->empty()) continue;
        if (!text.empty()) text += gap;
        text += *part;
    }
    return text;
}

}  // namespace

BarTextParts SplitBarText(const std::string& text) {
    BarTextParts parts;
    if (text.empty()) return parts;
    const std::vector<std::string> pieces = SplitOn(text, PART_GAP);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        if (i == 0 && EndsWith(piece, "%")) {
            parts.percent = piece;
        } else if (StartsWith(piece, "(") && EndsWith(piece, ")")) {
            parts.blocks = piece;
        } else if (piece.find(REPEAT_WORD) != std::string::npos) {
            parts.repeat = piece;
        } else {
            // The phase: its state's words, then the rate and the time left while sending.
            for (const std::string& word : SplitOn(piece, " ")) {
                if (EndsWith(word, "KB/s"))
                    parts.rate = word;
                else if (StartsWith(word, "剩余"))
                    parts.timeLeft = word;
                else
                    AddWord(parts.state, word);
            }
        }
    }
    return parts;
}

std::string JoinBarText(const BarTextParts& parts) { return Join(parts, PART_GAP); }

std::string ShortRepeat(const std::string& repeat, int level) {
    const std::size_t at = repeat.find(REPEAT_WORD);
    if (at == std::string::npos || level <= 0) return repeat;
    const std::string what = repeat.substr(0, at);                 // "第16块"
    const std::string count = repeat.substr(at + REPEAT_WORD.size());  // "3次"
    std::string shorter;
    if (level == 1) shorter.append(what);
    shorter.append("重复").append(count);
    return shorter;
}

std::string FitBarText(const std::string& text, const std::function<bool(const std::string&)>& fits) {
    if (text.empty() || fits(text)) return text;
    BarTextParts parts = SplitBarText(text);
    const std::string fullRepeat = parts.repeat;
    bool singleBlanks = false;
    const std::function<void()> steps[] = {
        [&] { parts.repeat = ShortRepeat(fullRepeat, 1); },
        [&] { parts.rate.clear(); },
        [&] { parts.timeLeft.clear(); },
        [&] { singleBlanks = true; },
        [&] { parts.repeat = ShortRepeat(fullRepeat, 2); },
        [&] { parts.blocks.clear(); },
        [&] { parts.repeat.clear(); },
    };
    std::string shown = text;
    for (const auto& step : steps) {
        step();
        shown = Join(parts, singleBlanks ? SINGLE_GAP : PART_GAP);
        if (fits(shown)) return shown;
    }
    return shown;
}

}  // namespace window_model
