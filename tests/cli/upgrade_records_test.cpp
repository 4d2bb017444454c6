// What a board's record says of its port, its image and its end, without a device: a fake
// sysfs tree for the port, results for the end.
#include "upgrade_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_sysfs.h"

namespace {

namespace fs = std::filesystem;

// A port named by its stable name and through a link of the user's: the USB identity of the
// tty it leads to, the interface's USB path among it; a path that leads nowhere: none.
TEST(RecordPort, ALocalPortByAnyNameHasTheIdentityOfItsTty) {
    fakesys::FakeSysfs sys;
    sys.addTty("ttyUSB3", "usb1/1-2/1-2.4/1-2.4:1.0/ttyUSB3", "usb-serial/drivers/ftdi_sio");
    sys.addUsbDevice("usb1/1-2/1-2.4", "0403", "6015", "FTDI", "FT231X USB UART", "DN04ABCD");
    const fs::path dev = sys.root / "dev";
    fs::create_directories(dev / "serial/by-id");
    std::ofstream(dev / "ttyUSB3").put('\0');  // the device node stands in as a file
    const std::string byId = (dev / "serial/by-id/usb-FTDI_FT231X_USB_UART_DN04ABCD-if00-port0").string();
    fs::create_symlink("../../ttyUSB3", byId);
    fs::create_symlink(dev / "ttyUSB3", sys.root / "jig-left");

    for (const std::string& port : {(dev / "ttyUSB3").string(), byId, (sys.root / "jig-left").string()}) {
        SCOPED_TRACE(port);
        records::Record r;
        cli::DescribeRecordPort(r, port, "", "", sys.root.string(), dev.string());
        EXPECT_EQ(r.port, port);  // as given
        EXPECT_EQ(r.usbId, "0403:6015");
        EXPECT_EQ(r.manufacturer, "FTDI");
        EXPECT_EQ(r.product, "FT231X USB UART");
        EXPECT_EQ(r.serialNumber, "DN04ABCD");
        EXPECT_EQ(r.byId, byId);
        EXPECT_EQ(r.usbPath, "1-2.4:1.0");
        EXPECT_EQ(r.networkHost, "");
    }
    records::Record none;
    cli::DescribeRecordPort(none, (dev / "ttyUSB9").string(), "", "", sys.root.string(), dev.string());
    EXPECT_EQ(none.usbId, "");
    EXPECT_EQ(none.usbPath, "");
}

// A network port: its host from the address; an announced board: its service and host as
// announced.
TEST(RecordPort, ANetworkPortHasItsHostAndAnAnnouncedOneItsService) {
    records::Record named;
    cli::DescribeRecordPort(named, "rfc2217://bench1.local:4001");
    EXPECT_EQ(named.networkHost, "bench1.local");
    EXPECT_EQ(named.networkService, "");
    EXPECT_EQ(named.usbId, "");
    records::Record announced;
    cli::DescribeRecordPort(announced, "rfc2217://10.77.0.3:4001", "bench1-a", "bench1.local");
    EXPECT_EQ(announced.port, "rfc2217://10.77.0.3:4001");
    EXPECT_EQ(announced.networkService, "bench1-a");
    EXPECT_EQ(announced.networkHost, "bench1.local");
}

TEST(RecordRun, TheImageByItsFileNameSizeBlocksAndHash) {
    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    const records::Record r = cli::RunRecord(cli::FRONT_END_STATION, "/srv/images/v2/fc.selk", abc, 1);
    EXPECT_EQ(r.imageName, "fc.selk");
    EXPECT_EQ(r.imageSize, 3u);
    EXPECT_EQ(r.imageBlocks, 1u);
    EXPECT_EQ(r.imageSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(r.frontEnd, "station");
    EXPECT_FALSE(r.machine.empty());
    EXPECT_FALSE(r.frontEndVersion.empty());
    EXPECT_EQ(cli::RunRecord(cli::FRONT_END_FLASHER, "fc.selk", abc, 1).imageName, "fc.selk");
}

// The end: the outcome's code as --json has it, the status, and the reason as standard error
// says it; a success on a damaged line is suspect with its warning.
TEST(RecordOutcome, TheEndAsTheErrorStreamSaysIt) {
    struct Case {
        const char* name;
        cli::BoardResult result;
        const char* outcome;
        std::string reason;
        bool suspect;
    };
    cli::BoardResult flashed;
    flashed.outcome = "flashed";
    flashed.blocks = 31;
    cli::BoardResult damaged = flashed;
    damaged.status = 10;
    damaged.lineDamageKnown = true;
    damaged.reaskedBlocks = 2;
    damaged.repeats = 2;
    cli::BoardResult device;
    device.outcome = "device failure";
    device.status = 6;
    device.reason = "flash programming failed";
    device.deviceCode = 1;
    device.blocks = 3;
    cli::BoardResult silent;
    silent.outcome = "no response";
    silent.status = 5;
    cli::BoardResult held;
    held.outcome = cli::HELD_OUTCOME;
    held.status = 3;
    const Case cases[] = {
        {"flashed", flashed, "flashed", "", false},
        {"damaged", damaged, "flashed", cli::LineDamageWarning(2, 0), true},
        {"device", device, "device failure", "flash programming failed (device failure code 1)", false},
        {"silent", silent, "no response", "FAILED: no response (exit status 5)", false},
        {"held", held, "held by another station", cli::BoardReport::ResultText(held), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records::Record r;
        cli::SetOutcome(r, c.result);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.exitStatus, c.result.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.suspect, c.suspect);
        EXPECT_EQ(r.blocksSent, static_cast<std::uint32_t>(c.result.blocks));
        EXPECT_EQ(r.repeats, static_cast<std::uint32_t>(c.result.repeats));
    }
}

}  // namespace
