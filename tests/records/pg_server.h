// A PostgreSQL server of the test's own: a cluster made by initdb in a temporary directory,
// the server listening on 127.0.0.1 only, on a port that was free, with password (SCRAM)
// authentication for its one user. The password is random, and the test's connections find it
// in a password file the fixture writes (PGPASSFILE), never in an address.
//
// The server is a child of the test process, which it outlives by nothing: it gets SIGQUIT
// (an immediate stop) when the test process dies, however it dies, and the destructor stops
// it and removes the directory. As root (postgres refuses to run as root) the server and
// initdb run as the user "postgres", or "nobody" where there is none.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_pg {

inline std::string ServerBinDirectory() {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
        if (std::filesystem::exists(entry.path() / "bin" / "postgres")) found.push_back(entry.path() / "bin");
    if (found.empty()) return "";
    std::sort(found.begin(), found.end());
    return found.back().string();
}

inline std::string RandomText(std::size_t length) {
    static constexpr char LETTERS[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device source;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += LETTERS[source() % (sizeof LETTERS - 1)];
    return text;
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

class Server {
public:
    static constexpr const char* USER = "brenvik_test";

    Server() : bin_(ServerBinDirectory()), password_("pw-" + RandomText(24)) {
        if (bin_.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql");
        std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-pg-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            if (!user) user = ::getpwnam("nobody");
            if (!user) throw std::runtime_error("no user to run the server as");
            uid_ = user->pw_uid;
            gid_ = user->pw_gid;
            if (::chown(dir_.c_str(), uid_, gid_) != 0) throw std::runtime_error("chown");
        }
        WriteFile(dir_ + "/password", password_ + "\n", 0600, true);
        port_ = FreePort();
        const int rc = RunAsServerUser({bin_ + "/initdb", "-D", Data(), "-U", USER, "--pwfile=" + dir_ + "/password",
                                        "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                                        "--locale=C", "--no-sync", "--no-instructions"},
                                       dir_ + "/initdb.log", false);
        if (rc != 0) throw std::runtime_error("initdb failed: " + ReadFile(dir_ + "/initdb.log"));
        // The test's own connections, and the code under test, find the password here.
        WritePasswordFile(password_);
        ::setenv("PGPASSFILE", PasswordFile().c_str(), 1);
        for (const char* name : {"PGPASSWORD", "PGSERVICE", "PGSERVICEFILE", "PGHOST", "PGHOSTADDR", "PGPORT",
                                 "PGUSER", "PGDATABASE", "PGOPTIONS"})
            ::unsetenv(name);
    }

    ~Server() {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the server and waits until it takes connections. The first start takes another
    // port when the one found free was taken in the meantime (by a test running beside).
    void Start() {
        if (pid_ > 0) return;
        for (int attempt = 1;; ++attempt) {
            if (TryStart()) {
                started_ = true;
                return;
            }
            if (started_ || attempt == 5) throw std::runtime_error("the server did not start: " + ServerLog());
            port_ = FreePort();
            WritePasswordFile(password_);
        }
    }

    // Stops the server: at once, as a crash or a power cut would (immediate), or after its
    // connections were told (fast).
    void Stop(bool immediate = false) {
        if (pid_ <= 0) return;
        ::kill(pid_, immediate ? SIGQUIT : SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    int Port() const { return port_; }
    const std::string& Password() const { return password_; }
    std::string PasswordFile() const { return dir_ + "/pgpass"; }
    const std::string& Directory() const { return dir_; }
    std::string ServerLog() const { return ReadFile(dir_ + "/server.log"); }

    // The password file with this password for the test's user on this server.
    void WritePasswordFile(const std::string& password) const {
        WriteFile(PasswordFile(), "127.0.0.1:" + std::to_string(port_) + ":*:" + USER + ":" + password + "\n", 0600,
                  false);
    }

    // An address of a database on this server, without a password.
    std::string Address(const std::string& database = "postgres") const {
        return "postgresql://" + std::string(USER) + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    // The rows of `sql` on a connection of the test's own; throws on an error.
    std::vector<std::vector<std::string>> Rows(const std::string& sql, const std::string& database = "postgres") const {
        PGconn* conn = PQconnectdb(Address(database).c_str());
        if (PQstatus(conn) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(conn);
            PQfinish(conn);
            throw std::runtime_error("cannot connect: " + why);
        }
        PGresult* result = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        std::vector<std::vector<std::string>> rows;
        std::string why;
        if (status == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(result); ++r) {
                rows.emplace_back();
                for (int c = 0; c < PQnfields(result); ++c) rows.back().emplace_back(PQgetvalue(result, r, c));
            }
        } else if (status != PGRES_COMMAND_OK) {
            why = PQresultErrorMessage(result);
        }
        PQclear(result);
        PQfinish(conn);
        if (!why.empty()) throw std::runtime_error(sql + ": " + why);
        return rows;
    }

    std::string One(const std::string& sql) const {
        const auto rows = Rows(sql);
        return rows.empty() || rows[0].empty() ? std::string("(no row)") : rows[0][0];
    }

private:
    std::string Data() const { return dir_ + "/data"; }

    // False when the server ended before it took connections.
    bool TryStart() {
        // Small: up to 16 servers of the tests run at once.
        pid_ = Spawn({bin_ + "/postgres", "-D", Data(), "-p", std::to_string(port_), "-c", "listen_addresses=127.0.0.1",
                      "-c", "unix_socket_directories=" + dir_, "-c", "fsync=off", "-c", "max_connections=40", "-c",
                      "shared_buffers=16MB"},
                     dir_ + "/server.log", true);
        const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=" + USER +
                                 " connect_timeout=2";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (PQping(ping.c_str()) != PQPING_OK) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server does not answer");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void WriteFile(const std::string& path, const std::string& text, mode_t mode, bool forServer) const {
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        ::chmod(path.c_str(), mode);
        if (forServer && ::geteuid() == 0 && ::chown(path.c_str(), uid_, gid_) != 0)
            throw std::runtime_error("chown " + path);
    }

    // Starts `argv` as the server's user with its output to `log`; `server`: it is stopped at
    // once when this process dies.
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, bool server) const {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            if (::geteuid() == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
            }
            // After the change of user, which would clear it.
            if (server) {
                ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
                if (::getppid() != parent) ::_exit(125);
            }
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            ::setsid();
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    }

    int RunAsServerUser(const std::vector<std::string>& argv, const std::string& log, bool server) const {
        const pid_t pid = Spawn(argv, log, server);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    const std::string bin_;
    const std::string password_;
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;  // once: later starts keep the port
};

}  // namespace testing_pg
