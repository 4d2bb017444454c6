// The station's operator: one command a line on standard input (typed on the terminal, a
// barcode scanner that types, or a script's pipe), each handed to the station's loop. Reading
// ends at the end of the input; the reader never holds up the station's end.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cli {

class OperatorInput {
public:
    // `onLine` runs on the reader's thread for each line, without its line end and without
    // blanks around it (empty lines are left out): post it to the owner's loop.
    explicit OperatorInput(std::function<void(const std::string&)> onLine);
    ~OperatorInput();
    OperatorInput(const OperatorInput&) = delete;
    OperatorInput& operator=(const OperatorInput&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// `text` without blanks, tabs and carriage returns at either end.
std::string TrimmedLine(const std::string& text);

}  // namespace cli
