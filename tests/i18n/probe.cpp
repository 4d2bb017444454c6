// Prints, one a line, texts of the programs as the environment's language gives them: a port's
// open-error hint, a firmware file's refusal, the C library's text of an error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "firmware_image.h"
#include "i18n.h"
#include "serial_port.h"

int main() {
    const i18n::Language language = i18n::Init();
    std::printf("language=%s\n", language == i18n::Language::Chinese ? "zh" : "en");
    serial::PortError notSerial;
    notSerial.kind = serial::PortError::Kind::NotSerial;
    std::printf("hint=%s\n", serial::OpenErrorHint(notSerial).c_str());
    char path[] = "/tmp/brenvik-probe-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 1;
    ::close(fd);
    upgrade::FirmwareImage image;
    std::string error;
    image.Load(path, &error);
    ::unlink(path);
    std::printf("image=%s\n", error.c_str());
    std::printf("system=%s\n", serial::SystemErrorText(ENOENT).c_str());
    return 0;
}
