#include "firmware_image.h"

#include "i18n.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace upgrade {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

#ifdef _WIN32
// The bytes as they are in the file: no newline translation.
constexpr int OPEN_FLAGS = O_RDONLY | O_BINARY;
#else
constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
#endif

#ifdef _WIN32
using StatBuf = struct _stat64;

// Paths are UTF-8 in this program, and the wide calls reach every file name. A path that is not
// UTF-8 (a command line in the ANSI code page) is read in that code page.
std::wstring WidePath(const std::string& path) {
    for (const UINT codePage : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        const DWORD flags = codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        const int count =
            ::MultiByteToWideChar(codePage, flags, path.data(), static_cast<int>(path.size()), nullptr, 0);
        if (count <= 0) continue;
        std::wstring wide(static_cast<std::size_t>(count), L'\0');
        ::MultiByteToWideChar(codePage, flags, path.data(), static_cast<int>(path.size()), wide.data(), count);
        return wide;
    }
    return std::wstring();
}

int StatPath(const std::string& path, StatBuf* st) {
    // The C runtime's stat refuses a directory named with a separator at its end ("C:\fw\");
    // the root of a drive keeps its own.
    std::wstring wide = WidePath(path);
    while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/') && wide[wide.size() - 2] != L':')
        wide.pop_back();
    return ::_wstat64(wide.c_str(), st);
}
int OpenPath(const std::string& path) { return ::_wopen(WidePath(path).c_str(), OPEN_FLAGS); }
int StatFd(int fd, StatBuf* st) { return ::_fstat64(fd, st); }
#else
using StatBuf = struct stat;
int StatPath(const std::string& path, StatBuf* st) { return ::stat(path.c_str(), st); }
int OpenPath(const std::string& path) { return ::open(path.c_str(), OPEN_FLAGS); }
int StatFd(int fd, StatBuf* st) { return ::fstat(fd, st); }
#endif

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

LoadResult FirmwareImage::Load(const std::string& path, std::string* error) {
    // Only regular files are opened at all: a FIFO would block the open or the read, and
    // opening a device can have side effects (a serial adapter resets its board).
    StatBuf st{};
    if (StatPath(path, &st) != 0) {
        SetError(error, std::strerror(errno));
        return LoadResult::OpenFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(error, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : _("not a regular file"));
        return LoadResult::NotAFile;
    }
    // Non-blocking, in case the path was replaced by something else since the stat.
    Fd fd(OpenPath(path));
    if (fd.get() < 0) {
        SetError(error, std::strerror(errno));
        return LoadResult::OpenFailed;
    }
    if (StatFd(fd.get(), &st) != 0) {
        SetError(error, std::strerror(errno));
        return LoadResult::ReadFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(error, _("not a regular file"));
        return LoadResult::NotAFile;
    }
    if (st.st_size > MAX_IMAGE_BYTES) {
        SetError(error, _("more than 65535 blocks of 512 bytes"));
        return LoadResult::TooLarge;
    }

    // Read until end of file (the file may grow or shrink meanwhile), never past the largest
    // image the link can describe.
    std::vector<std::uint8_t> fresh;
    fresh.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetError(error, std::strerror(errno));
            return LoadResult::ReadFailed;
        }
        if (n == 0) break;
        if (static_cast<std::int64_t>(fresh.size()) + n > MAX_IMAGE_BYTES) {
            SetError(error, _("more than 65535 blocks of 512 bytes"));
            return LoadResult::TooLarge;
        }
        fresh.insert(fresh.end(), chunk, chunk + n);
    }

    if (fresh.empty()) {
        SetError(error, _("the file is empty"));
        return LoadResult::Empty;
    }

    bytes.swap(fresh);
    size = static_cast<std::int32_t>(bytes.size());
    fullBlocks = size / iap::BLOCK_SIZE;
    partialBlock = size > fullBlocks * iap::BLOCK_SIZE ? 1 : 0;
    return LoadResult::Loaded;
}

void FirmwareImage::Release() {
    std::vector<std::uint8_t>().swap(bytes);
    size = 0;
    fullBlocks = 0;
    partialBlock = 0;
}

std::uint8_t FirmwareImage::SendDataBlock(int n, iap::FrameEncoder& encoder) const {
    if (n > BlockCount()) return BLOCK_PAST_END;
    if (n < 1) return BLOCK_BEFORE_START;
    const int dataLength =
        (partialBlock == 1 && n > fullBlocks) ? size - fullBlocks * iap::BLOCK_SIZE : iap::BLOCK_SIZE;
    std::uint8_t* payload = encoder.frameBuf.data() + iap::PAYLOAD_OFFSET;
    payload[0] = iap::IAP_CMD_DATA;
    payload[1] = static_cast<std::uint8_t>(n & 0xFF);
    payload[2] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
    std::memcpy(payload + iap::DATA_HEADER_BYTES,
                bytes.data() + static_cast<std::size_t>(n - 1) * iap::BLOCK_SIZE,
                static_cast<std::size_t>(dataLength));
    encoder.SendFrame(dataLength + iap::DATA_HEADER_BYTES);
    return BLOCK_SENT;
}

}  // namespace upgrade
