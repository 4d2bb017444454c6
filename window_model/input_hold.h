// User input held back while a port call pumps the window's messages: the pump runs the
// window's own work (deliveries, error boxes, ticks) so that a monitor blocked in a delivery can
// finish, but a key, click or close handled there would act in the middle of a tick, a reply or
// a button press. Pumps nest (a box opened inside a pump pumps again); input for the window that
// arrives while any of them runs is held, and posted again in the order it came when the
// outermost pump ends. Which events count as user input, and posting them again, is the
// toolkit's; `Input` is whatever the window keeps of one event.
#pragma once

#include <utility>
#include <vector>

namespace window_model {

template <typename Input>
class InputHoldQueue {
public:
    // A pump begins; true for the outermost one (the window starts watching its input).
    bool Begin() { return depth_++ == 0; }
    bool Holding() const { return depth_ > 0; }

    // Input for the window has arrived: kept (true) while a pump runs, else left to the window.
    bool Offer(Input&& input) {
        if (!Holding()) return false;
        held_.push_back(std::move(input));
        return true;
    }

    // A pump ends. When it was the outermost, the input held meanwhile, in the order it came,
    // for the window to post again; else nothing (the outer pump still holds).
    std::vector<Input> End() {
        if (depth_ == 0 || --depth_ > 0) return {};
        return std::exchange(held_, {});
    }

private:
    int depth_ = 0;
    std::vector<Input> held_;
};

}  // namespace window_model
