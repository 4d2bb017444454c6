/*
 * Judges a service found on the network by its type, TXT entries and addresses, and builds the
 * port name to open it with. ParseTxt supplies the lower-case keys that IsRfc2217Service looks up,
 * and the index from PreferredAddress selects the address for PortName. No function keeps state.
 */
#include "announcement.h"

#include <algorithm>
#include <cctype>

namespace discovery {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

TxtRecord ParseTxt(const std::vector<std::string>& entries) {
    TxtRecord record;
    for (const std::string& entry : entries) {
        const std::size_t eq = entry.find('=');
        // Without "=" the position is npos, so the whole entry becomes the key.
        const std::string key = Lower(entry.substr(0, eq));
        if (key.empty()) continue;
        // emplace leaves an existing key alone, which is what makes the first entry count.
        record.emplace(key, eq == std::string::npos ? std::string() : entry.substr(eq + 1));
    }
    return record;
}

bool IsRfc2217Service(const std::string& type, const TxtRecord& txt) {
    const std::string t = Lower(type);
    if (t == RFC2217_TYPE) return true;
    if (t != IOSTREAM_TYPE) return false;
    const auto provider = txt.find("provider");
    const auto stack = txt.find("gensiostack");
    if (provider == txt.end() || Lower(provider->second) != "ser2net" || stack == txt.end()) return false;
    return Lower(stack->second).find("rfc2217") != std::string::npos;
}

bool IsLinkLocalV6(const std::string& text) {
    // fe80::/10: the first group is fe80 .. febf.
    const std::string t = Lower(text);
    // A shorter first group has lost its leading zeros: "fe8::1" means 0fe8::1 and is not
    // link-local.
    if (t.size() < 4 || t.find(':') < 4) return false;
    return t.compare(0, 3, "fe8") == 0 || t.compare(0, 3, "fe9") == 0 || t.compare(0, 3, "fea") == 0 ||
           t.compare(0, 3, "feb") == 0;
}

std::string PortName(const ResolvedAddress& address, std::uint16_t port) {
    std::string host = address.text;
    if (address.ipv6) {
        if (IsLinkLocalV6(address.text) && !address.interfaceName.empty()) host += "%" + address.interfaceName;
        // The brackets keep the address's colons apart from the one before the port; the scope
        // belongs inside them.
        host = "[" + host + "]";
    }
    return "rfc2217://" + host + ":" + std::to_string(port);
}

std::size_t PreferredAddress(const std::vector<ResolvedAddress>& addresses) {
    // Gives addresses.size() when nothing fits, so the last search can be returned as it is.
    const auto first = [&](auto&& fits) {
        return static_cast<std::size_t>(std::find_if(addresses.begin(), addresses.end(), fits) - addresses.begin());
    };
    std::size_t i = first([](const ResolvedAddress& a) { return !a.ipv6; });
    if (i < addresses.size()) return i;
    i = first([](const ResolvedAddress& a) { return a.ipv6 && !IsLinkLocalV6(a.text); });
    if (i < addresses.size()) return i;
    return first([](const ResolvedAddress& a) { return a.ipv6 && !a.interfaceName.empty(); });
}

}  // namespace discovery
