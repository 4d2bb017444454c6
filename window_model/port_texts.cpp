/*
 * Builds the explanation for a port that failed to open: the port, the error's own text, the
 * holder if known, then advice chosen by the error kind. Names and error texts are escaped, the
 * advice is fixed text. For access and in-use errors the advice depends on the platform it is
 * built for.
 */
#include "port_texts.h"

#include "safe_text.h"

namespace window_model {

namespace {

// What to do, for a port that would not open for `kind`.
std::string Advice(serial::PortError::Kind kind) {
    using Kind = serial::PortError::Kind;
    // There is no default case: None and Other leave the switch and give an empty string, which
    // the caller takes as no advice line.
    switch (kind) {
        case Kind::AccessDenied:
#ifdef _WIN32
            return "拒绝访问：其他程序可能正在使用该串口，或打开它需要其他权限";
#else
            return "没有打开该串口的权限：把用户加入dialout组（sudo usermod -aG dialout $USER）后需重新登录才生效，"
                   "或安装本软件的udev规则后重新插拔串口";
#endif
        case Kind::InUse:
#ifdef _WIN32
            return "该串口正被其他程序使用：请关闭那个程序后再打开";
#else
            return "该串口正被其他程序使用：请关闭那个程序后再打开（新串口出现后的几秒钟内ModemManager会探测它，"
                   "请稍候再试，或停止ModemManager）";
#endif
        case Kind::Absent:
        case Kind::Vanished: return "该串口不存在：请检查数据线、适配器和串口名称";
        case Kind::NotSerial: return "这不是串口：请选择飞控的串口";
        case Kind::SetupFailed: return "无法设置串口的通信参数";
        case Kind::Unreachable:
            return "串口服务器没有接受连接：请检查主机和端口号，以及ser2net等RFC 2217服务器是否在该端口上运行";
        case Kind::ServerFault: return "串口服务器没有按要求设置串口：请检查服务器对该端口的设置（须允许客户端设置速率）";
        case Kind::HeldByOther:
            return "串口服务器的另一个客户端（另一台工作站？）正在使用该串口：这不是飞控或数据线的故障，待对方释放后再试";
        case Kind::None:
        case Kind::Other: break;
    }
    return {};
}

}  // namespace

std::string PortRefusalDetail(const std::string& port, const serial::PortError& error, const std::string& holder) {
    // With no port selected the error and holder are not looked at.
    if (port.empty()) return "未选择串口：请在列表中选择飞控所连接的串口";
    std::string detail = "串口: " + safe_text::Printable(port);
    if (error.failed()) detail += "\n原因: " + safe_text::Printable(error.text);
    // A holder's name is used for InUse alone; for another kind it is ignored even when given.
    if (error.kind == serial::PortError::Kind::InUse && !holder.empty())
        detail += "\n占用者: " + safe_text::Printable(holder);
    const std::string advice = Advice(error.kind);
    if (!advice.empty()) detail += "\n" + advice;
    return detail;
}

}  // namespace window_model
