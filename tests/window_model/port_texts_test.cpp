// What the refusal box of a port that would not open adds: the port, the system's words, and
// advice that fits the cause (with the holder where one is known).
#include <gtest/gtest.h>

#include <string>

#include "port_texts.h"

namespace {

using Kind = serial::PortError::Kind;

TEST(PortRefusalDetail, NamesThePortTheReasonAndWhatToDo) {
    struct Case {
        Kind kind;
        const char* text;
        const char* holder;
        std::string advice;  // the last line
    };
    const Case cases[] = {
#ifdef _WIN32
        {Kind::AccessDenied, "Access is denied.", "", "拒绝访问：其他程序可能正在使用该串口，或打开它需要其他权限"},
        {Kind::InUse, "busy", "", "该串口正被其他程序使用：请关闭那个程序后再打开"},
#else
        {Kind::AccessDenied, "Permission denied", "",
         "没有打开该串口的权限：把用户加入dialout组（sudo usermod -aG dialout $USER）后需重新登录才生效，"
         "或安装本软件的udev规则后重新插拔串口"},
        {Kind::InUse, "Device or resource busy", "ModemManager (pid 812)",
         "该串口正被其他程序使用：请关闭那个程序后再打开（新串口出现后的几秒钟内ModemManager会探测它，请稍候再试，或停止ModemManager）"},
#endif
        {Kind::Absent, "No such file or directory", "", "该串口不存在：请检查数据线、适配器和串口名称"},
        {Kind::NotSerial, "Inappropriate ioctl for device", "", "这不是串口：请选择飞控的串口"},
        {Kind::Unreachable, "Connection refused", "",
         "串口服务器没有接受连接：请检查主机和端口号，以及ser2net等RFC 2217服务器是否在该端口上运行"},
        {Kind::ServerFault, "the server answered 9600", "", "串口服务器没有按要求设置串口：请检查服务器对该端口的设置（须允许客户端设置速率）"},
        {Kind::Other, "Input/output error", "", "原因: Input/output error"},  // nothing to add
    };
    for (const Case& c : cases) {
        serial::PortError error;
        error.kind = c.kind;
        error.text = c.text;
        const std::string detail = window_model::PortRefusalDetail("COM7", error, c.holder);
        SCOPED_TRACE(detail);
        EXPECT_EQ(detail.rfind(std::string("串口: COM7\n原因: ") + c.text, 0), 0u);
        EXPECT_EQ(detail.substr(detail.rfind('\n') + 1), c.advice);
        // The holder is named for a port in use only.
        EXPECT_EQ(detail.find("占用者: ") != std::string::npos, *c.holder != '\0');
    }
}

TEST(PortRefusalDetail, NoPortSelectedAndNamesFromOutside) {
    EXPECT_EQ(window_model::PortRefusalDetail("", serial::PortError{}), "未选择串口：请在列表中选择飞控所连接的串口");
    serial::PortError error;
    error.kind = Kind::Absent;
    error.text = "No such file or directory";
    // A name from outside, escape sequences and all, is shown escaped: one line of it.
    const std::string detail = window_model::PortRefusalDetail("/dev/tty\x1b[2Jx\n", error);
    EXPECT_EQ(detail.substr(0, detail.find('\n')), "串口: /dev/tty\\e[2Jx\\n");
}

}  // namespace
