/*
 * Writes a Record as one JSON line and reads it back, with times as fixed-width UTC text. Writing
 * turns each time point into milliseconds, splits off whole days and lets the civil calendar
 * arithmetic name the date; reading runs the same arithmetic the other way. The field readers
 * share one convention: they return nullptr when all is well or the key of the bad field, and a
 * missing or null key leaves the target as it was. The reader fills a Record of its own and hands
 * it over only when every check has passed.
 */
#include "record_json.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace records {
namespace {

using Clock = std::chrono::system_clock;

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian), and back: no time zone,
// no locale, the same on every platform.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day is the last day of its year and needs no special
    // case. 1970-01-01 becomes year 1969 here: era 4, year of era 369, day of year 306, day of era
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted first to get the era below it;
    // this keeps the year of era within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // The same rounding down as in DaysFromCivil, here by the 146097 days of a 400-year era, so
    // that days before the era's start still give a day of era that is not negative.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. For day 0:
    // doe 135080, (135080 - 92 + 3 - 0) / 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they get the one back that
    // DaysFromCivil took off.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::int64_t MillisOf(Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// A null counts as missing, and both keep the default already in `out`; only a value of another
// type is reported, by its key.
const char* Text(const nlohmann::json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    if (!it->is_string()) return key;
    out = it->get<std::string>();
    return nullptr;
}

template <typename T>
const char* Count(const nlohmann::json& object, const char* key, T& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // A number written with a fraction or exponent, such as 3.0, is a float to the parser and is
    // refused.
    if (!it->is_number_integer()) return key;
    const auto value = it->get<std::int64_t>();
    // A negative value would wrap to a huge count in an unsigned field; a signed one may hold it.
    if (value < 0 && !std::is_signed_v<T>) return key;
    out = static_cast<T>(value);
    return nullptr;
}

const char* Time(const nlohmann::json& object, const char* key, Clock::time_point& out) {
    std::string text;
    if (const char* bad = Text(object, key, text)) return bad;
    // Missing, null and empty text all leave the time at its default.
    if (text.empty()) return nullptr;
    return ParseUtcText(text, out) ? nullptr : key;
}

}  // namespace

std::string UtcText(Clock::time_point when) {
    const std::int64_t ms = MillisOf(when);
    std::int64_t days = ms / 86400000;
    std::int64_t rest = ms % 86400000;
    // Before 1970 the remainder is negative, so a day is borrowed: -1 ms gives day -1 and 86399999
    // ms, which prints as 1969-12-31T23:59:59.999Z.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
                  static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
    return text;
}

bool ParseUtcText(const std::string& text, Clock::time_point& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, used = 0;
    // %n is not counted among the 7 conversions, and `used` stays 0 when the final Z does not
    // match, so the length comparison catches that as well as trailing text. The widths are only
    // upper limits; the 24 turns away a shorter form such as 2027-1-03T19:04:05.123Z.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &y, &mo, &d, &h, &mi, &s, &ms, &used) != 7 ||
        static_cast<std::size_t>(used) != text.size() || text.size() != 24)
        return false;
    // Second 60 is let through for a leap second and lands on the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // For 19:04:05.123 the part within the day is 1144 minutes * 60000 + 5000 + 123 = 68645123 ms.
    const std::int64_t total = ((days * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms;
    out = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(total)));
    return true;
}

std::string ToJsonLine(const Record& r) {
    // Insertion order, so that a person reading the file finds the same order in every line.
    nlohmann::ordered_json j;
    j["schema"] = RECORD_JSON_SCHEMA;
    j["id"] = r.id;
    j["started_utc"] = UtcText(r.startedUtc);
    j["ended_utc"] = UtcText(r.endedUtc);
    j["machine"] = r.machine;
    j["front_end"] = r.frontEnd;
    j["front_end_version"] = r.frontEndVersion;
    j["port"] = r.port;
    j["usb_id"] = r.usbId;
    j["manufacturer"] = r.manufacturer;
    j["product"] = r.product;
    j["serial_number"] = r.serialNumber;
    j["by_id"] = r.byId;
    j["usb_path"] = r.usbPath;
    j["network_service"] = r.networkService;
    j["network_host"] = r.networkHost;
    j["slot_label"] = r.slotLabel;
    j["board_serial"] = r.boardSerial;
    j["image_name"] = r.imageName;
    j["image_size"] = r.imageSize;
    j["image_blocks"] = r.imageBlocks;
    j["image_sha256"] = r.imageSha256;
    j["outcome"] = r.outcome;
    j["exit_status"] = r.exitStatus;
    j["reason"] = r.reason;
    j["blocks_sent"] = r.blocksSent;
    j["repeats"] = r.repeats;
    j["dropped_frames"] = r.droppedFrames;
    j["suspect"] = r.suspect;
    j["attempts"] = r.attempts;
    // Indent -1 keeps the object on one line, and line breaks inside texts are escaped. The
    // replace handler matters because the default one throws on bytes that are not UTF-8.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool FromJsonLine(const std::string& line, Record& out, std::string& error) {
    // With exceptions turned off, malformed text comes back as a discarded value instead of a
    // throw.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "not a JSON object";
        return false;
    }
    // Filled apart from `out`, which therefore stays untouched on every failure.
    Record r;
    const char* bad = nullptr;
    // Keeps the first bad key only; the later fields are still read, but the error names the
    // earliest in this order.
    auto check = [&bad](const char* result) {
        if (!bad) bad = result;
    };
    check(Text(j, "id", r.id));
    check(Time(j, "started_utc", r.startedUtc));
    check(Time(j, "ended_utc", r.endedUtc));
    check(Text(j, "machine", r.machine));
    check(Text(j, "front_end", r.frontEnd));
    check(Text(j, "front_end_version", r.frontEndVersion));
    check(Text(j, "port", r.port));
    check(Text(j, "usb_id", r.usbId));
    check(Text(j, "manufacturer", r.manufacturer));
    check(Text(j, "product", r.product));
    check(Text(j, "serial_number", r.serialNumber));
    check(Text(j, "by_id", r.byId));
    check(Text(j, "usb_path", r.usbPath));
    check(Text(j, "network_service", r.networkService));
    check(Text(j, "network_host", r.networkHost));
    check(Text(j, "slot_label", r.slotLabel));
    check(Text(j, "board_serial", r.boardSerial));
    check(Text(j, "image_name", r.imageName));
    check(Count(j, "image_size", r.imageSize));
    check(Count(j, "image_blocks", r.imageBlocks));
    check(Text(j, "image_sha256", r.imageSha256));
    check(Text(j, "outcome", r.outcome));
    check(Count(j, "exit_status", r.exitStatus));
    check(Text(j, "reason", r.reason));
    check(Count(j, "blocks_sent", r.blocksSent));
    check(Count(j, "repeats", r.repeats));
    check(Count(j, "dropped_frames", r.droppedFrames));
    // Booleans have no helper of their own, so the rule of the others is repeated here: missing or
    // null keeps the default, another type is an error.
    if (const auto it = j.find("suspect"); it != j.end() && !it->is_null()) {
        if (it->is_boolean()) r.suspect = it->get<bool>();
        else check("suspect");
    }
    check(Count(j, "attempts", r.attempts));
    if (bad) {
        error = std::string("field \"") + bad + "\" has the wrong type or form";
        return false;
    }
    if (r.id.empty()) {
        error = "no id";
        return false;
    }
    out = std::move(r);
    return true;
}

}  // namespace records
