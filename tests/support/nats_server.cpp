#include "support/nats_server.hpp"

#include "support/relay_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace oskrel::test {

namespace {

namespace fs = std::filesystem;

std::string find_nats_server() {
    std::vector<fs::path> candidates;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty()) candidates.push_back(fs::path(dir) / "nats-server");
    }
    // Debian installs it under /usr/sbin, which a non-root PATH often lacks.
    candidates.emplace_back("/usr/sbin/nats-server");
    for (const auto& candidate : candidates)
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    throw std::runtime_error("nats-server is not installed (neither on PATH nor /usr/sbin/nats-server): "
                             "the cluster tests need it; scripts/install-deps.sh installs Debian's nats-server");
}

/** The port of the log's "Listening for client connections on 127.0.0.1:<port>" line; 0 before it. */
std::uint16_t logged_port(const std::string& log) {
    std::ifstream in(log);
    constexpr std::string_view prefix = "Listening for client connections on 127.0.0.1:";
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find(prefix); at != std::string::npos)
            return static_cast<std::uint16_t>(std::stoul(line.substr(at + prefix.size())));
    return 0;
}

}  // namespace

NatsServer::NatsServer() : binary_(find_nats_server()) {
    std::string pattern = (fs::temp_directory_path() / "relay-nats-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a directory for nats-server");
    dir_ = pattern;
    start();
}

NatsServer::~NatsServer() {
    kill();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsServer::start(std::chrono::milliseconds timeout) {
    if (running()) return;
    // The first start lets the server pick its port (-1), so that no port
    // found free here can be taken by another process before it binds; a
    // restart comes back on the same one, as the relays know it.
    const std::string port = port_ == 0 ? "-1" : std::to_string(port_);
    const std::string store = dir_ + "/store";
    const std::string log = dir_ + "/nats.log";
    std::vector<std::string> args{binary_, "-a", "127.0.0.1", "-p", port, "-js", "-sd", store};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        // The test's sockets must not live on in the server.
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nats-server exited at start on port " + port + ":\n" + log_tail());
        }
        if (port_ == 0) port_ = logged_port(log);
        if (port_ != 0 && greets()) return;
        std::this_thread::sleep_for(20ms);
    }
    kill();
    throw std::runtime_error("nats-server never accepted a client on port " + port + ":\n" + log_tail());
}

void NatsServer::kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool NatsServer::greets() const {
    // A NATS server speaks first: its INFO line means it takes clients.
    TcpClient probe(port_, 500ms);
    return probe.connected() && probe.read_until("\r\n").starts_with("INFO ");
}

std::string NatsServer::log_tail(std::size_t bytes) const {
    std::ifstream in(dir_ + "/nats.log");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

std::string UnreachableNats::url() const { return "nats://127.0.0.1:" + std::to_string(refusing_.port()); }

}  // namespace oskrel::test
