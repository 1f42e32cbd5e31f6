// A throwaway PostgreSQL cluster for the store's unit tests: initdb into a
// temporary folder owned by the postgres user (the server refuses to run as
// root), listening on a free loopback port with its sockets in that folder,
// stopped and removed when the test program ends, whether the tests passed
// or not. Tests call TestCluster::shared() and skip when it says why none
// could be had (the server's programs are not installed).
//
// Each test takes a database of its own (fresh_database()), so tests do not
// see each other's rows.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qz::gateway {

class TestCluster {
 public:
  // The one cluster of this test program, started on first use; null when
  // there is none, with the reason in skip_reason().
  static TestCluster* shared() {
    static std::unique_ptr<TestCluster> cluster = start_new();
    return cluster && cluster->running_ ? cluster.get() : nullptr;
  }
  static std::string& skip_reason() {
    static std::string reason;
    return reason;
  }

  ~TestCluster() {
    if (running_) stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  unsigned short port() const { return port_; }
  // A URL for database `db` as the superuser, through the TCP port.
  std::string url(const std::string& db = "postgres") const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  // A new empty database; its URL.
  std::string fresh_database() {
    const std::string name = "t" + std::to_string(++databases_);
    run_as_postgres({bin("createdb"), "-h", root_.string(), "-p", std::to_string(port_), name});
    return url(name);
  }

  // Stops the server at once (as a crash would) or starts it again on the
  // same port, for the tests of a store that goes away.
  bool stop() {
    running_ = !run_as_postgres({bin("pg_ctl"), "-D", data_.string(), "-m", "immediate", "-w", "stop"});
    return !running_;
  }
  bool start() {
    const std::string options = "-p " + std::to_string(port_) + " -k " + root_.string() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
    running_ = run_as_postgres({bin("pg_ctl"), "-D", data_.string(), "-o", options, "-l",
                                (root_ / "server.log").string(), "-w", "-t", "60", "start"});
    return running_;
  }

 private:
  TestCluster() = default;

  static std::filesystem::path find_bin_dir() {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (const auto& version : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
      if (std::filesystem::exists(version.path() / "bin" / "initdb")) found.push_back(version.path() / "bin");
    }
    std::sort(found.begin(), found.end());
    return found.empty() ? std::filesystem::path() : found.back();
  }

  static unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  static std::unique_ptr<TestCluster> start_new() {
    auto bin_dir = find_bin_dir();
    if (bin_dir.empty()) {
      skip_reason() = "PostgreSQL's server programs are not installed (no /usr/lib/postgresql/*/bin/initdb)";
      return nullptr;
    }
    const passwd* pg = ::getpwnam("postgres");
    if (::geteuid() == 0 && pg == nullptr) {
      skip_reason() = "running as root, and there is no postgres user to run the server as";
      return nullptr;
    }
    std::unique_ptr<TestCluster> c(new TestCluster());
    c->bin_dir_ = bin_dir;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-pg-unit-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      skip_reason() = "cannot make a temporary folder for the cluster";
      return nullptr;
    }
    c->root_ = tmpl;
    c->data_ = c->root_ / "data";
    if (::geteuid() == 0) {
      c->as_postgres_ = true;
      if (::chown(c->root_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        skip_reason() = "cannot give the cluster's folder to the postgres user";
        return nullptr;
      }
    }
    if (!c->run_as_postgres({c->bin("initdb"), "-D", c->data_.string(), "-U", "postgres", "-A", "trust", "-E",
                             "UTF8", "--no-sync", "--no-instructions"})) {
      ADD_FAILURE() << "initdb failed";
      return nullptr;
    }
    // Another program may take the port between our probe and the start.
    for (int attempt = 0; attempt < 5 && !c->running_; ++attempt) {
      c->port_ = free_port();
      c->start();
    }
    if (!c->running_) ADD_FAILURE() << "the test cluster did not start; see " << (c->root_ / "server.log");
    return c;
  }

  std::string bin(const char* name) const { return (bin_dir_ / name).string(); }

  // Runs a program (as postgres when we are root) with its output kept in
  // the cluster's folder; whether it exited with 0.
  bool run_as_postgres(std::vector<std::string> argv) const {
    if (as_postgres_) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    const std::string out = (root_ / "commands.log").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (FILE* f = std::fopen(out.c_str(), "a")) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      if (::chdir(root_.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path bin_dir_, root_, data_;
  bool as_postgres_ = false;
  bool running_ = false;
  unsigned short port_ = 0;
  int databases_ = 0;
};

// Skips the test when there is no cluster; otherwise the cluster.
#define QZ_REQUIRE_TEST_CLUSTER(cluster)                                                         \
  ::qz::gateway::TestCluster* cluster = ::qz::gateway::TestCluster::shared();                    \
  if ((cluster) == nullptr) {                                                                    \
    GTEST_SKIP() << "no PostgreSQL test cluster: " << ::qz::gateway::TestCluster::skip_reason(); \
  }

}  // namespace qz::gateway
