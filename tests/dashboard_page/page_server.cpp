// The dashboard's own HTTP server with a station that the browser tests script: it serves the
// page compiled into the program and the snapshots it is given, and tells the actions it gets.
//
//   dashboard_page_server TOKEN [PORT]
//
// Prints "address http://127.0.0.1:PORT/?token=TOKEN" once it listens. Each line on standard
// input is a command: "snapshot JSON" (the station's snapshot is now JSON: the event streams
// get it), "answer ok|refused MESSAGE" (how the next actions are answered). Each action is
// printed as "action LINE" (the station's input line it stands for). Ends at the end of input.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "dashboard_server.h"

namespace {

class ScriptedStation : public dashboard::StationLink {
public:
    std::string SnapshotJson() override {
        std::lock_guard<std::mutex> g(lock_);
        return snapshot_;
    }
    void Act(const std::string& line, Reply reply) override {
        bool ok = true;
        std::string message;
        {
            std::lock_guard<std::mutex> g(lock_);
            std::cout << "action " << line << std::endl;
            ok = ok_;
            message = message_;
        }
        reply(ok, message);
    }
    void SetSnapshot(const std::string& json) {
        std::lock_guard<std::mutex> g(lock_);
        snapshot_ = json;
    }
    void SetAnswer(bool ok, const std::string& message) {
        std::lock_guard<std::mutex> g(lock_);
        ok_ = ok;
        message_ = message;
    }

private:
    std::mutex lock_;
    std::string snapshot_ = R"({"schema":"brenvik-dashboard/1","station":{},"slots":[],"counters":{},"records":[],"day":[]})";
    bool ok_ = true;
    std::string message_ = "done";
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: dashboard_page_server TOKEN [PORT]\n";
        return 2;
    }
    ScriptedStation station;
    dashboard::ServerSettings settings;
    settings.token = argv[1];
    settings.listen.port = argc == 3 ? std::stoi(argv[2]) : 0;
    dashboard::Server server(settings, station);
    std::string error;
    if (!server.Start(error)) {
        std::cerr << "dashboard_page_server: " << error << "\n";
        return 1;
    }
    std::cout << "address " << server.PageAddress() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("snapshot ", 0) == 0) {
            station.SetSnapshot(line.substr(9));
            server.Changed();
        } else if (line.rfind("answer ", 0) == 0) {
            const std::string rest = line.substr(7);
            const std::size_t space = rest.find(' ');
            station.SetAnswer(rest.substr(0, space) == "ok", space == std::string::npos ? "" : rest.substr(space + 1));
        }
    }
    server.Stop();
    return 0;
}
