#include "json_record.h"

#include <ctime>

#include "safe_text.h"

#ifndef BRENVIK_VERSION
#define BRENVIK_VERSION "unknown"
#endif

namespace cli {

std::string JsonTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // Both operations truncate toward zero, so 1 ms before 1970 gives 0 s and -1 ms; the
    // correction below makes that -1 s and 999 ms, printed as 1969-12-31T23:59:59.999Z.
    long millis = static_cast<long>(ms % 1000);
    if (millis < 0) {  // before 1970: the second below, and the milliseconds after it
        millis += 1000;
        --seconds;
    }
    std::tm utc{};
#ifdef _WIN32
    // Same job as gmtime_r with the arguments swapped; both fill the caller's own tm, so threads
    // do not share a buffer.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[96];  // room for any int the format could get
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

const char* PortErrorKindName(serial::PortError::Kind kind) {
    using Kind = serial::PortError::Kind;
    switch (kind) {
        case Kind::None: return "None";
        case Kind::Absent: return "Absent";
        case Kind::InUse: return "InUse";
        case Kind::AccessDenied: return "AccessDenied";
        case Kind::NotSerial: return "NotSerial";
        case Kind::SetupFailed: return "SetupFailed";
        case Kind::Vanished: return "Vanished";
        case Kind::Unreachable: return "Unreachable";
        case Kind::ServerFault: return "ServerFault";
        case Kind::HeldByOther: return "HeldByOther";
        case Kind::Other: return "Other";
    }
    return "Other";
}

JsonRecord::JsonRecord(const std::string& event, std::chrono::system_clock::time_point when)
    : text_("{\"event\":" + safe_text::JsonString(event) + ",\"time\":\"" + JsonTime(when) + "\"") {}

JsonRecord& JsonRecord::Str(const char* key, const std::string& value) {
    return Raw(key, safe_text::JsonString(value));
}

JsonRecord& JsonRecord::Int(const char* key, std::int64_t value) { return Raw(key, std::to_string(value)); }

// Neither key nor json is escaped, so both must be valid as they stand. The leading comma is right
// because event and time always come first: Int("status", 2) appends ,"status":2.
JsonRecord& JsonRecord::Raw(const char* key, const std::string& json) {
    text_ += ",\"";
    text_ += key;
    text_ += "\":";
    text_ += json;
    return *this;
}

const char* ProgramVersion() { return BRENVIK_VERSION; }

void JsonRunRefused(std::FILE* out, const std::string& text, int status) {
    const auto now = std::chrono::system_clock::now();
    // The three records share one time stamp; boards goes through Raw because Str would quote the
    // empty array.
    const std::string lines = JsonRecord("run_start", now).Str("schema", JSON_SCHEMA).Str("version", ProgramVersion()).Text() +
                              "\n" + JsonRecord("error", now).Str("text", text).Int("status", status).Text() + "\n" +
                              JsonRecord("run_end", now).Int("status", status).Raw("boards", "[]").Text() + "\n";
    std::fputs(lines.c_str(), out);
    std::fflush(out);
}

}  // namespace cli
