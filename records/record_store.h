// Where a process's records go and where they are read from: the local store (an SQLite file;
// in the Windows build, where the cross build has no SQLite, a JSON Lines file of the same
// fields) and, when a line's database is named, that one too. The front ends open their sink
// here and know nothing of the stores behind it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "record.h"

namespace records {

struct StoreSettings {
    std::string localPath;  // the local store's file; empty: DefaultRecordsPath()
    std::string remote;     // a line's database ("postgresql://..."); empty: none
};

// The environment variable that names a line's database when no option does.
inline constexpr const char* RECORDS_ENVIRONMENT_VARIABLE = "BRENVIK_RECORDS";

// `option` when given, else the environment variable's value, else empty.
std::string RemoteFromOptionOrEnvironment(const std::string& option);

// The sink for this process's upgrades. Never null: a store that cannot be opened is told
// through `onFailure` at the first write, and the upgrades go on. With a remote, the records
// go to the local SQLite file first and from there, by a sender thread, to the line's database
// (ForwardingRecords): `onFailure` is then also told, once per outage and on the sender's
// thread, when they cannot be sent (`onWaiting` instead, when given: they are kept, and wait),
// and WaitingCount() says how many wait. False with the
// reason in `error` (and a null sink) only for settings that cannot work at all: a remote that
// is not a PostgreSQL address, one with a password in it (the reason says where the password
// goes instead and never repeats it), or any remote in the Windows build, which has no
// PostgreSQL client.
std::unique_ptr<RecordSink> OpenRecordSink(const StoreSettings& settings, RecordSink::FailureHandler onFailure,
                                           std::string& error, RecordSink::FailureHandler onWaiting = {});

// Every record of the store the settings name (the remote when one is named, read from the
// server; else the local one), oldest start first. False with the reason in `error`.
bool ReadRecords(const StoreSettings& settings, std::vector<Record>& out, std::string& error);

}  // namespace records
