// The driver's low-latency flag of a serial port: asked for at open, put back at close.
//
// The flag belongs to the device, not to the open file: left set, it outlives the program and
// changes how the port behaves for everything that opens it later. LowLatencyFlag remembers
// whether it changed the flag and restores only that bit.
#pragma once

namespace serial {

// Reads and writes the driver's flag word (TIOCGSERIAL / TIOCSSERIAL on Linux).
class DriverFlagAccess {
public:
    virtual ~DriverFlagAccess() = default;
    virtual bool Get(int& flags) = 0;
    virtual bool Set(int flags) = 0;
};

class LowLatencyFlag {
public:
    // Sets `bit` unless it is set already; a driver that does not know the flags is left as it
    // is.
    void Enable(DriverFlagAccess& driver, int bit) {
        changed_ = false;
        int flags = 0;
        if (!driver.Get(flags) || (flags & bit) != 0) return;
        if (driver.Set(flags | bit)) changed_ = true;
    }

    // Clears `bit` again if Enable set it; every other flag stays as it is now.
    void Restore(DriverFlagAccess& driver, int bit) {
        if (!changed_) return;
        changed_ = false;
        int flags = 0;
        if (driver.Get(flags)) driver.Set(flags & ~bit);
    }

    bool Changed() const { return changed_; }

private:
    bool changed_ = false;
};

}  // namespace serial
