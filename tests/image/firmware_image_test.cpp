/*
 * Loads files of chosen sizes and kinds into a FirmwareImage and checks the block arithmetic, the
 * data frames built from it and what survives a failed load. The fixture gives every test its own
 * temporary directory and fills it with patterned, sparse or special files. The tests load a path,
 * then ask for blocks by number, counted from 1, each holding up to 512 bytes. A recording sink
 * shows whether something was sent, while the frame's contents are read from the encoder's own
 * buffer, before escaping.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firmware_image.h"
#include "iap_frame.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RecordingSink : iap::ByteSink {
    std::vector<Bytes> sent;
    void SendBytes(const std::uint8_t* data, std::size_t count) override {
        sent.emplace_back(data, data + count);
    }
};

class ImageTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenvik-image-XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Byte i is (i * 7 + 3) & 0xFF, so a file starts 3, 10, 17. The stream's destructor flushes
    // and closes the file on return, before the caller loads it.
    std::string Write(const std::string& name, std::size_t size) {
        const std::string path = (dir / name).string();
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + 3) & 0xFF));
        return path;
    }
#ifndef _WIN32
    std::string Fifo(const std::string& name) {
        const std::string path = (dir / name).string();
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
#endif
    // ftruncate extends the file without writing data, so images of about 32 MB take next to no
    // disk space or time. O_TRUNC lets a loop reuse the same name for each size.
    std::string Sparse(const std::string& name, off_t size) {
        const std::string path = (dir / name).string();
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    }

    // The unescaped frame that SendDataBlock built for block n (the encoder keeps it in frameBuf).
    static Bytes BuiltFrame(const iap::FrameEncoder& enc) {
        // The frame is two bytes longer than its length field says. A full block has length 512 +
        // 7 = 519, so 521 bytes are copied: seven before the data and two after it.
        const int L = iap::FrameLength(enc.frameBuf.data());
        return Bytes(enc.frameBuf.begin(), enc.frameBuf.begin() + L + 2);
    }

    fs::path dir;
};

TEST_F(ImageTest, SizesCountBlocksAndCutTheLastOne) {
    struct Case {
        std::size_t size;
        // partialBlock is 0 or 1, not a byte count: 1025 bytes are two full blocks plus one
        // partial block holding 1 byte. An exact multiple such as 512 has no partial block, and
        // its last block is a full one.
        int fullBlocks, partialBlock, lastBlockBytes;
    } cases[] = {
        {1, 0, 1, 1}, {511, 0, 1, 511}, {512, 1, 0, 512}, {1024, 2, 0, 512}, {1025, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        upgrade::FirmwareImage image;
        ASSERT_EQ(image.Load(Write(std::to_string(c.size) + ".img", c.size)), upgrade::LoadResult::Loaded);
        EXPECT_EQ(image.size, static_cast<int>(c.size));
        EXPECT_EQ(image.fullBlocks, c.fullBlocks);
        EXPECT_EQ(image.partialBlock, c.partialBlock);
        const int count = c.fullBlocks + c.partialBlock;
        EXPECT_EQ(image.BlockCount(), count);

        RecordingSink sink;
        iap::FrameEncoder enc(sink);
        // The numbers just outside the range go first, while the sink is still empty, so the check
        // below shows that neither of them sent a frame.
        EXPECT_EQ(image.SendDataBlock(count + 1, enc), upgrade::BLOCK_PAST_END);
        EXPECT_EQ(image.SendDataBlock(0, enc), upgrade::BLOCK_BEFORE_START);
        EXPECT_TRUE(sink.sent.empty());
        for (int n = 1; n <= count; ++n) {
            ASSERT_EQ(image.SendDataBlock(n, enc), upgrade::BLOCK_SENT);
            const Bytes frame = BuiltFrame(enc);
            const int dataBytes = n == count ? c.lastBlockBytes : 512;
            ASSERT_EQ(iap::FrameLength(frame.data()), dataBytes + 7);
            EXPECT_EQ(frame[4], iap::IAP_CMD_DATA);
            EXPECT_EQ(frame[5] | (frame[6] << 8), n);
            // Block n starts at (n - 1) * 512. For the 1025-byte file, block 3 starts at offset
            // 1024 and carries the single remaining byte.
            const Bytes expected(image.Bytes().begin() + (n - 1) * 512,
                                 image.Bytes().begin() + (n - 1) * 512 + dataBytes);
            EXPECT_EQ(Bytes(frame.begin() + 7, frame.begin() + 7 + dataBytes), expected);
            EXPECT_FALSE(iap::FrameChecksumMismatch(frame.data()));
        }
        // Each block must reach the sink in exactly one SendBytes call, and the two refused
        // numbers must add none.
        EXPECT_EQ(sink.sent.size(), static_cast<std::size_t>(count));
    }
}

// Paths are UTF-8 everywhere in the program; on Windows the file is opened by its wide name, so a
// name outside the ANSI code page loads too.
TEST_F(ImageTest, AFileNamedInChineseLoadsByItsUtf8Path) {
    const std::u8string name = u8"固件 v2.selk";
    const fs::path file = dir / fs::path(name);
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(1025, 'x');
    }
    const std::u8string utf8 = file.u8string();
    upgrade::FirmwareImage image;
    std::string error;
    // u8string yields char8_t, which does not convert to std::string, so the UTF-8 bytes are
    // copied over one by one.
    EXPECT_EQ(image.Load(std::string(utf8.begin(), utf8.end()), &error), upgrade::LoadResult::Loaded) << error;
    EXPECT_EQ(image.size, 1025);
}

TEST_F(ImageTest, BlockNumberGoesLowByteFirst) {
    upgrade::FirmwareImage image;
    ASSERT_EQ(image.Load(Write("big", 400 * 512)), upgrade::LoadResult::Loaded);
    RecordingSink sink;
    iap::FrameEncoder enc(sink);
    // A number above 255 is needed for the byte order to show: 300 is 0x012C, so 0x2C comes first
    // and 0x01 second.
    ASSERT_EQ(image.SendDataBlock(300, enc), upgrade::BLOCK_SENT);
    EXPECT_EQ(enc.frameBuf[5], 0x2C);
    EXPECT_EQ(enc.frameBuf[6], 0x01);
}

TEST_F(ImageTest, AnEmptyImageAnswersPastEndAndBeforeStart) {
    upgrade::FirmwareImage image;  // never loaded
    RecordingSink sink;
    iap::FrameEncoder enc(sink);
    // With no blocks, 1 is already past the end, but 0 and negative numbers still count as before
    // the start.
    EXPECT_EQ(image.SendDataBlock(1, enc), upgrade::BLOCK_PAST_END);
    EXPECT_EQ(image.SendDataBlock(0, enc), upgrade::BLOCK_BEFORE_START);
    EXPECT_EQ(image.SendDataBlock(-5, enc), upgrade::BLOCK_BEFORE_START);
    EXPECT_TRUE(sink.sent.empty());
}

TEST_F(ImageTest, The65535BlockLimit) {
    // The block number travels in two bytes, so 65535 is the highest. One byte more than 65535 *
    // 512 would need block 65536.
    const off_t limit = 65535LL * 512;
    struct Case {
        off_t size;
        upgrade::LoadResult result;
    } cases[] = {
        {limit, upgrade::LoadResult::Loaded},
        {limit + 1, upgrade::LoadResult::TooLarge},
        {65536LL * 512, upgrade::LoadResult::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        upgrade::FirmwareImage image;
        // A small image is loaded first so that a refused file has something to leave intact: 1000
        // bytes are one full block and one of 488 bytes, hence the two blocks expected below.
        ASSERT_EQ(image.Load(Write("small", 1000)), upgrade::LoadResult::Loaded);
        std::string error;
        EXPECT_EQ(image.Load(Sparse("sparse", c.size), &error), c.result);
        if (c.result == upgrade::LoadResult::Loaded) {
            EXPECT_EQ(image.BlockCount(), 65535);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(image.size, 1000);  // the previous image stays
            EXPECT_EQ(image.BlockCount(), 2);
        }
    }
}

TEST_F(ImageTest, FailedLoadsKeepThePreviousImage) {
    struct Case {
        const char* name;
        std::string path;
        upgrade::LoadResult result;
    } cases[] = {
        {"missing file", (dir / "nope.selk").string(), upgrade::LoadResult::OpenFailed},
        {"directory", dir.string(), upgrade::LoadResult::NotAFile},
#ifndef _WIN32  // no named pipes, device files or /proc there
        // Neither is opened: a pipe without a writer would block for ever.
        {"named pipe", Fifo("pipe"), upgrade::LoadResult::NotAFile},
        {"character device", "/dev/zero", upgrade::LoadResult::NotAFile},
        // Opens, then every read fails with an I/O error.
        {"unreadable", "/proc/self/mem", upgrade::LoadResult::ReadFailed},
#endif
        // Nothing to send: an upgrade would end in success without writing anything.
        {"empty file", Write("empty", 0), upgrade::LoadResult::Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upgrade::FirmwareImage image;
        ASSERT_EQ(image.Load(Write("good", 1025)), upgrade::LoadResult::Loaded);
        // A copy of the bytes, so that a failed load that changed the contents but kept the size
        // would be noticed too.
        const Bytes before = image.Bytes();
        std::string error;
        EXPECT_EQ(image.Load(c.path, &error), c.result);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(image.Bytes(), before);
        EXPECT_EQ(image.size, 1025);
        EXPECT_EQ(image.fullBlocks, 2);
        EXPECT_EQ(image.partialBlock, 1);
    }
}

TEST_F(ImageTest, ASecondFileReplacesTheFirstAndReleaseEmpties) {
    upgrade::FirmwareImage image;
    ASSERT_EQ(image.Load(Write("a", 3000)), upgrade::LoadResult::Loaded);
    // The second file is smaller, so leftovers of the first would show: 3000 bytes make 6 blocks,
    // 600 make 2.
    ASSERT_EQ(image.Load(Write("b", 600)), upgrade::LoadResult::Loaded);
    EXPECT_EQ(image.size, 600);
    EXPECT_EQ(image.BlockCount(), 2);
    image.Release();
    EXPECT_FALSE(image.HoldsBytes());
    EXPECT_EQ(image.size, 0);
    EXPECT_EQ(image.BlockCount(), 0);
}

}  // namespace
