/*
 * Compares device numbers, not paths, so a port opened through a by-id symlink or another node
 * still matches. The scan stops at the first match in directory order, so further holders go
 * unreported.
 */
#include "port_holder.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#endif

namespace serial {

#ifdef _WIN32

std::string PortHolder(const std::string&, const std::string&) { return {}; }

#else

namespace {

bool AllDigits(const char* name) {
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
    return true;
}

// Whether process directory `dir` has a descriptor open on the character device `device`.
bool HoldsDevice(const std::string& dir, dev_t device) {
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (fds == nullptr) return false;  // another user's process, or gone
    bool holds = false;
    while (const dirent* entry = ::readdir(fds)) {
        if (!AllDigits(entry->d_name)) continue;
        struct stat st {};
        // stat follows the descriptor's link to the open file; one closed since readdir fails here
        // and is passed over. The S_ISCHR test matters because block devices number separately:
        // block 4:64 is not character 4:64.
        if (::stat((dir + "/fd/" + entry->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

}  // namespace

std::string PortHolder(const std::string& devicePath, const std::string& procRoot) {
    struct stat port {};
    // A network port's name is no device path, so it ends here with an empty result.
    if (::stat(devicePath.c_str(), &port) != 0 || !S_ISCHR(port.st_mode)) return {};
    DIR* processes = ::opendir(procRoot.c_str());
    if (processes == nullptr) return {};
    const std::string self = std::to_string(::getpid());
    std::string holder;
    while (const dirent* entry = ::readdir(processes)) {
        if (!AllDigits(entry->d_name) || self == entry->d_name) continue;
        const std::string dir = procRoot + "/" + entry->d_name;
        if (!HoldsDevice(dir, port.st_rdev)) continue;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        // comm reads empty if the process has exited meanwhile, giving "? (pid 812)".
        holder = (name.empty() ? std::string("?") : name) + " (pid " + entry->d_name + ")";
        break;
    }
    ::closedir(processes);
    return holder;
}

#endif

}  // namespace serial
