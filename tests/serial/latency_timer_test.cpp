// The USB latency timer check, on fake sysfs trees laid out as the kernel lays them out.
#include "latency_timer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FakeTree {
public:
    FakeTree() : root(fs::temp_directory_path() / ("brenvik-latency-" + std::to_string(getpid()))) {
        fs::remove_all(root);
        fs::create_directories(root / "sys/class/tty");
        fs::create_directories(root / "dev");
    }
    ~FakeTree() { fs::remove_all(root); }

    // class/tty/<name> -> devices/<deviceDir>/tty/<name>, whose `device` links to
    // devices/<deviceDir>. The timer goes into devices/<deviceDir> or, with `oneUp`, into its
    // parent directory.
    void AddTty(const std::string& name, const std::string& deviceDir, int latencyMs, bool oneUp = false) {
        const fs::path dev = root / "sys/devices" / deviceDir;
        const fs::path ttyDir = dev / "tty" / name;
        fs::create_directories(ttyDir);
        fs::create_directory_symlink(fs::relative(dev, ttyDir), ttyDir / "device");
        fs::create_directory_symlink(fs::relative(ttyDir, root / "sys/class/tty"), root / "sys/class/tty" / name);
        if (latencyMs >= 0) std::ofstream((oneUp ? dev.parent_path() : dev) / "latency_timer") << latencyMs << "\n";
        std::ofstream(root / "dev" / name).put('\0');
    }

    std::string Sysfs() const { return (root / "sys").string(); }
    std::string Dev(const std::string& name) const { return (root / "dev" / name).string(); }

    fs::path root;
};

TEST(LatencyTimer, NamesTheSlowTimerAndItsFixOnlyWhenAboveOneMillisecond) {
    FakeTree tree;
    tree.AddTty("ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", 16);
    tree.AddTty("ttyUSB1", "pci0000:00/usb1/1-2/1-2:1.0/ttyUSB1", 1);
    tree.AddTty("ttyUSB2", "pci0000:00/usb1/1-3/1-3:1.0/ttyUSB2", 8, /*oneUp=*/true);
    tree.AddTty("ttyACM0", "pci0000:00/usb1/1-4/1-4:1.0", -1);  // no latency timer at all
    fs::create_directories(tree.root / "dev/serial/by-id");
    fs::create_symlink(tree.root / "dev/ttyUSB0", tree.root / "dev/serial/by-id/usb-adapter-if00-port0");

    struct Case {
        std::string device;
        int expectedMs;  // -1: no timer
        bool noted;
    } cases[] = {
        {tree.Dev("ttyUSB0"), 16, true},
        {tree.Dev("ttyUSB1"), 1, false},
        {tree.Dev("ttyUSB2"), 8, true},
        {tree.Dev("ttyACM0"), -1, false},
        {(tree.root / "dev/serial/by-id/usb-adapter-if00-port0").string(), 16, true},
        {"/dev/pts/7", -1, false},  // a pseudo-terminal has no entry here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const auto timer = serial::ReadLatencyTimer(c.device, tree.Sysfs());
        ASSERT_EQ(timer.has_value(), c.expectedMs >= 0);
        if (timer) {
            EXPECT_EQ(timer->milliseconds, c.expectedMs);
        }
        const std::string note = serial::LatencyTimerNote(c.device, tree.Sysfs());
        EXPECT_EQ(!note.empty(), c.noted) << note;
        if (c.noted) {
            EXPECT_NE(note.find(std::to_string(c.expectedMs) + " ms"), std::string::npos) << note;
            // The fix names the very file to write 1 into, and the udev rule.
            EXPECT_NE(note.find("echo 1 > " + timer->file), std::string::npos) << note;
            EXPECT_TRUE(fs::exists(timer->file));
            EXPECT_NE(note.find("udev"), std::string::npos);
        }
    }
}

}  // namespace
